// The HTTP/1.1 side of a connection: Beast's parser for requests, one
// request at a time with keep-alive, the handler on the server's task pool.
// A connection that opens with the HTTP/2 preface or asks for "Upgrade: h2c"
// is handed to the HTTP/2 side.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <tuple>

#include "platform/base64.h"
#include "platform/http/server_impl.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Body bytes counted against the server's total, given back when the
// request that holds them is done.
struct BodyBytes {
  Server::Impl* srv = nullptr;
  size_t n = 0;
  BodyBytes() = default;
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  ~BodyBytes() {
    if (srv && n) srv->release_body_bytes(n);
  }
};

// A request body kept up to a cap; the rest is read and dropped. Past the
// small size a body is counted against the server's total body budget (the
// one HTTP/2 streams share); a body that does not fit is refused
// (over_budget), as a client cannot be held back here without its
// connection going silent.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool too_large = false;
    bool over_budget = false;
    std::shared_ptr<BodyBytes> counted = std::make_shared<BodyBytes>();
    // Counts the body up to `size` bytes; false when they do not fit.
    bool count(size_t size) {
      auto& c = *counted;
      if (!c.srv || size <= c.srv->opt.small_body_bytes || size <= c.n) return true;
      if (!c.srv->try_take_body_bytes(size - c.n)) return false;
      c.n = size;
      return true;
    }
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : v_(b) {}
    void init(const boost::optional<std::uint64_t>& len, beast::error_code& ec) {
      ec = {};
      if (!len) return;
      // A declared length is counted whole before its first byte is kept.
      if (!v_.count(size_t(std::min<std::uint64_t>(*len, v_.cap)))) {
        v_.over_budget = true;
        ec = bhttp::error::body_limit;
        return;
      }
      if (*len <= v_.cap) v_.data.reserve(size_t(*len));
    }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = 0;
      ec = {};
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = v_.data.size() < v_.cap ? v_.cap - v_.data.size() : 0;
        size_t take = std::min(room, b.size());
        if (take && !v_.count(v_.data.size() + take)) {
          v_.over_budget = true;
          ec = bhttp::error::body_limit;
          return n;
        }
        v_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) v_.too_large = true;
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

class H1Conn;

struct H1Writer : ResponseWriter, std::enable_shared_from_this<H1Writer> {
  std::shared_ptr<H1Conn> conn;
  Request req;
  CancelFunc cancel;
  Headers hdr, trl;
  int status = 0;
  bool head = false;
  bool http10 = false;
  bool close_after = false;
  bool header_sent = false;
  bool chunked = false;
  bool failed = false;
  std::string pending;
  std::shared_ptr<BodyBytes> body_bytes;  // the request body's share of the budget
  std::vector<BudgetLease> held;          // under mu

  std::chrono::milliseconds write_stall{};
  std::atomic<bool> detached{false};
  std::string queued;                    // handed over: bytes behind the write in progress
  std::optional<bool> done_after_drain;  // handed over and ended: close after the drain?
  std::mutex mu;
  std::condition_variable cv;
  bool inflight = false;
  bool broken = false;
  uint64_t writes_done = 0;  // completed writes of a handed-over response
  StallWatch stall;
  // The response left whole from the handler's thread and the strand has
  // not seen it yet (it does at its next read, timer or shutdown), and when.
  bool ended_direct = false;
  std::chrono::steady_clock::time_point ended_at{};
  // The strand has work waiting for the response's end and must be told.
  bool strand_waits = false;

