/*
 * Answers HTTP requests in the shape of the Microsoft token endpoint, the Business Central API and
 * the Power BI refresh API, with control calls under /_sim/. Impl::handle routes by path; a token
 * issued for one scope must then be shown to the API of that scope. A page request passes
 * authorization, the per-token limits, query parsing and fault matching before its rows are read
 * from the Model and streamed through Page_out and Body_sink. Handlers run concurrently over
 * shared state kept behind mutexes and atomics. Start must finish listening before it starts the
 * threads, and the destructor stops them in a fixed order.
 */
#include "tools/sim/sim.h"

#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <zlib.h>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/percent.h"
#include "platform/time.h"
#include "platform/trim.h"

namespace sim {

using platform::Error;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr size_t kMax_tokens = 100'000;    // issued tokens remembered; the oldest are forgotten
constexpr size_t kMax_refreshes = 10'000;  // refreshes remembered
constexpr int kMax_hang_ms = 3'600'000;    // a hanging page gives up after an hour at most
constexpr std::string_view kOdata_content_type =
    "application/json; odata.metadata=minimal; odata.streaming=true; IEEE754Compatible=false; charset=utf-8";

// Thrown after part of a body went out: the server then drops the connection.
struct Connection_drop : std::runtime_error {
  // The server, not a handler here, is meant to see this exception. The Hang fault also throws it,
  // before any header has been written.
  Connection_drop() : std::runtime_error("sim: connection dropped on purpose") {}
};

// raw_value is a view into the query text given to parse_params, still encoded, so it is valid
// only while that text lives. The decoded name and value are owned copies.
struct Param {
  std::string name, value;
  std::string_view raw_value;
};

// Splits on '&' and then on the first '=' of an item, and decodes both halves. "a=1&&b" gives two
// entries: a with raw value "1", and b with an empty raw value; the empty item between them is
// skipped. One half that fails to decode makes the whole result nullopt. plus_space selects form
// decoding, which the token body needs; URL queries use strict percent decoding.
std::optional<std::vector<Param>> parse_params(std::string_view q, bool plus_space) {
  std::vector<Param> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    // The npos test is needed because npos + 1 wraps to 0: q would become itself again and the
    // loop would not end.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto decode = [&](std::string_view v) {
      return plus_space ? platform::FormDecode(v) : platform::PercentDecodeStrict(v);
    };
    auto name = decode(item.substr(0, eq));
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto value = decode(raw);
    if (!name || !value) return std::nullopt;
    out.push_back({std::move(*name), std::move(*value), raw});
  }
  return out;
}

// Empty segments vanish, so "/v2.0//a/" gives "v2.0" and "a". The results are views into p, and
// the caller must keep that text alive while it uses them.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// Without milliseconds the remainder is taken off first: 1700000001234 becomes 1700000001000
// before it is formatted.
std::string time_text(std::chrono::system_clock::time_point t, bool with_ms) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (!with_ms) ms -= ms % 1000;
  std::string s;
  Append_time_ms(s, ms);
  return s;
}

// The body the Business Central API sends with an error status.
std::string bc_error_body(int status) {
  std::string_view code = "InternalServerError", msg = "Something went wrong.";
  switch (status) {
    case 400:
      code = "BadRequest";
      msg = "The request is invalid.";
      break;
    case 401:
      code = "Authentication_InvalidCredentials";
      msg = "The server has rejected the client credentials.";
      break;
    case 403:
      code = "Authorization_Failed";
      msg = "The user does not have permission to access this resource.";
      break;
    case 404:
      code = "BadRequest_NotFound";
      msg = "The requested resource was not found.";
      break;
    case 408:
      code = "RequestTimeout";
      msg = "The request timed out.";
      break;
    case 429:
      code = "Application_TooManyRequests";
      msg = "Too many requests reached.  Actual (101).  Maximum (100).";
      break;
    // Keeps the code and message set at the top; without this case 500 would fall into the default
    // below and be reported as "Error".
    case 500: break;
    case 502:
      code = "BadGateway";
      msg = "Bad gateway.";
      break;
    case 503:
      code = "ServiceUnavailable";
      msg = "The service is temporarily unavailable.";
      break;
    case 504:
      code = "GatewayTimeout";
      msg = "The gateway timed out.";
      break;
    default:
      code = "Error";
      msg = "The request failed.";
      break;
  }
  return "{\"error\":{\"code\":" + platform::JsonQuote(code) + ",\"message\":" + platform::JsonQuote(msg) + "}}";
}

std::string bc_error_body(std::string_view code, std::string_view msg) {
  return "{\"error\":{\"code\":" + platform::JsonQuote(code) + ",\"message\":" + platform::JsonQuote(msg) + "}}";
}

// The code appears twice in the body, at the top and inside "pbi.error". A status with no case of
// its own, such as 502, keeps InternalServerError.
std::string pbi_error_body(int status) {
  std::string_view code = "InternalServerError";
  switch (status) {
    case 400: code = "BadRequest"; break;
    case 401: code = "TokenExpired"; break;
    case 403: code = "Unauthorized"; break;
    case 404: code = "ItemNotFound"; break;
    case 429: code = "TooManyRequests"; break;
    case 503: code = "ServiceUnavailable"; break;
    default: break;
  }
  return "{\"error\":{\"code\":" + platform::JsonQuote(code) + ",\"pbi.error\":{\"code\":" + platform::JsonQuote(code) +
         ",\"parameters\":{},\"details\":[],\"exceptionCulprit\":1}}}";
}

// The shared bandwidth cap as a token bucket kept in virtual time: each
// piece books its bytes after everything booked before it and goes when its
// booking falls due; time left unused is credit for up to `burst` bytes.
class Bucket {
 public:
  // per_byte_s_ must be declared before credit_, because span reads it while credit_ is being
  // initialised. The rate must be above zero; Impl creates a bucket only when a bandwidth is set.
  Bucket(double bytes_per_s, double burst_bytes) : per_byte_s_(1.0 / bytes_per_s), credit_(span(burst_bytes)) {}

  // When a piece of n bytes may go.
  platform::Clock::time_point Book(platform::Clock::time_point now, size_t n) {
    std::lock_guard lk(mu_);
    // Limits how far the booking may lag behind now, which is what caps the credit. At 1,000,000
    // bytes/s with a 32,768 byte burst the credit is about 33 ms: after a long pause a 32,768 byte
    // piece falls due right now, and a second one booked straight after it falls due about 33 ms
    // later.
    if (due_ < now - credit_) due_ = now - credit_;
    due_ += span(double(n));
    return due_;
  }

 private:
  // Time the given bytes take at the configured rate, cut to the clock's own unit.
  platform::Clock::duration span(double bytes) const {
    return std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(bytes * per_byte_s_));
  }
  std::mutex mu_;
  double per_byte_s_;
  platform::Clock::duration credit_;
  // Due time of the last booking, shared by all connections using the bucket. It starts at the
  // clock's epoch, and Book pulls it up to now minus the credit.
  platform::Clock::time_point due_{};
};

// A gzip stream built piece by piece.
class Gzipper {
 public:
  // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer in place of the
  // zlib ones.
  Gzipper() {
    // The fastest level: the simulator must not be what a load waits for.
    deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~Gzipper() { deflateEnd(&z_); }
  // zlib's state is tied to this one z_stream. A copy would share that state, and both destructors
  // would end it.
  Gzipper(const Gzipper&) = delete;
  Gzipper& operator=(const Gzipper&) = delete;

  // Compresses `in` onto `out`; `last` ends the stream.
  void Add(std::string_view in, std::string& out, bool last) {
    constexpr size_t kStep = 64 * 1024;
    // The cast is there because zlib declares next_in without const by default; deflate only reads
    // from it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = uInt(in.size());
    for (;;) {
      // Grows the output by one step, lets deflate write straight into the new space, then trims
      // what it left unused. If deflate fills 10,000 of the 65,536 bytes, out ends 10,000 bytes
      // longer than before.
      size_t at = out.size();
      out.resize(at + kStep);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = uInt(kStep);
      int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      out.resize(at + kStep - z_.avail_out);
      // When ending the stream, the loop runs until zlib reports the end; a stream error also
      // stops it, so a bad state cannot spin here. Otherwise it needs all input taken and output
      // room left over, since a full output step can mean that more compressed bytes are still
      // waiting.
      if (last ? rc == Z_STREAM_END || rc == Z_STREAM_ERROR : z_.avail_in == 0 && z_.avail_out > 0) break;
    }
  }

 private:
  z_stream z_{};
};

std::string gzip_whole(std::string_view body) {
  Gzipper g;
  std::string out;
  g.Add(body, out, true);
  return out;
}

// True when an Accept-Encoding header names gzip with a weight above zero.
bool accepts_gzip(const Request& r) {
  // The first gzip item found decides: "br, gzip;q=0" is false, "gzip;q=0.5" is true, and gzip
  // without a weight is true. A "*" item is not taken as gzip.
  for (std::string_view v : r.headers.Values("Accept-Encoding")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      size_t semi = item.find(';');
      std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
      if (!platform::EqualFoldAscii(platform::TrimBlanks(item.substr(0, semi)), "gzip")) continue;
      size_t q = params.find("q=");
      if (q == std::string_view::npos) return true;
      // Copied into a string because strtod needs a terminating zero, which a view into the header
      // does not promise.
      std::string w(params.substr(q + 2));
      return std::strtod(w.c_str(), nullptr) > 0;
    }
  }
  return false;
}

