/*
 * Puts the server together from settings and runs it until a signal. Serve takes its security from
 * the caller or from Read_security, adds the limits, and passes the handler from Build_handler to
 * the HTTP layer. One Access object is shared by the load and schedule services, the metrics guard
 * and the reload hook, which is how new tokens reach a running server. A bad limit falls back to
 * its default with a log line, while bad security settings stop the start.
 */
#include "serving/serve.h"

#include <cstdio>

#include "platform/env.h"
#include "platform/http/mux.h"
#include "platform/http/serve.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/rpc/handler.h"
#include "platform/rpc/reflection.h"
#include "serving/health.h"
#include "streamer/schedule_service.h"
#include "sync/config/config.h"

namespace serving {

namespace http = platform::http;

namespace {

std::string env(const char* name) { return platform::env::Get(name); }

}  // namespace

// Trailing slashes are cut because browsers send an origin without one. Empty items are dropped:
// "a/, ,b" gives "a" and "b", and an empty list gives no items.
std::vector<std::string> Split_origins(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '/')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

http::Handler Build_handler(std::shared_ptr<etl_load::v1::etl_loadv1connect::EtlLoadServiceHandler> impl,
                            const std::string& web_root, std::vector<std::string> allowed_origins,
                            std::function<bool(const platform::Context&)> db_reachable,
                            std::function<streamer::Scheduler_status()> schedules,
                            std::shared_ptr<const Access> access) {
  // Without an Access nothing is checked: a null list lets all procedures through, and the metrics
  // are open.
  if (!access) access = std::make_shared<Access>(nullptr, true);
  platform::rpc::HandlerOptions guarded;
  // Only the load and schedule services receive these options. Health and reflection are mounted
  // without them and so answer without a token. The lambda shares ownership of `access`, so a
  // later Replace takes effect here.
  guarded.authorize = [access](http::Request& r, http::Headers& h) { return access->Authorize(r, h); };
  auto mux = std::make_shared<http::Mux>();
  auto [prefix, service] = etl_load::v1::etl_loadv1connect::NewEtlLoadServiceHandler(std::move(impl), guarded);
  mux->Handle(prefix, std::move(service));
  // Mounted even without a scheduler, so the dashboard can always ask.
  if (!schedules) schedules = [] { return streamer::Scheduler_status{}; };
  auto [schedule_prefix, schedule_service] = streamer::New_schedule_service_handler(std::move(schedules), guarded);
  mux->Handle(schedule_prefix, std::move(schedule_service));
  // Without a probe the health service reports the database as reachable.
  if (!db_reachable) db_reachable = [](const platform::Context&) { return true; };
  auto health = NewHealthHandlers(std::move(db_reachable));
  mux->Handle(health.prefix, std::move(health.handler));
  auto refl = platform::rpc::NewReflectionHandlers(
      {"etl_load.v1.EtlLoadService", std::string(streamer::EtlScheduleServiceName), "grpc.health.v1.Health",
       "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"});
  mux->Handle(refl.v1_prefix, std::move(refl.v1));
  mux->Handle(refl.v1alpha_prefix, std::move(refl.v1alpha));
  mux->Handle("/metrics", Guard_metrics(access, platform::metrics::Handler()));
  if (!web_root.empty()) mux->Handle("/", http::FileServer(web_root));
  return http::Cors(
      [mux](http::ResponseWriter& w, http::Request& r) {
        // gRPC clients expect an unknown procedure as a status, not a 404.
        if (Answers_without_body(r) && platform::rpc::WriteUnknownProcedure(w, r)) return;
        mux->Serve(w, r);
      },
      std::move(allowed_origins), "Tarnway-Role");
}

// True for each path that is neither a listed procedure nor a reflection path, so also for
// /metrics and web pages. The server gets this function as its answer_without_body hook, and
// Build_handler uses it to pick out unknown procedures. A procedure added to a service must be
// added to this list too, or it is treated as unknown.
bool Answers_without_body(const http::Request& r) {
  namespace c = etl_load::v1::etl_loadv1connect;
  static constexpr std::string_view known[] = {
      c::EtlLoadServiceEtlRunOptionProcedure,
      c::EtlLoadServiceEtlRunProcedure,
      c::EtlLoadServiceEtlCancelProcedure,
      c::EtlLoadServiceEtlLoadProcedure,
      c::EtlLoadServiceEtlLoadBetweenProcedure,
      c::EtlLoadServiceEtlBatchLoadProcedure,
      c::EtlLoadServiceEtlBatchLoadBetweenProcedure,
      streamer::EtlScheduleServiceGetSchedulesProcedure,
      "/grpc.health.v1.Health/Check",
      "/grpc.health.v1.Health/Watch",
  };
  // Reflection paths have their bodies streamed, as set up in Serve, so they must not count as
  // answered without one.
  if (platform::rpc::IsReflectionPath(r.path)) return false;
  for (auto k : known)
    if (r.path == k) return false;
  return true;
}

namespace {

// A whole number from 1 to `most` in the setting `name`; unset or not one: `fallback`.
size_t count_setting(const char* name, size_t fallback, size_t most) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  // Zero stands for "not valid", which is why a setting of "0" also ends in the fallback.
  size_t n = 0;
  for (char ch : v) {
    // Testing n before it is multiplied keeps it from overflowing on long input. With most = 100,
    // "10000" reaches 1000 and stops at the fifth digit; "250" runs through and is caught by the
    // test after the loop.
    if (ch < '0' || ch > '9' || n > most) {
      n = 0;
      break;
    }
    n = n * 10 + size_t(ch - '0');
  }
  if (n == 0 || n > most) {
    slog::Printf("{} must be a whole number from 1 to {}, using {}", name, most, fallback);
    return fallback;
  }
  return n;
}

}  // namespace

