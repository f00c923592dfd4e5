// An HTTP server on one port speaking HTTP/1.1 (keep-alive) and HTTP/2: in
// cleartext by prior knowledge or by "Upgrade: h2c", or behind TLS (ALPN). Connections are served on
// a few I/O threads; every request or stream runs its handler on a bounded
// pool, so a slow handler or a stalled reader holds up nobody else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace platform::http {

class TlsContext;

// Every limit the server puts on a client, in one place.
struct ServerOptions {
  // Time to receive a request's header from its first byte (slow-loris guard),
  // and a new connection's first request header from its start: a connection
  // that says nothing is not idle, it holds a slot.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Time to receive a request's body.
  std::chrono::milliseconds body_timeout = std::chrono::minutes(5);
  // A connection with no request in progress is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
  // Bytes of a request's header block (HTTP/1.1 and HTTP/2); beyond: 431.
  size_t max_header_bytes = 64 * 1024;
  // Bodies beyond this are cut and flagged (Request::body_too_large).
  size_t max_body_bytes = 8 * 1024 * 1024;
  // HTTP/2 request body bytes one connection may hold; past it, windows stay shut.
  size_t max_body_bytes_per_conn = 16 * 1024 * 1024;
  // Request body bytes all connections of both versions together may hold.
  // Past it HTTP/2 windows stay shut and an HTTP/1.1 body is refused (503).
  size_t max_body_bytes_total = 128 * 1024 * 1024;
  // An HTTP/1.1 body up to this size is not counted against the total: it
  // arrives with its header, within the connection's own buffer.
  size_t small_body_bytes = 16 * 1024;
  // Response bytes all responses together may hold while their clients take
  // them: large answers (see ResponseBudget) reserve their size first and
  // are refused past it; output waiting in the server's buffers counts too.
  size_t max_response_bytes_total = 96 * 1024 * 1024;
  // HTTP/2 window of each stream and of each connection, as advertised.
  size_t stream_window_bytes = 256 * 1024;
  size_t connection_window_bytes = 1024 * 1024;
  // Streams one HTTP/2 connection may have open at once.
  uint32_t max_concurrent_streams = 100;
  // Handlers running at once, and requests waiting for one; past both: 503
  // (HTTP/1.1) or REFUSED_STREAM (HTTP/2).
  size_t max_handlers = 256;
  size_t max_queued_handlers = 1024;
  // A response that cannot send anything this long: stream reset or connection
  // closed. Held per HTTP/2 stream, whether its handler still runs or not.
  std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(30);
  // Connections open at once; past it a new one is accepted and closed at
  // once (a log line now and then says how many were).
  size_t max_connections = 10000;
  // Threads running the connections' I/O.
  int io_threads = 2;
  // Requests this says yes to go to the handler when their header is in, with
  // no body (for answers that cannot depend on it, such as an unknown
  // procedure), over HTTP/2; the rest of their body is dropped.
  std::function<bool(const Request&)> answer_without_body;
  // Requests this says yes to go to the handler when their header is in and
  // get their body through Request::body_stream as it arrives (HTTP/2 only;
  // bidirectional streams). At most max_body_bytes wait unread.
  std::function<bool(const Request&)> stream_body;
  // Set: the port speaks TLS only (see tls.h); its handshakes count as
  // connections and have their own time limit.
  std::shared_ptr<TlsContext> tls;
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
