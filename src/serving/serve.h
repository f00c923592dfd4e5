// Serving of the process: routes the service and the static files behind the
// CORS wrapper, listens on LISTEN_ADDR and stops gracefully on a signal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "serving/access.h"
#include "streamer/schedule_status.h"
#include "streamer/service_base.h"

namespace serving {

// The settings file, read at start-up and again for the tokens on SIGHUP.
inline constexpr const char* kEnv_file = "config/.kryx";

// TLS and callers' tokens as the settings ask: TLS_CERT_FILE, TLS_KEY_FILE,
// TLS_CLIENT_CA_FILE, TLS_HANDSHAKE_TIMEOUT_MS, S_API_TOKENS (encrypted),
// CORS_ALLOWED_ORIGINS (must be set, without "*", when tokens are) and
// METRICS_OPEN. None set: cleartext, every caller allowed.
struct Security {
  std::shared_ptr<platform::http::TlsContext> tls;
  std::shared_ptr<Access> access;
  std::vector<std::string> allowed_origins;
  // False when S_API_TOKENS came from the process environment, which wins
  // over the settings file: a reload then keeps the tokens.
  bool tokens_from_file = true;
};
// An error (start-up refuses) names the setting and what is wrong, never a secret.
platform::Result<Security> Read_security();

// SIGHUP: the TLS files read again, and the tokens from `env_file`. What
// fails to load is kept as it was, with a log line saying why.
void Reload_security(const Security& s, const std::string& env_file);

struct Options {
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(30);
  // Database reachability for the health service; none: always SERVING.
  std::function<bool(const platform::Context&)> db_reachable;
  // Lets go of the streams handed over by handlers before the server closes.
  std::function<void()> before_close;
  // What GetSchedules answers; none: the schedules are off.
  std::function<streamer::Scheduler_status()> schedules;
  // Read by Serve when not given.
  std::optional<Security> security;
};

// CORS around a mux with the service prefix and, when web_root is not empty,
// the static files under "/". An empty origin list allows every origin.
// Also on the same port: the gRPC health service, server reflection (v1 and
// v1alpha), the metrics at /metrics and the schedule service, which answers
// "off" when `schedules` is not set. `access` (none: all open) guards the
// load and schedule services and the metrics; health, reflection and the
// static files stay open.
platform::http::Handler Build_handler(std::shared_ptr<etl_load::v1::etl_loadv1connect::EtlLoadServiceHandler> impl,
                                      const std::string& web_root, std::vector<std::string> allowed_origins = {},
                                      std::function<bool(const platform::Context&)> db_reachable = {},
                                      std::function<streamer::Scheduler_status()> schedules = {},
                                      std::shared_ptr<const Access> access = nullptr);

// CORS_ALLOWED_ORIGINS: origins separated by commas ("https://a.example,
// https://b.example"); blanks and a trailing "/" are dropped.
std::vector<std::string> Split_origins(std::string_view list);

// True for a request that names none of the service's procedures: its answer
// (404, or unimplemented for gRPC and gRPC-Web) does not depend on its body,
// so it is given as soon as the header is in.
bool Answers_without_body(const platform::http::Request& r);

// HTTP_MAX_HANDLERS: handlers running at once (default 256); past it new
// requests are refused at once.
size_t Max_handlers();

// HTTP_MAX_CONNECTIONS: connections open at once (default 10000); past it new
// ones are closed as soon as they are accepted.
size_t Max_connections();

// The server's limits from the settings: HTTP_MAX_HANDLERS,
// HTTP_MAX_CONNECTIONS, the memory budgets HTTP_MAX_BODY_BYTES_TOTAL and
// HTTP_MAX_RESPONSE_BYTES_TOTAL, and the time limits HTTP_HEADER_TIMEOUT_MS,
// HTTP_WRITE_STALL_TIMEOUT_MS and HTTP_IDLE_TIMEOUT_MS; unset or not a whole
// number: ServerOptions' default.
platform::http::ServerOptions Server_limits();

// Serves until SIGINT/SIGTERM, then runs `cleanup`; returns the exit status
// (0 after a shutdown, 1 when the address cannot be bound or serving fails).
int Serve(std::shared_ptr<etl_load::v1::etl_loadv1connect::EtlLoadServiceHandler> impl,
          const std::function<void()>& cleanup, Options options = {});

}  // namespace serving
