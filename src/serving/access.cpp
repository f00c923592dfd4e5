/*
 * Turns a configured list of named tokens into SHA-256 digests and decides for each request
 * whether its caller may go on. Parse builds a list that does not change afterwards, and Access
 * holds it behind a mutex. Authorize and Metrics_allowed first copy the shared pointer, then work
 * without the lock, so Replace can swap the list while calls run and a call under way finishes
 * with the list it began with. A null list means the checks are off.
 */
#include "serving/access.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <set>

#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/rpc/code.h"
#include "platform/trim.h"
#include "streamer/service_base.h"

namespace serving {

namespace http = platform::http;
namespace rpc = platform::rpc;

namespace {

constexpr size_t kMinTokenLength = 16;

// The return code and the length are both checked, and a failure throws, so a partly filled or
// all-zero digest never reaches a comparison.
std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    throw std::runtime_error("sha-256 failed");
  return out;
}

// Accepted names go into error messages, audit lines and Request::principal. The cast is needed
// because isalnum is undefined for negative char values.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@')) return false;
  return true;
}

// Exact path match. The result decides both which calls need the operate role and which leave an
// audit line.
bool needs_operate(std::string_view path) {
  namespace c = etl_load::v1::etl_loadv1connect;
  return path == c::EtlLoadServiceEtlRunProcedure || path == c::EtlLoadServiceEtlCancelProcedure;
}

}  // namespace

std::string_view Role_name(Role r) { return r == Role::Operate ? "operate" : "read"; }

std::string_view Bearer_token(std::string_view authorization) {
  std::string_view v = platform::TrimSpace(authorization);
  // "bearer" fills positions 0 to 5, so the length test must come before v[6] is read. "Bearer
  // abc" gives "abc"; "Bearer " is trimmed to six characters and gives an empty result.
  if (v.size() < 7 || !platform::StartsWithFoldAscii(v, "bearer") || !platform::IsBlank(v[6])) return {};
  return platform::TrimSpace(v.substr(7));
}

platform::Result<std::shared_ptr<const Api_tokens>> Api_tokens::Parse(std::string_view list) {
  auto out = std::make_shared<Api_tokens>();
  std::set<std::string, std::less<>> names;
  std::set<std::array<unsigned char, 32>> digests;
  size_t pos = 0, index = 0;
  // The end is marked by pos = size + 1. For "a,b" (size 3) pos runs 0, 2, 4. After a trailing
  // comma pos equals the size, which gives one more, empty entry.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view entry =
        platform::TrimSpace(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    // Counted before empty entries are skipped, so the number in an error is the position between
    // commas: in ",x" the bad entry is 2.
    ++index;
    if (entry.empty()) continue;
    size_t c1 = entry.find(':');
    // Only the first two colons separate, so a token may itself contain colons but no comma.
    // Without a first colon the search is skipped, since npos + 1 would wrap to 0.
    size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
    if (c2 == std::string_view::npos)
      return platform::Fail(platform::Error::New(fmt::format("entry {}: not name:role:token", index)));
    std::string_view name = entry.substr(0, c1), role = entry.substr(c1 + 1, c2 - c1 - 1), token = entry.substr(c2 + 1);
    if (!valid_name(name))
      return platform::Fail(
          platform::Error::New(fmt::format("entry {}: the name must be 1 to 64 letters, digits or - _ . @", index)));
    Api_token t;
    t.name = std::string(name);
    if (role == "read") t.role = Role::Read;
    else if (role == "operate") t.role = Role::Operate;
    else return platform::Fail(platform::Error::New(fmt::format("token {}: the role must be read or operate", t.name)));
    if (token.size() < kMinTokenLength)
      return platform::Fail(
          platform::Error::New(fmt::format("token {}: shorter than {} characters", t.name, kMinTokenLength)));
    for (char ch : token)
      if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f)
        return platform::Fail(
            platform::Error::New(fmt::format("token {}: holds a blank or control character", t.name)));
    if (!names.insert(t.name).second)
      return platform::Fail(platform::Error::New(fmt::format("token {}: the name is used twice", t.name)));
    t.digest = sha256(token);
    // Two names for one token would leave the caller's name and role ambiguous; with this check
    // Find has at most one match.
    if (!digests.insert(t.digest).second)
      return platform::Fail(platform::Error::New(fmt::format("token {}: the same token as another entry", t.name)));
    out->tokens_.push_back(std::move(t));
  }
  // An empty list is an error and not a way to turn the checks off; that takes a null pointer.
  if (out->tokens_.empty()) return platform::Fail(platform::Error::New("no token in the list"));
  return std::shared_ptr<const Api_tokens>(std::move(out));
}