  Headers& Header() override { return hdr; }
  Headers& Trailer() override { return trl; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Error Write(std::string_view data) override {
    if (!status) status = 200;
    if (head || !body_allowed(status) || data.empty()) return {};
    pending.append(data);
    if (pending.size() >= 16 * 1024) return Flush();
    return {};
  }
  Error Flush() override {
    if (!status) status = 200;
    std::string out;
    if (!header_sent) {
      if (hdr.Has("Content-Length") || head || !body_allowed(status)) {
      } else if (http10) {
        close_after = true;
      } else {
        chunked = true;
      }
      out = header_block(std::nullopt);
      header_sent = true;
    }
    append_body(out);
    if (out.empty()) return {};
    return send(std::move(out));
  }
  int ProtoMajor() const override { return 1; }
  bool Congested() override;
  void Hold(BudgetLease lease) override {
    std::lock_guard lk(mu);
    held.push_back(std::move(lease));
  }

  void append_body(std::string& out) {
    if (pending.empty()) return;
    if (chunked) {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", pending.size());
      out.append(size, size_t(n));
      out += pending;
      out += "\r\n";
    } else {
      out += pending;
    }
    pending.clear();
  }

  std::string header_block(std::optional<size_t> content_length) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (auto& [k, v] : hdr.fields()) {
      if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (content_length && !hdr.Has("Content-Length") && body_allowed(status))
      out += fmt::format("Content-Length: {}\r\n", *content_length);
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  Error send(std::string data);
  Error send_async(std::string data);
  bool write_direct_locked(std::string& data);
  std::optional<std::chrono::steady_clock::time_point> take_ended(bool wait);
  void start_write(std::shared_ptr<std::string> buf);
  void write_on_strand(std::shared_ptr<std::string> buf);
  void finish();
  std::function<void()> Detach() override;
  void fail_handler() {
    if (!header_sent) {
      hdr.Clear();
      status = 0;
      pending.clear();
      close_after = true;
      WriteError(*this, 500, "Internal Server Error");
      return;
    }
    failed = true;
  }
};

class H1Conn : public Conn, public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote, bool http1_only)
      : srv_(srv),
        http1_only_(http1_only),
        strand_(std::move(strand)),
        sock_(std::move(sock)),
        timer_(strand_),
        // The buffer holds a header block or a trailer block at most (body
        // bytes pass through), so its cap is the header limit.
        buf_(std::max<size_t>(srv->opt.max_header_bytes, 8 * 1024)),
        fd_(sock_.native_handle()),
        remote_(std::move(remote)) {
    // Requests' contexts hang off the connection's, not the server's: one
    // lock per connection instead of one that every request of every I/O
    // thread takes twice.
    std::tie(ctx_, cancel_ctx_) = WithCancel(srv->base_ctx);
  }
  // A connection dropped without close() (its completion threw) still leaves the set.
  ~H1Conn() override {
    if (!closed_) srv_->remove_conn(id_);
  }

  void set_id(uint64_t id) { id_ = id; }
  void start() {
    if (http1_only_) return read_header();
    sniff();
  }
  Strand& strand() { return strand_; }