// Where a streamed body goes: to the writer, gzip-compressed first when
// asked, paced by the shared bucket when there is one. Waits end with the
// request's context, so a stopping simulator is never held up here.
class Body_sink {
 public:
  static constexpr size_t kPiece = 32 * 1024;  // paced writes: small, so connections interleave
  // The writer, context and clock are held by reference and must outlive the sink. A null bucket
  // means that nothing is paced.
  Body_sink(ResponseWriter& w, const platform::Context& ctx, platform::TimeSource& clock, Bucket* bucket, bool gzip)
      : w_(w), ctx_(ctx), clock_(clock), bucket_(bucket) {
    if (gzip) gz_.emplace();
  }

  // False once the client has gone away (or the simulator stops).
  bool Put(std::string_view data) {
    // Once broken, the sink stays broken and ignores later data, so callers may stop rendering at
    // the first false.
    if (broken_) return false;
    if (!gz_) {
      send(data);
      return !broken_;
    }
    // zlib holds back input until it has enough to compress, so a Put may add little or nothing to
    // zbuf_. What does come out is gathered until it reaches 32 KiB, which keeps the writes from
    // becoming tiny.
    gz_->Add(data, zbuf_, false);
    if (zbuf_.size() >= kPiece) {
      send(zbuf_);
      zbuf_.clear();
    }
    return !broken_;
  }
  // Must follow the last Put when compressing: it writes what zlib still holds plus the gzip
  // trailer, without which the client sees a truncated stream. Without compression it only reports
  // whether the sink still works.
  bool Finish() {
    if (gz_ && !broken_) {
      gz_->Add({}, zbuf_, true);
      send(zbuf_);
      zbuf_.clear();
    }
    return !broken_;
  }
  // Bytes the writer accepted, after compression. Page_out::sent counts the same body before
  // compression.
  int64_t Wire() const { return wire_; }

 private:
  void send(std::string_view d) {
    while (!d.empty() && !broken_) {
      // With a bucket, 100,000 bytes go as three pieces of 32,768 and one of 1,696, each booked
      // separately so that other connections get their turn. Without a bucket the whole view goes
      // in one write.
      size_t n = bucket_ ? std::min(d.size(), kPiece) : d.size();
      if (bucket_) {
        auto due = bucket_->Book(clock_.Monotonic(), n);
        // A truthy result from the sleep means that the wait was cut short, and the sink is then
        // treated as broken. A booking already due skips the sleep.
        if (due > clock_.Monotonic() && clock_.SleepUntil(ctx_, due)) {
          broken_ = true;
          break;
        }
      }
      if (w_.Write(d.substr(0, n))) {
        broken_ = true;
        break;
      }
      wire_ += int64_t(n);
      d.remove_prefix(n);
    }
  }

  ResponseWriter& w_;
  const platform::Context& ctx_;
  platform::TimeSource& clock_;
  Bucket* bucket_;
  std::optional<Gzipper> gz_;
  std::string zbuf_;
  bool broken_ = false;
  int64_t wire_ = 0;
};

// A page's bytes: rendered into a buffer and handed to a sink in pieces of
// kChunk, or kept whole (no sink). The streaming buffer is the thread's own
// and is reused.
struct Page_out {
  static constexpr size_t kChunk = 256 * 1024;
  // With a sink, the buffer comes from the thread's spare one. Without a sink it starts as a plain
  // empty string, grows to hold the full body and is not given back.
  explicit Page_out(Body_sink* sink) : sink_(sink), buf(sink ? take() : std::string()) {}
  ~Page_out() {
    if (sink_) give(std::move(buf));
  }
  Page_out(const Page_out&) = delete;
  Page_out& operator=(const Page_out&) = delete;

  // Called after each row, so the buffer can pass kChunk by up to one row. Without a sink it does
  // nothing and the body stays in buf.
  void maybe_flush() {
    if (sink_ && buf.size() >= kChunk) flush();
  }
  // Hands over what is rendered; `last` also ends the body.
  void flush(bool last = false) {
    // flush uses sink_ unchecked when there is data or when `last` is set, so it must not be
    // called on a Page_out without a sink; maybe_flush checks this itself.
    if (!broken && !buf.empty()) {
      if (!sink_->Put(buf)) broken = true;  // the client went away: stop rendering
      sent += int64_t(buf.size());
    }
    // Cleared even when the sink is broken, so a dead client does not make the buffer grow. The
    // string object stays the same, which lets callers keep a reference to buf.
    buf.clear();
    if (last && !broken && !sink_->Finish()) broken = true;
  }

 private:
  Body_sink* sink_;
  static std::string& spare() {
    thread_local std::string s;
    return s;
  }
  // Moves the spare buffer out of the thread's slot. A second Page_out alive on the same thread
  // would find the slot empty and simply reserve its own. The extra 64 KiB leaves room for the row
  // that crosses kChunk.
  static std::string take() {
    std::string s = std::move(spare());
    s.clear();
    s.reserve(kChunk + 64 * 1024);
    return s;
  }
  static void give(std::string s) {
    // A buffer that grew past 1 MiB (4 times 256 KiB) is freed here, so one huge page does not
    // hold that memory for the life of the thread.
    if (s.capacity() <= 4 * kChunk) spare() = std::move(s);
  }

 public:
  std::string buf;
  bool broken = false;
  int64_t sent = 0;
};

}  // namespace

// faults_mu guards faults; tokens_mu the token map, its order and serial; pbi_mu the refresh
// settings, map, order and serial; load_mu the per-token load. No method here holds two of these
// at once, so they need no lock order; keep it that way or define one. The counters are atomics
// and can be read without a lock.
struct Simulator::Impl {
  Options opt;
  std::shared_ptr<platform::TimeSource> clock;
  Model model;

  mutable std::mutex faults_mu;
  std::vector<Fault> faults;

  std::mutex tokens_mu;
  struct Token_info {
    std::string scope;
    // Measured on the monotonic clock, so a change of wall time neither extends nor ends a token.
    platform::TimeSource::MonoTime expiry;
  };
  std::unordered_map<std::string, Token_info> tokens;
  // Tokens in order of issue, to find the oldest when the map passes its limit. It must hold the
  // same tokens as the map.
  std::deque<std::string> token_order;
  uint64_t token_serial = 0;

  std::mutex pbi_mu;
  Pbi_options pbi;
  struct Refresh {
    std::string id;
    int64_t start_ms = 0;
    // Status requests made for this one refresh; refresh_json compares it with unknown_polls to
    // decide whether the refresh has finished.
    int polls = 0;
  };
  std::unordered_map<std::string, Refresh> refreshes;
  std::deque<std::string> refresh_order;
  // Not set back by reset(), so ids handed out before a reset are not given to later refreshes.
  uint64_t refresh_serial = 0;
  std::atomic<uint64_t> trace_serial{0};

  std::once_flag metadata_once;
  std::string metadata;  // the $metadata document, made on first request

  std::atomic<int64_t> requests{0}, token_requests{0}, tokens_issued{0}, token_errors{0}, page_requests{0},
      rows_served{0}, bytes_served{0}, unauthorized{0}, faults_hit{0}, refresh_posts{0}, refresh_polls{0},
      bytes_on_wire{0}, throttled{0}, max_in_flight{0};
  // Indexed by catalogue table index and sized once in the constructor. Plain arrays are used
  // because atomics cannot be copied or moved, as a growing vector would require.
  std::unique_ptr<std::atomic<int64_t>[]> table_pages, table_rows;

  // Page requests being answered: all together, and per bearer token for the limits.
  std::atomic<int64_t> in_flight{0};
  std::mutex load_mu;
  struct Token_load {
    int in_flight = 0;
    std::deque<platform::TimeSource::MonoTime> admitted;  // within the rate window, oldest first
  };
  std::unordered_map<std::string, Token_load> load;
  std::unique_ptr<Bucket> bucket;    // the bandwidth cap, when set
  std::atomic<bool> closing{false};  // the simulator is stopping

  // Last, so destroyed first: the server's destructor joins the handlers
  // still running, and they use everything above.
  platform::http::Server server;
  // Runs server.Serve(). It must be joined before Impl is destroyed, because destroying a joinable
  // std::thread ends the process.
  std::thread serve_thread;
  std::jthread ticker;  // the automatic mutation clock, when set

  // opt is declared first because the clock, model and server are all built from it. The server's
  // handler captures `this`, so an Impl must stay at one address; Start keeps it on the heap for
  // that reason.
  explicit Impl(Options o)
      : opt(std::move(o)),
        clock(opt.time ? opt.time : platform::SystemTimeSource()),
        model(opt.model),
        server([this](ResponseWriter& w, Request& r) { handle(w, r); }, server_options(opt)) {
    // The live faults and refresh settings are copies, changed later through the control calls.
    // opt.pbi keeps the starting values that reset() goes back to.
    faults = opt.faults;
    pbi = opt.pbi;
    size_t n = model.Table_count();
    table_pages = std::make_unique<std::atomic<int64_t>[]>(n);
    table_rows = std::make_unique<std::atomic<int64_t>[]>(n);
    for (size_t i = 0; i < n; ++i) table_pages[i] = table_rows[i] = 0;
    if (opt.shaping.bandwidth_mbit > 0) {
      // Megabits to bytes: 80 Mbit/s gives 80 * 1e6 / 8 = 10,000,000 bytes per second. The burst
      // is one paced piece.
      double rate = opt.shaping.bandwidth_mbit * 1e6 / 8;
      bucket = std::make_unique<Bucket>(rate, double(Body_sink::kPiece));
    }
  }

