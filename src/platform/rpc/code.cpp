/*
 * Maps RPC status codes to and from their wire names and HTTP statuses, and attaches codes to
 * errors. NewError stores code and details in a payload on the Error; CodeOf and DetailsOf find
 * that payload again and fall back to a default when there is none.
 */
#include "platform/rpc/code.h"

#include <array>
#include <memory>

#include "platform/context.h"

namespace platform::rpc {

namespace {
// Indexed by the numeric value of Code, so the order must follow the enum: Code 5 (NotFound) reads
// "not_found".
constexpr std::array<std::string_view, 17> kNames = {
    "ok",        "canceled",       "unknown",           "invalid_argument",   "deadline_exceeded",
    "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
    "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
    "data_loss", "unauthenticated"};
}

std::string_view CodeName(Code c) {
  // A negative value turns into a huge size_t, so one bounds check covers both ends.
  auto i = size_t(c);
  return i < kNames.size() ? kNames[i] : "unknown";
}

std::optional<Code> CodeFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return Code(int(i));
  return std::nullopt;
}

int ConnectHttpStatus(Code c) {
  switch (c) {
    case Code::Ok: return 200;
    case Code::Canceled: return 499;
    case Code::Unknown: return 500;
    case Code::InvalidArgument: return 400;
    case Code::DeadlineExceeded: return 504;
    case Code::NotFound: return 404;
    case Code::AlreadyExists: return 409;
    case Code::PermissionDenied: return 403;
    case Code::ResourceExhausted: return 429;
    case Code::FailedPrecondition: return 400;
    case Code::Aborted: return 409;
    case Code::OutOfRange: return 400;
    case Code::Unimplemented: return 501;
    case Code::Internal: return 500;
    case Code::Unavailable: return 503;
    case Code::DataLoss: return 500;
    case Code::Unauthenticated: return 401;
  }
  // Reached only by a value outside the enum, for instance one cast from an int.
  return 500;
}

Error NewError(Code code, std::string message, std::vector<google::protobuf::Any> details) {
  return Error::WithPayload(std::move(message), std::make_shared<CodePayload>(code, std::move(details)));
}

const std::vector<google::protobuf::Any>& DetailsOf(const Error& err) {
  static const std::vector<google::protobuf::Any> none;
  if (!err) return none;
  // The reference points into the error's payload, so it must not be kept longer than that error.
  if (const auto* p = err.As<CodePayload>()) return p->details;
  return none;
}

Code CodeOf(const Error& err) {
  if (!err) return Code::Ok;
  // An explicit code is looked for before the context checks, so it wins over a cancellation the
  // same error may also report.
  if (const auto* p = err.As<CodePayload>()) return p->code;
  if (IsCanceled(err)) return Code::Canceled;
  if (IsDeadlineExceeded(err)) return Code::DeadlineExceeded;
  return Code::Unknown;
}

}  // namespace platform::rpc
