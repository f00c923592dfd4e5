#include "platform/http/server.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/task_pool.h"
#include "platform/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kWriteHighWater = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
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

// Decodes base64url without padding (the HTTP2-Settings header).
std::optional<std::string> base64url_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// A request body kept up to a cap; the rest is read and dropped.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool too_large = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : v_(b) {}
    void init(const boost::optional<std::uint64_t>& len, beast::error_code& ec) {
      if (len && *len <= v_.cap) v_.data.reserve(size_t(*len));
      ec = {};
    }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = v_.data.size() < v_.cap ? v_.cap - v_.data.size() : 0;
        size_t take = std::min(room, b.size());
        v_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) v_.too_large = true;
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

}  // namespace

// ---------------------------------------------------------------------------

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
static void run_handler(Server::Impl* srv, Writer& w) {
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

// ---------------------------------------------------------------------------
// HTTP/2

class H2Conn;

struct H2Stream : ResponseWriter, std::enable_shared_from_this<H2Stream> {
  std::shared_ptr<H2Conn> conn;
  int32_t id = 0;
  Request req;
  CancelFunc cancel;
  size_t header_bytes = 0;
  bool dispatched = false;  // strand only
  bool deferred = false;    // strand only
  bool head = false;

  // Handler-thread side.
  Headers hdr, trl;
  int status = 0;
  bool submitted = false;
  bool failed = false;

  // Shared between the handler thread and the strand.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  size_t off = 0;
  bool eof = false;
  bool closed = false;
  std::vector<Headers::Field> final_trailers;

  Headers& Header() override { return hdr; }
  Headers& Trailer() override { return trl; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Error Write(std::string_view data) override;
  Error Flush() override;
  int ProtoMajor() const override { return 2; }

  void ensure_submitted(bool with_body);
  void finish();
  void fail_handler();
};

class H2Conn : public Conn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server::Impl* srv, Strand strand, tcp::socket sock)
      : srv_(srv), strand_(std::move(strand)), sock_(std::move(sock)), timer_(strand_) {}
  ~H2Conn() override {
    if (sess_) nghttp2_session_del(sess_);
  }

  void set_id(uint64_t id) { id_ = id; }

  // `initial` holds bytes already read from the socket (the preface and more).
  void start(std::string initial, std::optional<Request> upgrade_req = std::nullopt, std::string settings = {}) {
    if (!init_session()) return close();
    if (upgrade_req) {
      bool head = upgrade_req->method == "HEAD";
      if (nghttp2_session_upgrade2(sess_, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(), head,
                                   nullptr) != 0)
        return close();
      auto s = std::make_shared<H2Stream>();
      s->conn = shared_from_this();
      s->id = 1;
      s->req = std::move(*upgrade_req);
      s->req.proto_major = 2;
      streams_[1] = s;
      nghttp2_session_set_stream_user_data(sess_, 1, s.get());
      dispatch(s);
    }
    if (!initial.empty()) {
      auto rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
      if (rv < 0) return close();
    }
    arm_idle();
    do_write();
    do_read();
  }

  void graceful() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->graceful_ = true;
      nghttp2_submit_goaway(self->sess_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->sess_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->do_write();
    });
  }
  void force_close() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // Called through the strand from handler threads.
  void submit(const std::shared_ptr<H2Stream>& s, int status, Headers headers, bool with_body) {
    if (closed_ || !streams_.count(s->id)) return;
    std::vector<std::string> store;
    store.reserve(2 + headers.fields().size() * 2);
    store.push_back(":status");
    store.push_back(std::to_string(status));
    for (auto& [k, v] : headers.fields()) {
      std::string name = lower(k);
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade" ||
          name == "proxy-connection")
        continue;
      store.push_back(std::move(name));
      store.push_back(v);
    }
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < store.size(); i += 2)
      nva.push_back(make_nv(store[i], store[i + 1]));
    nghttp2_data_provider prd{};
    prd.source.ptr = s.get();
    prd.read_callback = &H2Conn::on_read_data;
    if (nghttp2_submit_response(sess_, s->id, nva.data(), nva.size(), with_body && !s->head ? &prd : nullptr) != 0)
      nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    do_write();
  }
  void kick(const std::shared_ptr<H2Stream>& s) {
    if (closed_) return;
    if (s->deferred && streams_.count(s->id)) {
      s->deferred = false;
      nghttp2_session_resume_data(sess_, s->id);
    }
    do_write();
  }
  void reset_stream(const std::shared_ptr<H2Stream>& s) {
    if (closed_ || !streams_.count(s->id)) return;
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    do_write();
  }
  void handler_done() {
    if (dispatched_open_ > 0) --dispatched_open_;
    if (dispatched_open_ == 0) arm_idle();
    do_write();
  }

  Strand& strand() { return strand_; }

 private:
  static nghttp2_nv make_nv(const std::string& k, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  bool init_session() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::on_stream_close);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    int rv = nghttp2_session_server_new2(&sess_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv_->opt.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(srv_->opt.max_header_bytes)},
    };
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return true;
  }

  void do_read() {
    if (closed_) return;
    sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      auto rv = nghttp2_session_mem_recv(self->sess_, self->rbuf_.data(), n);
      if (rv < 0) return self->close();
      self->do_write();
      if (!self->closed_) self->do_read();
    });
  }

  void do_write() {
    if (writing_ || closed_) return;
    wbuf_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(sess_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), size_t(n));
      if (wbuf_.size() >= 64 * 1024) break;
    }
    if (wbuf_.empty()) {
      if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) return close();
      if (graceful_ && streams_.empty()) return close();
      return;
    }
    writing_ = true;
    asio::async_write(sock_, asio::buffer(wbuf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      // Output still flowing to a slow reader is not idleness.
      if (self->dispatched_open_ == 0 && !self->graceful_) self->arm_idle();
      self->do_write();
    });
  }

  void arm_idle() {
    timer_.expires_after(srv_->opt.idle_timeout);
    uint64_t gen = ++timer_gen_;
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      if (self->dispatched_open_ == 0) self->close();
    });
  }

  void dispatch(const std::shared_ptr<H2Stream>& s) {
    s->dispatched = true;
    s->head = s->req.method == "HEAD";
    auto [ctx, cancel] = WithCancel(srv_->base_ctx);
    s->req.ctx = ctx;
    s->cancel = cancel;
    ++dispatched_open_;
    ++timer_gen_;  // an active stream disarms the idle timer
    Server::Impl* srv = srv_;
    srv_->run_task([srv, s] {
      run_handler(srv, *s);
      s->finish();
      auto c = s->conn;
      asio::post(c->strand(), [c] { c->handler_done(); });
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      {
        std::lock_guard lk(s->mu);
        s->closed = true;
      }
      s->cv.notify_all();
      if (s->cancel.state) s->cancel();
    }
    streams_.clear();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    srv_->remove_conn(id_);
  }

  static H2Conn* self_of(void* user) { return static_cast<H2Conn*>(user); }

  static int on_begin_headers(nghttp2_session* sess, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* c = self_of(user);
    auto s = std::make_shared<H2Stream>();
    s->conn = c->shared_from_this();
    s->id = frame->hd.stream_id;
    s->req.proto_major = 2;
    c->streams_[s->id] = s;
    nghttp2_session_set_stream_user_data(sess, s->id, s.get());
    return 0;
  }

  static int on_header(nghttp2_session* sess, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = self_of(user);
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, frame->hd.stream_id));
    if (!s || s->dispatched) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > c->srv_->opt.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view k(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // request trailers are not used
    if (k == ":method") s->req.method = v;
    else if (k == ":path") split_target(v, s->req);
    else if (k == ":authority") s->req.authority = v;
    else if (!k.starts_with(":")) {
      if (k == "host" && s->req.authority.empty()) s->req.authority = v;
      s->req.headers.Add(k, v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* sess, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    auto* c = self_of(user);
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, stream_id));
    if (!s || s->dispatched) return 0;
    size_t cap = c->srv_->opt.max_body_bytes;
    size_t room = s->req.body.size() < cap ? cap - s->req.body.size() : 0;
    size_t take = std::min(room, len);
    s->req.body.append(reinterpret_cast<const char*>(data), take);
    if (take < len) s->req.body_too_large = true;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* sess, const nghttp2_frame* frame, void* user) {
    auto* c = self_of(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, frame->hd.stream_id));
      if (s && !s->dispatched) {
        auto it = c->streams_.find(s->id);
        if (it != c->streams_.end()) c->dispatch(it->second);
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* c = self_of(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    c->streams_.erase(it);
    {
      std::lock_guard lk(s->mu);
      s->closed = true;
    }
    s->cv.notify_all();
    if (s->cancel.state) s->cancel();
    // The stream's owner is now only the handler task (if any); break the cycle.
    if (!s->dispatched) s->conn.reset();
    return 0;
  }

  static ssize_t on_read_data(nghttp2_session* sess, int32_t stream_id, uint8_t* buf, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::unique_lock lk(s->mu);
    size_t avail = s->out.size() - s->off;
    size_t n = std::min(length, avail);
    if (n) {
      std::memcpy(buf, s->out.data() + s->off, n);
      s->off += n;
      if (s->off == s->out.size()) {
        s->out.clear();
        s->off = 0;
      }
      s->cv.notify_all();
    }
    if (s->off == s->out.size() && s->eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->final_trailers.empty()) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<std::string> store;
        for (auto& [k, v] : s->final_trailers) {
          store.push_back(lower(k));
          store.push_back(v);
        }
        lk.unlock();
        std::vector<nghttp2_nv> nva;
        for (size_t i = 0; i + 1 < store.size(); i += 2) nva.push_back(make_nv(store[i], store[i + 1]));
        nghttp2_submit_trailer(sess, stream_id, nva.data(), nva.size());
      }
      return ssize_t(n);
    }
    if (n == 0) {
      lk.unlock();
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return ssize_t(n);
  }

  Server::Impl* srv_;
  Strand strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  uint64_t id_ = 0;
  nghttp2_session* sess_ = nullptr;
  std::array<uint8_t, 32 * 1024> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
  bool closed_ = false;
  bool graceful_ = false;
  size_t dispatched_open_ = 0;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
};

