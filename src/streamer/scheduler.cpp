/*
 * Reads the schedule settings from the environment and runs one thread that sleeps until the
 * soonest due time and then starts what has come due. The thread first works out the next due
 * times, then tries a catch-up for each schedule, and after that alternates between sleeping and
 * Fire. Fire claims a due time, checks that the scope is idle, submits the run and records the
 * outcome, all through hooks. status_ matches settings_.entries index by index and is shared with
 * Status under mu_, while the settings stay constant after construction.
 */
#include "streamer/scheduler.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/trim.h"
#include "sync/conductor/conductor.h"
#include "sync/config/config.h"

namespace streamer {

namespace {

using platform::Time;
using sys_seconds = std::chrono::sys_seconds;

platform::metrics::Counter& scheduled_runs() {
  static platform::metrics::Counter c("tarnway_scheduled_runs_total",
                                      "Due times of the built-in schedules, by load scope and what came of them.",
                                      {"load_scope", "outcome"});
  return c;
}

platform::metrics::Gauge& next_due_gauge() {
  static platform::metrics::Gauge g("tarnway_schedule_next_due_timestamp_seconds",
                                    "When each built-in schedule is next due, seconds since 1970 (0: never).",
                                    {"load_scope"});
  return g;
}

[[noreturn]] void fatal(std::string_view setting, std::string_view why) {
  throw platform::Fatal_error(fmt::format("{}: {}", setting, why));
}

// An empty value gives the fallback. A word in neither list is fatal instead of counting as false,
// so a typo such as "ture" cannot quietly switch something off.
bool read_bool(const char* setting, bool fallback) {
  std::string v = platform::AsciiLower(platform::env::Get(setting));
  if (v.empty()) return fallback;
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  fatal(setting, "must be true or false");
}

// Cron works on whole seconds. floor rounds toward the past even before 1970, where a plain cast
// would round up: 12:00:00.7 becomes 12:00:00.
sys_seconds to_seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }
Time to_time(sys_seconds t) { return std::chrono::time_point_cast<platform::Micros>(t); }

std::string scope_name(enum_::Load_Scope s) { return std::string(s.String()); }

}  // namespace

Schedule_settings Must_read_schedule_settings() {
  Schedule_settings s;
  s.enabled = read_bool("SCHEDULE_ENABLED", false);
  // When schedules are off the other settings are not looked at, so a bad value among them does
  // not stop the service.
  if (!s.enabled) return s;

  std::string zone = std::string(platform::TrimBlanks(platform::env::Get("SCHEDULE_TIME_ZONE")));
  if (!zone.empty()) {
    auto z = platform::Zone::Load(zone);
    if (!z) fatal("SCHEDULE_TIME_ZONE", z.error().message());
    s.zone = std::move(*z);
  }
  // The order counts: the loop walks the entries by index, so when both schedules are due together
  // the full run is handled before the incremental one.
  for (auto [setting, scope] : {std::pair{"FULL_SYNC_SCHEDULE", enum_::LOAD_SCOPE_FULL},
                                std::pair{"INCR_SYNC_SCHEDULE", enum_::LOAD_SCOPE_INCREMENTAL}}) {
    std::string text = std::string(platform::TrimBlanks(config::Must_have_env(setting)));
    // An "off" schedule gets no entry, so there may be zero, one or two entries and an index does
    // not stand for a fixed scope.
    if (platform::AsciiLower(text) == "off") continue;
    auto cron = platform::cron::Parse(text);
    if (!cron) fatal(setting, fmt::format("{} in \"{}\"", cron.error().message(), slog::Clip(text, 100)));
    s.entries.push_back({scope, setting, text, std::move(*cron)});
  }

  if (std::string a = std::string(platform::TrimBlanks(platform::env::Get("SCHEDULE_ACTION"))); !a.empty())
    s.action = a;
  // Parsed here just to reject a bad action at startup; the plan is dropped, and the submit hook
  // parses the same text again for each run. An action that brings a profile is refused too.
  auto plan = conductor::Parse_action(s.action);
  if (!plan.supported || plan.profile)
    fatal("SCHEDULE_ACTION", fmt::format("unsupported action \"{}\"", slog::Clip(s.action, 64)));

  std::string ids = platform::env::Get("SCHEDULE_TABLE_IDS");
  size_t start = 0;
  while (start < ids.size()) {
    // The last item has no comma after it, so npos is cut down to the text's length. With "3, 7,"
    // the items are "3" and " 7", trimmed to "7"; start then becomes 5, the length, and the loop
    // ends. Empty items between commas are skipped, but a 0 is fatal.
    size_t comma = std::min(ids.find(',', start), ids.size());
    std::string_view item = platform::TrimBlanks(std::string_view(ids).substr(start, comma - start));
    if (!item.empty()) {
      auto n = config::Parse_int(item);
      if (!n || *n == 0) fatal("SCHEDULE_TABLE_IDS", "must be table ids separated by commas");
      s.include_table_ids.push_back(*n);
    }
    start = comma + 1;
  }
  s.refresh = read_bool("SCHEDULE_REFRESH", true);
  return s;
}