  void graceful() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->graceful_ = true;
      self->settle(true);
      if (!self->busy_) self->close();
    });
  }
  void force_close() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // From a handler's thread, under its writer's lock: close() takes that
  // lock before closing the socket, so the descriptor is still this one's.
  ssize_t send_now(std::string_view data) { return SendNow(fd_, data); }

  void write(std::shared_ptr<std::string> buf, std::function<void(beast::error_code)> cb) {
    if (closed_) return cb(asio::error::not_connected);
    asio::async_write(sock_, asio::buffer(*buf), [buf, cb = std::move(cb)](beast::error_code ec, size_t) { cb(ec); });
  }

  // A handed-over response that ended with bytes still queued: the client
  // gets the stall limit to take them.
  void guard_drain() {
    if (!closed_) arm(srv_->opt.write_stall_timeout);
  }
  Server::Impl& server() { return *srv_; }

  // `ended`: when the response's last byte left (the idle time starts there).
  void response_done(bool close_after, std::chrono::steady_clock::time_point ended = MonotonicNow()) {
    end_response();
    if (closed_) return;
    if (close_after || peer_gone_ || graceful_) return close();
    if (bg_reading_) {
      beast::error_code ec;
      // With nothing read yet, the background read goes on as the wait for
      // the next request; bytes it already took are parsed once it stops.
      if (buf_.size() == 0) {
        auto left = ended + srv_->opt.idle_timeout - MonotonicNow();
        if (left <= std::chrono::steady_clock::duration::zero()) return close();
        arm(std::chrono::ceil<std::chrono::milliseconds>(left));
      } else {
        sock_.cancel(ec);
      }
      return;
    }
    read_request();
  }

 private:
  void end_response() {
    disarm();
    busy_ = false;
    if (cur_) {
      cur_->cancel();
      cur_.reset();
    }
  }

  // A response its handler's thread wrote out whole is not announced to the
  // strand (that would wake an I/O thread per request): the strand finds it
  // here whenever it has a reason to look. With `wait`, a response still
  // going is asked to announce its end.
  bool settle(bool wait) {
    if (!busy_ || !cur_) return false;
    if (!cur_->take_ended(wait)) return false;
    end_response();
    return true;
  }

  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    uint64_t gen = ++timer_gen_;
    watching_ = false;
    // The timer does not keep the connection alive: one whose read was
    // dropped (its completion threw) must end now, not when the timer fires.
    timer_.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && gen == self->timer_gen_) self->on_timer();
    });
  }
  void disarm() {
    ++timer_gen_;
    timer_.cancel();
  }
  // While a handler runs: its response may end without telling the strand,
  // and the connection's idle time starts then.
  void watch() {
    arm(srv_->opt.idle_timeout);
    watching_ = true;
  }
  void on_timer() {
    if (!watching_ || !busy_ || !cur_) return close();
    auto ended = cur_->take_ended(false);
    if (!ended) return watch();  // a handler still running is not idleness
    response_done(false, *ended);
  }

  // Looks at the first bytes for the HTTP/2 connection preface.
  void sniff() {
    auto d = buf_.data();
    std::string_view got(static_cast<const char*>(d.data()), d.size());
    size_t n = std::min(got.size(), kPreface.size());
    if (got.substr(0, n) != kPreface.substr(0, n)) return read_header();
    if (n == kPreface.size()) {
      disarm();
      return become_h2(std::string(got), std::nullopt, {});
    }
    // The first request's header is due within the header limit of the
    // connection's start, however its bytes trickle in: a connection that
    // says nothing holds a place and is not idle.
    if (!header_armed_) {
      arm(srv_->opt.header_timeout);
      header_armed_ = true;
    }
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->sniff();
    });
  }

  void read_request() {
    if (closed_) return;
    if (graceful_) return close();
    if (buf_.size() > 0) return read_header();
    arm(srv_->opt.idle_timeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->close();
      self->read_header();
    });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(uint32_t(srv_->opt.max_header_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->get().body().cap = srv_->opt.max_body_bytes;
    parser_->get().body().counted->srv = srv_;
    // A header already read whole (the usual case: the next request came in
    // while waiting) is parsed now, without a timer.
    if (buf_.size() > 0) {
      beast::error_code ec;
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec != bhttp::error::need_more) return on_header(ec);
    }
    if (!header_armed_) arm(srv_->opt.header_timeout);
    header_armed_ = true;
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    disarm();
    header_armed_ = false;
    if (closed_) return;
    if (parser_->get().body().over_budget) return on_body(ec);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return reply_error(431);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset)
      return close();
    if (ec) slog::Info("http: bad request header", {{"error", ec.message()}});
    if (ec) return reply_error(400);
    auto& h = parser_->get();
    if (!framing_ok(h)) {
      slog::Info("http: ambiguous request framing",
                 {{"transfer-encoding", std::string(h[bhttp::field::transfer_encoding])}});
      return reply_error(400);
    }
    if (!parser_->is_done() && EqualFold(std::string_view(h[bhttp::field::expect]), "100-continue")) {
      auto buf = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return write(buf, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    // Body bytes that came with the header are parsed now: a request read
    // whole needs no wait and no timer.
    while (!parser_->is_done() && buf_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
      if (ec) return on_body(ec);
    }
    if (parser_->is_done()) return on_request();
    arm(srv_->opt.body_timeout);
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarm();
      if (self->closed_) return;
      self->on_body(ec);
    });
  }

  void on_body(beast::error_code ec) {
    if (parser_ && parser_->get().body().over_budget) {
      slog::Info("http: request body budget spent, request refused");
      parser_.reset();  // its counted bytes go back now, not with the connection
      return reply_error(503);
    }
    if (ec) slog::Debug("http: bad request body", {{"error", ec.message()}});
    if (ec == bhttp::error::buffer_overflow) return reply_error(431);  // a trailer block too large
    if (ec) return ec == bhttp::error::partial_message || ec == asio::error::eof ? close() : reply_error(400);
    on_request();
  }

  // A body is framed by exactly one "Transfer-Encoding: chunked" or by a
  // Content-Length, never both and never by another coding: anything else
  // lets a proxy in front and this server disagree about where the next
  // request starts.
  static bool framing_ok(const bhttp::request<CappedBody>& h) {
    int te = 0;
    std::string_view value;
    for (auto& f : h) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      ++te;
      value = std::string_view(f.value());
    }
    if (te == 0) return true;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return te == 1 && EqualFold(value, "chunked") && h.find(bhttp::field::content_length) == h.end();
  }

  void reply_error(int status) {
    std::string text = fmt::format("{} {}", status, StatusText(status));
    auto buf = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "{}Content-Length: {}\r\n\r\n{}",
                    status, StatusText(status), status == 503 ? "Retry-After: 1\r\n" : "", text.size(), text));
    write(buf, [self = shared_from_this()](beast::error_code) { self->close(); });
  }

  void on_request() {
    auto& h = parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    split_target(std::string_view(h.target()), req);
    for (auto& f : h) req.headers.Add(std::string_view(f.name_string()), std::string_view(f.value()));
    req.authority = std::string(req.headers.Get("Host"));
    req.body = std::move(h.body().data);
    req.body_too_large = h.body().too_large;
    auto body_bytes = std::move(h.body().counted);
    req.proto_major = 1;
    req.remote_addr = remote();
    bool keep_alive = h.keep_alive();
    bool http10 = h.version() < 11;
    parser_.reset();

    if (!http10 && !http1_only_ && HasToken(req.headers.Get("Upgrade"), "h2c") && req.headers.Has("HTTP2-Settings") &&
        HasToken(req.headers.Get("Connection"), "Upgrade")) {
      auto settings =
          Base64Decode(req.headers.Get("HTTP2-Settings"), {Base64Alphabet::Either, Base64Padding::Optional, false});
      if (settings) return upgrade(std::move(req), *settings);
    }
    dispatch(std::move(req), keep_alive, http10, std::move(body_bytes));
  }

  void upgrade(Request req, std::string settings) {
    auto buf = std::make_shared<std::string>(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
    req.headers.Del("Upgrade");
    req.headers.Del("HTTP2-Settings");
    req.headers.Del("Connection");
    write(buf, [self = shared_from_this(), req = std::move(req),
                settings = std::move(settings)](beast::error_code ec) mutable {
      if (ec) return self->close();
      auto d = self->buf_.data();
      self->become_h2(std::string(static_cast<const char*>(d.data()), d.size()), std::move(req), std::move(settings));
    });
  }

  void become_h2(std::string initial, std::optional<Request> req, std::string settings) {
    disarm();
    closed_ = true;
    std::string peer = remote();  // before the socket moves
    StartH2(srv_, strand_, std::move(sock_), std::move(peer), std::move(initial), std::move(req), std::move(settings));
    srv_->remove_conn(id_);
  }

  // The peer's "address:port": given by a TLS front (whose socket is not the
  // client's), else read from the socket once per connection.
  const std::string& remote() {
    if (remote_.empty()) {
      beast::error_code ec;
      auto ep = sock_.remote_endpoint(ec);
      if (!ec) remote_ = HostPort(ep);
    }
    return remote_;
  }

  void dispatch(Request req, bool keep_alive, bool http10, std::shared_ptr<BodyBytes> body_bytes = nullptr) {
    auto w = std::make_shared<H1Writer>();
    w->conn = shared_from_this();
    w->body_bytes = std::move(body_bytes);
    req.response_budget = srv_->response_budget;
    auto [ctx, cancel] = WithCancel(ctx_);
    req.ctx = ctx;
    w->cancel = cancel;
    w->head = req.method == "HEAD";
    w->http10 = http10;
    w->close_after = !keep_alive || http10;
    w->req = std::move(req);
    // Bytes of a next request already in: the strand must hear of the end.
    w->strand_waits = buf_.size() > 0;
    cur_ = w;
    busy_ = true;
    start_bg_read();
    watch();
    w->write_stall = srv_->opt.write_stall_timeout;
    Server::Impl* srv = srv_;
    bool started = srv_->run_task([srv, w] {
      run_handler(srv, *w);
      if (w->detached) return;  // ended later, by whoever holds it
      w->finish();
    });
    if (!started) {
      disarm();
      cur_.reset();
      w->cancel();
      busy_ = false;
      reply_busy(false);
    }
  }

  // Every handler slot is taken: answer at once; the request was read whole,
  // so the connection may stay.
  void reply_busy(bool keep_alive) {
    slog::Info("http: busy, request refused");
    constexpr std::string_view text = "503 Service Unavailable";
    auto buf = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Retry-After: 1\r\n{}Content-Length: {}\r\n\r\n{}",
                    keep_alive ? "" : "Connection: close\r\n", text.size(), text));
    busy_ = true;
    write(buf,
          [self = shared_from_this(), keep_alive](beast::error_code ec) { self->response_done(ec || !keep_alive); });
  }

  // While a handler runs, keep reading so that a client that goes away
  // cancels the request; bytes of a next request are kept.
  void start_bg_read() {
    if (buf_.max_size() - buf_.size() < 4096) return;
    bg_reading_ = true;
    sock_.async_read_some(buf_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_bg_read(ec, n); });
  }

  void on_bg_read(beast::error_code ec, size_t n) {
    bg_reading_ = false;
    if (closed_) return;
    // Bytes of the next request, or the client gone: the response must have
    // ended, or say when it does.
    if (ec != asio::error::operation_aborted) settle(true);
    if (!ec) {
      buf_.commit(n);
      if (busy_) return start_bg_read();
      return read_request();
    }
    if (ec == asio::error::operation_aborted) {
      if (!busy_) read_request();
      return;
    }
    peer_gone_ = true;
    if (cur_) cur_->cancel();
    if (!busy_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (cur_) {
      cur_->cancel();  // before the writer breaks: a failed write finds its cause in the context
      {
        std::lock_guard lk(cur_->mu);
        cur_->broken = true;
      }
      cur_->cv.notify_all();
      cur_.reset();  // the handler task keeps its writer; drop the cycle
    }
    cancel_ctx_();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    srv_->remove_conn(id_);
  }

  Server::Impl* srv_;
  // Behind TLS whose ALPN chose HTTP/1.1 (or nothing): no preface, no h2c.
  bool http1_only_;
  Strand strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  uint64_t id_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::shared_ptr<H1Writer> cur_;
  int fd_;
  std::string remote_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_ctx_;
  bool watching_ = false;
  bool closed_ = false;
  bool busy_ = false;
  bool bg_reading_ = false;
  bool header_armed_ = false;  // the header limit's timer runs
  bool peer_gone_ = false;
  bool graceful_ = false;
};

