// The HTTP/2 side of a connection (nghttp2 session on the connection's
// strand); each stream's handler runs on the server's task pool and talks to
// the strand through its stream object. Everything the strand does to the
// connection it does under the connection's lock, so that a handler's thread
// that finds the lock free may end its response itself (see end_here).
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/beast/core.hpp>
#include <cstring>
#include <deque>
#include <tuple>

#include "platform/http/server_impl.h"

namespace platform::http {

namespace beast = boost::beast;

namespace {

class H2Conn;

struct H2Stream : ResponseWriter, std::enable_shared_from_this<H2Stream> {
  std::shared_ptr<H2Conn> conn;
  int32_t id = 0;
  Request req;
  CancelFunc cancel;
  size_t header_bytes = 0;
  bool dispatched = false;        // strand only
  bool header_too_large = false;  // strand only
  bool deferred = false;          // strand only
  bool head = false;
  size_t budgeted = 0;  // strand only: body bytes counted against the budgets
  size_t owed = 0;      // strand only: of those, bytes the client's window still waits for
  std::chrono::steady_clock::time_point opened = MonotonicNow();
  std::chrono::milliseconds write_stall{};
  std::atomic<bool> detached{false};
  bool kick_queued = false;  // under the connection's kick_mu_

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
  uint64_t sent = 0;  // body bytes taken by the connection so far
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
  std::function<void()> Detach() override;
  bool Congested() override;
  void Hold(BudgetLease lease) override {
    std::lock_guard lk(mu);
    held.push_back(std::move(lease));
  }
  StallWatch stall;               // under mu
  StallWatch hk_stall;            // under mu: the connection's own watch (housekeeping)
  std::vector<BudgetLease> held;  // under mu: given back when the stream ends

  // Output nobody will send any more goes at once, with what it held.
  void drop_output() {
    std::vector<BudgetLease> gone;
    {
      std::lock_guard lk(mu);
      closed = true;
      std::string().swap(out);
      off = 0;
      gone.swap(held);
    }
    cv.notify_all();
  }

  void ensure_submitted(bool with_body);
  void finish();
  void fail_handler();
};

class H2Conn : public Conn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote)
      : srv_(srv),
        strand_(std::move(strand)),
        sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        remote_(std::move(remote)),
        timer_(strand_),
        early_timer_(strand_) {
    // Streams' contexts hang off the connection's (see H1Conn).
    std::tie(ctx_, cancel_ctx_) = WithCancel(srv->base_ctx);
  }
  ~H2Conn() override {
    if (sess_) nghttp2_session_del(sess_);
    // A connection dropped without close() (its completion threw) still leaves the set.
    if (!closed_) srv_->remove_conn(id_);
  }

  void set_id(uint64_t id) { id_ = id; }

  // `initial` holds bytes already read from the socket (the preface and more).
  void start(std::string initial, std::optional<Request> upgrade_req = std::nullopt, std::string settings = {}) {
    std::unique_lock lk(mu_);
    begin(std::move(initial), std::move(upgrade_req), std::move(settings));
    run_handlers(lk);
  }

