// The conductor carries out one run: it selects the table copiers, records the
// batch load, syncs each table (serially or on worker threads) and ends the
// batch load. Profiling loads the object profile through the same pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbw/dbw.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/task_pool.h"
#include "sync/conductor/page_source.h"
#include "sync/copier/pgx_copier.h"
#include "sync/enum/enum.h"
#include "sync/loader/loader.h"
#include "sync/system/system.h"

namespace conductor {

using platform::Context;
using platform::Error;
using Duration = std::chrono::nanoseconds;
using enum_::Execution_Trigger;
using enum_::Load_Scope;
using enum_::Sync_Method;

// The action word, read once: what the run does.
struct Action_plan {
  bool supported = false;
  Sync_Method sync_method;  // unspecified for "profile" and for what is not supported
  bool profile = false;
};
Action_plan Parse_action(std::string_view action);

// What one run is asked to do, and the limits it runs under: the caller's
// words and options as given, read once when the run is made.
struct Run_config {
  std::string Action;
  // The action as read by whoever parsed the request; read from Action when absent.
  std::optional<Action_plan> Plan;
  Load_Scope Load_scope;
  Execution_Trigger Execution_trigger;
  bool Should_refresh_model = false;
  std::string Batch_load_prefix;
  std::string Initiator;
  std::vector<std::string> Copier_names;
  std::vector<int64_t> Include_table_ids;
  std::string Restart_at;
  int64_t Batch_load_id = 0;
  // The service instance that records and runs it; 0: none named.
  int32_t Instance_no = 0;
  // From the static configuration.
  int64_t Max_concurrent = 0;
  Duration Single_process_timeout = std::chrono::minutes(60);
  Duration Retry_delay = std::chrono::minutes(5);
  // The static configuration the run was asked under (the refresh reads its
  // ids); none in tests that drive the engine alone.
  std::shared_ptr<const system_::Config> Settings;
};

// What a run came to: the strategy's error joined with the tables' outcome.
struct Run_result {
  int64_t tables_selected = 0;
  int64_t tables_loaded = 0;         // with rows, through the lake
  int64_t tables_no_change = 0;      // without rows
  std::vector<std::string> failed;   // API names failing at the end, in completion order
  std::vector<std::string> not_run;  // API names never synced (cancellation)
  int64_t rows_staged = 0;
  Error err;  // empty when the run succeeded
};

// Whether and how failed tables are tried again, and when a concurrent pass
// gives up on the tables still waiting.
class Retry_policy {
 public:
  static Retry_policy None() { return Retry_policy(false, Duration::zero()); }
  static Retry_policy Serial_after(Duration delay) { return Retry_policy(true, delay); }

  bool Retries() const { return retries_; }
  Duration Delay() const { return delay_; }
  // Waits out the delay; the context's error when it ended first.
  Error Wait(const Context& ctx, platform::TimeSource& time) const;
  // Cancel the pass after this many failed tables in all, or in a row.
  bool Gives_up(int64_t num_with_errors, int64_t num_sequential_errors) const {
    return num_with_errors >= max_tables_with_errors || num_sequential_errors >= max_sequential_errors;
  }
  int64_t max_tables_with_errors = 7;
  int64_t max_sequential_errors = 3;

 private:
  Retry_policy(bool retries, Duration delay) : retries_(retries), delay_(delay) {}
  bool retries_;
  Duration delay_;
};

using Copier_ptr = std::unique_ptr<copier::Pgx_copier_interface>;
class No_change_notes;

class Conductor {
 public:
  Conductor(const Context& ctx, Run_config conf, std::shared_ptr<dbw::DBW> db, std::shared_ptr<Page_source> fetcher);
  ~Conductor();
  Conductor(const Conductor&) = delete;
  Conductor& operator=(const Conductor&) = delete;

  // The bookkeeping store; borrows the run's database handle.
  std::shared_ptr<loader::Loader> Loader;
  std::shared_ptr<Page_source> Fetcher;
  const Run_config Config;
  // The action, read once at construction.
  const Action_plan Plan;
  Sync_Method Sync_method;
  int64_t Batch_load_id = 0;
  std::vector<Copier_ptr> Copiers;
  std::vector<int64_t> Source_table_ids;
  std::vector<int64_t> No_change_table_ids;
  std::string Extra_configuration;
  // Stamps and the retry pause; tests drive it by hand.
  std::shared_ptr<platform::TimeSource> Time = platform::SystemTimeSource();

  // Batch load records. Finish ends it once, with the cancellation message
  // the run decided ("" when it was not cancelled).
  Error Queue_new_batch_load(const Context& ctx);
  Error Start_new_batch_load(const Context& ctx);
  Error Finish_batch_load(const std::string& cancel_msg);

