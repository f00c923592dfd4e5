// An HTTP/1.1 client over libcurl, shared by threads: one pool of keep-alive
// connections (and DNS and TLS session caches) for every request it makes.
// A request ends the moment its context ends, also in the middle of a
// transfer; the error then wraps the context's own error, so callers still
// recognise "context canceled" and "context deadline exceeded".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/headers.h"

namespace platform::http {

struct ClientOptions {
  // Limit of one whole exchange (connection, request, reading the body);
  // zero: only the context limits it.
  std::chrono::milliseconds timeout{0};
  // TCP connect and TLS handshake together (libcurl times them as one phase).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds keepalive_interval{30};
  // Idle connections kept for reuse, and how long one may stay idle.
  long max_idle_conns = 100;
  std::chrono::seconds idle_conn_timeout{90};
  std::chrono::milliseconds expect_continue_timeout = std::chrono::seconds(1);
  // A longer response body fails the request.
  size_t max_body_bytes = size_t(512) << 20;
  // PEM file of extra trusted CA certificates, added to the system store.
  std::string ca_bundle;
  // Off: a 3xx answer is returned as it is, so no header (a bearer token)
  // ever follows a redirect to another host.
  bool follow_redirects = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response. Any status is a
  // response; an error means no (complete) response came.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);
  Result<ClientResponse> Get(const Context& ctx, std::string url, Headers headers = {});
  // Do, within a time limit of its own inside the caller's context. When that
  // limit ends the call (and not the caller), the error says so,
  // `POST "<url>": no answer within 30000 ms`, and is no context error: the
  // caller's context has not ended.
  Result<ClientResponse> DoWithin(const Context& ctx, const ClientRequest& req, std::chrono::milliseconds limit);

  const ClientOptions& Options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Checks that `url` is an absolute http or https URL that libcurl accepts.
Error ValidateUrl(std::string_view url);

// Scheme, lower-case host and port (the scheme's default when absent) of an
// absolute URL, e.g. "https://example.com:443"; an error for anything else.
Result<std::string> UrlOrigin(std::string_view url);

}  // namespace platform::http
