// The service process: load the env file, start logging, open the database
// pool, start the run queue, close what a previous instance left unfinished,
// then serve until a signal, stop the run queue and close the pool.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "db/loader.h"
#include "dbw/pgw.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "serving/serve.h"
#include "streamer/instance.h"
#include "streamer/queue.h"
#include "streamer/scheduler.h"
#include "streamer/service.h"
#include "sync/config/config.h"
#include "system/logger.h"

namespace {

constexpr auto kWorker_stop_bound = std::chrono::seconds(20);

int serve(bool tokens_in_env);

// A start-up failure once logging runs: the log file and standard error both
// get it, so an operator starting the service by hand sees why it stopped.
// DB_STATUS_CONNS: connections of the pool kept for status reads (default 1;
// 0 shares every connection); at most DB_MAX_CONNS - 1, so runs keep one.
int32_t Status_conns(int32_t max_conns) {
  const int32_t most = max_conns > 1 ? max_conns - 1 : 0;
  std::string v = platform::env::Get("DB_STATUS_CONNS");
  if (v.empty()) return std::min<int32_t>(1, most);
  int32_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    slog::Printf("DB_STATUS_CONNS must be a whole number, using {}", std::min<int32_t>(1, most));
    return std::min<int32_t>(1, most);
  }
  return std::min(n, most);
}

int fail_start(const std::string& message) {
  slog::Error(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int run() {
  // Set before the file is read: the environment's value wins, and a reload
  // cannot change it.
  const bool tokens_in_env = platform::env::Lookup("S_API_TOKENS").has_value();
  if (platform::Error err = platform::env::Load_env_file(serving::kEnv_file)) {
    slog::Error("Error loading .env file", {{"error", err}});
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }

  std::string base_log_dir = config::Must_have_env("BASE_LOG_DIR");
  slog::Level level = system_::Parse_log_level(config::Must_have_env("LOG_LEVEL"));
  const std::string mode = platform::env::Get("LOG_FILE_MODE");
  system_::Init_logger(base_log_dir, "tarnway", level, mode.empty() ? 0600 : system_::Parse_log_file_mode(mode));
  try {
    return serve(tokens_in_env);
  } catch (const platform::Fatal_error& e) {
    return fail_start(e.what());
  }
}

int serve(bool tokens_in_env) {
  const auto started = platform::WallNow();
  // Read first: a schedule that does not parse stops the start with its setting named.
  streamer::Schedule_settings schedule = streamer::Must_read_schedule_settings();
  // TLS files and tokens too: a bad one stops the start before anything runs.
  auto security = serving::Read_security();
  if (!security) return fail_start(security.error().message());

  dbw::Pool_config cfg;
  cfg.Conn_str = config::Must_decrypt_kryx_prop("PG_CONN_STR");
  cfg.Db_update_timeout_ms = config::Must_have_env_int("DB_UPDATE_TIMEOUT_MS");
  cfg.Min_conns = static_cast<int32_t>(config::Must_have_env_int("DB_MIN_CONNS"));
  cfg.Max_conns = static_cast<int32_t>(config::Must_have_env_int("DB_MAX_CONNS"));
  cfg.Reserved_conns = Status_conns(cfg.Max_conns);

  auto pool = dbw::New_connection_pool(platform::Context::Background(), cfg);
  if (!pool) {
    std::string msg = "failed to connect to database: " + pool.error().message();
    if (pool.error().message() == "invalid connection string") msg += " (setting PG_CONN_STR)";
    return fail_start(msg);
  }
  std::shared_ptr<dbw::DBW> dbwrap = dbw::New_pgw_with_timeout(*pool, cfg.Db_update_timeout_ms);
  auto loader = std::make_shared<db::Loader>(dbwrap);
  // This instance among others on the database: its lock tells them it is
  // alive; its queue runs a batch load only while holding the run lock.
  auto instance = std::make_unique<streamer::Instance>(cfg.Conn_str, started, loader::New_loader(dbwrap));
  streamer::Queue_options qo;
  qo.acquire_run_lock = [inst = instance.get()](const platform::Context& ctx) { return inst->Acquire_run_lock(ctx); };
  qo.release_run_lock = [inst = instance.get()] { inst->Release_run_lock(); };
  qo.instance_no = [inst = instance.get()] { return inst->No(); };
  auto scheduler_slot = std::make_shared<std::weak_ptr<streamer::Scheduler>>();
  qo.after_run = [scheduler_slot] {
    if (auto s = scheduler_slot->lock()) s->Log_next_due();
  };
  std::shared_ptr<streamer::Queue> queue = streamer::New_queue(dbwrap, std::move(qo));
  std::weak_ptr<streamer::Queue> weak_queue = queue;
  if (!instance->Start(
          [weak_queue](int64_t id, const std::string& msg) {
            if (auto q = weak_queue.lock()) (void)q->Cancel_job(id, msg);
          },
          std::chrono::seconds(10)))
    slog::Error("Service instance not registered yet: its batch loads wait until the database answers",
                {{"instance", instance->Id()}});

  if (platform::Error err = queue->store->Close_unfinished_batch_loads(platform::Context::Background()))
    slog::Error("Failed to close unfinished batch loads", {{"error", err}});

  auto scheduler = std::make_shared<streamer::Scheduler>(std::move(schedule), streamer::Service_hooks(dbwrap, queue),
                                                         platform::SystemTimeSource(), instance->Id());
  *scheduler_slot = scheduler;
  scheduler->Start();

  auto service = streamer::NewEtlLoadService(loader, dbwrap, queue);
  service->status_loader = std::make_shared<db::Loader>(
      dbw::New_pgw_with_timeout(*pool, cfg.Db_update_timeout_ms, platform::pg::Slice::Reserved));
  bool worker_stopped = true;
  // Read when /metrics is asked for.
  platform::metrics::AddGaugeFunc("tarnway_db_pool_in_use", "Database connections leased now.", [p = *pool] {
    auto st = p->stats();
    return double(st.total - st.idle);
  });
  platform::metrics::AddGaugeFunc("tarnway_db_pool_waiting", "Callers waiting for a database connection.",
                                  [p = *pool] { return double(p->stats().waiting); });
  platform::metrics::AddGaugeFunc("tarnway_runs_queued", "Runs waiting for the worker.",
                                  [queue] { return double(queue->Queued_count()); });
  platform::metrics::AddGaugeFunc("tarnway_runs_running", "Runs being worked on.", [queue] {
    size_t all = queue->Jobs_count(), queued = queue->Queued_count();
    return double(all > queued ? all - queued : 0);
  });

  serving::Options options;
  options.security = std::move(*security);
  options.security->tokens_from_file = !tokens_in_env;
  options.db_reachable = [dbwrap](const platform::Context& ctx) { return !dbwrap->Exec(ctx, "SELECT 1"); };
  options.before_close = [service] { service->Stop_streams(); };
  options.schedules = [scheduler] { return scheduler->Status(); };
  int status = serving::Serve(
      service,
      [&] {
        // No run is queued from now on; the running one is cancelled and ends
        // its batch load before the pool closes; the instance's locks go last.
        scheduler->Request_stop();
        worker_stopped = queue->Stop(kWorker_stop_bound);  // also lets go of a scheduled submit waiting for room
        scheduler->Stop();
        if (worker_stopped) instance.reset();
        dbwrap->Close();
      },
      options);
  if (!worker_stopped) {
    // A worker still stuck in a call cannot be joined; leave without waiting for it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main() { return platform::Or_exit(run); }