void H2Stream::ensure_submitted(bool with_body) {
  if (submitted) return;
  submitted = true;
  if (!status) status = 200;
  auto c = conn;
  asio::post(c->strand(), [c, self = shared_from_this(), st = status, h = hdr, with_body] {
    c->submit(self, st, h, with_body);
  });
}

Error H2Stream::Write(std::string_view data) {
  if (failed) return Error::New("http2: stream failed");
  if (head || data.empty()) {
    ensure_submitted(true);
    return {};
  }
  bool full;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed || out.size() - off < kWriteHighWater; });
    if (closed) return Error::New("http2: stream closed");
    out.append(data);
    full = out.size() - off >= kWriteHighWater;
  }
  // Until the first flush (or a full buffer) the header waits for the body,
  // so that a short response leaves in one piece: a client whose deadline is
  // near must not get a status without its body.
  if (!submitted && !full) return {};
  ensure_submitted(true);
  auto c = conn;
  asio::post(c->strand(), [c, self = shared_from_this()] { c->kick(self); });
  return {};
}

Error H2Stream::Flush() {
  if (failed) return Error::New("http2: stream failed");
  ensure_submitted(true);
  {
    std::lock_guard lk(mu);
    if (closed) return Error::New("http2: stream closed");
  }
  auto c = conn;
  asio::post(c->strand(), [c, self = shared_from_this()] { c->kick(self); });
  return {};
}

