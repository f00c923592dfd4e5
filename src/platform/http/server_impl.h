// Internals shared by the server and its HTTP/1.1 and HTTP/2 connections.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/http/server.h"
#include "platform/http/task_pool.h"
#include "platform/log.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A handler's Write blocks while this much output waits for the client.
inline constexpr size_t kWriteHighWater = 256 * 1024;
// A handed-over response reports itself congested past kWriteHighWater and
// its sender holds back; only a sender that ignores that reaches this limit,
// and loses the response.
inline constexpr size_t kHandedOverLimit = 4 * kWriteHighWater;

// How long a congested response has gone without progress (a count of what
// the client took that only grows). Held under the response's lock.
struct StallWatch {
  uint64_t progress = 0;
  std::chrono::steady_clock::time_point since{};
  // False once the client has taken nothing for `limit`.
  bool within(uint64_t now_progress, std::chrono::milliseconds limit) {
    auto now = MonotonicNow();
    if (now_progress != progress || since == std::chrono::steady_clock::time_point{}) {
      progress = now_progress;
      since = now;
      return true;
    }
    return now - since < limit;
  }
};

// Writes what the socket takes now, without blocking: the byte count (0 when
// it takes nothing now), or -1 when the connection failed.
inline ssize_t SendNow(int fd, std::string_view data) {
  ssize_t n;
  do n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

// "address:port", the address in brackets when it is IPv6.
inline std::string HostPort(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  return ep.address().is_v6() ? "[" + a + "]:" + std::to_string(ep.port()) : a + ":" + std::to_string(ep.port());
}

// Splits a request target into path and query (an absolute form loses its
// scheme and authority).
void split_target(std::string_view target, Request& r);
bool body_allowed(int status);

struct Conn {
  virtual ~Conn() = default;
  virtual void graceful() = 0;
  virtual void force_close() = 0;
  // Body budget was given back somewhere: windows held back may reopen.
  virtual void budget_freed() {}
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(std::move(o)) {
    auto [c, cancel] = WithCancel(Context::Background());
    base_ctx = c;
    base_cancel = cancel;
  }

  Handler handler;
  ServerOptions opt;
  Context base_ctx = Context::Background();
  CancelFunc base_cancel;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_conn = 1;
  // Connections refused at the cap since the last log line about them, and when that was.
  size_t refused_conns = 0;
  std::chrono::steady_clock::time_point refused_logged{};
  bool stopping = false;  // Shutdown or Close called
  bool draining = false;  // Shutdown called: close connections as they go idle
  bool closed = false;    // Close called: no connection may join the set

  // One event loop per I/O thread: a connection stays on one thread, and no
  // thread wakes another to run a connection's step. The first also accepts.
  std::vector<std::unique_ptr<asio::io_context>> ios = [n = std::max(1, opt.io_threads)] {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }();
  size_t next_io = 0;  // accept strand only: the loop of the next connection
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  Strand accept_strand{asio::make_strand(*ios.front())};
  tcp::acceptor acceptor{accept_strand};
  std::vector<std::thread> io_threads;
  TaskPool pool{opt.max_handlers, opt.max_queued_handlers};
  // Request body bytes held by all HTTP/2 streams (the global budget).
  std::atomic<size_t> body_bytes{0};
  std::atomic<bool> body_touched{false};  // HTTP/1.1 bodies were counted since the last trim
  std::atomic<bool> tls_touched{false};   // TLS states were freed since the last trim
  // Hands the memory of large answers and bodies back to the system a while
  // after they were freed (see trim_memory).
  asio::steady_timer trim_timer{accept_strand};
  // Response bytes of large answers in flight (see ReserveResponse).
  std::shared_ptr<ByteBudget> response_budget = std::make_shared<ByteBudget>(opt.max_response_bytes_total);
  std::mutex budget_mu;
  std::vector<std::weak_ptr<Conn>> budget_waiters;
  std::atomic<bool> accepting{false};

  // 0 once closed: a connection accepted just before Close would miss its
  // force_close and could start requests after the handlers are gone.
  uint64_t add_conn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (closed) return 0;
    uint64_t id = next_conn++;
    conns.emplace(id, c);
    return id;
  }
  void remove_conn(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    cv.notify_all();
  }
  bool is_draining() const {
    std::lock_guard lk(mu);
    return draining;
  }
  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<Conn>> out;
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }
  // False when every handler slot is taken (or no thread could start), and
  // once the server is closed.
  [[nodiscard]] bool run_task(std::function<void()> f) { return pool.Run(std::move(f)); }

  void wait_for_body_budget(std::weak_ptr<Conn> c) {
    std::lock_guard lk(budget_mu);
    for (auto& w : budget_waiters)
      if (!w.owner_before(c) && !c.owner_before(w)) return;
    budget_waiters.push_back(std::move(c));
  }
  // Takes `n` body bytes when they fit in the total (HTTP/1.1, which cannot
  // hold a client back the way a window does: its body is refused instead).
  [[nodiscard]] bool try_take_body_bytes(size_t n) {
    body_touched.store(true, std::memory_order_relaxed);
    size_t cur = body_bytes.load();
    do {
      if (cur > opt.max_body_bytes_total || n > opt.max_body_bytes_total - cur) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void release_body_bytes(size_t n) {
    body_bytes.fetch_sub(n);
    std::vector<std::weak_ptr<Conn>> wake;
    {
      std::lock_guard lk(budget_mu);
      wake.swap(budget_waiters);
    }
    for (auto& w : wake)
      if (auto c = w.lock()) c->budget_freed();
  }

  void do_accept();
  void trim_memory();
  void run_io(asio::io_context& io);
};

// Runs a handler and turns an escaping exception into a 500 (or a reset).

template <class Writer>
void run_handler(Server::Impl* srv, Writer& w) {
  try {
    srv->handler(w, w.req);
  } catch (const std::exception& e) {
    slog::Error("http handler failed", {{"path", w.req.path}, {"error", std::string(e.what())}});
    w.fail_handler();
  } catch (...) {
    slog::Error("http handler failed", {{"path", w.req.path}});
    w.fail_handler();
  }
}

// Serves an accepted connection: HTTP/1.1, or HTTP/2 when it opens with the
// connection preface. `remote` is the peer's "address:port" when the socket
// is not the peer's own (behind TLS); empty: read from the socket.
// `http1_only`: neither the preface nor "Upgrade: h2c" (TLS chose HTTP/1.1).
void StartH1(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote = {}, bool http1_only = false);
// Serves a connection as HTTP/2 from here on. `initial` holds bytes already
// read (the preface and more); `upgrade_req` is the request that asked for
// "Upgrade: h2c", answered on stream 1, with its decoded HTTP2-Settings.
void StartH2(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote, std::string initial,
             std::optional<Request> upgrade_req, std::string settings);
// Serves an accepted connection behind TLS: the handshake (within the
// handshake time limit, counted as a connection), then the decrypted bytes
// go through a socket pair to StartH2 when ALPN chose "h2", else to StartH1
// as HTTP/1.1 only.
void StartTls(Server::Impl* srv, Strand strand, tcp::socket sock);

}  // namespace platform::http
