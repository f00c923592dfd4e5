// Access tokens of the Microsoft identity platform for one resource, by the
// OAuth 2.0 client-credentials grant of a service principal. A client holds
// its last token and answers with it while it is recent; it is shared by the
// worker threads of a run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "sync/config/config.h"

namespace filer {

// The ".default" scopes of the three resources.
inline constexpr std::string_view BC_SCOPE = "https://api.businesscentral.dynamics.com/.default";
inline constexpr std::string_view PBI_SCOPE = "https://analysis.windows.net/powerbi/api/.default";
inline constexpr std::string_view GRAPH_SCOPE = "https://graph.microsoft.com/.default";

// "bc" and "pbi" (exact, case-sensitive) pick their resource; any other word Graph.
std::string_view Scope_for_usage(std::string_view usage);

struct Ms_client_config {
  config::Uid Tenant_uid;
  config::Uid Client_uid;
  std::string Client_secret;
};

// Reads MS_TENANT_UID, MS_CLIENT_UID (36 characters each) and
// MS_CLIENT_SECRET, decrypted; any failure is fatal.
Ms_client_config New_ms_client_config();

struct Ms_client_options {
  // Identity platform base URL, scheme included, without a trailing "/".
  std::string login_base_url = "https://login.microsoftonline.com";
  // Limit of one token request (within the caller's context).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // A token is reused for min(max_reuse, its lifetime - lifetime_margin).
  std::chrono::seconds max_reuse{300};
  std::chrono::seconds lifetime_margin{60};
  // Time source of the reuse window (its monotonic clock); tests drive one by hand.
  std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource();
  // Shared HTTP client; one is made when absent.
  std::shared_ptr<platform::http::Client> http;
};

// What a failed token request met: the endpoint's HTTP status, 0 when no answer came.
struct Token_failure : platform::ErrorPayload {
  int status = 0;
};
// The Token_failure an error carries, if it came from a token request.
const Token_failure* Token_failure_of(const platform::Error& e);

class Ms_client {
 public:
  Ms_client(Ms_client_config config, std::string_view azure_resource, Ms_client_options options = {});

  const Ms_client_config& Config() const { return Ms_client_config_; }
  const std::string& Azure_resource() const { return azure_resource; }

  // True while the held token is inside its reuse window.
  bool Is_token_recent() const;
  // The held token while recent; otherwise a new one from the token endpoint.
  // Error texts never hold the secret or a token.
  platform::Result<std::string> Acquire_token(const platform::Context& ctx);

 private:
  platform::Result<std::string> request_token(const platform::Context& ctx, std::chrono::seconds& lifetime);

  Ms_client_config Ms_client_config_;
  Ms_client_options opts;
  std::string azure_resource;

  mutable std::mutex mu;  // guards the four below as one unit
  std::string Token;
  platform::Clock::time_point Auth_At{};
  platform::Clock::duration reuse{};
  bool Is_Valid = false;
};

// A client for the usage word, with the credentials and the login endpoint of
// the environment (MS_LOGIN_BASE_URL, HTTP_CA_BUNDLE); failures are fatal.
std::shared_ptr<Ms_client> New_ms_client(std::string_view usage);

}  // namespace filer
