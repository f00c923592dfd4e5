#include "streamer/queue.h"

#include <fmt/format.h>

#include <ctime>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/fatal.h"
#include "platform/local_time.h"
#include "platform/log.h"

namespace streamer {

std::string Cancel_message(std::chrono::system_clock::time_point now) {
  return "Cancelled by user at " + platform::FormatLocalRfc3339(now);
}

Queue::Queue(std::shared_ptr<dbw::DBW> dbwrap, Queue_options options)
    : store(loader::New_loader(dbwrap)), Db(std::move(dbwrap)), opts(std::move(options)) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  stop_ctx = ctx;
  stop_cancel = cancel;
  worker_thread = std::thread([this] { worker(); });
}

Queue::~Queue() {
  Stop(std::chrono::seconds(30));
  if (worker_thread.joinable()) worker_thread.join();
}

std::unique_ptr<Queue> New_queue(std::shared_ptr<dbw::DBW> dbwrap, Queue_options options) {
  return std::make_unique<Queue>(std::move(dbwrap), std::move(options));
}

Error Queue::Submit(std::shared_ptr<conductor::Run> run) {
  {
    std::lock_guard lk(mu);
    if (stopping) return Error::New("the service is shutting down");
    ++recording;
  }
  Error e = run->Record_queued(run->Ctx());
  const int64_t id = run->Batch_load_id();
  {
    std::lock_guard lk(mu);
    --recording;
    // In the map before anything waits: a cancel finds it from now on.
    if (!e) jobs[id] = run;
    changed.notify_all();
  }
  if (e) return e;

  bool queued = false, refused = false;
  {
    // A cancel ends the wait for room: the run is then not queued at all.
    auto reg = run->Ctx().OnDone([this] {
      std::lock_guard lk(mu);
      changed.notify_all();
    });
    std::unique_lock lk(mu);
    changed.wait(lk, [&] { return stopping || queue.size() < opts.capacity || run->Ctx().Done(); });
    if (stopping) {
      refused = true;
      jobs.erase(id);
    } else if (!run->Ctx().Done()) {
      queue.push_back(run);
      queued = true;
      changed.notify_all();
    }
  }
  if (queued) return {};
  // Refused at shutdown: ended as cancelled, whether or not the shutdown has
  // cancelled its context yet.
  if (refused) run->Abandon();
  (void)run->End_unbegun();  // logged there; a cancel has already ended it
  if (refused) return Error::New("the service is shutting down");
  forget(id);
  slog::Printf("ETL run batch_load_id={} skipped (cancelled while queued)", id);
  return {};
}

size_t Queue::Jobs_count() {
  std::lock_guard lk(mu);
  return jobs.size();
}

size_t Queue::Queued_count() {
  std::lock_guard lk(mu);
  return queue.size();
}

void Queue::forget(int64_t batch_load_id) {
  std::lock_guard lk(mu);
  jobs.erase(batch_load_id);
}

std::pair<bool, std::string> Queue::Cancel_job(int64_t batch_load_id, std::string message) {
  const std::string cancel_msg = message.empty() ? Cancel_message(opts.time->Now()) : std::move(message);
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), opts.cancel_db_timeout);
  platform::CancelOnExit release{cancel};
  auto failed = [&](const Error& e) -> std::pair<bool, std::string> {
    slog::Printf("failed to cancel batch_load_id={} in database: {}", batch_load_id, e.message());
    return {false, "cancel failed: " + dbw::Caller_text(e)};
  };

  std::shared_ptr<conductor::Run> run;
  {
    // A batch load being recorded may be this one: its run is in the map
    // once the recording returns, and must be found there.
    std::unique_lock lk(mu);
    changed.wait_for(lk, opts.cancel_db_timeout, [&] { return jobs.contains(batch_load_id) || recording == 0; });
    if (auto it = jobs.find(batch_load_id); it != jobs.end()) run = it->second;
  }
  if (run) {
    // Marked first: a running run may end at once, and its end must come last.
    (void)store->Cancelling_batch_load(ctx, batch_load_id);
    auto [what, err] = run->Cancel(cancel_msg);
    switch (what) {
      case conductor::Run::Cancelled::already:
        slog::Printf("cancel of batch_load_id={} refused: it is already being cancelled", batch_load_id);
        return {false, fmt::format("batch load {} is already being cancelled", batch_load_id)};
      case conductor::Run::Cancelled::queued:
      case conductor::Run::Cancelled::running: {
        std::lock_guard lk(mu);
        changed.notify_all();
      }
        if (err) return failed(err);
        slog::Printf("cancelled in-memory ETL run batch_load_id={}", batch_load_id);
        return {true, ""};
      case conductor::Run::Cancelled::ended: break;  // the database tells how it ended
    }
  }

  // Only the database knows it: an id that is not there, or a batch load that
  // has ended, is left as it is. With other instances on the database, one
  // that another live instance owns gets the request recorded for it, and
  // that instance acts on it within one poll of its keeper.
  bool exists = false, ended = false;
  if (const int32_t me = Instance_no(); me != 0) {
    auto asked = store->Request_cancel(ctx, batch_load_id, me, cancel_msg);
    if (!asked) return failed(asked.error());
    using State = loader::Loader::Cancel_request::State;
    if (asked->state == State::sent) return sent_elsewhere(ctx, batch_load_id, asked->owner);
    exists = asked->state != State::missing;
    ended = asked->state == State::ended;
  } else {
    auto state = store->Batch_load_exists_ended(ctx, batch_load_id);
    if (!state) return failed(state.error());
    std::tie(exists, ended) = *state;
  }
  if (!exists) {
    slog::Printf("cancel of batch_load_id={} refused: no such batch load", batch_load_id);
    return {false, fmt::format("batch load {} does not exist", batch_load_id)};
  }
  if (ended) {
    slog::Printf("cancel of batch_load_id={} refused: it has already ended", batch_load_id);
    return {false, fmt::format("batch load {} has already ended", batch_load_id)};
  }
  if (Error e = store->Cancel_batch_load(ctx, batch_load_id, cancel_msg)) return failed(e);
  slog::Printf("cancelled batch_load_id={} in database", batch_load_id);
  return {true, ""};
}