void H2Stream::finish() {
  if (failed) return;
  bool with_body;
  {
    // The end is known before the header is submitted, so header, body and
    // end of stream can leave together.
    std::lock_guard lk(mu);
    with_body = !out.empty() || !trl.empty();
    eof = true;
    final_trailers = trl.fields();
  }
  ensure_submitted(with_body);
  auto c = conn;
  asio::post(c->strand(), [c, self = shared_from_this()] { c->kick(self); });
}

void H2Stream::fail_handler() {
  if (!submitted) {
    hdr.Clear();
    trl.Clear();
    status = 0;
    {
      std::lock_guard lk(mu);  // a body written but not yet sent is dropped with its header
      out.clear();
      off = 0;
    }
    WriteError(*this, 500, "Internal Server Error");
    return;
  }
  failed = true;
  auto c = conn;
  asio::post(c->strand(), [c, self = shared_from_this()] { c->reset_stream(self); });
}

// ---------------------------------------------------------------------------
// HTTP/1.1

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

  std::mutex mu;
  std::condition_variable cv;
  bool inflight = false;
  bool broken = false;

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
  void finish();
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
  H1Conn(Server::Impl* srv, Strand strand, tcp::socket sock)
      : srv_(srv), strand_(std::move(strand)), sock_(std::move(sock)), timer_(strand_) {}

  void set_id(uint64_t id) { id_ = id; }
  void start() { sniff(); }
  Strand& strand() { return strand_; }

  void graceful() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->graceful_ = true;
      if (!self->busy_) self->close();
    });
  }
  void force_close() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  void write(std::shared_ptr<std::string> buf, std::function<void(beast::error_code)> cb) {
    if (closed_) return cb(asio::error::not_connected);
    asio::async_write(sock_, asio::buffer(*buf), [buf, cb = std::move(cb)](beast::error_code ec, size_t) { cb(ec); });
  }

  void response_done(bool close_after) {
    busy_ = false;
    if (cur_) {
      cur_->cancel();
      cur_.reset();
    }
    if (closed_) return;
    if (close_after || peer_gone_ || graceful_) return close();
    if (bg_reading_) {
      beast::error_code ec;
      sock_.cancel(ec);
      return;  // the background read's completion goes on
    }
    read_request();
  }

 private:
  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    uint64_t gen = ++timer_gen_;
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timer_gen_) self->close();
    });
  }
  void disarm() {
    ++timer_gen_;
    timer_.cancel();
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
    arm(got.empty() ? srv_->opt.idle_timeout : srv_->opt.header_timeout);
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
    arm(srv_->opt.header_timeout);
    bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    disarm();
    if (closed_) return;
    if (ec == bhttp::error::header_limit) return reply_error(431);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset)
      return close();
    if (ec) slog::Info("http: bad request header", {{"error", ec.message()}});
    if (ec) return reply_error(400);
    auto& h = parser_->get();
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
    if (parser_->is_done()) return on_request();
    arm(srv_->opt.body_timeout);
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarm();
      if (self->closed_) return;
      if (ec) slog::Debug("http: bad request body", {{"error", ec.message()}});
      if (ec) return ec == bhttp::error::partial_message || ec == asio::error::eof ? self->close() : self->reply_error(400);
      self->on_request();
    });
  }

  void reply_error(int status) {
    std::string text = fmt::format("{} {}", status, StatusText(status));
    auto buf = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    status, StatusText(status), text.size(), text));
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
    req.proto_major = 1;
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) req.remote_addr = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    bool keep_alive = h.keep_alive();
    bool http10 = h.version() < 11;
    parser_.reset();

    if (!http10 && HasToken(req.headers.Get("Upgrade"), "h2c") && req.headers.Has("HTTP2-Settings") &&
        HasToken(req.headers.Get("Connection"), "Upgrade")) {
      if (auto settings = base64url_decode(req.headers.Get("HTTP2-Settings"))) return upgrade(std::move(req), *settings);
    }
    dispatch(std::move(req), keep_alive, http10);
  }

  void upgrade(Request req, std::string settings) {
    auto buf = std::make_shared<std::string>("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
    req.headers.Del("Upgrade");
    req.headers.Del("HTTP2-Settings");
    req.headers.Del("Connection");
    write(buf, [self = shared_from_this(), req = std::move(req), settings = std::move(settings)](
                   beast::error_code ec) mutable {
      if (ec) return self->close();
      auto d = self->buf_.data();
      self->become_h2(std::string(static_cast<const char*>(d.data()), d.size()), std::move(req), std::move(settings));
    });
  }

  void become_h2(std::string initial, std::optional<Request> req, std::string settings) {
    disarm();
    closed_ = true;
    auto c = std::make_shared<H2Conn>(srv_, strand_, std::move(sock_));
    c->set_id(srv_->add_conn(c));
    srv_->remove_conn(id_);
    if (srv_->is_draining()) c->graceful();
    c->start(std::move(initial), std::move(req), std::move(settings));
  }

  void dispatch(Request req, bool keep_alive, bool http10) {
    auto w = std::make_shared<H1Writer>();
    w->conn = shared_from_this();
    auto [ctx, cancel] = WithCancel(srv_->base_ctx);
    req.ctx = ctx;
    w->cancel = cancel;
    w->head = req.method == "HEAD";
    w->http10 = http10;
    w->close_after = !keep_alive || http10;
    w->req = std::move(req);
    cur_ = w;
    busy_ = true;
    start_bg_read();
    Server::Impl* srv = srv_;
    srv_->run_task([srv, w] {
      run_handler(srv, *w);
      w->finish();
    });
  }

  // While a handler runs, keep reading so that a client that goes away
  // cancels the request; bytes of a next request are kept.
  void start_bg_read() {
    if (buf_.size() >= 64 * 1024) return;
    bg_reading_ = true;
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->on_bg_read(ec, n);
    });
  }

  void on_bg_read(beast::error_code ec, size_t n) {
    bg_reading_ = false;
    if (closed_) return;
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
      {
        std::lock_guard lk(cur_->mu);
        cur_->broken = true;
      }
      cur_->cv.notify_all();
      cur_->cancel();
      cur_.reset();  // the handler task keeps its writer; drop the cycle
    }
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    srv_->remove_conn(id_);
  }

  Server::Impl* srv_;
  Strand strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  uint64_t id_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::shared_ptr<H1Writer> cur_;
  bool closed_ = false;
  bool busy_ = false;
  bool bg_reading_ = false;
  bool peer_gone_ = false;
  bool graceful_ = false;
};

