// The conductor carries out one run: it selects the table copiers, records the
// batch load, syncs each table (serially or on worker threads) and ends the
// batch load. Profiling loads the object profile through the same pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbw/dbw.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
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

// What one run is asked to do, and the limits it runs under.
struct Run_config {
  std::string Action;
  Sync_Method Sync_method;
  Load_Scope Load_scope;
  Execution_Trigger Execution_trigger;
  bool Should_refresh_model = false;
  std::string Batch_load_prefix;
  std::string Initiator;
  std::vector<std::string> Copier_names;
  std::vector<int64_t> Include_table_ids;
  std::string Restart_at;
  int64_t Batch_load_id = 0;
  // From the static configuration.
  int64_t Max_concurrent = 0;
  Duration Single_process_timeout = std::chrono::minutes(60);
  Duration Retry_delay = std::chrono::minutes(5);
};

using Copier_ptr = std::unique_ptr<copier::Pgx_copier_interface>;
class No_change_notes;

class Conductor {
 public:
  Conductor(const Context& ctx, Run_config conf, std::shared_ptr<dbw::DBW> db, std::shared_ptr<Page_source> fetcher);
  ~Conductor();
  Conductor(const Conductor&) = delete;
  Conductor& operator=(const Conductor&) = delete;

  std::unique_ptr<loader::Loader> Loader;
  std::shared_ptr<Page_source> Fetcher;
  Run_config Config;
  Sync_Method Sync_method;
  Load_Scope Preferred_load_scope;
  std::string Batch_load_prefix;
  std::string Initiator;
  int64_t Max_concurrent = 0;
  int64_t Batch_load_id = 0;
  std::vector<Copier_ptr> Copiers;
  std::vector<int64_t> Source_table_ids;
  std::vector<int64_t> No_change_table_ids;
  std::string Extra_configuration;
  // Stamps and the retry pause; tests drive it by hand.
  std::shared_ptr<platform::TimeSource> Time = platform::SystemTimeSource();

  // Batch load records.
  Error Queue_new_batch_load(const Context& ctx);
  Error Start_new_batch_load(const Context& ctx);
  Error Finish_batch_load(const Context& ctx);
  // Ends the batch load if still open, then closes the bookkeeping's database handle.
  void Close();

  // Selection. A table already selected is not added again.
  void Add_copier(Copier_ptr p);
  void Add_specific_copiers(const std::vector<std::string>& copiers_names);
  void Add_copiers_by_table_ids(const std::vector<int64_t>& table_ids);
  void Add_minimal_copiers();
  void Add_default_copiers();
  void Add_copiers_from_config(std::string_view action, Sync_Method sm);
  const std::vector<Copier_ptr>& Ready_to_copy() const { return Copiers; }

  // One table; never fails: the outcome is the copier's Errors and the records.
  void Sync(const Context& ctx, copier::Pgx_copier_interface& pi);
  std::string Determine_uri(const Context& ctx, copier::Pgx_copier& pc);

  // Runs the action's strategy (or profiling) on the caller's thread.
  void Perform_action(const Context& ctx, std::string_view action, std::shared_ptr<dbw::DBW> db);
  Error Run_sync_one_at_a_time(const Context& ctx);
  std::pair<std::vector<copier::Pgx_copier_interface*>, Error> Run_sync_concurrent_without_retry(const Context& ctx);
  Error Run_sync_concurrent_with_retry(const Context& ctx);
  Error Wait_before_retry(const Context& ctx);
  void Retry_failed_copiers(const Context& ctx, const std::vector<copier::Pgx_copier_interface*>& failed);

  void Run_profile(const Context& ctx, std::shared_ptr<dbw::DBW> db);
  void Profile(const Context& ctx, std::shared_ptr<dbw::DBW> db);

  // The copiers selected with errors, in selection order.
  std::vector<copier::Pgx_copier_interface*> errored_copiers() const;
  int64_t count_failed_copiers() const;
  void log_copier_errors() const;
  void log_failed_copier_names() const;

 private:
  struct Pass_result {
    std::vector<copier::Pgx_copier_interface*> failed;
    std::vector<copier::Pgx_copier_interface*> not_run;
    Error err;
  };
  // Whether the sync began; false when the context had ended before it.
  // With a prefetcher the next page is fetched while the current one is staged.
  bool sync_table(const Context& ctx, copier::Pgx_copier_interface& pi, class Page_prefetcher* pf = nullptr);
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
  void finish_batch_load_with_log(const Context& ctx);
  Pass_result run_sync_concurrent(const Context& ctx);
  Pass_result run_concurrent_with_cancel(const Context& ctx);

  std::mutex mu;  // guards No_change_table_ids
  // Set while a pass runs; read by its workers.
  No_change_notes* notes_ = nullptr;
  std::set<int64_t> prior_absent_;  // sink table ids known to have no prior modification time
};

std::unique_ptr<Conductor> New_conductor(const Context& ctx, Run_config conf, std::shared_ptr<dbw::DBW> db,
                                         std::shared_ptr<Page_source> fetcher);
// The run queue's way in: the fetcher is made from the run's static
// configuration (a missing Business Central setting throws Fatal_error).
std::unique_ptr<Conductor> New_conductor(const Context& ctx, const system_::Rt_config& conf,
                                         std::shared_ptr<dbw::DBW> db);
// What the conductor reads of a request's configuration and its static one.
Run_config Run_config_from(const system_::Rt_config& conf);

// (supported, method): supported when the word names a sync method or is "profile".
std::pair<bool, Sync_Method> Is_action_supported(std::string_view action);

// The JSON recorded with the batch load: sorted keys, no blanks.
std::string build_extra_configuration_json(const Run_config& conf, Sync_Method sm);

// The API names of the minimal set, in run order.
const std::vector<std::string>& Minimal_copier_names();

// Cancel a concurrent pass after this many failed tables in all, or in a row.
inline constexpr int64_t kMax_tables_with_errors = 7;
inline constexpr int64_t kMax_sequential_errors = 3;

}  // namespace conductor
