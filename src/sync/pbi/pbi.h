// Power BI dataset refresh: start a refresh of the run's dataset, poll it
// until it ends and store every change of its status through
// etl.model_refresh_sync. Every request has its own time limit and ends with
// the caller's context, so a hung endpoint never holds up the run queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbw/dbw.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "sync/filer/filer.h"
#include "sync/system/system.h"

namespace pbi {

using platform::Context;
using platform::Error;
using platform::Result;
using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct Refresh_attempt {
  int64_t Attempt_id = 0;
  std::string Start_time;
  std::string End_time;
  std::string Type;
};

struct Refresh_status {
  std::string Refresh_type;
  std::string Initiated_by;
  std::string Start_time;
  std::string End_time;
  std::string Status;
  std::string Request_id;
  std::vector<Refresh_attempt> Refresh_attempts;

  // Status is exactly Completed, Failed, Cancelled or Canceled.
  bool Is_finished() const;
  // MD5 (32 lower-case hex digits) of the fields and attempts; tells a changed status apart.
  std::string Determine_hash() const;
};

struct Model_refresh {
  int64_t Batch_load_id = 0;
  std::optional<std::string> Model_refresh_request_id;
  std::string Model_refresh_result;
  std::optional<SysTime> Model_refresh_begin_at;
  std::optional<SysTime> Model_refresh_end_at;
  std::optional<SysTime> Model_refresh_cancelled_at;
  std::optional<SysTime> Model_data_refresh_begin_at;
  std::optional<SysTime> Model_data_refresh_end_at;
  std::optional<SysTime> Model_query_refresh_begin_at;
  std::optional<SysTime> Model_query_refresh_end_at;
  int32_t Model_refresh_num_attempts = 0;
  std::string Execution_trigger;
};

// "pbi: daily refresh limit exceeded (HTTP 429)"; errors built on it stay recognisable.
const Error& Err_rate_limited();
// True for a failure worth another try at the next poll: no answer, 5xx or 429.
bool Is_transient(const Error& e);

struct Options {
  // Identity platform base URL, scheme included.
  std::string login_base_url = "https://login.microsoftonline.com";
  // Limit of each request (token, refresh start, status read).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Status reads that may fail in a row (no answer, 5xx, 429) before the wait
  // gives up: a dead endpoint holds up the run queue for minutes, not an hour.
  int max_failed_reads = 6;
  std::shared_ptr<platform::http::Client> http;
  // Time of the wait, its polls and the token's reuse; tests drive one by hand.
  std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource();
};

class Pbi {
 public:
  std::string Tenant_uid;
  std::string Workspace_uid;
  std::string Dataset_uid;
  std::string Client_uid;
  std::string client_secret;
  std::string base_uri;  // ends in /v1.0/myorg
  Options options;

  // Acquires a token and starts a refresh; the request id it answers with.
  Result<std::string> Refresh_model(const Context& ctx);
  Result<std::string> Refresh_model_with_token(const Context& ctx, const std::string& token);

  struct Poll {
    bool finished = false;
    Refresh_status status;
    std::string hash;
  };
  Result<Poll> Refresh_id_status(const Context& ctx, const std::string& refresh_id);
  Result<Poll> Refresh_id_status_with_token(const Context& ctx, const std::string& refresh_id,
                                            const std::string& token);

  struct Outcome {
    bool completed = false;
    Refresh_status status;
    Error err;
  };
  // Starts the refresh, stores its status at the first poll and at every
  // change, polls every `poll_frequency` until it ends or `timeout` passes.
  Outcome Refresh_model_save_to_db_and_wait_for_completion(const Context& ctx, dbw::DBW& db, int64_t batch_load_id,
                                                           Duration timeout, Duration poll_frequency);

 private:
  Result<platform::http::ClientResponse> send(const Context& ctx, platform::http::ClientRequest req);
  // The Power BI resource's token, reused while recent; failures worth another poll are transient.
  Result<std::string> token(const Context& ctx);

  std::shared_ptr<filer::Ms_client> tokens_;  // made at the first call, from the fields above
};

// The client for the run's configuration, with the endpoints of the environment.
std::unique_ptr<Pbi> New_pbi_from_config(const system_::Config& conf);

Error Refresh_status_to_db(const Context& ctx, dbw::DBW& db, int64_t batch_load_id, const Refresh_status& status);

// Internal steps, open to tests.
Model_refresh refresh_status_to_model_refresh(const Refresh_status& status);
std::optional<SysTime> string_to_timeptr(std::string_view s);
std::string refresh_request_id_from_headers(const platform::http::Headers& headers);
Result<Refresh_status> Parse_refresh_status(std::string_view body);
// "1h0m0s", "1m30s", "250ms": how the wait's time-out is printed.
std::string Duration_text(Duration d);
// A path segment with everything but unreserved characters percent-encoded.
std::string Path_escape(std::string_view s);

}  // namespace pbi
