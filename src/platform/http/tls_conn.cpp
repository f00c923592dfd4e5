// A connection behind TLS. After the handshake the decrypted bytes pass
// through a socket pair to an ordinary connection (HTTP/2 when ALPN chose
// it, else HTTP/1.1), whose sends never block and may come from handler
// threads: it keeps working on a plain descriptor, and this relay alone
// touches the TLS state, on the connection's strand.
#include <sys/socket.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <optional>

#include "platform/http/server_impl.h"
#include "platform/http/tls.h"

namespace platform::http {

namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;

// Time a closing connection gets for the client's close_notify.
constexpr auto kCloseNotifyWait = std::chrono::seconds(2);

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(Server::Impl* srv, Strand strand, tcp::socket sock, std::shared_ptr<TlsContext> tls)
      : srv_(srv),
        strand_(std::move(strand)),
        tls_ctx_(std::move(tls)),
        sock_(std::move(sock)),
        inner_(strand_),
        timer_(strand_) {}
  ~TlsConn() override {
    if (id_ && !handed_over_) srv_->remove_conn(id_);
  }

  void set_id(uint64_t id) { id_ = id; }

  void start() {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      host_ = ep.address().to_string();
      remote_ = HostPort(ep);
    }
    timer_.expires_after(tls_ctx_->HandshakeTimeout());
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->handed_over_ || self->closed_) return;
      self->log_failure("handshake timed out");
      self->close();
    });
    // The TLS state (some 70 KiB with its buffers) is made once the client
    // has said something: a crowd of silent connections holds next to nothing.
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      char first;  // a client that left without a word needs no TLS state either
      if (::recv(self->sock_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return self->close();
      self->ctx_ = self->tls_ctx_->Current();
      self->stream_.emplace(std::move(self->sock_), *self->ctx_);
      self->stream_->async_handshake(ssl::stream_base::server,
                                     [self](beast::error_code ec) { self->on_handshake(ec); });
    });
  }

  // Only a connection still in its handshake is this one's to end; after
  // that the connection behind the pair decides, and its end ends this.
  void graceful() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->handed_over_) self->close();
    });
  }
  void force_close() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

 private:
  void log_failure(std::string_view why) {
    if (tls_ctx_->ShouldLogFailure(host_))
      slog::Info("tls: handshake failed", {{"peer", remote_}, {"error", std::string(why)}});
  }

  void on_handshake(beast::error_code ec) {
    if (closed_) return;
    timer_.cancel();
    if (ec) {
      log_failure(ec.message());
      return close();
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      slog::Error("tls: no socket pair for a connection", {{"error", std::string(std::strerror(errno))}});
      return close();
    }
    tcp::socket plain(strand_);
    inner_.assign(local(), fds[0], ec);
    if (!ec) plain.assign(tcp::v4(), fds[1], ec);  // the family is not looked at: reads, writes, shutdown
    if (ec) {
      if (!inner_.is_open()) ::close(fds[0]);
      if (!plain.is_open()) ::close(fds[1]);
      return close();
    }
    // The connection behind takes this one's place in the server's count.
    handed_over_ = true;
    bufs_ = std::make_unique<Buffers>();
    srv_->remove_conn(id_);
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &alpn, &alpn_len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2")
      StartH2(srv_, strand_, std::move(plain), remote_, {}, std::nullopt, {});
    else StartH1(srv_, strand_, std::move(plain), remote_, true);
    pump_in();
    pump_out();
  }

  // Client to server: decrypted bytes into the pair.
  void pump_in() {
    reading_ = true;
    stream_->async_read_some(asio::buffer(bufs_->in), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        if (self->out_done_) return self->close_notify();
        // The client is done (or gone): the connection behind sees the end.
        beast::error_code ignored;
        self->inner_.shutdown(local::socket::shutdown_send, ignored);
        if (ec != asio::error::eof && ec != ssl::error::stream_truncated) self->close();
        return;
      }
      asio::async_write(self->inner_, asio::buffer(self->bufs_->in.data(), n), [self](beast::error_code ec, size_t) {
        if (ec || self->closed_) return self->close();
        self->pump_in();
      });
    });
  }

  // Server to client: the pair's bytes encrypted. While the client does not
  // take them, nothing is read from the pair, so the connection behind sees
  // its sends refused as it would on a slow socket.
  void pump_out() {
    inner_.async_read_some(asio::buffer(bufs_->out), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) {
        // The connection behind has ended: tell the client, then close.
        self->out_done_ = true;
        if (self->reading_) {
          beast::error_code ignored;
          self->stream_->next_layer().cancel(ignored);  // the read's end starts the close_notify
        } else {
          self->close_notify();
        }
        return;
      }
      asio::async_write(*self->stream_, asio::buffer(self->bufs_->out.data(), n), [self](beast::error_code ec, size_t) {
        if (ec || self->closed_) return self->close();
        self->pump_out();
      });
    });
  }

  void close_notify() {
    if (closed_ || notifying_) return;
    notifying_ = true;
    timer_.expires_after(kCloseNotifyWait);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    stream_->async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    // Many handshakes' states freed at once (a scan, a crowd that stalled)
    // would stay in the allocator's heaps: the next trim gives them back.
    if (stream_) srv_->tls_touched.store(true, std::memory_order_relaxed);
    beast::error_code ignored;
    tcp::socket& s = stream_ ? stream_->next_layer() : sock_;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    inner_.close(ignored);
    if (id_ && !handed_over_) {
      srv_->remove_conn(id_);
      id_ = 0;
    }
  }

  Server::Impl* srv_;
  Strand strand_;
  std::shared_ptr<TlsContext> tls_ctx_;
  std::shared_ptr<ssl::context> ctx_;               // outlives the stream that uses it
  tcp::socket sock_;                                // until the client's first bytes
  std::optional<ssl::stream<tcp::socket>> stream_;  // from then on
  local::socket inner_;
  asio::steady_timer timer_;
  uint64_t id_ = 0;
  std::string host_, remote_;
  bool handed_over_ = false;
  bool reading_ = false;
  bool out_done_ = false;
  bool notifying_ = false;
  bool closed_ = false;
  // The relay's buffers, once the handshake is done.
  struct Buffers {
    std::array<char, 16 * 1024> in;
    std::array<char, 16 * 1024> out;
  };
  std::unique_ptr<Buffers> bufs_;
};

}  // namespace

void StartTls(Server::Impl* srv, Strand strand, tcp::socket sock) {
  auto c = std::make_shared<TlsConn>(srv, strand, std::move(sock), srv->opt.tls);
  const uint64_t id = srv->add_conn(c);
  if (id == 0) return;  // the server closed meanwhile: the socket goes with c
  c->set_id(id);
  asio::post(strand, [c] { c->start(); });
}

}  // namespace platform::http
