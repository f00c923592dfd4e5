#include "tools/sim/sim.h"

#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/percent.h"
#include "platform/time.h"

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
  Connection_drop() : std::runtime_error("sim: connection dropped on purpose") {}
};

struct Param {
  std::string name, value;
  std::string_view raw_value;
};

std::optional<std::vector<Param>> parse_params(std::string_view q, bool plus_space) {
  std::vector<Param> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

// A page's bytes: streamed to the writer in pieces of kChunk, or kept whole
// (no writer). The streaming buffer is the thread's own and is reused.
struct Page_out {
  static constexpr size_t kChunk = 256 * 1024;
  explicit Page_out(ResponseWriter* w) : w_(w), buf(w ? take() : std::string()) {}
  ~Page_out() {
    if (w_) give(std::move(buf));
  }
  Page_out(const Page_out&) = delete;
  Page_out& operator=(const Page_out&) = delete;

  void maybe_flush() {
    if (w_ && buf.size() >= kChunk) flush();
  }
  void flush() {
    if (!broken && !buf.empty()) {
      if (w_->Write(buf)) broken = true;  // the client went away: stop rendering
      sent += int64_t(buf.size());
    }
    buf.clear();
  }

 private:
  ResponseWriter* w_;
  static std::string& spare() {
    thread_local std::string s;
    return s;
  }
  static std::string take() {
    std::string s = std::move(spare());
    s.clear();
    s.reserve(kChunk + 64 * 1024);
    return s;
  }
  static void give(std::string s) {
    if (s.capacity() <= 4 * kChunk) spare() = std::move(s);
  }

 public:
  std::string buf;
  bool broken = false;
  int64_t sent = 0;
};

}  // namespace

struct Simulator::Impl {
  Options opt;
  std::shared_ptr<platform::TimeSource> clock;
  Model model;

  mutable std::mutex faults_mu;
  std::vector<Fault> faults;

  std::mutex tokens_mu;
  struct Token_info {
    std::string scope;
    platform::TimeSource::MonoTime expiry;
  };
  std::unordered_map<std::string, Token_info> tokens;
  std::deque<std::string> token_order;
  uint64_t token_serial = 0;

  std::mutex pbi_mu;
  Pbi_options pbi;
  struct Refresh {
    std::string id;
    int64_t start_ms = 0;
    int polls = 0;
  };
  std::unordered_map<std::string, Refresh> refreshes;
  std::deque<std::string> refresh_order;
  uint64_t refresh_serial = 0;
  std::atomic<uint64_t> trace_serial{0};

  std::once_flag metadata_once;
  std::string metadata;  // the $metadata document, made on first request

  std::atomic<int64_t> requests{0}, token_requests{0}, tokens_issued{0}, token_errors{0}, page_requests{0},
      rows_served{0}, bytes_served{0}, unauthorized{0}, faults_hit{0}, refresh_posts{0}, refresh_polls{0};
  std::unique_ptr<std::atomic<int64_t>[]> table_pages, table_rows;

  // Last, so destroyed first: the server's destructor joins the handlers
  // still running, and they use everything above.
  platform::http::Server server;
  std::thread serve_thread;
  std::jthread ticker;  // the automatic mutation clock, when set

  explicit Impl(Options o)
      : opt(std::move(o)),
        clock(opt.time ? opt.time : platform::SystemTimeSource()),
        model(opt.model),
        server([this](ResponseWriter& w, Request& r) { handle(w, r); }, server_options(opt)) {
    faults = opt.faults;
    pbi = opt.pbi;
    size_t n = model.Table_count();
    table_pages = std::make_unique<std::atomic<int64_t>[]>(n);
    table_rows = std::make_unique<std::atomic<int64_t>[]>(n);
    for (size_t i = 0; i < n; ++i) table_pages[i] = table_rows[i] = 0;
  }

  static platform::http::ServerOptions server_options(const Options& o) {
    platform::http::ServerOptions s;
    s.io_threads = std::max(1, o.io_threads);
    s.max_body_bytes = 1 << 20;  // control and token bodies are small
    return s;
  }