 private:
  void begin(std::string initial, std::optional<Request> upgrade_req, std::string settings) {
    if (!init_session()) return close();
    got_request_ = upgrade_req.has_value();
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
      s->req.remote_addr = remote_;
      streams_[1] = s;
      nghttp2_session_set_stream_user_data(sess_, 1, s.get());
      dispatch(s);
    }
    if (!initial.empty()) {
      auto rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
      if (rv < 0) return close();
    }
    last_active_ = MonotonicNow();
    tick();
    do_write();
    do_read();
  }

 public:
  void graceful() override {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
      self->graceful_ = true;
      nghttp2_submit_goaway(self->sess_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->sess_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->do_write();
    });
  }
  void force_close() override {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      self->close();
    });
  }

  // Called through the strand from handler threads.
  void submit(const std::shared_ptr<H2Stream>& s, int status, Headers headers, bool with_body) {
    std::lock_guard lk(mu_);
    submit_locked(s, status, std::move(headers), with_body);
  }
  void reset_stream(const std::shared_ptr<H2Stream>& s, uint32_t code = NGHTTP2_INTERNAL_ERROR) {
    std::lock_guard lk(mu_);
    if (closed_ || !streams_.count(s->id)) return;
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, s->id, code);
    do_write();
  }
  // The end of a response: header (unless `submit` is false, as it went
  // before), what is left of the body, and the handler's end.
  void end(const std::shared_ptr<H2Stream>& s, bool submit, int status, Headers headers, bool with_body) {
    std::lock_guard lk(mu_);
    end_locked(s, submit, status, std::move(headers), with_body);
  }
  // A failed handler's end (its stream was reset).
  void handler_done(H2Stream& s) {
    std::lock_guard lk(mu_);
    done_locked(s);
  }
  // From a handler's thread: the same without the strand when nobody holds
  // the connection, the frames written without blocking, so no I/O thread
  // is woken for a response that fits the socket's buffer. False when the
  // connection is busy: the caller hands the end to the strand.
  bool end_here(const std::shared_ptr<H2Stream>& s, bool submit, int status, Headers& headers, bool with_body) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock() || closed_) return false;
    off_strand_ = true;
    end_locked(s, submit, status, std::move(headers), with_body);
    off_strand_ = false;
    return true;
  }

  // From handler threads: `s` has output to send. Streams asking while a
  // hand-over is pending join it, so that many streams written at once (a
  // status change sent to every stream) cost one post and one write.
  void want_kick(const std::shared_ptr<H2Stream>& s) {
    {
      std::lock_guard lk(kick_mu_);
      if (s->kick_queued) return;
      s->kick_queued = true;
      kicks_.push_back(s);
      if (kick_posted_) return;
      kick_posted_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->run_kicks(); });
  }

  Strand& strand() { return strand_; }
  Server::Impl& server() { return *srv_; }

 private:
  void end_locked(const std::shared_ptr<H2Stream>& s, bool submit, int status, Headers headers, bool with_body) {
    if (submit) submit_locked(s, status, std::move(headers), with_body);
    kick_locked(s);
    done_locked(*s);
  }
  void done_locked(H2Stream& s) {
    if (dispatched_open_ > 0) --dispatched_open_;
    last_active_ = MonotonicNow();
    release_body(s);
    do_write();
  }

  void submit_locked(const std::shared_ptr<H2Stream>& s, int status, Headers headers, bool with_body) {
    if (closed_ || !streams_.count(s->id)) return;
    std::vector<std::string> store;
    store.reserve(2 + headers.fields().size() * 2);
    store.push_back(":status");
    store.push_back(std::to_string(status));
    for (auto& [k, v] : headers.fields()) {
      std::string name = AsciiLower(k);
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade" ||
          name == "proxy-connection")
        continue;
      store.push_back(std::move(name));
      store.push_back(v);
    }
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < store.size(); i += 2) nva.push_back(make_nv(store[i], store[i + 1]));
    nghttp2_data_provider prd{};
    prd.source.ptr = s.get();
    prd.read_callback = &guarded<&H2Conn::on_read_data_impl>;
    if (nghttp2_submit_response(sess_, s->id, nva.data(), nva.size(), with_body && !s->head ? &prd : nullptr) != 0)
      nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    do_write();
  }
  void kick_locked(const std::shared_ptr<H2Stream>& s) {
    if (closed_) return;
    resume(*s);
    do_write();
  }
  void resume(H2Stream& s) {
    if (s.deferred && streams_.count(s.id)) {
      s.deferred = false;
      nghttp2_session_resume_data(sess_, s.id);
    }
  }
  void run_kicks() {
    std::vector<std::weak_ptr<H2Stream>> list;
    {
      std::lock_guard lk(kick_mu_);
      list.swap(kicks_);
      kick_posted_ = false;
      for (auto& w : list)
        if (auto s = w.lock()) s->kick_queued = false;
    }
    std::lock_guard lk(mu_);
    if (closed_) return;
    for (auto& w : list)
      if (auto s = w.lock()) resume(*s);
    do_write();
  }

  static nghttp2_nv make_nv(const std::string& k, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  // nghttp2 is C: nothing may unwind through it. A callback that throws fails
  // the session, and the connection is closed.
  template <auto F, class... A>
  static auto guarded(A... a) noexcept -> decltype(F(a...)) {
    try {
      return F(a...);
    } catch (const std::exception& e) {
      slog::Error("http2: connection dropped after an error", {{"error", std::string(e.what())}});
    } catch (...) {
      slog::Error("http2: connection dropped after an error");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  bool init_session() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &guarded<&H2Conn::on_begin_headers_impl>);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &guarded<&H2Conn::on_header_impl>);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &guarded<&H2Conn::on_frame_recv_impl>);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &guarded<&H2Conn::on_data_chunk_impl>);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &guarded<&H2Conn::on_stream_close_impl>);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &guarded<&H2Conn::on_frame_send_impl>);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    // Windows reopen as body bytes fit the budgets (account_body), not on arrival.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&sess_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv_->opt.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(srv_->opt.stream_window_bytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(srv_->opt.max_header_bytes)},
    };
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, int32_t(srv_->opt.connection_window_bytes));
    return true;
  }

  void do_read() {
    if (closed_) return;
    sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      std::unique_lock lk(self->mu_);
      self->on_read(ec, n);
      self->run_handlers(lk);
    });
  }
  void on_read(beast::error_code ec, size_t n) {
    if (ec) return close();
    auto rv = nghttp2_session_mem_recv(sess_, rbuf_.data(), n);
    if (rv < 0) return close();
    do_write();
    if (!closed_) do_read();
  }

  // Starts the handlers of the streams dispatched by the step that holds
  // `lk`, once it is let go: a quick handler then finds the connection free
  // and ends its response itself instead of handing it to the strand.
  void run_handlers(std::unique_lock<std::mutex>& lk) {
    if (to_run_.empty()) return;
    std::vector<std::shared_ptr<H2Stream>> run;
    run.swap(to_run_);
    lk.unlock();
    Server::Impl* srv = srv_;
    for (auto& s : run) {
      if (srv_->run_task([srv, s] {
            run_handler(srv, *s);
            if (s->detached) return;  // ended later, by whoever holds it
            s->finish();
          }))
        continue;
      // Every handler slot is taken: the client may retry this stream.
      slog::Info("http2: busy, stream refused", {{"path", s->req.path}});
      std::lock_guard relock(mu_);
      if (dispatched_open_ > 0) --dispatched_open_;
      s->cancel();
      release_body(*s);
      if (closed_) continue;
      nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      do_write();
    }
  }

  void do_write() {
    if (writing_ || closed_) return;
    for (;;) {
      wbuf_.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(sess_, &data);
        if (n < 0) return off_strand_ ? to_strand(&H2Conn::close) : close();
        if (n == 0) break;
        wbuf_.append(reinterpret_cast<const char*>(data), size_t(n));
        if (wbuf_.size() >= 64 * 1024) break;
      }
      if (wbuf_.empty()) {
        bool done = (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) ||
                    (graceful_ && streams_.empty());
        if (!done) return;
        return off_strand_ ? to_strand(&H2Conn::close) : close();
      }
      if (!off_strand_) break;
      // On a handler's thread: what the socket takes now goes now; the rest,
      // or a failed socket, is the strand's.
      ssize_t n = SendNow(fd_, wbuf_);
      if (n < 0) {
        writing_ = true;  // nothing more is written; the strand closes
        return to_strand(&H2Conn::close);
      }
      if (size_t(n) == wbuf_.size()) {
        if (data_out_) last_active_ = MonotonicNow();
        data_out_ = false;
        continue;
      }
      wbuf_.erase(0, size_t(n));
      writing_ = true;
      write_started_ = MonotonicNow();
      return to_strand(&H2Conn::write_wbuf);
    }
    writing_ = true;
    write_started_ = MonotonicNow();
    write_wbuf();
  }

  // Runs `f` on the strand, under the lock.
  void to_strand(void (H2Conn::*f)()) {
    asio::post(strand_, [self = shared_from_this(), f] {
      std::lock_guard lk(self->mu_);
      (self.get()->*f)();
    });
  }

  // Writes wbuf_ (writing_ is set), then goes on with what came meanwhile.
  void write_wbuf() {
    if (closed_) return;
    asio::async_write(sock_, asio::buffer(wbuf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lk(self->mu_);
      self->writing_ = false;
      if (ec) return self->close();
      // Response bytes flowing to a slow reader are not idleness; pings
      // and window updates alone are.
      if (self->data_out_) self->last_active_ = MonotonicNow();
      self->data_out_ = false;
      self->do_write();
    });
  }

  // Housekeeping on the strand, a few times per limit: the write stall, the
  // idle limit and the body limit of streams still waiting for their end.
  void tick() {
    auto& o = srv_->opt;
    auto period = std::min({o.idle_timeout, o.write_stall_timeout, o.body_timeout, o.header_timeout}) / 4;
    timer_.expires_after(
        std::clamp<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(period),
                                              std::chrono::milliseconds(20), std::chrono::seconds(5)));
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
      self->housekeeping();
    });
  }

  void housekeeping() {
    auto now = MonotonicNow();
    auto& o = srv_->opt;
    if (writing_ && now - write_started_ >= o.write_stall_timeout) {
      slog::Info("http2: client stopped reading, closing the connection");
      return close();
    }
    if (dispatched_open_ == 0 && now - last_active_ >= o.idle_timeout) return close();
    // Until a request header is complete the header limit holds: a
    // connection that sent only its preface, or a header block it never
    // ends, is not idle but holding a place.
    if (!got_request_ && now - started_ >= o.header_timeout) {
      slog::Debug("http2: no request header in time, closing the connection");
      return close();
    }
    if (headers_since_ != std::chrono::steady_clock::time_point{} && now - headers_since_ >= o.header_timeout) {
      slog::Debug("http2: header block not ended in time, closing the connection");
      return close();
    }
    std::vector<int32_t> late, stalled;
    for (auto& [id, s] : streams_) {
      if (!s->dispatched) {
        if (now - s->opened >= o.body_timeout) late.push_back(id);
        continue;
      }
      // Each response's output is held to the stall limit on its own,
      // whether its handler still runs, has ended or handed it over: the
      // other streams' progress does not keep a shut window's bytes alive.
      std::lock_guard lk(s->mu);
      if (s->out.size() == s->off) {
        s->hk_stall.since = {};
      } else if (!s->hk_stall.within(s->sent, o.write_stall_timeout)) {
        stalled.push_back(id);
      }
    }
    for (int32_t id : late) nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    for (int32_t id : stalled) {
      // Not the path: the request belongs to its handler, which may still run.
      slog::Info("http2: client stopped reading, stream reset", {{"stream", int64_t(id)}});
      nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (!late.empty() || !stalled.empty()) do_write();
    tick();
  }

  // Body bytes are stored only within the connection's and the server's
  // budgets; the client's window is reopened only for bytes within them, so
  // a client cannot make the server hold more than the budgets and windows.
  void account_body(H2Stream& s, size_t n) {
    s.budgeted += n;
    conn_body_ += n;
    size_t total = srv_->body_bytes.fetch_add(n) + n;
    srv_->body_touched.store(true, std::memory_order_relaxed);
    if (conn_body_ <= srv_->opt.max_body_bytes_per_conn && total <= srv_->opt.max_body_bytes_total) {
      nghttp2_session_consume(sess_, s.id, n);
    } else {
      s.owed += n;
      if (total > srv_->opt.max_body_bytes_total) srv_->wait_for_body_budget(weak_from_this());
    }
  }

  void release_body(H2Stream& s) {
    if (s.budgeted == 0) return;
    conn_body_ -= s.budgeted;
    srv_->release_body_bytes(s.budgeted);
    if (s.owed && !closed_) {
      // The stream is done with its body: its window no longer matters, the
      // connection's must be given back.
      if (streams_.count(s.id)) nghttp2_session_consume(sess_, s.id, s.owed);
      else nghttp2_session_consume_connection(sess_, s.owed);
    }
    s.budgeted = 0;
    s.owed = 0;
    pay_owed();
  }

  // Reopens windows held back while the budgets were spent.
  void pay_owed() {
    if (closed_) return;
    bool paid = false;
    for (auto& [id, st] : streams_) {
      if (!st->owed) continue;
      if (conn_body_ > srv_->opt.max_body_bytes_per_conn || srv_->body_bytes.load() > srv_->opt.max_body_bytes_total) {
        srv_->wait_for_body_budget(weak_from_this());
        break;
      }
      nghttp2_session_consume(sess_, id, st->owed);
      st->owed = 0;
      paid = true;
    }
    if (paid) do_write();
  }

 public:
  void budget_freed() override {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      self->pay_owed();
    });
  }

 private:
  void dispatch(const std::shared_ptr<H2Stream>& s) {
    s->dispatched = true;
    s->head = s->req.method == "HEAD";
    s->write_stall = srv_->opt.write_stall_timeout;
    auto [ctx, cancel] = WithCancel(ctx_);
    s->req.ctx = ctx;
    s->cancel = cancel;
    s->req.response_budget = srv_->response_budget;
    ++dispatched_open_;
    to_run_.push_back(s);  // started when the step ends (run_handlers)
  }

  // Answers a stream from the strand without running the handler; a request
  // side still open is then reset, as the answer does not depend on it.
  void answer_at_once(H2Stream& s, int status) {
    s.dispatched = true;
    std::string st = std::to_string(status);
    static const std::string kStatus = ":status";
    nghttp2_nv nv = make_nv(kStatus, st);
    // A request side still open is reset once the answer is out (on_frame_send).
    if (nghttp2_submit_response(sess_, s.id, &nv, 1, nullptr) != 0)
      nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      s->drop_output();
      if (s->req.body_stream) s->req.body_stream->End();
      if (s->cancel.state) s->cancel();
      if (!s->dispatched) release_body(*s);  // a running handler gives its body back when it ends
    }
    streams_.clear();
    cancel_ctx_();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    early_timer_.cancel();
    srv_->remove_conn(id_);
  }

  static H2Conn* self_of(void* user) { return static_cast<H2Conn*>(user); }

  static int on_begin_headers_impl(nghttp2_session* sess, const nghttp2_frame* frame, void* user) {
    auto* c = self_of(user);
    if (c->headers_since_ == std::chrono::steady_clock::time_point{}) c->headers_since_ = MonotonicNow();
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>();
    s->conn = c->shared_from_this();
    s->id = frame->hd.stream_id;
    s->req.proto_major = 2;
    s->req.remote_addr = c->remote_;
    c->streams_[s->id] = s;
    nghttp2_session_set_stream_user_data(sess, s->id, s.get());
    return 0;
  }

  static int on_header_impl(nghttp2_session* sess, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = self_of(user);
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, frame->hd.stream_id));
    if (!s || s->dispatched || s->header_too_large) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > c->srv_->opt.max_header_bytes) {
      // Answered with 431 once the whole block is in (on_frame_recv).
      s->header_too_large = true;
      s->req.headers.Clear();
      return 0;
    }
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

  static int on_data_chunk_impl(nghttp2_session* sess, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user) {
    auto* c = self_of(user);
    c->last_active_ = MonotonicNow();
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, stream_id));
    if (s && s->dispatched && s->req.body_stream) {
      // Read by the running handler; the bound is the stream's own.
      nghttp2_session_consume(sess, stream_id, len);
      if (!s->req.body_stream->Push({reinterpret_cast<const char*>(data), len}))
        nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (!s || s->dispatched) {
      // Not kept: the window reopens at once.
      if (s) nghttp2_session_consume(sess, stream_id, len);
      else nghttp2_session_consume_connection(sess, len);
      return 0;
    }
    size_t cap = c->srv_->opt.max_body_bytes;
    size_t room = s->req.body.size() < cap ? cap - s->req.body.size() : 0;
    size_t take = std::min(room, len);
    s->req.body.append(reinterpret_cast<const char*>(data), take);
    if (take < len) {
      s->req.body_too_large = true;
      nghttp2_session_consume(sess, stream_id, len - take);
    }
    if (take) c->account_body(*s, take);
    return 0;
  }

  static int on_frame_recv_impl(nghttp2_session* sess, const nghttp2_frame* frame, void* user) {
    auto* c = self_of(user);
    // Any whole frame ends a header block (nothing may come between its parts).
    c->headers_since_ = {};
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->got_request_ = true;
      auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, frame->hd.stream_id));
      c->last_active_ = MonotonicNow();
      if (s && s->header_too_large) {
        c->answer_at_once(*s, 431);
        return 0;
      }
      // Requests whose answer cannot depend on their body (an unknown
      // procedure) are answered now, not when the client ends its side.
      auto& streamed = c->srv_->opt.stream_body;
      if (s && !s->dispatched && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && streamed && streamed(s->req)) {
        s->req.body_stream = std::make_shared<BodyStream>(c->srv_->opt.max_body_bytes);
        auto it = c->streams_.find(s->id);
        if (it != c->streams_.end()) c->dispatch(it->second);
        return 0;
      }
      auto& early = c->srv_->opt.answer_without_body;
      if (s && !s->dispatched && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && early && early(s->req)) {
        auto it = c->streams_.find(s->id);
        if (it != c->streams_.end()) c->dispatch(it->second);
        return 0;
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, frame->hd.stream_id));
      if (s && !s->dispatched) {
        auto it = c->streams_.find(s->id);
        if (it != c->streams_.end()) c->dispatch(it->second);
      } else if (s && s->req.body_stream) {
        s->req.body_stream->End();
      }
    }
    return 0;
  }

  // A response that ended before its request did: the rest of the request is
  // not wanted, so the client is told to stop sending (RST_STREAM NO_ERROR)
  // instead of the stream staying open, and counted, until it ends its side.
  // Reset only after the last frame left (a reset submitted with the response
  // would drop the frames still queued) and after a short grace: a client
  // about to end a small request does so, and some clients report a reset
  // that arrives while they still send as a failed call.
  static constexpr auto kEarlyEndGrace = std::chrono::milliseconds(200);

  static int on_frame_send_impl(nghttp2_session* sess, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        nghttp2_session_get_stream_remote_close(sess, frame->hd.stream_id) == 0) {
      auto* c = self_of(user);
      c->early_ends_.emplace_back(frame->hd.stream_id, MonotonicNow() + kEarlyEndGrace);
      c->arm_early_ends();
    }
    return 0;
  }

  void arm_early_ends() {
    if (early_armed_ || early_ends_.empty() || closed_) return;
    early_armed_ = true;
    early_timer_.expires_at(early_ends_.front().second);
    early_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      self->early_armed_ = false;
      if (ec || self->closed_) return;
      auto now = MonotonicNow();
      bool reset = false;
      while (!self->early_ends_.empty() && self->early_ends_.front().second <= now) {
        int32_t id = self->early_ends_.front().first;
        self->early_ends_.pop_front();
        // Still there and still sending: the request side ends now.
        if (self->streams_.count(id) && nghttp2_session_get_stream_remote_close(self->sess_, id) == 0) {
          nghttp2_submit_rst_stream(self->sess_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
          reset = true;
        }
      }
      if (reset) self->do_write();
      self->arm_early_ends();
    });
  }

  static int on_stream_close_impl(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* c = self_of(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    c->streams_.erase(it);
    // The context ends first: a handler whose write fails on the closed
    // stream then finds the cause (its client went away) in its context.
    if (s->cancel.state) s->cancel();
    s->drop_output();
    if (s->req.body_stream) s->req.body_stream->End();
    if (!s->dispatched) c->release_body(*s);
    // The stream's owner is now only the handler task (if any); break the cycle.
    if (!s->dispatched) s->conn.reset();
    return 0;
  }

  static ssize_t on_read_data_impl(nghttp2_session* sess, int32_t stream_id, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::unique_lock lk(s->mu);
    size_t avail = s->out.size() - s->off;
    size_t n = std::min(length, avail);
    if (n) {
      std::memcpy(buf, s->out.data() + s->off, n);
      s->off += n;
      s->sent += n;
      s->conn->data_out_ = true;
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
          store.push_back(AsciiLower(k));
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
  // Held by whoever works on the connection: the strand, or a handler's
  // thread ending its response (off_strand_ set, and then nothing may wait).
  std::mutex mu_;
  bool off_strand_ = false;
  tcp::socket sock_;
  int fd_;
  std::string remote_;  // the peer's "address:port", for the requests
  Context ctx_ = Context::Background();
  CancelFunc cancel_ctx_;
  asio::steady_timer timer_;
  // Streams whose response ended before their request did, with when.
  asio::steady_timer early_timer_;
  std::deque<std::pair<int32_t, std::chrono::steady_clock::time_point>> early_ends_;
  bool early_armed_ = false;
  uint64_t id_ = 0;
  nghttp2_session* sess_ = nullptr;
  std::chrono::steady_clock::time_point last_active_{};  // request frames in, response data out
  std::chrono::steady_clock::time_point started_ = MonotonicNow();
  bool got_request_ = false;  // a request header has been complete
  // When the header block now being received began (none: none is).
  std::chrono::steady_clock::time_point headers_since_{};
  std::chrono::steady_clock::time_point write_started_{};
  bool data_out_ = false;  // the write in progress carries response data
  size_t conn_body_ = 0;   // body bytes held by this connection's streams
  std::array<uint8_t, 32 * 1024> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
  bool closed_ = false;
  bool graceful_ = false;
  size_t dispatched_open_ = 0;
  std::vector<std::shared_ptr<H2Stream>> to_run_;  // dispatched, handler not yet started
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // Streams waiting for the pending hand-over to the strand (want_kick).
  std::mutex kick_mu_;
  std::vector<std::weak_ptr<H2Stream>> kicks_;  // weak: a stream holds its connection
  bool kick_posted_ = false;
};

std::function<void()> H2Stream::Detach() {
  detached = true;
  auto once = std::make_shared<std::once_flag>();
  // The server's internals stay alive until the response has ended.
  return [self = shared_from_this(), keep = conn->server().shared_from_this(), once] {
    std::call_once(*once, [&] { self->finish(); });
  };
}

void H2Stream::ensure_submitted(bool with_body) {
  if (submitted) return;
  submitted = true;
  if (!status) status = 200;
  auto c = conn;
  asio::post(c->strand(),
             [c, self = shared_from_this(), st = status, h = hdr, with_body] { c->submit(self, st, h, with_body); });
}

Error H2Stream::Write(std::string_view data) {
  if (failed) return Error::New("http2: stream failed");
  if (head || data.empty()) {
    ensure_submitted(true);
    return {};
  }
  // A handler's large write goes in pieces of the high-water mark, each
  // waiting for room: the connection never holds more than that of it.
  while (!data.empty()) {
    size_t piece = detached ? data.size() : std::min(data.size(), kWriteHighWater);
    bool full;
    {
      std::unique_lock lk(mu);
      // A client that takes nothing for the stall limit loses the stream.
      uint64_t seen = sent;
      while (!closed && out.size() - off >= (detached ? kHandedOverLimit : kWriteHighWater)) {
        if (detached || (cv.wait_for(lk, write_stall) == std::cv_status::timeout && sent == seen)) {
          lk.unlock();
          slog::Info("http2: client stopped reading, stream reset", {{"path", req.path}});
          failed = true;
          auto c = conn;
          asio::post(c->strand(), [c, self = shared_from_this()] { c->reset_stream(self, NGHTTP2_CANCEL); });
          return Error::New("http2: client stopped reading");
        }
        seen = sent;
      }
      if (closed) return Error::New("http2: stream closed");
      out.append(data.substr(0, piece));
      full = out.size() - off >= kWriteHighWater;
    }
    data.remove_prefix(piece);
    // Until the first flush (or a full buffer) the header waits for the body,
    // so that a short response leaves in one piece: a client whose deadline is
    // near must not get a status without its body.
    if (!submitted && !full) continue;
    ensure_submitted(true);
    auto c = conn;
    c->want_kick(shared_from_this());
  }
  return {};
}

bool H2Stream::Congested() {
  {
    std::lock_guard lk(mu);
    if (failed || closed || out.size() - off < kWriteHighWater) return false;
    if (stall.within(sent, write_stall)) return true;
  }
  slog::Info("http2: client stopped reading, stream reset", {{"path", req.path}});
  failed = true;
  auto c = conn;
  asio::post(c->strand(), [c, self = shared_from_this()] { c->reset_stream(self, NGHTTP2_CANCEL); });
  return false;
}

Error H2Stream::Flush() {
  if (failed) return Error::New("http2: stream failed");
  ensure_submitted(true);
  {
    std::lock_guard lk(mu);
    if (closed) return Error::New("http2: stream closed");
  }
  auto c = conn;
  c->want_kick(shared_from_this());
  return {};
}

// Ends the response and tells the connection the handler is done, in one
// hand-over to the strand: each post may wake an I/O thread.
void H2Stream::finish() {
  auto c = conn;
  if (failed) {
    asio::post(c->strand(), [c, self = shared_from_this()] { c->handler_done(*self); });
    return;
  }
  bool with_body;
  {
    // The end is known before the header is submitted, so header, body and
    // end of stream can leave together.
    std::lock_guard lk(mu);
    with_body = !out.empty() || !trl.empty();
    eof = true;
    final_trailers = trl.fields();
  }
  bool submit = !submitted;
  submitted = true;
  if (!status) status = 200;
  auto self = shared_from_this();
  if (!submit) hdr.Clear();
  if (c->end_here(self, submit, status, hdr, with_body)) return;
  asio::post(c->strand(), [c, self, submit, st = status, h = std::move(hdr), with_body]() mutable {
    c->end(self, submit, st, std::move(h), with_body);
  });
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

}  // namespace

void StartH2(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote, std::string initial,
             std::optional<Request> upgrade_req, std::string settings) {
  auto c = std::make_shared<H2Conn>(srv, std::move(strand), std::move(sock), std::move(remote));
  const uint64_t id = srv->add_conn(c);
  if (id == 0) return;  // the server closed meanwhile: the socket goes with c
  c->set_id(id);
  if (srv->is_draining()) c->graceful();
  c->start(std::move(initial), std::move(upgrade_req), std::move(settings));
}

}  // namespace platform::http