// The result points into this list, so the caller must hold the list while using it, as Authorize
// does with `list`.
const Api_token* Api_tokens::Find(std::string_view presented) const {
  // Digests have one length whatever was sent, and every entry is compared:
  // the time says nothing about which token is near.
  auto d = sha256(presented);
  const Api_token* found = nullptr;
  for (const auto& t : tokens_) {
    bool same = CRYPTO_memcmp(d.data(), t.digest.data(), d.size()) == 0;
    if (same) found = &t;
  }
  return found;
}

Access::Access(std::shared_ptr<const Api_tokens> tokens, bool metrics_open)
    : tokens_(std::move(tokens)), metrics_open_(metrics_open) {}

std::shared_ptr<const Api_tokens> Access::tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

bool Access::On() const { return tokens() != nullptr; }

// Calls that already copied the old pointer keep that list alive until they finish. A null `t`
// turns the checks off.
void Access::Replace(std::shared_ptr<const Api_tokens> t) {
  std::lock_guard lk(mu_);
  tokens_ = std::move(t);
}

platform::Error Access::Authorize(http::Request& r, http::Headers& response_header) const {
  const bool operate = needs_operate(r.path);
  auto audit = [&](std::string_view caller, bool allowed) {
    if (!operate) return;
    std::string_view proc = r.path;
    // Logs only the part after the last slash, such as "EtlRun".
    if (auto slash = proc.rfind('/'); slash != std::string_view::npos) proc.remove_prefix(slash + 1);
    slog::Info("audit", {{"procedure", proc}, {"caller", caller}, {"peer", r.remote_addr}, {"allowed", allowed}});
  };
  auto list = tokens();
  if (!list) {
    audit("", true);
    return {};
  }
  std::string_view presented = Bearer_token(r.headers.Get("Authorization"));
  const Api_token* t = presented.empty() ? nullptr : list->Find(presented);
  if (!t) {
    audit("", false);
    response_header.Set("WWW-Authenticate", "Bearer");
    return rpc::NewError(rpc::Code::Unauthenticated,
                         presented.empty() ? "missing bearer token" : "unknown or revoked token");
  }
  // Set before the role test, so a read caller that is refused still learns its role.
  response_header.Set("Tarnway-Role", Role_name(t->role));
  if (operate && t->role != Role::Operate) {
    audit(t->name, false);
    return rpc::NewError(rpc::Code::PermissionDenied, "this token may only read");
  }
  // Reached only after both checks, so a refused call never gets a principal from here.
  r.principal = t->name;
  audit(t->name, true);
  return {};
}

bool Access::Metrics_allowed(const http::Request& r) const {
  if (metrics_open_) return true;
  auto list = tokens();
  if (!list) return true;
  std::string_view presented = Bearer_token(r.headers.Get("Authorization"));
  // Either role will do here, and no audit line is written.
  return !presented.empty() && list->Find(presented);
}

http::Handler Guard_metrics(std::shared_ptr<const Access> access, http::Handler next) {
  return [access = std::move(access), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!access->Metrics_allowed(r)) {
      w.Header().Set("WWW-Authenticate", "Bearer");
      return http::WriteError(w, 401, "401 unauthorized");
    }
    next(w, r);
  };
}

}  // namespace serving