  void reset_counters() {
    for (auto* a : {&requests, &token_requests, &tokens_issued, &token_errors, &page_requests, &rows_served,
                    &bytes_served, &unauthorized, &faults_hit, &refresh_posts, &refresh_polls})
      *a = 0;
    for (size_t i = 0; i < model.Table_count(); ++i) table_pages[i] = table_rows[i] = 0;
  }

  std::string host_of(const Request& r) const {
    std::string_view h = r.headers.Get("Host");
    if (h.empty()) h = r.authority;
    if (h.empty() || h.find_first_of("/?#@ \r\n") != std::string_view::npos) return server.Addr();
    return std::string(h);
  }

  // ---- responses ---------------------------------------------------------
  void send(ResponseWriter& w, int status, std::string_view body,
            std::string_view content_type = "application/json; charset=utf-8") {
    if (!content_type.empty() && !body.empty()) w.Header().Set("Content-Type", content_type);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
    bytes_served += int64_t(body.size());
  }

  // Picks the fault for this request, if any, counting it on every fault it matches.
  std::optional<Fault> match_fault(std::string_view face, std::string_view target, int table, bool first_page) {
    std::lock_guard lk(faults_mu);
    std::optional<Fault> hit;
    for (auto& f : faults) {
      if (f.face != face) continue;
      if (!f.target.empty()) {
        if (face == "bc") {
          int t = model.Find(f.target);
          if (t != table) continue;
        } else if (f.target != target) {
          continue;
        }
      }
      if (f.kind == Fault_kind::Empty_first_page && !first_page) continue;
      int64_t n = f.seen++;
      if (hit || n < f.skip || (f.count >= 0 && n >= f.skip + f.count)) continue;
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
    int limit = ms > 0 ? ms : kMax_hang_ms;
    r.ctx.WaitFor(std::chrono::milliseconds(limit));
  }

  // Sends a successful body, shaped by the delivery faults.
  void deliver(ResponseWriter& w, const Request& r, int status, std::string body, const std::optional<Fault>& f) {
    if (f) w.Header().Set("X-Sim-Fault", Fault_kind_name(f->kind));
    if (!f) return send(w, status, body);
    switch (f->kind) {
      case Fault_kind::Slow:
        if (f->mid_body && body.size() > 1) {
          w.Header().Set("Content-Type", "application/json; charset=utf-8");
          w.Header().Set("Content-Length", std::to_string(body.size()));
          w.WriteHeader(status);
          size_t half = body.size() / 2;
          (void)w.Write(std::string_view(body).substr(0, half));
          (void)w.Flush();
          if (r.ctx.WaitFor(std::chrono::milliseconds(f->delay_ms))) return;  // the client left
          (void)w.Write(std::string_view(body).substr(half));
          bytes_served += int64_t(body.size());
          return;
        }
        if (r.ctx.WaitFor(std::chrono::milliseconds(f->delay_ms))) return;
        return send(w, status, body);
      case Fault_kind::Hang:
        hold(r, f->delay_ms);
        if (r.ctx.Done()) return;  // the client left: nobody to answer
        throw Connection_drop();
      case Fault_kind::Reset: {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        w.Header().Set("Content-Length", std::to_string(body.size()));
        w.WriteHeader(status);
        (void)w.Write(std::string_view(body).substr(0, body.size() / 2));
        (void)w.Flush();
        throw Connection_drop();
      }
      case Fault_kind::Malformed_json: body.resize(body.size() / 2); return send(w, status, body);
      case Fault_kind::Not_object: return send(w, status, "[" + body + "]");
      case Fault_kind::Missing_value: return send(w, status, "{\"@odata.context\":\"missing value\"}");
      default: return send(w, status, body);
    }
  }

  // An error status as the face's service sends it.
  void send_status_fault(ResponseWriter& w, std::string_view face, const Fault& f) {
    w.Header().Set("X-Sim-Fault", "status");
    if (!f.retry_after_text.empty()) w.Header().Set("Retry-After", f.retry_after_text);
    else if (f.retry_after_s >= 0) w.Header().Set("Retry-After", std::to_string(f.retry_after_s));
    if (face == "token")
      return send(w, f.status,
                  token_error_body(f.status >= 500 ? "temporarily_unavailable" : "invalid_request",
                                   f.status >= 500 ? 50000 : 900144, "There was an error issuing a token."));
    if (face == "pbi") return send(w, f.status, pbi_error_body(f.status));
    if (f.status == 401)
      w.Header().Set("WWW-Authenticate",
                     "Bearer authorization_uri=\"https://login.microsoftonline.com/common/oauth2/authorize\", "
                     "error=\"invalid_token\"");
    send(w, f.status, bc_error_body(f.status));
  }

  // ---- identity ----------------------------------------------------------
  std::string token_error_body(std::string_view error, int code, std::string_view text) {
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

  void handle_token(ResponseWriter& w, Request& r) {
    token_requests++;
    if (r.method != "POST")
      return token_fail(w, 400, "invalid_request", 900561, "The endpoint only accepts POST requests.");
    if (r.body_too_large) return token_fail(w, 400, "invalid_request", 90014, "The request body is too large.");
    auto form = parse_params(r.body, true);
    if (!form) return token_fail(w, 400, "invalid_request", 900144, "The request body is not a valid form.");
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

  // True when the request carries a live token issued for `scope`.
  bool authorized(const Request& r, std::string_view scope) {
    std::string_view auth = r.headers.Get("Authorization");
    if (auth.size() < 8 || !platform::StartsWithFoldAscii(auth, "Bearer ")) return false;
    std::string token(trim(auth.substr(7)));
    std::lock_guard lk(tokens_mu);
    auto it = tokens.find(token);
    return it != tokens.end() && it->second.scope == scope && clock->Monotonic() < it->second.expiry;
  }

  // ---- Business Central --------------------------------------------------
  void handle_bc(ResponseWriter& w, Request& r) {
    // v2.0/<tenant>/<environment>/api/zanthic/custom/v1.0/companies(<id>)/<entity>
    auto path = platform::PercentDecodeStrict(r.path);
    if (!path) return send(w, 400, bc_error_body("BadRequest", "The request URI is not valid."));
    auto seg = split_path(*path);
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
    std::call_once(metadata_once, [&] { metadata = Metadata_document(model); });
    send(w, 200, metadata, "application/xml");
  }

  void handle_page(ResponseWriter& w, Request& r, const std::vector<std::string_view>& seg) {
    std::string_view entity = seg[8];
    if (refused_bc_request(w, r)) return;
    int table = -1;
    {
      auto cat_index = model.Find(entity);
      if (cat_index >= 0 && model.Def(cat_index).api_name == entity) table = cat_index;
    }
    if (table < 0)
      return send(w, 404,
                  bc_error_body("BadRequest_NotFound", "The entity set '" + std::string(entity) + "' does not exist."));
    page_requests++;
    table_pages[size_t(table)]++;

    // Query: $filter=system_modified_at gt <time>, $skiptoken from our own next links.
    auto params = parse_params(r.query, false);
    if (!params) return send(w, 400, bc_error_body("BadRequest", "The query string is not valid."));
    std::optional<int64_t> after_ns;
    std::string_view raw_filter;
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
        raw_filter = p.raw_value;
      } else if (p.name == "$skiptoken") {
        auto [ptr, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), after_key);
        if (ec != std::errc() || ptr != p.value.data() + p.value.size() || after_key < -1)
          return send(w, 400, bc_error_body("BadRequest", "The skip token is not valid."));
        first_page = false;
      } else if (p.name.starts_with("$")) {
        return send(w, 400, bc_error_body("BadRequest", "The query option '" + p.name + "' is not supported."));
      }
    }
    size_t limit = size_t(std::max(1, opt.page_size));
    bool applied = false;
    for (std::string_view pref : r.headers.Values("Prefer")) {
      while (!pref.empty()) {
        size_t comma = pref.find(',');
        std::string_view item = trim(pref.substr(0, comma));
        pref = comma == std::string_view::npos ? std::string_view() : pref.substr(comma + 1);
        constexpr std::string_view kName = "odata.maxpagesize=";
        if (item.size() > kName.size() && platform::StartsWithFoldAscii(item, kName)) {
          int64_t n = 0;
          auto v = item.substr(kName.size());
          auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          if (ec == std::errc() && ptr == v.data() + v.size() && n > 0) {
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
                   fault->kind == Fault_kind::Missing_value || (fault->kind == Fault_kind::Slow && fault->mid_body)));
    if (!whole && fault && fault->kind == Fault_kind::Slow && r.ctx.WaitFor(std::chrono::milliseconds(fault->delay_ms)))
      return;
    Page_out out(whole ? nullptr : &w);
    if (!whole) {
      if (fault) w.Header().Set("X-Sim-Fault", Fault_kind_name(fault->kind));
      w.Header().Set("Content-Type", kOdata_content_type);
      w.Header().Set("OData-Version", "4.0");
      w.WriteHeader(200);
    }
    std::string& page = out.buf;

    const std::string host = host_of(r);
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
    if (fault && fault->kind == Fault_kind::Empty_first_page) {
      next = link_base + "$skiptoken=-1";
    } else {
      bool more = false;
      auto rows = model.Select(table, after_key, after_ns, limit, more);
      for (size_t i = 0; i < rows.size() && !out.broken; ++i) {
        if (i) page += ',';
        size_t start = page.size();
        model.Render_row(page, table, rows[i]);
        if (i == 0 && fault && fault->kind == Fault_kind::Wrong_type) mistype_first_field(page, start, table);
        out.maybe_flush();
      }
      rows_served += int64_t(rows.size());
      table_rows[size_t(table)] += int64_t(rows.size());
      if (more) next = link_base + "$skiptoken=" + std::to_string(rows.back().key);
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
      out.flush();
      bytes_served += out.sent;
      return;
    }
    deliver(w, r, 200, std::move(page), fault);
  }

  // "system_modified_at gt <RFC 3339 time>" → nanoseconds since 1970 (clamped).
  static std::optional<int64_t> parse_filter(std::string_view f) {
    f = trim(f);
    constexpr std::string_view kField = "system_modified_at";
    if (!f.starts_with(kField)) return std::nullopt;
    f.remove_prefix(kField.size());
    if (f.empty() || f.front() != ' ') return std::nullopt;
    f = trim(f);
    if (!f.starts_with("gt ")) return std::nullopt;
    f = trim(f.substr(3));
    auto t = platform::ParseRfc3339(f);
    if (!t) return std::nullopt;
    constexpr int64_t kLimit = 9'000'000'000;  // seconds: beyond this the nanoseconds overflow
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
    std::string needle = ",\"" + std::string(pick->json_key) + "\":";
    size_t at = page.find(needle, start);
    if (at == std::string::npos) return;
    size_t v = at + needle.size(), end = v;
    if (page[v] == '"') {
      for (end = v + 1; end < page.size() && page[end] != '"'; ++end)
        if (page[end] == '\\') ++end;
      ++end;
    } else {
      while (end < page.size() && page[end] != ',' && page[end] != '}') ++end;
    }
    bool numeric = pick->kind == bc::Kind::Integer || pick->kind == bc::Kind::Double || pick->kind == bc::Kind::Boolean;
    page.replace(v, end - v, numeric ? "\"not a number\"" : "12345");
  }

  // ---- Power BI ----------------------------------------------------------
  void handle_pbi(ResponseWriter& w, Request& r, const std::vector<std::string_view>& seg, size_t groups_at) {
    // .../groups/<ws>/datasets/<ds>/refreshes[/<id>]
    const bool post = r.method == "POST";
    const bool has_id = seg.size() == groups_at + 6;
    if (!authorized(r, kPbi_scope)) {
      unauthorized++;
      return send(w, 401, pbi_error_body(401));
    }
    if (post && !has_id) {
      refresh_posts++;
      if (auto f = match_fault("pbi", "post", -1, false)) {
        if (f->kind == Fault_kind::Status) return send_status_fault(w, "pbi", *f);
        return deliver(w, r, 202, "", f);
      }
      Pbi_options o;
      std::string id;
      {
        std::lock_guard lk(pbi_mu);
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
      it->second.polls++;
      body = refresh_json(it->second, it->second.polls);
    } else {
      std::lock_guard lk(pbi_mu);
      body = "{\"value\":[";
      bool first = true;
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
    const bool done = polls > pbi.unknown_polls;
    std::string start, end, data_end;
    Append_time_ms(start, ref.start_ms);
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
    auto fail = [&](int status, std::string_view msg) {
      send(w, status, "{\"error\":" + platform::JsonQuote(msg) + "}");
    };
    if (path == "/_sim/stats" && r.method == "GET") return send(w, 200, Stats_json(stats()));
    if (path == "/_sim/mutate" && r.method == "POST") {
      double fraction = -1;
      if (!trim(r.body).empty()) {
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
      std::string_view name = path.substr(12, path.size() - 12 - 5);
      int t = model.Find(name);
      if (t < 0) return fail(404, "unknown table");
      // Streamed: a big table's rows are far more than one buffer should hold.
      bool more = false;
      auto rows = model.Select(t, -1, std::nullopt, SIZE_MAX, more);
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      Page_out out(&w);
      out.buf += "{\"value\":[";
      for (size_t i = 0; i < rows.size() && !out.broken; ++i) {
        if (i) out.buf += ',';
        model.Render_row(out.buf, t, rows[i]);
        out.maybe_flush();
      }
      out.buf += "]}";
      out.flush();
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

  Stats stats() const {
    Stats s;
    s.requests = requests;
    s.token_requests = token_requests;
    s.tokens_issued = tokens_issued;
    s.token_errors = token_errors;
    s.page_requests = page_requests;
    s.rows_served = rows_served;
    s.bytes_served = bytes_served;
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
    auto seg = split_path(path);
    if (seg.size() == 4 && seg[1] == "oauth2" && seg[2] == "v2.0" && seg[3] == "token") return handle_token(w, r);
    for (size_t i = 0; i + 5 <= seg.size(); ++i)
      if (seg[i] == "groups" && seg[i + 2] == "datasets" && seg[i + 4] == "refreshes" &&
          (seg.size() == i + 5 || seg.size() == i + 6))
        return handle_pbi(w, r, seg, i);
    send(w, 404, "{\"error\":\"not found\"}");
  }
};

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
  auto impl = std::make_unique<Impl>(std::move(options));
  for (const auto& [name, n] : impl->opt.model.table_rows)
    if (impl->model.Find(name) < 0) return platform::Fail("sim: unknown table " + name);
  if (auto e = impl->server.Listen(impl->opt.listen)) return platform::Fail(platform::Errorf("sim: listen: %w", e));
  Impl* p = impl.get();
  impl->serve_thread = std::thread([p] {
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
      while (!cv.wait_for(lk, stop, p->opt.tick_every, [&] { return stop.stop_requested(); })) {
        auto t = p->model.Mutate();
        slog::Info("sim tick", {{"tick", t.tick}, {"tables_changed", t.tables.size()}});
      }
    });
  }
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

Simulator::~Simulator() {
  if (!impl_) return;
  if (impl_->ticker.joinable()) {
    impl_->ticker.request_stop();
    impl_->ticker.join();
  }
  impl_->server.Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
}

std::string Simulator::Addr() const { return impl_->server.Addr(); }
int Simulator::Port() const {
  std::string a = Addr();
  size_t colon = a.rfind(':');
  int port = 0;
  if (colon != std::string::npos) std::from_chars(a.data() + colon + 1, a.data() + a.size(), port);
  return port;
}
std::string Simulator::Base_url() const { return "http://" + Addr(); }
std::string Simulator::Company_url(std::string_view tenant, std::string_view environment,
                                   std::string_view company) const {
  return Base_url() + "/v2.0/" + std::string(tenant) + "/" + std::string(environment) +
         "/api/zanthic/custom/v1.0/companies(" + std::string(company) + ")/";
}

Tick_result Simulator::Mutate(double fraction) { return impl_->model.Mutate(fraction); }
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
  return t < 0 ? std::string() : impl_->rows_json(t);
}
Model& Simulator::model() { return impl_->model; }

std::string Stats_json(const Stats& s) {
  std::string out =
      "{\"requests\":" + std::to_string(s.requests) + ",\"token_requests\":" + std::to_string(s.token_requests) +
      ",\"tokens_issued\":" + std::to_string(s.tokens_issued) + ",\"token_errors\":" + std::to_string(s.token_errors) +
      ",\"page_requests\":" + std::to_string(s.page_requests) + ",\"rows_served\":" + std::to_string(s.rows_served) +
      ",\"bytes_served\":" + std::to_string(s.bytes_served) + ",\"unauthorized\":" + std::to_string(s.unauthorized) +
      ",\"faults_hit\":" + std::to_string(s.faults_hit) + ",\"refresh_posts\":" + std::to_string(s.refresh_posts) +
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
