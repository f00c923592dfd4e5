// The built-in scheduler: queues a full and an incremental run at the due
// times of two cron expressions read in a named time zone. Off unless
// SCHEDULE_ENABLED says so. A due time fires once across the instances that
// share the database; it is skipped while a run of its scope is queued or
// running; a time missed while the service was down is caught up once at
// start, and only when the last successful run of its scope is older than a
// period.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbw/dbw.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/cron.h"
#include "platform/zone.h"
#include "streamer/schedule_status.h"
#include "streamer/service.h"
#include "sync/enum/enum.h"

namespace streamer {

struct Schedule_settings {
  bool enabled = false;
  platform::Zone zone = platform::Zone::Utc();
  struct Entry {
    enum_::Load_Scope scope;
    std::string setting;  // the setting it came from, for messages
    std::string text;
    platform::cron::Schedule cron;
  };
  std::vector<Entry> entries;  // a schedule set to "off" is left out
  std::string action = "concurrent_with_retry";
  std::vector<int64_t> include_table_ids;  // empty: every table
  bool refresh = true;
};

// SCHEDULE_ENABLED (default off) and, when on, SCHEDULE_TIME_ZONE (default
// UTC), FULL_SYNC_SCHEDULE, INCR_SYNC_SCHEDULE (five-field cron, or "off"),
// SCHEDULE_ACTION (default concurrent_with_retry), SCHEDULE_TABLE_IDS
// (default all) and SCHEDULE_REFRESH (default true). A value that does not
// read throws Fatal_error naming its setting.
Schedule_settings Must_read_schedule_settings();

// What the scheduler asks of the rest of the service; tests give their own.
struct Schedule_hooks {
  // Whether a batch load of the scope is queued or running on a live instance.
  std::function<Result<bool>(const Context&, enum_::Load_Scope)> scope_busy;
  // When the last successful batch load of the scope began; none when none did.
  std::function<Result<std::optional<platform::Time>>(const Context&, enum_::Load_Scope)> last_success;
  // Claims the due time for this instance: false when another one has it.
  std::function<Result<bool>(const Context&, enum_::Load_Scope, platform::Time)> claim;
  // Queues the run of the scope.
  std::function<Run_started(const Schedule_settings&, enum_::Load_Scope)> submit;
  // Records what came of a claimed due time (batch load id 0 when none).
  std::function<void(const Context&, enum_::Load_Scope, platform::Time, int64_t, const std::string&)> record;
};

// The hooks over the database and the run queue of this process.
Schedule_hooks Service_hooks(std::shared_ptr<dbw::DBW> db, std::shared_ptr<Queue> queue);

class Scheduler {
 public:
  Scheduler(Schedule_settings settings, Schedule_hooks hooks, std::shared_ptr<platform::TimeSource> clock,
            std::string instance_id);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Catches up at most once per schedule, then fires at each due time on a
  // thread of its own. Nothing when the scheduler is off.
  void Start();
  // Fires nothing from now on (a due time being handled finishes).
  void Request_stop();
  // Request_stop, then waits for the thread.
  void Stop();

  Scheduler_status Status() const;
  // One log line with each schedule's next due time.
  void Log_next_due() const;

  // The steps of the thread, for tests that drive them one by one: the start's
  // catch-up of one schedule, and the handling of one of its due times. Each
  // returns what came of it ("queued", "skipped: ...", ...; "" when nothing was due).
  std::string Catch_up(const Context& ctx, size_t entry, platform::Time now);
  std::string Fire(const Context& ctx, size_t entry, platform::Time due);
  // The next due time of the schedule after `t`.
  std::optional<platform::Time> Next_due(size_t entry, platform::Time t) const;

 private:
  void loop();
  void set_next(size_t entry, std::optional<platform::Time> t);
  void done(size_t entry, platform::Time due, const std::string& outcome, int64_t batch_load_id);

  const Schedule_settings settings_;
  Schedule_hooks hooks_;
  std::shared_ptr<platform::TimeSource> clock_;
  const std::string instance_id_;

  mutable std::mutex mu_;
  std::vector<Schedule_status> status_;

  Context stop_ctx_ = Context::Background();
  platform::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace streamer