// A handed-over response never waits: bytes queue behind the write in
// progress, and a client that lets too many wait loses the connection.
Error H1Writer::send_async(std::string data) {
  auto c = conn;
  {
    std::lock_guard lk(mu);
    if (broken) return Error::New("http: connection closed");
    if (inflight) {
      if (queued.size() + data.size() <= kHandedOverLimit) {
        queued += data;
        return {};
      }
      broken = true;
    } else {
      inflight = true;
    }
  }
  if (broken) {
    slog::Info("http: client stopped reading, closing the connection", {{"path", req.path}});
    asio::post(c->strand(), [c] { c->force_close(); });
    return Error::New("http: client stopped reading");
  }
  start_write(std::make_shared<std::string>(std::move(data)));
  return {};
}

bool H1Writer::Congested() {
  auto c = conn;
  {
    std::lock_guard lk(mu);
    if (broken || queued.size() < kWriteHighWater) return false;
    if (stall.within(writes_done, write_stall)) return true;
    broken = true;
  }
  slog::Info("http: client stopped reading, closing the connection", {{"path", req.path}});
  asio::post(c->strand(), [c] { c->force_close(); });
  return false;
}

void H1Writer::start_write(std::shared_ptr<std::string> buf) {
  auto c = conn;
  asio::post(c->strand(), [buf, self = shared_from_this()] { self->write_on_strand(buf); });
}