Error H1Writer::send(std::string data) {
  {
    std::lock_guard lk(mu);
    if (broken) return Error::New("http: connection closed");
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
  cv.wait(lk, [&] { return !inflight || broken; });
  return broken ? Error::New("http: connection closed") : Error();
}

void H1Writer::finish() {
  bool close = close_after;
  if (failed) {
    close = true;
  } else {
    if (!status) status = 200;
    std::string out;
    if (!header_sent) {
      out = header_block(head ? std::nullopt : std::optional<size_t>(pending.size()));
      header_sent = true;
      if (!head && body_allowed(status)) out += pending;
      pending.clear();
    } else {
      append_body(out);
      if (chunked) out += "0\r\n\r\n";
    }
    if (!out.empty() && send(std::move(out))) close = true;
  }
  auto c = conn;
  asio::post(c->strand(), [c, close] { c->response_done(close); });
}

// ---------------------------------------------------------------------------

void Server::Impl::do_accept() {
  auto strand = asio::make_strand(io);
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
      std::lock_guard lk(mu);
      if (stopping) {
        beast::error_code ignored;
        sock.close(ignored);
        return;
      }
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<H1Conn>(this, strand, std::move(sock));
    c->set_id(add_conn(c));
    asio::post(strand, [c] { c->start(); });
    do_accept();
  });
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Close();
  auto& s = *impl_;
  if (!s.io_threads.empty()) {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(2), [&] { return s.conns.empty(); });
  }
  s.pool.reset();  // joins the handlers; their writes fail on closed connections
  s.guard.reset();
  // Let the completions of the closed connections run before stopping.
  for (int i = 0; i < 200 && !s.io_threads.empty() && !s.io.stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.io.stop();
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
    tcp::resolver r(s.io);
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
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Error Server::Serve() {
  auto& s = *impl_;
  if (!s.acceptor.is_open()) return Error::New("http: server is not listening");
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return ErrServerClosed();
  }
  if (s.io_threads.empty()) {
    s.guard.emplace(s.io.get_executor());
    for (int i = 0; i < std::max(1, s.opt.io_threads); ++i) s.io_threads.emplace_back([&s] { s.io.run(); });
  }
  asio::post(s.accept_strand, [&s] { s.do_accept(); });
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
    s.cv.notify_all();
  }
  asio::post(s.accept_strand, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  s.base_cancel();
  for (auto& c : s.snapshot()) c->force_close();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}
}  // namespace platform::http
