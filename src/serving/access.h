// Who may call what: named caller tokens with a role, checked on every
// procedure of the load and schedule services, with one audit line for each
// call that starts or cancels a run. Without tokens everything stays open.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/handler.h"

namespace serving {

enum class Role { Read, Operate };

std::string_view Role_name(Role r);

struct Api_token {
  std::string name;
  Role role = Role::Read;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the token: the token itself is not kept
};

class Api_tokens {
 public:
  // "name:role:token" entries separated by commas; role "read" or "operate";
  // tokens of 16 characters or more; names and tokens unique. An error never
  // holds a token (it names the entry by its position and name).
  static platform::Result<std::shared_ptr<const Api_tokens>> Parse(std::string_view list);

  // The entry the presented token belongs to, or null. Every entry is
  // compared, in constant time, whatever matches.
  const Api_token* Find(std::string_view presented) const;
  size_t Size() const { return tokens_.size(); }

 private:
  std::vector<Api_token> tokens_;
};

// The check in front of the procedures; the token list can be replaced while
// calls run (a reload).
class Access {
 public:
  Access(std::shared_ptr<const Api_tokens> tokens, bool metrics_open);

  // True when callers must present a token.
  bool On() const;
  void Replace(std::shared_ptr<const Api_tokens> tokens);

  // For the RPC handlers: unauthenticated without a known token, permission
  // denied for a read token on EtlRun or EtlCancel. Names the caller
  // (Request::principal) and answers its role in the "Tarnway-Role" header.
  // EtlRun and EtlCancel leave one "audit" log line, allowed or not.
  platform::Error Authorize(platform::http::Request& r, platform::http::Headers& response_header) const;

  // A request for /metrics may pass: tokens are off, the metrics were opened
  // (METRICS_OPEN), or it holds a known token.
  bool Metrics_allowed(const platform::http::Request& r) const;

 private:
  std::shared_ptr<const Api_tokens> tokens() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Api_tokens> tokens_;
  bool metrics_open_;
};

// /metrics behind Metrics_allowed: 401 with "WWW-Authenticate: Bearer" otherwise.
platform::http::Handler Guard_metrics(std::shared_ptr<const Access> access, platform::http::Handler next);

// The token of an "Authorization: Bearer <token>" field; empty when absent or
// of another scheme.
std::string_view Bearer_token(std::string_view authorization);

}  // namespace serving