// On the strand: writes `buf`, then what queued meanwhile, then moves the
// connection on if the response has ended.
void H1Writer::write_on_strand(std::shared_ptr<std::string> buf) {
  conn->write(buf, [self = shared_from_this()](beast::error_code ec) {
    std::shared_ptr<std::string> next;
    std::optional<bool> done;
    {
      std::lock_guard lk(self->mu);
      if (ec) self->broken = true;
      ++self->writes_done;
      if (!self->broken && !self->queued.empty()) {
        next = std::make_shared<std::string>(std::move(self->queued));
        self->queued.clear();
      } else {
        self->inflight = false;
        std::swap(done, self->done_after_drain);
      }
    }
    if (next) return self->write_on_strand(next);
    if (done) self->conn->response_done(*done || self->broken);
  });
}

Error H1Writer::send(std::string data) {
  if (detached) return send_async(std::move(data));
  {
    std::lock_guard lk(mu);
    if (broken || !write_direct_locked(data)) return Error::New("http: connection closed");
    if (data.empty()) return {};
    inflight = true;
  }
  auto buf = std::make_shared<std::string>(std::move(data));
  auto c = conn;
  asio::post(c->strand(), [c, buf, self = shared_from_this()] {
    c->write(buf, [self](beast::error_code ec) {
      {
        std::lock_guard lk(self->mu);
        self->inflight = false;
        if (ec) self->broken = true;
      }
      self->cv.notify_all();
    });
  });
  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, write_stall, [&] { return !inflight || broken; })) {
    // The client took nothing for the stall limit: the connection goes.
    broken = true;
    lk.unlock();
    slog::Info("http: client stopped reading, closing the connection", {{"path", req.path}});
    asio::post(c->strand(), [c] { c->force_close(); });
    return Error::New("http: client stopped reading");
  }
  return broken ? Error::New("http: connection closed") : Error();
}