  // Selection. A table already selected is not added again.
  void Add_copier(Copier_ptr p);
  void Add_specific_copiers(const std::vector<std::string>& copiers_names);
  void Add_copiers_by_table_ids(const std::vector<int64_t>& table_ids);
  void Add_minimal_copiers();
  void Add_default_copiers();
  void Add_copiers_from_config();
  const std::vector<Copier_ptr>& Ready_to_copy() const { return Copiers; }

  // One table; never fails: the outcome is the copier's Errors and the records.
  void Sync(const Context& ctx, copier::Pgx_copier_interface& pi);
  // The first page's URI and the scope the load is recorded with.
  struct First_uri {
    std::string uri;
    Load_Scope scope;
  };
  First_uri Determine_uri(const Context& ctx, copier::Pgx_copier& pc);

  // Runs the action's strategy (or profiling) on the caller's thread and
  // returns what it came to. The batch load is left open for the run to end.
  Run_result Perform_action(const Context& ctx);
  Run_result Run_sync_one_at_a_time(const Context& ctx);
  Run_result Run_sync_concurrent_without_retry(const Context& ctx);
  Run_result Run_sync_concurrent_with_retry(const Context& ctx);
  Run_result Run_profile(const Context& ctx);

  // The copiers selected with errors, in selection order.
  std::vector<copier::Pgx_copier_interface*> errored_copiers() const;
  int64_t count_failed_copiers() const;
  void log_copier_errors() const;
  void log_failed_copier_names() const;

 private:
  // What one sync of a table came to.
  struct Table_outcome {
    bool ran = false;  // false when the context had ended before it began
    bool no_change = false;
    int64_t rows_staged = 0;
  };
  struct Pass_result {
    std::vector<copier::Pgx_copier_interface*> failed;
    std::vector<copier::Pgx_copier_interface*> not_run;
    int64_t loaded = 0, no_change = 0, rows_staged = 0;
    Error err;
  };
  // With a prefetcher the next page is fetched while the current one is staged.
  Table_outcome sync_table(const Context& ctx, copier::Pgx_copier_interface& pi, class Page_prefetcher* pf = nullptr);
  void add_no_change_table_id(int64_t source_table_id);
  // For the span of a pass over the tables: their prior modification times
  // read in one round trip, and "No Change" notes written off the workers'
  // path (all written when the scope ends, before the batch load ends).
  class Pass_scope {
   public:
    Pass_scope(Conductor& c, const Context& ctx);
    ~Pass_scope();
    Pass_scope(const Pass_scope&) = delete;
    Pass_scope& operator=(const Pass_scope&) = delete;

   private:
    Conductor& c_;
    std::unique_ptr<No_change_notes> notes_;
  };
  void look_up_prior_modified_at(const Context& ctx, const std::vector<copier::Pgx_copier_interface*>& copiers);
  Error setup_load(const Context& ctx);
  void apply_restart_at(const std::string& restart_at);
  Run_result run_concurrent(const Context& ctx, const Retry_policy& policy);
  Pass_result run_sync_concurrent(const Context& ctx, const Retry_policy& policy);
  Pass_result run_concurrent_with_cancel(const Context& ctx, const Retry_policy& policy);
  void retry_failed_copiers(const Context& ctx, const Retry_policy& policy, Pass_result& r);

  // Hands work to the run's executor.
  copier::Spawn spawn();

  std::mutex mu;  // guards No_change_table_ids
  // Set while a pass runs; read by its workers.
  No_change_notes* notes_ = nullptr;
  std::set<int64_t> prior_absent_;  // sink table ids known to have no prior modification time
  // The one executor of the run's background work: table workers, the next
  // page's fetch, a large page's second half, the "No Change" writer. Sized
  // from Max_concurrent; last, so that it joins its threads first.
  std::unique_ptr<platform::http::TaskPool> exec_;
};

std::unique_ptr<Conductor> New_conductor(const Context& ctx, Run_config conf, std::shared_ptr<dbw::DBW> db,
                                         std::shared_ptr<Page_source> fetcher);
// The Business Central fetcher made from the static configuration (a missing
// setting throws Fatal_error).
std::shared_ptr<Page_source> New_page_source(const system_::Config& conf);
// The run limits of the static configuration (a zero keeps the default).
void Apply_settings(Run_config& rc, std::shared_ptr<const system_::Config> conf);

// (supported, method): supported when the word names a sync method or is "profile".
std::pair<bool, Sync_Method> Is_action_supported(std::string_view action);

// The JSON recorded with the batch load: sorted keys, no blanks.
std::string build_extra_configuration_json(const Run_config& conf, Sync_Method sm);

// The API names of the minimal set, in run order.
const std::vector<std::string>& Minimal_copier_names();

}  // namespace conductor