// The lambdas hold their own shared pointers, so the database and the queue live at least as long
// as the hooks that use them.
Schedule_hooks Service_hooks(std::shared_ptr<dbw::DBW> db, std::shared_ptr<Queue> queue) {
  Schedule_hooks h;
  h.scope_busy = [db](const Context& ctx, enum_::Load_Scope scope) -> Result<bool> {
    bool busy = false;
    if (Error e = db->QueryRow(ctx, "SELECT etl.load_scope_busy($1)", {scope.value})->Scan({&busy}))
      return platform::Fail(e);
    return busy;
  };
  // An empty time means no run has succeeded yet, which Catch_up treats as overdue. A failed query
  // comes back as an error instead, and then nothing is caught up.
  h.last_success = [db](const Context& ctx, enum_::Load_Scope scope) -> Result<std::optional<Time>> {
    std::optional<Time> at;
    if (Error e = db->QueryRow(ctx, "SELECT etl.last_success_at($1)", {scope.value})->Scan({&at}))
      return platform::Fail(e);
    return at;
  };
  h.claim = [db, queue](const Context& ctx, enum_::Load_Scope scope, Time due) -> Result<bool> {
    const int32_t no = queue->Instance_no();
    // The insert is the lock between instances, and it rests on a unique constraint in the table.
    // If two instances insert the same scope and due time, one gets a count of 1 and owns it, the
    // other gets 0. The row stays afterwards, so a restarted instance cannot claim that time
    // again.
    auto n = db->Exec_count(ctx,
                            "INSERT INTO etl.schedule_fire (load_scope_id, due_at, instance_no) VALUES ($1, $2, $3)"
                            " ON CONFLICT DO NOTHING",
                            {scope.value, due, no == 0 ? dbw::Value{} : dbw::Value{no}});
    if (!n) return platform::Fail(n.error());
    return *n == 1;
  };
  h.submit = [queue](const Schedule_settings& s, enum_::Load_Scope scope) {
    conductor::Run_config rc;
    rc.Action = s.action;
    rc.Plan = conductor::Parse_action(s.action);
    rc.Load_scope = scope;
    rc.Execution_trigger = enum_::EXECUTION_TRIGGER_SCHEDULED;
    rc.Should_refresh_model = s.refresh;
    rc.Initiator = "scheduler";
    rc.Include_table_ids = s.include_table_ids;
    return Start_run(*queue, std::move(rc));
  };
  h.record = [db](const Context& ctx, enum_::Load_Scope scope, Time due, int64_t id, const std::string& outcome) {
    // NULLIF stores null for id 0, which stands for no batch load. A failed update is just logged:
    // the run is already queued or given up by then, and the claim row still keeps the due time
    // from firing twice.
    Error e = db->Exec(ctx,
                       "UPDATE etl.schedule_fire SET batch_load_id = NULLIF($3, 0), outcome = $4"
                       " WHERE load_scope_id = $1 AND due_at = $2",
                       {scope.value, due, id, outcome});
    if (e) slog::Error("failed to record a scheduled due time", {{"error", e}});
  };
  return h;
}

