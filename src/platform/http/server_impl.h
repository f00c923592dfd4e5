// Internals shared by the server and its HTTP/1.1 and HTTP/2 connections.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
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

std::string lower(std::string_view s);
// Splits a request target into path and query (an absolute form loses its
// scheme and authority).
void split_target(std::string_view target, Request& r);
bool body_allowed(int status);

struct Conn {
  virtual ~Conn() = default;
  virtual void graceful() = 0;
  virtual void force_close() = 0;
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(o) {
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
  bool stopping = false;  // Shutdown or Close called
  bool draining = false;  // Shutdown called: close connections as they go idle

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  Strand accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  std::vector<std::thread> io_threads;
  std::optional<TaskPool> pool{std::in_place};
  std::atomic<bool> accepting{false};

  uint64_t add_conn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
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
  void run_task(std::function<void()> f) { pool->Run(std::move(f)); }

  void do_accept();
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
// connection preface.
void StartH1(Server::Impl* srv, Strand strand, tcp::socket sock);
// Serves a connection as HTTP/2 from here on. `initial` holds bytes already
// read (the preface and more); `upgrade_req` is the request that asked for
// "Upgrade: h2c", answered on stream 1, with its decoded HTTP2-Settings.
void StartH2(Server::Impl* srv, Strand strand, tcp::socket sock, std::string initial,
             std::optional<Request> upgrade_req, std::string settings);

}  // namespace platform::http