  // Static because it runs in the constructor's initialiser list, while the object is still being
  // built.
  static platform::http::ServerOptions server_options(const Options& o) {
    platform::http::ServerOptions s;
    s.io_threads = std::max(1, o.io_threads);
    s.max_body_bytes = 1 << 20;  // control and token bodies are small
    return s;
  }

  void reset_counters() {
    for (auto* a :
         {&requests, &token_requests, &tokens_issued, &token_errors, &page_requests, &rows_served, &bytes_served,
          &unauthorized, &faults_hit, &refresh_posts, &refresh_polls, &bytes_on_wire, &throttled})
      *a = 0;
    // Restarts the peak at the number of pages being answered now, not at zero. in_flight itself
    // must not be reset: each admitted page still running will decrement it in release().
    max_in_flight = in_flight.load();
    for (size_t i = 0; i < model.Table_count(); ++i) table_pages[i] = table_rows[i] = 0;
  }

  // The result goes into next links, the context URL and the Location header. A host that is
  // missing, or that holds a character able to end or split the host part of a URL, is replaced by
  // the server's own address.
  std::string host_of(const Request& r) const {
    std::string_view h = r.headers.Get("Host");
    if (h.empty()) h = r.authority;
    if (h.empty() || h.find_first_of("/?#@ \r\n") != std::string_view::npos) return server.Addr();
    return std::string(h);
  }

  // ---- responses ---------------------------------------------------------
  void send(ResponseWriter& w, int status, std::string_view body,
            std::string_view content_type = "application/json; charset=utf-8") {
    // Headers must be set before WriteHeader sends them. An empty body, like the 202 of a refresh,
    // gets a length of 0 and no content type.
    if (!content_type.empty() && !body.empty()) w.Header().Set("Content-Type", content_type);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
    bytes_served += int64_t(body.size());
  }

  // Picks the fault for this request, if any, counting it on every fault it matches.
  std::optional<Fault> match_fault(std::string_view face, std::string_view target, int table, bool first_page) {
    // Walks the whole list under the lock. The first rule inside its skip and count window wins,
    // yet the rules after it still count this request in `seen`, so their windows move on as well.
    std::lock_guard lk(faults_mu);
    std::optional<Fault> hit;
    for (auto& f : faults) {
      if (f.face != face) continue;
      if (!f.target.empty()) {
        // For pages the target names a table, by API or staging name, and is compared by catalogue
        // index. An unknown name gives -1, which equals no served table, so that rule does not
        // match. An empty target matches any request of the face.
        if (face == "bc") {
          int t = model.Find(f.target);
          if (t != table) continue;
        } else if (f.target != target) {
          continue;
        }
      }
      // Tested before counting, so later pages do not use up this rule's skip and count.
      if (f.kind == Fault_kind::Empty_first_page && !first_page) continue;
      int64_t n = f.seen++;
      // With skip 2 and count 3, requests numbered 0 and 1 pass, 2, 3 and 4 are hit, and 5 onwards
      // pass again. A negative count leaves the window open at the end.
      if (hit || n < f.skip || (f.count >= 0 && n >= f.skip + f.count)) continue;
      // A copy, since the list may be replaced as soon as the lock is released while the caller is
      // still acting on the fault.
      hit = f;
    }
    if (hit) {
      faults_hit++;
      slog::Debug("sim fault", {{"face", std::string(face)}, {"kind", std::string(Fault_kind_name(hit->kind))}});
    }
    return hit;
  }

  // Holds the request for `ms` (0: until the client leaves), as a hanging server would.
  static void hold(const Request& r, int ms) {
    // Returns early when the request's context ends, so callers must check r.ctx.Done() to learn
    // which of the two happened.
    int limit = ms > 0 ? ms : kMax_hang_ms;
    r.ctx.WaitFor(std::chrono::milliseconds(limit));
  }

  // Sends a successful body, shaped by the delivery faults; a page's bytes
  // also count as on the wire.
  void deliver(ResponseWriter& w, const Request& r, int status, std::string body, const std::optional<Fault>& f,
               bool page = false) {
    // Streamed pages count their wire bytes through Body_sink; this is the count for pages sent
    // whole. Token and refresh answers leave `page` false and show up in bytes_served only.
    auto on_wire = [&](size_t n) {
      if (page) bytes_on_wire += int64_t(n);
    };
    auto answer = [&](std::string_view text) {
      send(w, status, text);
      on_wire(text.size());
    };
    if (f) w.Header().Set("X-Sim-Fault", Fault_kind_name(f->kind));
    if (!f) return answer(body);
    switch (f->kind) {
      case Fault_kind::Slow:
        // Declares the full length, flushes the first half and then stalls, so the client waits in
        // the middle of a body. A body of 5 bytes goes as 2 and 3; one of a single byte cannot be
        // split and takes the plain delay below.
        if (f->mid_body && body.size() > 1) {
          w.Header().Set("Content-Type", "application/json; charset=utf-8");
          w.Header().Set("Content-Length", std::to_string(body.size()));
          w.WriteHeader(status);
          size_t half = body.size() / 2;
          (void)w.Write(std::string_view(body).substr(0, half));
          (void)w.Flush();
          on_wire(half);
          if (r.ctx.WaitFor(std::chrono::milliseconds(f->delay_ms))) return;  // the client left
          (void)w.Write(std::string_view(body).substr(half));
          bytes_served += int64_t(body.size());
          on_wire(body.size() - half);
          return;
        }
        if (r.ctx.WaitFor(std::chrono::milliseconds(f->delay_ms))) return;
        return answer(body);
      case Fault_kind::Hang:
        hold(r, f->delay_ms);
        // If the client is still there after the wait, the throw below drops the connection with
        // no status line sent.
        if (r.ctx.Done()) return;  // the client left: nobody to answer
        throw Connection_drop();
      case Fault_kind::Reset: {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        // The length promises the whole body while half of it is sent, 500 bytes of 1001 for
        // example, so the client can tell that the answer was cut.
        w.Header().Set("Content-Length", std::to_string(body.size()));
        w.WriteHeader(status);
        (void)w.Write(std::string_view(body).substr(0, body.size() / 2));
        (void)w.Flush();
        on_wire(body.size() / 2);
        throw Connection_drop();
      }
      case Fault_kind::Gzip_cut:
      case Fault_kind::Gzip_corrupt: {
        // Sent compressed whatever the request asked: the broken stream is the point.
        std::string z = gzip_whole(body);
        // Content-Length below is taken from the shortened data, so the HTTP message itself is
        // complete and only the gzip stream inside it ends too early.
        if (f->kind == Fault_kind::Gzip_cut) {
          z.resize(z.size() / 2);
        } else {
          // Inverts up to 8 bytes from the middle on and stays clear of the last 8, which hold
          // gzip's checksum and length. For 1000 bytes that is 500 to 507; for 30 bytes it is 15
          // to 21. A gzip stream has at least a 10 byte header and an 8 byte trailer, so size() -
          // 8 does not wrap.
          for (size_t i = z.size() / 2, end = std::min(z.size() - 8, i + 8); i < end; ++i) z[i] = char(~z[i]);
        }
        w.Header().Set("Content-Encoding", "gzip");
        w.Header().Set("Content-Type", kOdata_content_type);
        w.Header().Set("Content-Length", std::to_string(z.size()));
        w.WriteHeader(status);
        (void)w.Write(z);
        bytes_served += int64_t(body.size());
        on_wire(z.size());
        return;
      }
      // answer() sets the length of the shortened text, so the transfer completes and the error
      // shows up only when the JSON is parsed.
      case Fault_kind::Malformed_json: body.resize(body.size() / 2); return answer(body);
      case Fault_kind::Not_object: return answer("[" + body + "]");
      case Fault_kind::Missing_value: return answer("{\"@odata.context\":\"missing value\"}");
      // Kinds that act while a page is rendered, such as Wrong_type set for the token face, leave
      // this body as it is.
      default: return answer(body);
    }
  }

  // An error status as the face's service sends it.
  void send_status_fault(ResponseWriter& w, std::string_view face, const Fault& f) {
    w.Header().Set("X-Sim-Fault", "status");
    // A text, which may be a date or something malformed, wins over the seconds. Negative seconds
    // send no Retry-After, while 0 is sent as "0".
    if (!f.retry_after_text.empty()) w.Header().Set("Retry-After", f.retry_after_text);
    else if (f.retry_after_s >= 0) w.Header().Set("Retry-After", std::to_string(f.retry_after_s));
    if (face == "token")
      return send(w, f.status,
                  token_error_body(f.status >= 500 ? "temporarily_unavailable" : "invalid_request",
                                   f.status >= 500 ? 50000 : 900144, "There was an error issuing a token."));
    if (face == "pbi") return send(w, f.status, pbi_error_body(f.status));
    // The token and Power BI faces have returned above, so what follows is the Business Central
    // form.
    if (f.status == 401)
      w.Header().Set("WWW-Authenticate",
                     "Bearer authorization_uri=\"https://login.microsoftonline.com/common/oauth2/authorize\", "
                     "error=\"invalid_token\"");
    send(w, f.status, bc_error_body(f.status));
  }

