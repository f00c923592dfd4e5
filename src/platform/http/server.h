// An HTTP server on one port speaking HTTP/1.1 (keep-alive) and cleartext
// HTTP/2, by prior knowledge or by "Upgrade: h2c". Connections are served on
// a few I/O threads; every request or stream runs its handler on a task of
// its own, so a slow handler or a stalled reader holds up nobody else.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// Every limit the server puts on a client, in one place.
struct ServerOptions {
  // Time to receive a request's header from its first byte (slow-loris guard).
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Time to receive a request's body.
  std::chrono::milliseconds body_timeout = std::chrono::minutes(5);
  // A connection with no request in progress is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
  // Bytes of a request's header block (HTTP/1.1 and HTTP/2); beyond: 431.
  size_t max_header_bytes = 64 * 1024;
  // Bodies beyond this are cut and flagged (Request::body_too_large).
  size_t max_body_bytes = 8 * 1024 * 1024;
  // Streams one HTTP/2 connection may have open at once.
  uint32_t max_concurrent_streams = 1000;
  // Threads running the connections' I/O.
  int io_threads = 2;
};

// The error Serve returns after Shutdown or Close.
const Error& ErrServerClosed();

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // closes and joins everything, handlers included
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (empty host: every interface; port 0: any free port).
  Error Listen(const std::string& addr);
  // The bound address as "host:port".
  std::string Addr() const;
  // Accepts and serves until Shutdown or Close; then returns ErrServerClosed().
  Error Serve();
  // Stops accepting, closes idle connections and waits until every active
  // request and stream has ended, or until `ctx` ends (its error is returned).
  // Active requests are not cancelled.
  Error Shutdown(const Context& ctx);
  // Closes every connection at once and cancels the active requests.
  void Close();

  // Open connections (for tests and shutdown).
  size_t ConnectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