Scheduler::Scheduler(Schedule_settings settings, Schedule_hooks hooks, std::shared_ptr<platform::TimeSource> clock,
                     std::string instance_id)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      instance_id_(std::move(instance_id)) {
  // The stop context exists before the thread does, so a stop requested before Start already holds
  // when the loop begins.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
  // One status per entry in the same order; the other methods use one index for both vectors.
  for (const auto& e : settings_.entries) {
    Schedule_status st;
    st.load_scope = scope_name(e.scope);
    st.cron = e.text;
    status_.push_back(std::move(st));
  }
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Request_stop() { stop_(); }

void Scheduler::Stop() {
  // May be called again, as the destructor does, because a joined thread is no longer joinable. It
  // must not be called from the scheduler's own thread, which would then wait for itself.
  stop_();
  if (thread_.joinable()) thread_.join();
}

std::optional<Time> Scheduler::Next_due(size_t entry, Time t) const {
  auto next = platform::cron::Next_after(settings_.entries[entry].cron, settings_.zone, to_seconds(t));
  if (!next) return std::nullopt;
  return to_time(*next);
}

void Scheduler::set_next(size_t entry, std::optional<Time> t) {
  {
    std::lock_guard lk(mu_);
    status_[entry].next_due_at = t;
  }
  // load_scope is read without the lock, which holds because nothing writes it after the
  // constructor. The gauge shows 0 when there is no next time.
  next_due_gauge().Set({status_[entry].load_scope}, t ? static_cast<double>(platform::UnixSeconds(*t)) : 0.0);
}

void Scheduler::done(size_t entry, Time due, const std::string& outcome, int64_t batch_load_id) {
  // The part before the colon is the metric label, which keeps free text out of it: "failed:
  // timeout" gives "failed". "queued" has no colon, so find returns npos and substr keeps the
  // whole word.
  std::string kind = outcome.substr(0, outcome.find(':'));
  std::lock_guard lk(mu_);
  auto& st = status_[entry];
  st.last_due_at = due;
  st.last_outcome = outcome;
  st.last_batch_load_id = batch_load_id;
  // The outcomes "failed" and "elsewhere" have no counter in the status; they show in the metric
  // and in last_outcome.
  if (kind == "queued") ++st.runs_queued;
  if (kind == "skipped") ++st.runs_skipped;
  scheduled_runs().Add({st.load_scope, kind});
}

std::string Scheduler::Fire(const Context& ctx, size_t entry, Time due) {
  const auto& e = settings_.entries[entry];
  const std::string scope = scope_name(e.scope);
  const std::string at = platform::FormatRfc3339(due);

  // Claiming comes before the busy check so that a single instance decides about this due time. A
  // claim that fails with an error is not retried; the loop moves on to the next due time.
  auto claimed = hooks_.claim(ctx, e.scope, due);
  if (!claimed) {
    slog::Error("scheduled run not queued: the due time could not be claimed",
                {{"load_scope", scope}, {"due_at", at}, {"error", claimed.error()}});
    std::string out = "failed: " + dbw::Caller_text(claimed.error());
    done(entry, due, out, 0);
    return out;
  }
  if (!*claimed) {
    slog::Info("scheduled run left to the instance that claimed it", {{"load_scope", scope}, {"due_at", at}});
    // The record hook is not called here: its update matches on scope and due time alone, so it
    // would overwrite the outcome written by the instance that owns the row.
    std::string out = "elsewhere: another instance has it";
    done(entry, due, out, 0);
    return out;
  }

  std::string out;
  int64_t id = 0;
  // The claim is already taken, so a skip or a failure from here on uses up this due time for the
  // other instances as well.
  auto busy = hooks_.scope_busy(ctx, e.scope);
  if (!busy) {
    slog::Error("scheduled run not queued: the queue could not be read",
                {{"load_scope", scope}, {"due_at", at}, {"error", busy.error()}});
    out = "failed: " + dbw::Caller_text(busy.error());
  } else if (*busy) {
    slog::Info("scheduled run skipped: a run of its scope is already queued or running",
               {{"load_scope", scope}, {"due_at", at}});
    out = "skipped: a " + scope + " run is already queued or running";
  } else {
    Run_started r = hooks_.submit(settings_, e.scope);
    // Kept even when the run did not start, since a run can be recorded before it fails and the id
    // then belongs in the outcome.
    id = r.batch_load_id;
    if (r.started) {
      slog::Info("scheduled run queued", {{"load_scope", scope}, {"due_at", at}, {"batch_load_id", id}});
      out = "queued";
    } else {
      slog::Error("scheduled run not queued", {{"load_scope", scope}, {"due_at", at}, {"error", r.error}});
      out = "failed: " + r.error;
    }
  }
  // record is the one hook that may be left empty; the others are called without a check.
  if (hooks_.record) hooks_.record(ctx, e.scope, due, id, out);
  done(entry, due, out, id);
  return out;
}

std::string Scheduler::Catch_up(const Context& ctx, size_t entry, Time now) {
  const auto& e = settings_.entries[entry];
  auto prev = platform::cron::Prev_at_or_before(e.cron, settings_.zone, to_seconds(now));
  if (!prev) return "";
  auto next = platform::cron::Next_after(e.cron, settings_.zone, *prev);
  if (!next) return "";
  // The period is the gap between the latest due time and the one after it. For a daily 02:00
  // schedule started at 09:00 it is 24 hours: a last success that began yesterday at 02:00 is 31
  // hours old and triggers a catch-up, one from yesterday at 10:00 is 23 hours old and does not.
  const auto period = *next - *prev;
  auto last = hooks_.last_success(ctx, e.scope);
  if (!last) {
    slog::Error("no catch-up run: the last successful run could not be read",
                {{"load_scope", scope_name(e.scope)}, {"error", last.error()}});
    return "";
  }
  if (*last && now - **last <= period) return "";
  slog::Info("catching up a missed scheduled run",
             {{"load_scope", scope_name(e.scope)},
              {"missed_due_at", platform::FormatRfc3339(to_time(*prev))},
              {"last_success_at", *last ? platform::FormatRfc3339(**last) : std::string("never")}});
  // Fired under the missed due time, not under the present one, so instances that start together
  // compete for the same claim and one of them runs it.
  return Fire(ctx, entry, to_time(*prev));
}

Scheduler_status Scheduler::Status() const {
  Scheduler_status s;
  s.enabled = settings_.enabled;
  s.time_zone = settings_.enabled ? settings_.zone.Name() : "";
  s.instance_id = instance_id_;
  // Copying the whole vector under one lock keeps the fields of a schedule consistent with each
  // other, as done changes several at once.
  std::lock_guard lk(mu_);
  s.schedules = status_;
  return s;
}

void Scheduler::Log_next_due() const {
  if (!settings_.enabled) return;
  std::vector<slog::Attr> attrs{{"time_zone", settings_.zone.Name()}};
  {
    std::lock_guard lk(mu_);
    for (const auto& st : status_)
      attrs.emplace_back("next_" + st.load_scope,
                         st.next_due_at ? platform::FormatRfc3339(*st.next_due_at) : std::string("never"));
  }
  slog::Info("Scheduled runs next due", std::move(attrs));
}

// Call it once: assigning to thread_ while it still holds a running thread would terminate the
// process.
void Scheduler::Start() {
  if (!settings_.enabled) {
    slog::Info("Built-in schedules are off (SCHEDULE_ENABLED)");
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::loop() {
  try {
    // One reading of the clock serves both steps below. Due times up to this second belong to the
    // catch-up and later ones to the loop, so none falls between them.
    const Time now = platform::ToTime(clock_->Now());
    for (size_t i = 0; i < settings_.entries.size(); ++i) set_next(i, Next_due(i, now));
    Log_next_due();
    for (size_t i = 0; i < settings_.entries.size() && !stop_ctx_.Done(); ++i) (void)Catch_up(stop_ctx_, i, now);
    while (!stop_ctx_.Done()) {
      std::optional<Time> soonest;
      {
        // Finds the earliest next time; schedules without one are passed over, and soonest stays
        // empty when none has any.
        std::lock_guard lk(mu_);
        for (const auto& st : status_)
          if (st.next_due_at && (!soonest || *st.next_due_at < *soonest)) soonest = st.next_due_at;
      }
      if (!soonest) {
        // Nothing ever comes due: wait for the end.
        while (!clock_->SleepFor(stop_ctx_, std::chrono::hours(1))) {}
        return;
      }
      if (clock_->SleepUntilWall(stop_ctx_,
                                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(*soonest)))
        return;
      // Read after the sleep, since it may have lasted longer than asked. If an hourly schedule
      // due at 01:00 wakes at 04:30, the 01:00 run fires once and the next due time is 05:00.
      const Time woke = platform::ToTime(clock_->Now());
      for (size_t i = 0; i < settings_.entries.size(); ++i) {
        std::optional<Time> due;
        {
          // The time is copied and the lock released before Fire, because done takes mu_ itself
          // and a std::mutex locked twice by one thread deadlocks.
          std::lock_guard lk(mu_);
          due = status_[i].next_due_at;
        }
        // Schedules due later than this wake-up are left alone and decide the next sleep.
        if (!due || *due > woke) continue;
        (void)Fire(stop_ctx_, i, *due);
        // Times passed meanwhile (a suspended machine, a clock step) are not
        // fired in a burst: the next one after now is.
        set_next(i, Next_due(i, std::max(woke, *due)));
      }
      Log_next_due();
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread function would terminate the process. Caught here, it ends
    // the scheduler while the rest of the service goes on.
    slog::Error("the scheduler stopped on an internal error", {{"error", std::string(e.what())}});
  }
}

}  // namespace streamer