  // ---- identity ----------------------------------------------------------
  std::string token_error_body(std::string_view error, int code, std::string_view text) {
    // One serial feeds both ids. Different upper halves in the two keys keep the trace id and
    // correlation id of one error apart.
    uint64_t n = ++trace_serial;
    std::string tid, cid;
    {
      std::string g;
      model.Append_system_id(g, 0, 0x7ace0000'00000000ull + n);
      tid = g;
      g.clear();
      model.Append_system_id(g, 0, 0xc0220000'00000000ull + n);
      cid = g;
    }
    std::string ts = time_text(clock->Now(), false);
    // Position 10 is the 'T' between date and time: "2024-05-06T07:08:09Z" becomes "2024-05-06
    // 07:08:09Z".
    ts[10] = ' ';
    std::string desc = "AADSTS" + std::to_string(code) + ": " + std::string(text) + " Trace ID: " + tid +
                       " Correlation ID: " + cid + " Timestamp: " + ts;
    return "{\"error\":" + platform::JsonQuote(error) + ",\"error_description\":" + platform::JsonQuote(desc) +
           ",\"error_codes\":[" + std::to_string(code) + "],\"timestamp\":" + platform::JsonQuote(ts) +
           ",\"trace_id\":" + platform::JsonQuote(tid) + ",\"correlation_id\":" + platform::JsonQuote(cid) +
           ",\"error_uri\":" +
           platform::JsonQuote("https://login.microsoftonline.com/error?code=" + std::to_string(code)) + "}";
  }

  void token_fail(ResponseWriter& w, int status, std::string_view error, int code, std::string_view text) {
    token_errors++;
    w.Header().Set("Cache-Control", "no-store, no-cache");
    send(w, status, token_error_body(error, code, text));
  }

  // The checks run in a fixed order: method, body, grant type, client id, scope, then faults, and
  // last the secret and the known scopes. A malformed request therefore does not use up a token
  // fault.
  void handle_token(ResponseWriter& w, Request& r) {
    token_requests++;
    if (r.method != "POST")
      return token_fail(w, 400, "invalid_request", 900561, "The endpoint only accepts POST requests.");
    if (r.body_too_large) return token_fail(w, 400, "invalid_request", 90014, "The request body is too large.");
    auto form = parse_params(r.body, true);
    if (!form) return token_fail(w, 400, "invalid_request", 900144, "The request body is not a valid form.");
    // Returns the first parameter of that name as a pointer into `form`, or null when absent.
    // Present but empty is a different case, which the callers test themselves.
    auto get = [&](std::string_view name) -> const std::string* {
      for (const auto& p : *form)
        if (p.name == name) return &p.value;
      return nullptr;
    };
    auto missing = [&](std::string_view name) {
      token_fail(w, 400, "invalid_request", 900144,
                 "The request body must contain the following parameter: '" + std::string(name) + "'.");
    };
    const std::string* grant = get("grant_type");
    if (!grant) return missing("grant_type");
    if (*grant != "client_credentials")
      return token_fail(w, 400, "unsupported_grant_type", 70003,
                        "The app requested an unsupported grant type '" + *grant + "'.");
    const std::string* client = get("client_id");
    if (!client || client->empty()) return missing("client_id");
    const std::string* scope = get("scope");
    if (!scope || scope->empty()) return missing("scope");
    // A matched fault answers before the secret is compared. Kinds other than Status wrap a real
    // token, which is issued and stored even if its delivery is then broken.
    if (auto f = match_fault("token", "", -1, false)) {
      if (f->kind == Fault_kind::Status) {
        token_errors++;
        return send_status_fault(w, "token", *f);
      }
      return deliver(w, r, 200, issue_token(*scope), f);
    }
    const std::string* secret = get("client_secret");
    if (!secret || secret->empty())
      return token_fail(
          w, 401, "invalid_client", 7000218,
          "The request body must contain the following parameter: 'client_assertion' or 'client_secret'.");
    if (*secret != opt.client_secret)
      return token_fail(w, 401, "invalid_client", 7000215,
                        "Invalid client secret provided. Ensure the secret being sent in the request is the client "
                        "secret value, not the client secret ID, for a secret added to app '" +
                            *client + "'.");
    if (*scope != kBc_scope && *scope != kPbi_scope && *scope != kGraph_scope) {
      if (scope->ends_with("/.default"))
        return token_fail(
            w, 400, "invalid_resource", 500011,
            "The resource principal named " + scope->substr(0, scope->size() - 9) + " was not found in the tenant.");
      return token_fail(w, 400, "invalid_scope", 1002012,
                        "The provided value for scope " + *scope +
                            " is not valid. Client credential flows must have a scope value with /.default suffixed "
                            "to the resource identifier (application ID URI).");
    }
    send(w, 200, issue_token(*scope));
  }

  // The serial inside the payload makes each token string different, even for the same scope.
  // Storing the token in the map is what makes it valid: authorized() looks the string up and does
  // not decode it.
  std::string issue_token(const std::string& scope) {
    std::string token;
    {
      std::lock_guard lk(tokens_mu);
      uint64_t n = ++token_serial;
      std::string payload = "{\"aud\":" + platform::JsonQuote(scope) + ",\"n\":" + std::to_string(n) + "}";
      token = "eyJ0eXAiOiJKV1QiLCJhbGciOiJub25lIn0.";
      platform::AppendBase64(token, payload, false, platform::Base64Alphabet::Url);
      token += ".c2lt";
      tokens[token] = {scope, clock->Monotonic() + std::chrono::seconds(opt.token_lifetime_s)};
      token_order.push_back(token);
      // Drops the oldest tokens whether or not they have expired; a client still using one then
      // gets a 401 and has to ask again.
      while (token_order.size() > kMax_tokens) {
        tokens.erase(token_order.front());
        token_order.pop_front();
      }
    }
    tokens_issued++;
    return "{\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(opt.token_lifetime_s) +
           ",\"ext_expires_in\":" + std::to_string(opt.token_lifetime_s) +
           ",\"access_token\":" + platform::JsonQuote(token) + "}";
  }

  static std::string_view bearer(const Request& r) {
    // "Bearer " is 7 characters and at least one more must follow, hence 8. The prefix is matched
    // without regard to case. The result is a view into the request's headers, empty when there is
    // no usable token.
    std::string_view auth = r.headers.Get("Authorization");
    if (auth.size() < 8 || !platform::StartsWithFoldAscii(auth, "Bearer ")) return {};
    return platform::TrimBlanks(auth.substr(7));
  }

  // True when the request carries a live token issued for `scope`.
  bool authorized(const Request& r, std::string_view scope) {
    // The scope must match exactly, so a token issued for Business Central is refused by the Power
    // BI endpoints. At the moment of expiry the token is already dead, because the comparison is
    // strict.
    std::string token(bearer(r));
    if (token.empty()) return false;
    std::lock_guard lk(tokens_mu);
    auto it = tokens.find(token);
    return it != tokens.end() && it->second.scope == scope && clock->Monotonic() < it->second.expiry;
  }

  // ---- shaping -------------------------------------------------------------
  // Takes an in-flight place of the token for a page request: -1, or the
  // Retry-After seconds of a 429 when a limit refuses it.
  int admit(const std::string& token) {
    // A result of -1 must be matched by exactly one release(); a refusal has taken no place and
    // must not be released. A refusal can return 0 when retry_after_s is 0, so callers test for >=
    // 0.
    const Shaping& sh = opt.shaping;
    if (sh.max_in_flight > 0 || sh.rate_limit > 0) {
      std::lock_guard lk(load_mu);
      Token_load& l = load[token];
      // Tested before the rate limit, so a request refused for being one too many at once does not
      // use up a slot in the rate window.
      if (sh.max_in_flight > 0 && l.in_flight >= sh.max_in_flight) return sh.retry_after_s;
      if (sh.rate_limit > 0) {
        const auto now = clock->Monotonic();
        while (!l.admitted.empty() && l.admitted.front() + sh.rate_window <= now) l.admitted.pop_front();
        // After old entries are dropped, the front is the oldest one still inside the window. With
        // a 60 s window and the oldest admitted 12.3 s ago, 47.7 s are left and the client is told
        // 48. Refused requests are not recorded, so retrying early does not lengthen the wait.
        if (int(l.admitted.size()) >= sh.rate_limit) {
          auto left = l.admitted.front() + sh.rate_window - now;
          auto s = std::chrono::ceil<std::chrono::seconds>(left).count();
          return int(std::max<int64_t>(1, s));
        }
        l.admitted.push_back(now);
      }
      l.in_flight++;
    }
    int64_t now_in = ++in_flight, seen = max_in_flight;
    // Raises the peak without a lock. A failed exchange reloads `seen`, and the loop ends once
    // another thread has stored a value at least as high.
    while (now_in > seen && !max_in_flight.compare_exchange_weak(seen, now_in)) {}
    return -1;
  }

  void release(const std::string& token) {
    --in_flight;
    const Shaping& sh = opt.shaping;
    // Without limits admit() made no entry in `load`, so the total is all there is to undo.
    if (sh.max_in_flight <= 0 && sh.rate_limit <= 0) return;
    std::lock_guard lk(load_mu);
    auto it = load.find(token);
    if (it == load.end()) return;
    // A token's entry goes with its last request once no window remembers it.
    if (--it->second.in_flight <= 0 && it->second.admitted.empty()) load.erase(it);
  }

  // A shaped wait was cut: the client left (nobody reads this) or the
  // simulator stops, which a client still there should not take for a page.
  void stopping(ResponseWriter& w) { send(w, 503, bc_error_body(503)); }

  // ---- Business Central --------------------------------------------------
  void handle_bc(ResponseWriter& w, Request& r) {
    // The answer leaves one round trip after the request came in, whatever it is.
    if (opt.shaping.latency_ms > 0 && clock->SleepFor(r.ctx, std::chrono::milliseconds(opt.shaping.latency_ms)))
      return stopping(w);
    // v2.0/<tenant>/<environment>/api/zanthic/custom/v1.0/companies(<id>)/<entity>
    auto path = platform::PercentDecodeStrict(r.path);
    if (!path) return send(w, 400, bc_error_body("BadRequest", "The request URI is not valid."));
    // The segments point into *path, the decoded copy, which lives until the handler returns.
    // Since decoding comes first, "%24metadata" is matched as "$metadata".
    auto seg = split_path(*path);
    // Segment 7 is the company and segment 8 the entity. "companies(" and ")" make 11 characters,
    // so more than 11 means that the id is not empty. The id is not looked up: any company gets
    // the same rows.
    if (seg.size() == 9 && seg[3] == "api" && seg[4] == "zanthic" && seg[5] == "custom" && seg[6] == "v1.0" &&
        seg[7].starts_with("companies(") && seg[7].ends_with(")") && seg[7].size() > 11)
      return handle_page(w, r, seg);
    if (seg.size() == 8 && seg[3] == "api" && seg[4] == "zanthic" && seg[5] == "custom" && seg[6] == "v1.0" &&
        seg[7] == "$metadata")
      return handle_metadata(w, r);
    send(w, 404,
         bc_error_body("BadRequest_NotFound",
                       "No HTTP resource was found that matches the request URI '" + std::string(*path) + "'."));
  }

  // The API's answer to a request it does not serve: not a read, or no valid token.
  bool refused_bc_request(ResponseWriter& w, Request& r) {
    // Returns true when the answer has already been sent, and the caller must then just return.
    // The method is checked first, so a POST without a token gets 405 and not 401.
    if (r.method != "GET") {
      send(w, 405, bc_error_body("BadRequest_MethodNotAllowed", "The API is read only."));
      return true;
    }
    if (authorized(r, kBc_scope)) return false;
    unauthorized++;
    w.Header().Set("WWW-Authenticate",
                   "Bearer authorization_uri=\"https://login.microsoftonline.com/common/oauth2/authorize\", "
                   "error=\"invalid_token\"");
    send(w, 401, bc_error_body(401));
    return true;
  }

  void handle_metadata(ResponseWriter& w, Request& r) {
    if (refused_bc_request(w, r)) return;
    // Concurrent first requests wait for one of them to build the document; afterwards it is not
    // changed and can be read without a lock.
    std::call_once(metadata_once, [&] { metadata = Metadata_document(model); });
    send(w, 200, metadata, "application/xml");
  }

  // Runs from cheap refusals to costly work. Once the table is known the request counts as a page
  // request, even if a limit then refuses it. Faults are matched after the query has been checked,
  // so a throttled or malformed request does not move a fault's window.
  void handle_page(ResponseWriter& w, Request& r, const std::vector<std::string_view>& seg) {
    std::string_view entity = seg[8];
    if (refused_bc_request(w, r)) return;
    int table = -1;
    {
      auto cat_index = model.Find(entity);
      // Find also accepts staging names, but the API serves a table under its exact API name only;
      // other spellings get the 404 below.
      if (cat_index >= 0 && model.Def(cat_index).api_name == entity) table = cat_index;
    }
    if (table < 0)
      return send(w, 404,
                  bc_error_body("BadRequest_NotFound", "The entity set '" + std::string(entity) + "' does not exist."));
    page_requests++;
    table_pages[size_t(table)]++;
    const std::string token(bearer(r));
    if (int retry = admit(token); retry >= 0) {
      throttled++;
      w.Header().Set("Retry-After", std::to_string(retry));
      return send(w, 429, bc_error_body(429));
    }
    // Gives the place back on each return below and also when Connection_drop is thrown. It refers
    // to `token`, which is declared earlier and so outlives it.
    struct Release {
      Impl& s;
      const std::string& token;
      ~Release() { s.release(token); }
    } release_on_return{*this, token};

    // Query: $filter=system_modified_at gt <time>, $skiptoken from our own next links.
    auto params = parse_params(r.query, false);
    if (!params) return send(w, 400, bc_error_body("BadRequest", "The query string is not valid."));
    std::optional<int64_t> after_ns;
    std::string_view raw_filter;
    // Select returns keys above this one, and -1 lies below any key, so the first page starts at
    // the first row.
    int64_t after_key = -1;
    bool first_page = true;
    for (const auto& p : *params) {
      if (p.name == "$filter") {
        auto t = parse_filter(p.value);
        if (!t)
          return send(w, 400,
                      bc_error_body("BadRequest",
                                    "Invalid filter expression: only 'system_modified_at gt <date-time>' "
                                    "is supported."));
        after_ns = *t;
        // Kept in its encoded form so the next link can repeat it byte for byte without encoding
        // it again.
        raw_filter = p.raw_value;
      } else if (p.name == "$skiptoken") {
        auto [ptr, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), after_key);
        // The whole value must be a number: "12x" is refused because parsing stops at the x. -1 is
        // allowed because the empty first page and the foreign link hand it out.
        if (ec != std::errc() || ptr != p.value.data() + p.value.size() || after_key < -1)
          return send(w, 400, bc_error_body("BadRequest", "The skip token is not valid."));
        // Any skip token marks a later page, even -1, so a client following the link of an empty
        // first page gets rows and does not hit that fault again.
        first_page = false;
      } else if (p.name.starts_with("$")) {
        // Options starting with '$' that are not handled here are refused, since ignoring them
        // would give a wrong result silently. Other names are ignored.
        return send(w, 400, bc_error_body("BadRequest", "The query option '" + p.name + "' is not supported."));
      }
    }
    size_t limit = size_t(std::max(1, opt.page_size));
    bool applied = false;
    for (std::string_view pref : r.headers.Values("Prefer")) {
      while (!pref.empty()) {
        size_t comma = pref.find(',');
        std::string_view item = platform::TrimBlanks(pref.substr(0, comma));
        pref = comma == std::string_view::npos ? std::string_view() : pref.substr(comma + 1);
        constexpr std::string_view kName = "odata.maxpagesize=";
        if (item.size() > kName.size() && platform::StartsWithFoldAscii(item, kName)) {
          int64_t n = 0;
          auto v = item.substr(kName.size());
          auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          if (ec == std::errc() && ptr == v.data() + v.size() && n > 0) {
            // The client can lower the page size but not raise it: with a page size of 1000,
            // asking for 5000 gives 1000 and asking for 50 gives 50. With several such preferences
            // the smallest wins. Zero, negative or malformed values are skipped.
            limit = size_t(std::min<int64_t>(n, int64_t(limit)));
            applied = true;
          }
        }
      }
    }
    if (applied) w.Header().Set("Preference-Applied", "odata.maxpagesize=" + std::to_string(limit));

    auto fault = match_fault("bc", "", table, first_page);
    if (fault && fault->kind == Fault_kind::Status) return send_status_fault(w, "bc", *fault);

    // Pages go out in pieces as they are rendered (a wide page is megabytes);
    // the faults that break the delivery itself need the whole body first.
    const bool whole =
        (fault && (fault->kind == Fault_kind::Hang || fault->kind == Fault_kind::Reset ||
                   fault->kind == Fault_kind::Malformed_json || fault->kind == Fault_kind::Not_object ||
                   fault->kind == Fault_kind::Missing_value || fault->kind == Fault_kind::Gzip_cut ||
                   fault->kind == Fault_kind::Gzip_corrupt || (fault->kind == Fault_kind::Slow && fault->mid_body)));
    // The plain Slow fault waits here, before any header, and the page then streams as usual. The
    // mid-body form is left to deliver().
    if (!whole && fault && fault->kind == Fault_kind::Slow && r.ctx.WaitFor(std::chrono::milliseconds(fault->delay_ms)))
      return;

    const bool empty_first = fault && fault->kind == Fault_kind::Empty_first_page;
    bool more = false;
    std::vector<Row> rows;
    if (!empty_first) rows = model.Select(table, after_key, after_ns, limit, more);
    // The rows take their time to produce before anything is sent.
    if (opt.shaping.rows_per_second > 0 && !rows.empty()) {
      // 5000 rows at 2000 rows per second hold the answer back for 2.5 seconds.
      std::chrono::duration<double> make(double(rows.size()) / double(opt.shaping.rows_per_second));
      if (clock->SleepFor(r.ctx, std::chrono::duration_cast<platform::Clock::duration>(make))) return stopping(w);
    }

    // Bodies sent whole are left plain here; the two gzip faults do their own compressing in
    // deliver().
    const bool gzip = !whole && opt.shaping.gzip && accepts_gzip(r);
    std::optional<Body_sink> sink;
    // Declared before `out`, which keeps a pointer to it and so must be destroyed first.
    if (!whole) sink.emplace(w, r.ctx, *clock, bucket.get(), gzip);
    Page_out out(sink ? &*sink : nullptr);
    if (!whole) {
      if (fault) w.Header().Set("X-Sim-Fault", Fault_kind_name(fault->kind));
      w.Header().Set("Content-Type", kOdata_content_type);
      w.Header().Set("OData-Version", "4.0");
      // Sent on plain answers as well, because the request header decides which form a client
      // gets.
      if (opt.shaping.gzip) w.Header().Set("Vary", "Accept-Encoding");
      if (gzip) w.Header().Set("Content-Encoding", "gzip");
      // From here on the status is fixed; a later failure can only show as a body that breaks off.
      w.WriteHeader(200);
    }
    std::string& page = out.buf;

    const std::string host = host_of(r);
    // r.path is reused as it came, still encoded. The filter, if there was one, goes before the
    // skip token so that later pages keep the same selection.
    std::string link_base = "http://" + host + r.path + "?";
    if (!raw_filter.empty()) link_base += "$filter=" + std::string(raw_filter) + "&";
    page += "{\"@odata.context\":";
    {
      std::string ctx = "http://" + host + "/" + std::string(seg[0]) + "/" + std::string(seg[1]) + "/" +
                        std::string(seg[2]) + "/api/zanthic/custom/v1.0/$metadata#" + std::string(seg[7]) + "/" +
                        std::string(entity);
      platform::AppendJsonString(page, ctx);
    }
    page += ",\"value\":[";
    std::string next;
    if (empty_first) {
      next = link_base + "$skiptoken=-1";
    } else {
      for (size_t i = 0; i < rows.size() && !out.broken; ++i) {
        if (i) page += ',';
        // Offset of the row inside the buffer. It is valid only until the next flush, so the first
        // row has to be mistyped before maybe_flush runs.
        size_t start = page.size();
        model.Render_row(page, table, rows[i]);
        if (i == 0 && fault && fault->kind == Fault_kind::Wrong_type) mistype_first_field(page, start, table);
        out.maybe_flush();
      }
      rows_served += int64_t(rows.size());
      table_rows[size_t(table)] += int64_t(rows.size());
      // The last key served becomes the token, and the next page starts strictly after it. If a
      // page ends at key 42, the link carries $skiptoken=42 and the next row has a higher key.
      // `more` implies at least one row, which rows.back() relies on.
      if (more) next = link_base + "$skiptoken=" + std::to_string(rows.back().key);
      // Replaces the link by one to the fault's host. It is written even on the last page, where
      // the token is -1, so the client gets a foreign link to judge in both cases.
      if (fault && fault->kind == Fault_kind::Foreign_next_link) {
        std::string tail = more ? "$skiptoken=" + std::to_string(rows.back().key) : "$skiptoken=-1";
        next = "http://" + fault->host + r.path + "?" +
               (raw_filter.empty() ? std::string() : "$filter=" + std::string(raw_filter) + "&") + tail;
      }
    }
    page += ']';
    if (!next.empty()) {
      page += ",\"@odata.nextLink\":";
      platform::AppendJsonString(page, next);
    }
    page += '}';
    if (!whole) {
      out.flush(true);
      bytes_served += out.sent;
      // Read after the final flush, so the end of the gzip stream is included.
      bytes_on_wire += sink->Wire();
      // Cut off by a stop: a client still reading must not see the page end.
      if (out.broken && closing) throw Connection_drop();
      return;
    }
    deliver(w, r, 200, std::move(page), fault, true);
  }

  // "system_modified_at gt <RFC 3339 time>" → nanoseconds since 1970 (clamped).
  static std::optional<int64_t> parse_filter(std::string_view f) {
    // "system_modified_at gt 1970-01-01T00:00:01.5Z" gives 1,500,000,000. A blank must follow the
    // field name, so a longer name starting the same way is refused, as is any operator other than
    // gt.
    f = platform::TrimBlanks(f);
    constexpr std::string_view kField = "system_modified_at";
    if (!f.starts_with(kField)) return std::nullopt;
    f.remove_prefix(kField.size());
    if (f.empty() || f.front() != ' ') return std::nullopt;
    f = platform::TrimBlanks(f);
    if (!f.starts_with("gt ")) return std::nullopt;
    f = platform::TrimBlanks(f.substr(3));
    auto t = platform::ParseRfc3339(f);
    if (!t) return std::nullopt;
    constexpr int64_t kLimit = 9'000'000'000;  // seconds: beyond this the nanoseconds overflow
    // 9,000,000,000 s is 9.0e18 ns, just under the int64 limit of about 9.22e18. Times beyond it
    // are clamped, so a far past still selects everything and a far future nothing.
    if (t->sec < -kLimit) return INT64_MIN;
    if (t->sec > kLimit) return INT64_MAX;
    return t->sec * 1'000'000'000 + t->nsec;
  }

  // Gives the first row's first numeric or boolean field a text value; a
  // table with none gets a number in its first own field.
  void mistype_first_field(std::string& page, size_t start, int table) {
    const auto& d = model.Def(table);
    const bc::Field_def* pick = nullptr;
    for (const auto& f : d.fields)
      if (f.kind == bc::Kind::Integer || f.kind == bc::Kind::Double || f.kind == bc::Kind::Boolean) {
        pick = &f;
        break;
      }
    if (!pick && d.fields.size() > 1) pick = &d.fields[1];
    if (!pick) return;
    // The leading comma ties the match to a key that follows another member. Searching from
    // `start` keeps it away from the text before the row; if the key is not there, the page stays
    // unchanged.
    std::string needle = ",\"" + std::string(pick->json_key) + "\":";
    size_t at = page.find(needle, start);
    if (at == std::string::npos) return;
    size_t v = at + needle.size(), end = v;
    if (page[v] == '"') {
      // Finds the closing quote of a string value. A backslash skips the character after it, so an
      // escaped quote does not end the value too early; the step after the loop then includes the
      // closing quote.
      for (end = v + 1; end < page.size() && page[end] != '"'; ++end)
        if (page[end] == '\\') ++end;
      ++end;
    } else {
      while (end < page.size() && page[end] != ',' && page[end] != '}') ++end;
    }
    bool numeric = pick->kind == bc::Kind::Integer || pick->kind == bc::Kind::Double || pick->kind == bc::Kind::Boolean;
    // Only the value is replaced: ,"x":12.5, becomes ,"x":"not a number", and the page remains
    // valid JSON with the wrong type in one field.
    page.replace(v, end - v, numeric ? "\"not a number\"" : "12345");
  }

  // ---- Power BI ----------------------------------------------------------
  void handle_pbi(ResponseWriter& w, Request& r, const std::vector<std::string_view>& seg, size_t groups_at) {
    // .../groups/<ws>/datasets/<ds>/refreshes[/<id>]
    const bool post = r.method == "POST";
    // handle() lets through paths with exactly 5 or 6 segments from "groups" on, so a sixth one is
    // the refresh id, at groups_at + 5.
    const bool has_id = seg.size() == groups_at + 6;
    if (!authorized(r, kPbi_scope)) {
      unauthorized++;
      return send(w, 401, pbi_error_body(401));
    }
    if (post && !has_id) {
      refresh_posts++;
      if (auto f = match_fault("pbi", "post", -1, false)) {
        if (f->kind == Fault_kind::Status) return send_status_fault(w, "pbi", *f);
        // On this path no refresh is recorded and no id header is set; the fault is applied to an
        // empty 202 body.
        return deliver(w, r, 202, "", f);
      }
      Pbi_options o;
      std::string id;
      {
        std::lock_guard lk(pbi_mu);
        // Copied under the lock, so the headers can be chosen after it is released even if the
        // settings change meanwhile.
        o = pbi;
        model.Append_system_id(id, 1, 0x9b10000000000000ull + ++refresh_serial);
        refreshes[id] = Refresh{
            id, std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch()).count(), 0};
        refresh_order.push_back(id);
        while (refresh_order.size() > kMax_refreshes) {
          refreshes.erase(refresh_order.front());
          refresh_order.pop_front();
        }
      }
      std::string location = "http://" + host_of(r) + r.path + "/" + id;
      // The setting picks which header carries the new id, so clients can be tried against each
      // form. "Location/" adds a trailing slash, "all" sends RequestId and Location together, and
      // "none" matches no branch and sends neither.
      if (o.id_header == "RequestId") w.Header().Set("RequestId", id);
      else if (o.id_header == "x-ms-request-id") w.Header().Set("x-ms-request-id", id);
      else if (o.id_header == "Location") w.Header().Set("Location", location);
      else if (o.id_header == "Location/") w.Header().Set("Location", location + "/");
      else if (o.id_header == "all") {
        w.Header().Set("RequestId", id);
        w.Header().Set("Location", location);
      }
      return send(w, 202, "");
    }
    // A POST to a path with a refresh id also ends here, since the branch above takes only those
    // without one.
    if (r.method != "GET") return send(w, 405, pbi_error_body(405));
    refresh_polls++;
    auto fault = match_fault("pbi", "get", -1, false);
    if (fault && fault->kind == Fault_kind::Status) return send_status_fault(w, "pbi", *fault);
    std::string body;
    if (has_id) {
      std::string id(seg[groups_at + 5]);
      std::lock_guard lk(pbi_mu);
      auto it = refreshes.find(id);
      if (it == refreshes.end()) return send(w, 404, pbi_error_body(404));
      // Counted before the answer is made. With unknown_polls at 2, the first and second polls
      // report "Unknown" and the third reports the final status.
      it->second.polls++;
      body = refresh_json(it->second, it->second.polls);
    } else {
      std::lock_guard lk(pbi_mu);
      body = "{\"value\":[";
      bool first = true;
      // Newest first. Listing does not raise the poll count, so a refresh finishes only through
      // requests for its own id.
      for (auto i = refresh_order.rbegin(); i != refresh_order.rend(); ++i) {
        if (!first) body += ',';
        first = false;
        const auto& ref = refreshes[*i];
        body += refresh_json(ref, ref.polls);
      }
      body += "]}";
    }
    deliver(w, r, 200, std::move(body), fault);
  }

