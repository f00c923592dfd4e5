// The server: listening, accepting, the I/O threads and the task pool, and
// shutdown. The connections live in h1_conn.cpp and h2_conn.cpp.
#include <malloc.h>

#include <boost/beast/core.hpp>

#include "platform/http/server_impl.h"
#include "platform/no_destructor.h"

namespace platform::http {

namespace beast = boost::beast;

const Error& ErrServerClosed() {
  static const NoDestructor<Error> e(Error::New("http: Server closed"));
  return *e;
}

void split_target(std::string_view target, Request& r) {
  // Absolute form: drop scheme and authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t p = target.find("://") + 3;
    size_t slash = target.find('/', p);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  r.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

bool body_allowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

// ---------------------------------------------------------------------------

void Server::Impl::run_io(asio::io_context& io) {
  // An exception from one connection's completion (a parser or allocation
  // failure) ends that completion and with it the connection; the loop and
  // every other connection go on.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      slog::Error("http: connection dropped after an error", {{"error", std::string(e.what())}});
    } catch (...) {
      slog::Error("http: connection dropped after an error");
    }
  }
}

void Server::Impl::do_accept() {
  auto strand = asio::make_strand(*ios[next_io++ % ios.size()]);
  acceptor.async_accept(strand, [this, strand](beast::error_code ec, tcp::socket sock) mutable {
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
      // Out of descriptors or similar: pause, then go on accepting.
      auto t = std::make_shared<asio::steady_timer>(accept_strand, std::chrono::milliseconds(50));
      t->async_wait([this, t](beast::error_code) {
        if (acceptor.is_open()) do_accept();
      });
      return;
    }
    {
      std::unique_lock lk(mu);
      if (stopping) {
        beast::error_code ignored;
        sock.close(ignored);
        return;
      }
      if (conns.size() >= opt.max_connections) {
        // Closed at once: taking it off the backlog keeps the backlog moving
        // and the client learns now instead of at its connect timeout. One
        // line every few seconds at most, however many come.
        ++refused_conns;
        auto now = MonotonicNow();
        size_t refused = 0;
        if (now - refused_logged >= std::chrono::seconds(10)) {
          refused_logged = now;
          refused = std::exchange(refused_conns, 0);
        }
        lk.unlock();
        beast::error_code ignored;
        sock.close(ignored);
        if (refused)
          slog::Info("http: connection limit reached, connections closed",
                     {{"limit", uint64_t(opt.max_connections)}, {"closed", uint64_t(refused)}});
        do_accept();
        return;
      }
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (opt.tls) StartTls(this, strand, std::move(sock));
    else StartH1(this, strand, std::move(sock));
    do_accept();
  });
}

// Freed answers and bodies leave their pages in the allocator's heaps, where
// a peak would stay resident for good: a few seconds after budgeted work,
// the free pages go back to the system.
void Server::Impl::trim_memory() {
  trim_timer.expires_after(std::chrono::seconds(5));
  trim_timer.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor.is_open()) return;
    bool touched = response_budget->TakeTouched();
    if (body_touched.exchange(false, std::memory_order_relaxed)) touched = true;
    if (tls_touched.exchange(false, std::memory_order_relaxed)) touched = true;
    if (touched) ::malloc_trim(0);
    trim_memory();
  });
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Close();
  auto& s = *impl_;
  if (!s.io_threads.empty()) {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(2), [&] { return s.conns.empty(); });
  }
  s.pool.Close();  // joins the handlers (their writes fail on closed connections) and refuses new ones
  // Responses handed over by their handlers keep these internals alive, but
  // not the handler: what it holds (the service) goes with its owner.
  s.handler = nullptr;
  s.guards.clear();
  // Let the completions of the closed connections run before stopping.
  auto all_stopped = [&s] {
    for (auto& io : s.ios)
      if (!io->stopped()) return false;
    return true;
  };
  for (int i = 0; i < 200 && !s.io_threads.empty() && !all_stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& io : s.ios) io->stop();
  for (auto& t : s.io_threads) t.join();
}

Error Server::Listen(const std::string& addr) {
  auto& s = *impl_;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      size_t used = 0;
      p = std::stoul(port, &used);
      if (used != port.size() || p > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      return Error::New(fmt::format("listen tcp {}: unknown port", addr));
    }
    eps.emplace_back(tcp::v6(), uint16_t(p));
    eps.emplace_back(tcp::v4(), uint16_t(p));
  } else {
    tcp::resolver r(*s.ios.front());
    auto res = r.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Error::New(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (auto& e : res) eps.push_back(e.endpoint());
  }
  Error last;
  for (auto& ep : eps) {
    tcp::acceptor a(s.accept_strand);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = Error::New(fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
      continue;
    }
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) {
      last = Error::New(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
      if (host.empty() && ec != asio::error::address_family_not_supported) return last;
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error::New(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
      continue;
    }
    s.acceptor = std::move(a);
    return {};
  }
  return last ? last : Error::New(fmt::format("listen tcp {}: no address", addr));
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  return HostPort(ep);
}

Error Server::Serve() {
  auto& s = *impl_;
  if (!s.acceptor.is_open()) return Error::New("http: server is not listening");
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return ErrServerClosed();
  }
  if (s.io_threads.empty()) {
    for (auto& io : s.ios) {
      s.guards.push_back(asio::make_work_guard(*io));
      s.io_threads.emplace_back([&s, &io = *io] { s.run_io(io); });
    }
  }
  asio::post(s.accept_strand, [&s] {
    s.do_accept();
    s.trim_memory();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.stopping; });
  return ErrServerClosed();
}

Error Server::Shutdown(const Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
    s.draining = true;
    s.cv.notify_all();
  }
  asio::post(s.accept_strand, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.trim_timer.cancel();
  });
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  for (;;) {
    for (auto& c : s.snapshot()) c->graceful();
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return s.conns.empty() || ctx.Done(); });
    if (s.conns.empty()) return {};
    if (ctx.Done()) return ctx.Err();
  }
}

void Server::Close() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
    s.closed = true;
    s.cv.notify_all();
  }
  asio::post(s.accept_strand, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.trim_timer.cancel();
  });
  s.base_cancel();
  for (auto& c : s.snapshot()) c->force_close();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}
}  // namespace platform::http