std::pair<bool, std::string> Queue::sent_elsewhere(const Context& ctx, int64_t batch_load_id,
                                                   const std::string& owner) {
  slog::Printf("cancel of batch_load_id={} handed to instance {}", batch_load_id, owner);
  // The answer waits a little for the owner, so that it can say what happened.
  auto clock = platform::SystemTimeSource();
  for (int i = 0; i < 20; ++i) {
    auto st = store->Batch_load_status(ctx, batch_load_id);
    if (st && (*st == "Cancelling" || *st == "Ended"))
      return {true, fmt::format("batch load {} runs on instance {}: cancelled there", batch_load_id, owner)};
    if (clock->SleepFor(ctx, opts.cancel_poll)) break;
  }
  return {true, fmt::format("batch load {} runs on instance {}: asked it to cancel", batch_load_id, owner)};
}

void Queue::worker() {
  for (;;) {
    std::shared_ptr<conductor::Run> run;
    {
      std::unique_lock lk(mu);
      changed.wait(lk, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      run = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
    }
    const int64_t id = run->Batch_load_id();
    try {
      run_one(run);
    } catch (const std::exception& e) {
      slog::Error("ETL run stopped by an internal error", {{"batch_load_id", id}, {"error", std::string(e.what())}});
      forget(id);
    } catch (...) {
      slog::Error("ETL run stopped by an internal error", {{"batch_load_id", id}});
      forget(id);
    }
  }
  std::lock_guard lk(mu);
  worker_done = true;
  changed.notify_all();
}

void Queue::run_one(const std::shared_ptr<conductor::Run>& run) {
  const int64_t id = run->Batch_load_id();
  // Batch loads on one database never overlap: the run waits here, still
  // queued (and cancellable), while another instance runs one.
  bool locked = false;
  if (opts.acquire_run_lock && !run->Ctx().Done()) locked = !opts.acquire_run_lock(run->Ctx());
  struct Unlock {
    const Queue_options& o;
    bool held;
    ~Unlock() {
      if (held && o.release_run_lock) o.release_run_lock();
    }
  } unlock{opts, locked};
  if ((opts.acquire_run_lock && !locked) || !run->Begin()) {
    (void)run->End_unbegun();  // a cancel has already ended it; a parent's end has not
    forget(id);
    slog::Printf("ETL run batch_load_id={} skipped (cancelled while queued)", id);
    return;
  }
  slog::Printf("ETL run batch_load_id={} starting", id);
  run->Perform();
  if (unlock.held && opts.release_run_lock) opts.release_run_lock();
  unlock.held = false;
  forget(id);
  slog::Printf("ETL run batch_load_id={} completed", id);
  if (opts.after_run) opts.after_run();
  bool last;
  {
    std::lock_guard lk(mu);
    last = queue.empty() && !stopping;
  }
  if (run->Request().Should_refresh_model && last) {
    slog::Info("Last queued job completed with should_refresh_model=true; running PBI model refresh",
               {{"batch_load_id", id}});
    Run_model_refresh(*run);
  }
}

void Queue::Run_model_refresh(const conductor::Run& run) {
  const int64_t id = run.Batch_load_id();
  auto [ctx, cancel] = opts.time->WithTimeout(stop_ctx, opts.model_refresh_timeout);
  platform::CancelOnExit release{cancel};
  const auto& settings = run.Request().Settings;
  auto made = platform::Catch_fatal([&]() -> std::unique_ptr<pbi::Pbi> {
    if (!settings) return nullptr;
    return opts.make_pbi(*settings);
  });
  if (!made || !*made) {
    slog::Error("PBI model refresh not started",
                {{"error", made ? Error::New("no Power BI client") : made.error()}, {"batch_load_id", id}});
    return;
  }
  auto out = (*made)->Refresh_model_save_to_db_and_wait_for_completion(ctx, *Db, id, opts.model_refresh_timeout,
                                                                       opts.model_refresh_poll_interval);
  if (out.err) slog::Error("PBI model refresh failed", {{"error", out.err}, {"batch_load_id", id}});
}

bool Queue::Stop(std::chrono::nanoseconds bound) {
  std::vector<std::shared_ptr<conductor::Run>> to_stop;
  {
    std::lock_guard lk(mu);
    if (!stopping) {
      stopping = true;
      // Runs still queued never start; the next start closes their batch loads.
      for (auto& r : queue) jobs.erase(r->Batch_load_id());
      to_stop.assign(queue.begin(), queue.end());
      queue.clear();
      for (auto& [id, r] : jobs) to_stop.push_back(r);
      changed.notify_all();
    }
  }
  // Outside the lock: a cancelled context runs callbacks that take it (a
  // submit waiting for room).
  for (auto& r : to_stop) r->Abandon();
  stop_cancel();
  {
    std::unique_lock lk(mu);
    if (!changed.wait_for(lk, bound, [&] { return worker_done; })) {
      slog::Error("run queue worker still busy at shutdown", {{"waited", bound}});
      return false;
    }
  }
  if (worker_thread.joinable()) worker_thread.join();
  return true;
}

}  // namespace streamer
