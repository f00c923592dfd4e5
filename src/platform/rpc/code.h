// RPC status codes shared by Connect, gRPC and gRPC-Web, and errors that
// carry one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "platform/error.h"

namespace platform::rpc {

enum class Code : int {
  Ok = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The Connect name of a code ("canceled", "deadline_exceeded", ...).
std::string_view CodeName(Code c);
std::optional<Code> CodeFromName(std::string_view name);
// The HTTP status of a Connect unary error with this code.
int ConnectHttpStatus(Code c);

struct CodePayload : ErrorPayload {
  explicit CodePayload(Code c, std::vector<google::protobuf::Any> d = {}) : code(c), details(std::move(d)) {}
  Code code;
  // Messages that travel with the error (Connect "details",
  // grpc-status-details-bin).
  std::vector<google::protobuf::Any> details;
};

// An error whose code (and details) reach the caller.
Error NewError(Code code, std::string message, std::vector<google::protobuf::Any> details = {});
// The details of an error made by NewError; empty for any other.
const std::vector<google::protobuf::Any>& DetailsOf(const Error& err);
// The code an error reaches the caller with: its own code, canceled or
// deadline_exceeded for an ended context, otherwise unknown.
Code CodeOf(const Error& err);

}  // namespace platform::rpc