  // One refresh as the API reports it after `polls` status requests.
  std::string refresh_json(const Refresh& ref, int polls) const {
    // Reads the shared settings, so the caller must hold pbi_mu; both callers do.
    const bool done = polls > pbi.unknown_polls;
    std::string start, end, data_end;
    Append_time_ms(start, ref.start_ms);
    // The times are fixed offsets from the start, 20 s for the data step and 30 s for the whole,
    // and do not depend on how long the client really polled.
    Append_time_ms(end, ref.start_ms + 30'000);
    Append_time_ms(data_end, ref.start_ms + 20'000);
    std::string s = "{\"requestId\":" + platform::JsonQuote(ref.id) +
                    ",\"id\":" + std::to_string(ref.start_ms % 1'000'000'000) +
                    ",\"refreshType\":\"ViaEnhancedApi\",\"startTime\":" + platform::JsonQuote(start);
    if (done) s += ",\"endTime\":" + platform::JsonQuote(end);
    s += ",\"status\":" + platform::JsonQuote(done ? pbi.final_status : std::string("Unknown"));
    s += ",\"refreshAttempts\":[{\"attemptId\":1,\"startTime\":" + platform::JsonQuote(start);
    if (done) {
      s += ",\"endTime\":" + platform::JsonQuote(data_end) +
           ",\"type\":\"Data\"},{\"attemptId\":2,\"startTime\":" + platform::JsonQuote(data_end) +
           ",\"endTime\":" + platform::JsonQuote(end) + ",\"type\":\"Query\"}]}";
    } else {
      s += ",\"type\":\"Data\"}]}";
    }
    return s;
  }

  // ---- control -----------------------------------------------------------
  void handle_control(ResponseWriter& w, Request& r, std::string_view path) {
    // Control paths are routed before shaping and fault matching, so these calls still answer
    // while every API request is set to fail.
    auto fail = [&](int status, std::string_view msg) {
      send(w, status, "{\"error\":" + platform::JsonQuote(msg) + "}");
    };
    if (path == "/_sim/stats" && r.method == "GET") return send(w, 200, Stats_json(stats()));
    if (path == "/_sim/mutate" && r.method == "POST") {
      // -1 asks Model::Mutate for the configured fraction. It stays in place for an empty body and
      // for an object without a numeric "fraction".
      double fraction = -1;
      if (!platform::TrimBlanks(r.body).empty()) {
        simdjson::dom::parser p;
        simdjson::dom::element doc;
        double v;
        if (p.parse(r.body).get(doc) || !doc.is_object()) return fail(400, "mutate: expected a JSON object");
        if (!doc["fraction"].get(v)) {
          if (v < 0 || v > 1) return fail(400, "mutate: fraction must be between 0 and 1");
          fraction = v;
        }
      }
      return send(w, 200, Tick_json(model.Mutate(fraction)));
    }
    if (path == "/_sim/faults") {
      if (r.method == "GET") return send(w, 200, faults_json());
      if (r.method != "POST") return fail(405, "faults: GET or POST");
      // Parsed before the lock is taken and swapped in only when valid, so a bad list leaves the
      // current faults working. A good one replaces the whole list.
      auto parsed = Parse_faults_json(r.body);
      if (!parsed) return fail(400, parsed.error().message());
      {
        std::lock_guard lk(faults_mu);
        faults = std::move(*parsed);
      }
      return send(w, 200, faults_json());
    }
    if (path == "/_sim/reset" && r.method == "POST") {
      reset();
      return send(w, 200, "{\"reset\":true}");
    }
    if (path == "/_sim/pbi" && r.method == "POST") {
      simdjson::dom::parser p;
      simdjson::dom::element doc;
      if (p.parse(r.body).get(doc) || !doc.is_object()) return fail(400, "pbi: expected a JSON object");
      std::lock_guard lk(pbi_mu);
      // Changes go into a copy that is stored at the end, so a refused id_header leaves all
      // settings as they were. Absent members keep their value, and unknown_polls is clamped: -5
      // becomes 0 and 5000 becomes 1000.
      Pbi_options o = pbi;
      std::string_view s;
      int64_t n;
      if (!doc["id_header"].get(s)) {
        if (s != "RequestId" && s != "x-ms-request-id" && s != "Location" && s != "Location/" && s != "all" &&
            s != "none")
          return fail(400, "pbi: id_header must be RequestId, x-ms-request-id, Location, Location/, all or none");
        o.id_header = std::string(s);
      }
      if (!doc["final_status"].get(s)) o.final_status = std::string(s);
      if (!doc["unknown_polls"].get(n)) o.unknown_polls = int(std::clamp<int64_t>(n, 0, 1000));
      pbi = o;
      return send(w, 200,
                  "{\"id_header\":" + platform::JsonQuote(o.id_header) +
                      ",\"final_status\":" + platform::JsonQuote(o.final_status) +
                      ",\"unknown_polls\":" + std::to_string(o.unknown_polls) + "}");
    }
    if (path == "/_sim/tables" && r.method == "GET") {
      std::string body = "{\"tables\":[";
      for (size_t t = 0; t < model.Table_count(); ++t) {
        if (t) body += ',';
        body += "{\"api_name\":" + platform::JsonQuote(model.Def(int(t)).api_name) +
                ",\"rows\":" + std::to_string(model.Row_count(int(t))) + "}";
      }
      body += "]}";
      return send(w, 200, body);
    }
    if (path.starts_with("/_sim/table/") && path.ends_with("/rows") && r.method == "GET") {
      // "/_sim/table/" is 12 characters and "/rows" is 5, so "/_sim/table/items/rows" gives
      // "items".
      std::string_view name = path.substr(12, path.size() - 12 - 5);
      int t = model.Find(name);
      if (t < 0) return fail(404, "unknown table");
      // Streamed: a big table's rows are far more than one buffer should hold.
      bool more = false;
      // Takes a copy of all row states at once, so a tick during the transfer does not change what
      // is sent.
      auto rows = model.Select(t, -1, std::nullopt, SIZE_MAX, more);
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      // No bucket and no gzip: reading a table for comparison does not draw on the shared
      // bandwidth.
      Body_sink sink(w, r.ctx, *clock, nullptr, false);
      Page_out out(&sink);
      out.buf += "{\"value\":[";
      for (size_t i = 0; i < rows.size() && !out.broken; ++i) {
        if (i) out.buf += ',';
        model.Render_row(out.buf, t, rows[i]);
        out.maybe_flush();
      }
      out.buf += "]}";
      out.flush(true);
      return;
    }
    fail(404, "unknown control endpoint");
  }

  std::string faults_json() const {
    std::lock_guard lk(faults_mu);
    std::string s = "{\"faults\":[";
    for (size_t i = 0; i < faults.size(); ++i) {
      const auto& f = faults[i];
      if (i) s += ',';
      s += "{\"kind\":" + platform::JsonQuote(Fault_kind_name(f.kind)) + ",\"face\":" + platform::JsonQuote(f.face) +
           ",\"target\":" + platform::JsonQuote(f.target) + ",\"status\":" + std::to_string(f.status) +
           ",\"retry_after\":" + std::to_string(f.retry_after_s) + ",\"delay_ms\":" + std::to_string(f.delay_ms) +
           ",\"mid_body\":" + (f.mid_body ? "true" : "false") + ",\"skip\":" + std::to_string(f.skip) +
           ",\"count\":" + std::to_string(f.count) + ",\"host\":" + platform::JsonQuote(f.host) +
           ",\"seen\":" + std::to_string(f.seen) + "}";
    }
    return s + "]}";
  }

  // Builds in one string the same text that the /_sim/table/ endpoint streams, for callers in the
  // same process.
  std::string rows_json(int t) {
    bool more = false;
    auto rows = model.Select(t, -1, std::nullopt, SIZE_MAX, more);
    std::string s = "{\"value\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) s += ',';
      model.Render_row(s, t, rows[i]);
    }
    return s + "]}";
  }

  // Counters are read one after another while handlers may still be adding to them, so totals
  // taken during a load need not agree exactly. Tables with no page requests and no rows are left
  // out.
  Stats stats() const {
    Stats s;
    s.requests = requests;
    s.token_requests = token_requests;
    s.tokens_issued = tokens_issued;
    s.token_errors = token_errors;
    s.page_requests = page_requests;
    s.rows_served = rows_served;
    s.bytes_served = bytes_served;
    s.bytes_on_wire = bytes_on_wire;
    s.max_in_flight = max_in_flight;
    s.throttled = throttled;
    s.unauthorized = unauthorized;
    s.faults_hit = faults_hit;
    s.refresh_posts = refresh_posts;
    s.refresh_polls = refresh_polls;
    s.ticks = model.Ticks();
    for (size_t t = 0; t < model.Table_count(); ++t)
      if (table_pages[t] || table_rows[t])
        s.tables[std::string(model.Def(int(t)).api_name)] = Table_stats{table_pages[t], table_rows[t]};
    return s;
  }

  // Tokens and per-token loads are kept, so a client can go on after a reset without signing in
  // again. Faults are cleared, not put back to those given at the start, while the refresh
  // settings do return to their starting values.
  void reset() {
    model.Reset();
    {
      std::lock_guard lk(faults_mu);
      faults.clear();
    }
    {
      std::lock_guard lk(pbi_mu);
      pbi = opt.pbi;
      refreshes.clear();
      refresh_order.clear();
    }
    reset_counters();
  }

  // ---- routing -----------------------------------------------------------
  void handle(ResponseWriter& w, Request& r) {
    requests++;
    if (!opt.quiet) slog::Info("sim request", {{"method", r.method}, {"path", r.path}, {"query", r.query}});
    std::string_view path = r.path;
    if (path.starts_with("/_sim/")) return handle_control(w, r, path);
    if (path.starts_with("/v2.0/")) return handle_bc(w, r);
    // The token path is /<tenant>/oauth2/v2.0/token, and any tenant is accepted.
    auto seg = split_path(path);
    if (seg.size() == 4 && seg[1] == "oauth2" && seg[2] == "v2.0" && seg[3] == "token") return handle_token(w, r);
    // "groups" may come at any depth, so a prefix is allowed: in
    // /v1.0/myorg/groups/w/datasets/d/refreshes it is found at index 2 of 7 segments. The loop
    // bound keeps i + 4 inside the list.
    for (size_t i = 0; i + 5 <= seg.size(); ++i)
      if (seg[i] == "groups" && seg[i + 2] == "datasets" && seg[i + 4] == "refreshes" &&
          (seg.size() == i + 5 || seg.size() == i + 6))
        return handle_pbi(w, r, seg, i);
    send(w, 404, "{\"error\":\"not found\"}");
  }
};

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Checks the settings, builds Impl, binds the address and only then starts the threads. A failure
// before that point returns an error with no thread running.
platform::Result<std::unique_ptr<Simulator>> Simulator::Start(Options options) {
  if (options.page_size < 1) return platform::Fail("sim: page size must be at least 1");
  constexpr int64_t kMax_rows = 20'000'000;  // per table; a row's state is 24 bytes
  if (options.model.rows < 0 || options.model.rows > kMax_rows)
    return platform::Fail("sim: rows must be between 0 and " + std::to_string(kMax_rows));
  if (options.model.mutate_fraction < 0 || options.model.mutate_fraction > 1)
    return platform::Fail("sim: mutate fraction must be between 0 and 1");
  for (const auto& [name, n] : options.model.table_rows)
    if (n < 0 || n > kMax_rows)
      return platform::Fail("sim: rows of " + name + " must be between 0 and " + std::to_string(kMax_rows));
  const Shaping& sh = options.shaping;
  // Writing the bandwidth test as !(x >= 0) also refuses NaN, which x < 0 would let through.
  if (sh.latency_ms < 0 || sh.rows_per_second < 0 || sh.max_in_flight < 0 || sh.rate_limit < 0 ||
      !(sh.bandwidth_mbit >= 0) || std::isinf(sh.bandwidth_mbit) || sh.retry_after_s < 0)
    return platform::Fail("sim: shaping settings must not be negative");
  if (sh.rate_limit > 0 && sh.rate_window.count() < 1)
    return platform::Fail("sim: a rate limit needs a window of at least a second");
  auto impl = std::make_unique<Impl>(std::move(options));
  // Can be checked only now, because looking up a name needs the built model.
  for (const auto& [name, n] : impl->opt.model.table_rows)
    if (impl->model.Find(name) < 0) return platform::Fail("sim: unknown table " + name);
  // Listening here, and not in the thread, lets Start report a failed bind and means that the
  // address is known when it returns.
  if (auto e = impl->server.Listen(impl->opt.listen)) return platform::Fail(platform::Errorf("sim: listen: %w", e));
  // Both threads keep this raw pointer. It remains valid because moving the unique_ptr into the
  // Simulator does not move the Impl itself.
  Impl* p = impl.get();
  impl->serve_thread = std::thread([p] {
    // An exception leaving a thread function would end the whole process, so it is logged here
    // instead.
    try {
      (void)p->server.Serve();
    } catch (const std::exception& e) {
      slog::Error("sim server stopped", {{"error", std::string(e.what())}});
    }
  });
  if (p->opt.tick_every.count() > 0) {
    p->ticker = std::jthread([p](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      // The wait returns false when the interval passes, which runs one tick, and true when a stop
      // is requested, which ends the loop at once without waiting out the interval. The mutex is
      // local because the wait needs one but shares no data.
      while (!cv.wait_for(lk, stop, p->opt.tick_every, [&] { return stop.stop_requested(); })) {
        auto t = p->model.Mutate();
        slog::Info("sim tick", {{"tick", t.tick}, {"tables_changed", t.tables.size()}});
      }
    });
  }
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

// The ticker goes first, so the automatic clock no longer changes rows during shutdown. `closing`
// must be set before Close(), because a page whose wait is cut by the stop checks it to drop the
// connection instead of ending normally. Serve's thread is joined last, after Close() has told the
// server to end.
Simulator::~Simulator() {
  if (!impl_) return;
  if (impl_->ticker.joinable()) {
    impl_->ticker.request_stop();
    impl_->ticker.join();
  }
  impl_->closing = true;
  impl_->server.Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
}

std::string Simulator::Addr() const { return impl_->server.Addr(); }
int Simulator::Port() const {
  std::string a = Addr();
  // Searching from the right finds the port in IPv6 addresses too: "[::1]:8080" gives 8080.
  // Without a colon the result is 0.
  size_t colon = a.rfind(':');
  int port = 0;
  if (colon != std::string::npos) std::from_chars(a.data() + colon + 1, a.data() + a.size(), port);
  return port;
}
std::string Simulator::Base_url() const { return "http://" + Addr(); }
std::string Simulator::Company_url(std::string_view tenant, std::string_view environment,
                                   std::string_view company) const {
  // The parts are inserted as given, so the caller must encode characters that a URL path cannot
  // hold. The trailing slash lets an entity name be appended directly.
  return Base_url() + "/v2.0/" + std::string(tenant) + "/" + std::string(environment) +
         "/api/zanthic/custom/v1.0/companies(" + std::string(company) + ")/";
}

Tick_result Simulator::Mutate(double fraction) { return impl_->model.Mutate(fraction); }
// The rules replace the old list together with their `seen` counts, so a new list brings its own
// counts.
void Simulator::Set_faults(std::vector<Fault> faults) {
  std::lock_guard lk(impl_->faults_mu);
  impl_->faults = std::move(faults);
}
std::vector<Fault> Simulator::Faults() const {
  std::lock_guard lk(impl_->faults_mu);
  return impl_->faults;
}
void Simulator::Set_pbi(Pbi_options o) {
  std::lock_guard lk(impl_->pbi_mu);
  impl_->pbi = std::move(o);
}
Stats Simulator::Get_stats() const { return impl_->stats(); }
void Simulator::Reset() { impl_->reset(); }
std::string Simulator::Rows_json(std::string_view table) {
  int t = impl_->model.Find(table);
  // An unknown table gives an empty string, while a known table without rows gives {"value":[]}.
  return t < 0 ? std::string() : impl_->rows_json(t);
}
Model& Simulator::model() { return impl_->model; }

std::string Stats_json(const Stats& s) {
  std::string out =
      "{\"requests\":" + std::to_string(s.requests) + ",\"token_requests\":" + std::to_string(s.token_requests) +
      ",\"tokens_issued\":" + std::to_string(s.tokens_issued) + ",\"token_errors\":" + std::to_string(s.token_errors) +
      ",\"page_requests\":" + std::to_string(s.page_requests) + ",\"rows_served\":" + std::to_string(s.rows_served) +
      ",\"bytes_served\":" + std::to_string(s.bytes_served) + ",\"bytes_on_wire\":" + std::to_string(s.bytes_on_wire) +
      ",\"max_in_flight\":" + std::to_string(s.max_in_flight) + ",\"throttled\":" + std::to_string(s.throttled) +
      ",\"unauthorized\":" + std::to_string(s.unauthorized) + ",\"faults_hit\":" + std::to_string(s.faults_hit) +
      ",\"refresh_posts\":" + std::to_string(s.refresh_posts) +
      ",\"refresh_polls\":" + std::to_string(s.refresh_polls) + ",\"ticks\":" + std::to_string(s.ticks) +
      ",\"tables\":{";
  bool first = true;
  for (const auto& [name, t] : s.tables) {
    if (!first) out += ',';
    first = false;
    out += platform::JsonQuote(name) + ":{\"pages\":" + std::to_string(t.pages) +
           ",\"rows\":" + std::to_string(t.rows) + "}";
  }
  return out + "}}";
}

std::string Tick_json(const Tick_result& t) {
  std::string out = "{\"tick\":" + std::to_string(t.tick) + ",\"tables\":{";
  // Ids go between quotes without escaping, unlike the table name, so they must not contain
  // quotes, backslashes or control characters.
  auto list = [&](const char* name, const std::vector<std::string>& ids) {
    out += "\"";
    out += name;
    out += "\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) out += ',';
      out += '"';
      out += ids[i];
      out += '"';
    }
    out += ']';
  };
  for (size_t i = 0; i < t.tables.size(); ++i) {
    const auto& c = t.tables[i];
    if (i) out += ',';
    out += platform::JsonQuote(c.api_name) + ":{";
    list("inserted", c.inserted);
    out += ',';
    list("updated", c.updated);
    out += ',';
    list("deleted", c.deleted);
    out += '}';
  }
  return out + "}}";
}

}  // namespace sim
