// The service's only reader of Business Central: builds the URIs of a
// company's tables in the custom API and fetches one OData page at a time,
// authenticated, retried on passing failures with growing waits, and cleaned
// for the table copiers. One fetcher serves every worker thread of a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/time.h"
#include "sync/filer/filer.h"

namespace system_ {
struct Config;
}

namespace fetcher {

inline constexpr int FETCH_ATTEMPTS = 6;
// Requests in flight to the source at once, unless BC_MAX_REQUESTS_IN_FLIGHT says otherwise.
inline constexpr int64_t DEFAULT_MAX_IN_FLIGHT = 5;
// A Retry-After longer than this is read as this.
inline constexpr std::chrono::hours MAX_RETRY_AFTER{24};

// A counting gate: at most `cap` holders at once; the others wait in turn.
class In_flight {
 public:
  // Waits for room or the context's end (its error).
  platform::Error Acquire(const platform::Context& ctx, int64_t cap);
  void Release();
  // The most holders there were at once.
  int64_t Most() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;
  int64_t most_ = 0;
};

struct Bc_fetcher {
  std::shared_ptr<filer::Ms_client> Ms_client;
  // Limit of one HTTP exchange.
  std::chrono::nanoseconds Context_timeout{std::chrono::minutes(120)};
  // Page size asked of Business Central; 0 or less asks for none.
  int64_t Max_fetch_size = 0;
  // The company in the custom API, ending in "/".
  std::string Base_uri;
  std::shared_ptr<platform::http::Client> client;
  std::string tenant_uid;
  std::string environment;
  std::string company_uid;
  // Wait before attempt k >= 1 is retry_base_delay * 2^(k-1), on `time`,
  // or longer when a 429 or 503 asked for it with Retry-After (never longer
  // than the time the context has left).
  std::chrono::milliseconds retry_base_delay{3000};
  // Page requests in flight to the source for the whole run (every worker
  // shares this fetcher): more workers than this queue their fetches
  // instead of provoking 429s.
  int64_t Max_in_flight = DEFAULT_MAX_IN_FLIGHT;
  std::shared_ptr<In_flight> in_flight = std::make_shared<In_flight>();
  std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource();

  std::string Uri_full(std::string_view api_name) const;
  // The records modified strictly after `prior_modified_at` (whole seconds, UTC).
  std::string Uri_incremental(std::string_view api_name, platform::Time prior_modified_at) const;

  // The body of a 200 answer for `uri`, with token, headers and retries. Only
  // URIs on Base_uri's scheme, host and port are fetched: the bearer token
  // never goes anywhere else.
  platform::Result<std::string> Fetch_data(const platform::Context& ctx, const std::string& uri);
  // Fetch_data, then the page cleaned (see clean.h).
  platform::Result<std::string> Fetch_clean_json_data(const platform::Context& ctx, const std::string& uri);

  platform::Result<std::string> Acquire_token(const platform::Context& ctx) { return Ms_client->Acquire_token(ctx); }
  bool Is_token_recent() const { return Ms_client->Is_token_recent(); }
};

// "<api base>/v2.0/<tenant>/<environment>/api/zanthic/custom/v1.0/companies(<company>)/"
std::string Make_base_uri(std::string_view api_base_url, std::string_view tenant_uid, std::string_view environment,
                          std::string_view company_uid);

// The HTTP client settings of the fetcher (keep-alive pool, time limits).
platform::http::ClientOptions Fetch_client_options(std::chrono::nanoseconds context_timeout);

// BC_MAX_REQUESTS_IN_FLIGHT: 1 to 1000; unset, 0 or not a number: the default.
int64_t Max_in_flight_setting();

// Reads S_BC_ENVIRONMENT, S_BC_COMPANY_UID and BC_API_BASE_URL; any failure is fatal.
std::shared_ptr<Bc_fetcher> New_bc_fetcher(const system_::Config& conf);

}  // namespace fetcher
