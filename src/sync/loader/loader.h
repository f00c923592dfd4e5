// The load bookkeeping: the one writer of batch-load and load records, one
// operation per etl procedure, and the lake step that moves a load's staged
// rows on. It borrows the database handle: the pool is the process's.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbw/dbw.h"
#include "platform/metrics.h"
#include "sync/enum/enum.h"

namespace loader {

// Table loads ended, by outcome (Success, Failed, Cancelled, NoChange), and
// the rows they staged: counted where the sync decides the outcome.
platform::metrics::Counter& Tables_by_outcome();
platform::metrics::Counter& Rows_staged();

using dbw::SysTime;
using platform::Context;
using platform::Error;
using platform::Result;
using Duration = std::chrono::nanoseconds;

// What a lake procedure answered.
struct Lake_result {
  bool successful = false;
  std::optional<std::string> error_summary;  // absent when the procedure returned NULL
};

class Loader {
 public:
  explicit Loader(std::shared_ptr<dbw::DBW> db) : Db(std::move(db)) {}

  // Records a batch load (queued when batch_begin_at is absent) and returns
  // its id; owned by the service instance `instance_no` when not 0.
  Result<int64_t> New_batch_load(const Context& ctx, const std::string& batch_load_prefix, enum_::Load_Scope load_scope,
                                 const std::string& initiator, const std::vector<int64_t>& source_table_ids,
                                 std::optional<SysTime> batch_begin_at, const std::string& extra_configuration,
                                 int32_t instance_no = 0);
  Error Start_batch_load(const Context& ctx, int64_t batch_load_id, SysTime batch_begin_at);
  // Ends the batch load under its own deadline, with `cancel_msg` ("" when not cancelled).
  // Ending again only adds tables without rows and a first cancellation message.
  Error End_batch_load(int64_t batch_load_id, const std::vector<int64_t>& no_change_table_ids,
                       const std::string& cancel_msg);
  // The status "Cancelling" while a cancelled run winds down.
  Error Cancelling_batch_load(const Context& ctx, int64_t batch_load_id);
  // Ends a batch load that no run of this process holds.
  Error Cancel_batch_load(const Context& ctx, int64_t batch_load_id, const std::string& cancel_msg);
  // Whether the batch load exists and whether it has ended.
  Result<std::pair<bool, bool>> Batch_load_exists_ended(const Context& ctx, int64_t batch_load_id);
  // Once at start: ends what instances that no longer run left unfinished
  // (logs the counts when any); a live instance's batch loads stay.
  Error Close_unfinished_batch_loads(const Context& ctx);

  // A cancel asked of this instance (`instance_no`) for a batch load that no
  // run here holds: recorded for its owner when another live instance owns it.
  struct Cancel_request {
    enum class State { missing, ended, sent, here } state = State::missing;
    std::string owner;  // the owning instance's id when sent
  };
  Result<Cancel_request> Request_cancel(const Context& ctx, int64_t batch_load_id, int32_t instance_no,
                                        const std::string& cancel_msg);
  // Cancels asked through other instances of batch loads this instance owns
  // and has not begun cancelling: (batch load id, message).
  Result<std::vector<std::pair<int64_t, std::string>>> Cancel_requests(const Context& ctx, int32_t instance_no);
  // Unfinished batch loads whose owning instance no longer runs.
  Result<std::vector<int64_t>> Orphaned_batch_loads(const Context& ctx);
  // Closes one of them as a start would; false when it is no longer one
  // (ended meanwhile, or its owner is back).
  Result<bool> Close_orphaned_batch_load(const Context& ctx, int64_t batch_load_id);
  // The batch load's status ("Queued", "Running", "Cancelling", "Ended"); "" when there is none.
  Result<std::string> Batch_load_status(const Context& ctx, int64_t batch_load_id);
  Error Update_batch_load_add_no_change_tables(int64_t batch_load_id, int64_t no_change_table_id);
  // Several tables' "No Change" in one round trip and one transaction, each
  // recorded as Update_batch_load_add_no_change_tables records it.
  Error Update_batch_load_add_no_change_tables_all(int64_t batch_load_id, const std::vector<int64_t>& ids);
  Result<std::optional<SysTime>> Find_prior_modified_at(const Context& ctx, int64_t sink_table_id,
                                                        std::string uri_base);
  // What Find_prior_modified_at answers for each of the tables, in one round trip.
  Result<std::map<int64_t, std::optional<SysTime>>> Find_prior_modified_at_all(
      const Context& ctx, const std::vector<int64_t>& sink_table_ids, std::string uri_base);
  Result<int64_t> New_load_began_earlier(const Context& ctx, int64_t batch_load_id, int64_t sink_table_id,
                                         enum_::Load_Scope load_scope, SysTime execution_start_at,
                                         const std::string& fetch_uri, std::optional<SysTime> prior_modified_at);
  Result<int64_t> New_load_with_error(const Context& ctx, int64_t batch_load_id, int64_t sink_table_id,
                                      enum_::Load_Scope load_scope, SysTime execution_start_at,
                                      const std::string& fetch_uri, std::optional<SysTime> prior_modified_at,
                                      Duration duration_fetch, const Error& load_error);
  Error Update_load_progress(const Context& ctx, int64_t load_id, int64_t rows_staged);
  // Adds {"unknown_keys": {"<key>": <rows>, ...}} to the load's variables.
  Error Record_unknown_keys(const Context& ctx, int64_t load_id,
                            const std::map<std::string, int64_t, std::less<>>& keys);
  // Calls <schema_name>.load_<load_table_name>; the names are put in as they are.
  // The result is filled as far as the procedure answered, also when an error is returned.
  std::pair<Lake_result, Error> Load_lake_from_queue(const Context& ctx, const std::string& schema_name,
                                                     const std::string& load_table_name, int64_t batch_load_id,
                                                     int64_t load_id, enum_::Load_Scope load_scope,
                                                     Duration duration_fetch, Duration duration_copy);
  Error End_load(const Context& ctx, int64_t load_id, int64_t rows_staged, const Error& load_error);

  std::shared_ptr<dbw::DBW> Db;
};

inline std::shared_ptr<Loader> New_loader(std::shared_ptr<dbw::DBW> db) {
  return std::make_shared<Loader>(std::move(db));
}

// "context canceled" when ctx ended by cancellation (not by its deadline), else "".
std::string Cancel_msg_for_ctx(const Context& ctx);

// The error's full text as detail, and a summary: "Load failed due to timeout"
// or "Load cancelled" when the text mentions a deadline or a cancellation
// (case ignored), else default_summary.
std::pair<std::string, std::string> Error_summary_and_detail(const Error& err, const std::string& default_summary);

}  // namespace loader