// The fallback is read from a default ServerOptions, so the default is kept in one place.
size_t Max_handlers() { return count_setting("HTTP_MAX_HANDLERS", http::ServerOptions{}.max_handlers, 100'000); }

size_t Max_connections() {
  return count_setting("HTTP_MAX_CONNECTIONS", http::ServerOptions{}.max_connections, 1'000'000);
}

http::ServerOptions Server_limits() {
  http::ServerOptions o;
  o.max_handlers = Max_handlers();
  o.max_connections = Max_connections();
  constexpr size_t kTiB = size_t(1) << 40;
  o.max_body_bytes_total = count_setting("HTTP_MAX_BODY_BYTES_TOTAL", o.max_body_bytes_total, kTiB);
  o.max_response_bytes_total = count_setting("HTTP_MAX_RESPONSE_BYTES_TOTAL", o.max_response_bytes_total, kTiB);
  // Settings and fallbacks are in milliseconds, with a limit of 24 hours (86,400,000).
  auto ms = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(count_setting(name, size_t(fallback.count()), 24 * 3600 * 1000));
  };
  o.header_timeout = ms("HTTP_HEADER_TIMEOUT_MS", o.header_timeout);
  o.write_stall_timeout = ms("HTTP_WRITE_STALL_TIMEOUT_MS", o.write_stall_timeout);
  o.idle_timeout = ms("HTTP_IDLE_TIMEOUT_MS", o.idle_timeout);
  return o;
}

namespace {

// The token list from its stored (encrypted) form; an error names the setting.
platform::Result<std::shared_ptr<const Api_tokens>> tokens_from(std::string_view stored) {
  auto plain = config::Decrypt_kryx_value(stored);
  if (!plain) return platform::Fail(platform::Error::New("S_API_TOKENS: " + plain.error().message()));
  // The parsed list holds copies of the names and digests of the tokens, so nothing in it refers
  // to the decrypted text, which goes away on return.
  auto parsed = Api_tokens::Parse(*plain);
  if (!parsed) return platform::Fail(platform::Error::New("S_API_TOKENS: " + parsed.error().message()));
  return parsed;
}

}  // namespace

// Settings that contradict each other are refused before any file is loaded. Either part may be
// absent: without a certificate `tls` stays unset, and without S_API_TOKENS the Access gets a null
// list and checks nothing.
platform::Result<Security> Read_security() {
  namespace env = platform::env;
  Security s;
  std::string cert = env::Get("TLS_CERT_FILE"), key = env::Get("TLS_KEY_FILE"), ca = env::Get("TLS_CLIENT_CA_FILE");
  // True when exactly one of the two is set. After this, an empty `cert` means that `key` is empty
  // too.
  if (cert.empty() != key.empty())
    return platform::Fail(platform::Error::New("TLS_CERT_FILE and TLS_KEY_FILE must be set together"));
  if (cert.empty() && !ca.empty())
    return platform::Fail(platform::Error::New("TLS_CLIENT_CA_FILE needs TLS_CERT_FILE and TLS_KEY_FILE"));
  if (!cert.empty()) {
    http::TlsSettings ts;
    ts.cert_file = cert;
    ts.key_file = key;
    ts.client_ca_file = ca;
    ts.handshake_timeout = std::chrono::milliseconds(
        count_setting("TLS_HANDSHAKE_TIMEOUT_MS", size_t(ts.handshake_timeout.count()), 10 * 60 * 1000));
    auto tls = http::TlsContext::Load(ts);
    if (!tls) return platform::Fail(platform::Error::New("TLS: " + tls.error().message()));
    s.tls = std::move(*tls);
  }
  std::shared_ptr<const Api_tokens> tokens;
  if (std::string stored = env::Get("S_API_TOKENS"); !stored.empty()) {
    auto parsed = tokens_from(stored);
    if (!parsed) return platform::Fail(parsed.error());
    tokens = std::move(*parsed);
  }
  s.allowed_origins = Split_origins(env::Get("CORS_ALLOWED_ORIGINS"));
  if (tokens && (s.allowed_origins.empty() ||
                 std::find(s.allowed_origins.begin(), s.allowed_origins.end(), "*") != s.allowed_origins.end()))
    return platform::Fail(platform::Error::New(
        "S_API_TOKENS is set: CORS_ALLOWED_ORIGINS must name the origins allowed to call (\"*\" is not allowed)"));
  // Only the exact text "true" opens the metrics. Without tokens they are open whatever this says.
  s.access = std::make_shared<Access>(std::move(tokens), env::Get("METRICS_OPEN") == "true");
  return s;
}

// The certificate and the tokens are handled separately: if the certificate cannot be reloaded,
// the tokens are still read. Each failure on the token side returns before Replace, so the list in
// use stays.
void Reload_security(const Security& s, const std::string& env_file) {
  if (s.tls) {
    if (platform::Error err = s.tls->Reload()) slog::Error("reload: TLS certificate kept", {{"error", err}});
    else slog::Info("reload: TLS certificate and key read again");
  }
  // With the checks off there is nothing to replace. A reload therefore cannot turn tokens on;
  // that takes a restart.
  if (!s.access || !s.access->On()) return;
  if (!s.tokens_from_file)
    return slog::Info("reload: tokens kept: S_API_TOKENS comes from the process environment (a restart reads it)");
  // The tokens come from the settings file: the environment the process
  // started with cannot change.
  auto vars = platform::env::Read_env_file(env_file);
  if (!vars) return slog::Error("reload: tokens kept", {{"file", env_file}, {"error", vars.error()}});
  // A view into `vars`, which must outlive its use below. The loop does not stop at a match, so
  // the last matching entry counts.
  std::string_view stored;
  for (auto& [k, v] : *vars)
    if (k == "S_API_TOKENS") stored = v;
  if (stored.empty())
    return slog::Error(
        "reload: tokens kept: S_API_TOKENS is not in the settings file (tokens cannot be turned off "
        "without a restart)",
        {{"file", env_file}});
  auto parsed = tokens_from(stored);
  if (!parsed) return slog::Error("reload: tokens kept", {{"error", parsed.error()}});
  // Read before the move below, which leaves the pointer in `parsed` null.
  size_t n = (*parsed)->Size();
  // `s` is const, but the Access it points to is the one the handlers use, so calls that begin
  // after this see the new list.
  s.access->Replace(std::move(*parsed));
  slog::Info("reload: tokens read again", {{"tokens", uint64_t(n)}});
}

int Serve(std::shared_ptr<etl_load::v1::etl_loadv1connect::EtlLoadServiceHandler> impl,
          const std::function<void()>& cleanup, Options options) {
  // Security supplied by the caller is used as it is, and then the security settings are not read.
  // It must have `access` set, since the code below dereferences it without a test.
  if (!options.security) {
    auto sec = Read_security();
    if (!sec) {
      slog::Error("serving refused to start", {{"error", sec.error()}});
      // The reason goes to stderr as well as to the log, and 1 is returned without running
      // `cleanup`.
      std::fprintf(stderr, "%s\n", sec.error().message().c_str());
      return 1;
    }
    options.security = std::move(*sec);
  }
  const Security& sec = *options.security;
  http::ServeOptions so;
  so.addr = env("LISTEN_ADDR");
  so.shutdown_timeout = options.shutdown_timeout;
  so.before_close = options.before_close;
  so.server = Server_limits();
  so.server.answer_without_body = Answers_without_body;
  // Only reflection calls take their request body as a stream.
  so.server.stream_body = [](const http::Request& r) { return platform::rpc::IsReflectionPath(r.path); };
  so.server.tls = sec.tls;
  // The hook captures a copy of the Security, but its pointers lead to the same Access and TLS
  // objects the server uses, so a reload acts on those.
  so.on_reload = [sec] { Reload_security(sec, kEnv_file); };
  if (sec.tls || sec.access->On())
    slog::Info("serving securely", {{"tls", bool(sec.tls)},
                                    {"client_certificates", sec.tls && sec.tls->AsksClientCertificate()},
                                    {"tokens", sec.access->On()}});
  // Does not return until the server has ended; its result becomes the result of Serve.
  return http::ServeUntilSignal(Build_handler(std::move(impl), env("WEB_ROOT_DIR"), sec.allowed_origins,
                                              options.db_reachable, options.schedules, sec.access),
                                cleanup, so);
}

}  // namespace serving