std::function<void()> H1Writer::Detach() {
  detached = true;
  auto once = std::make_shared<std::once_flag>();
  // The server's internals stay alive until the response has ended.
  return [self = shared_from_this(), keep = conn->server().shared_from_this(), once] {
    std::call_once(*once, [&] { self->finish(); });
  };
}

// Writes what the socket takes now, without blocking and without the strand;
// `data` keeps the rest. False when the connection failed.
bool H1Writer::write_direct_locked(std::string& data) {
  if (inflight || data.empty()) return true;  // behind a write in progress: in order, on the strand
  ssize_t n = conn->send_now(data);
  if (n < 0) {
    broken = true;
    return false;
  }
  data.erase(0, size_t(n));
  return true;
}

std::optional<std::chrono::steady_clock::time_point> H1Writer::take_ended(bool wait) {
  std::lock_guard lk(mu);
  if (ended_direct) {
    ended_direct = false;
    return ended_at;
  }
  if (wait) strand_waits = true;
  return std::nullopt;
}

void H1Writer::finish() {
  bool close = close_after;
  std::string out;
  if (failed) {
    close = true;
  } else {
    if (!status) status = 200;
    if (!header_sent) {
      out = header_block(head ? std::nullopt : std::optional<size_t>(pending.size()));
      header_sent = true;
      if (!head && body_allowed(status)) out += pending;
      pending.clear();
    } else {
      append_body(out);
      if (chunked) out += "0\r\n\r\n";
    }
  }
  auto c = conn;
  {
    std::lock_guard lk(mu);
    // A small response mostly fits the socket's buffer: written from here,
    // no I/O thread is woken for it, and the strand learns of its end when
    // it next has a reason to look (see settle).
    if (!broken && !out.empty() && write_direct_locked(out) && out.empty() && !close && !strand_waits) {
      ended_direct = true;
      ended_at = MonotonicNow();
      return;
    }
    if (broken) {
      out.clear();
      close = true;
    } else if (!out.empty() || inflight) {
      // The last bytes leave without this thread waiting for them: the
      // strand writes them behind any write still in progress and moves the
      // connection on once they are out, within the stall limit.
      done_after_drain = close;
      if (inflight) {
        queued += out;
        asio::post(c->strand(), [c] { c->guard_drain(); });
        return;
      }
      inflight = true;
    }
  }
  if (out.empty()) {
    asio::post(c->strand(), [c, close] { c->response_done(close); });
    return;
  }
  asio::post(c->strand(), [c, buf = std::make_shared<std::string>(std::move(out)), self = shared_from_this()] {
    c->guard_drain();
    self->write_on_strand(buf);
  });
}

}  // namespace

void StartH1(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote, bool http1_only) {
  auto c = std::make_shared<H1Conn>(srv, strand, std::move(sock), std::move(remote), http1_only);
  const uint64_t id = srv->add_conn(c);
  if (id == 0) return;  // the server closed meanwhile: the socket goes with c
  c->set_id(id);
  asio::post(strand, [c] { c->start(); });
}

}  // namespace platform::http
