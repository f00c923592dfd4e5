#include "streamer/queue.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/log.h"

namespace streamer {

std::string Cancel_message(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  }
  return "Cancelled by user at " + out;
}

Queue::Queue(std::shared_ptr<dbw::DBW> dbwrap, Queue_options options)
    : loader(std::make_unique<db::Loader>(dbwrap)), Db(std::move(dbwrap)), opts(std::move(options)) {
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

Error Queue::Enqueue(std::shared_ptr<Job> job) {
  std::unique_lock lk(mu);
  changed.wait(lk, [&] { return stopping || queue.size() < opts.capacity; });
  if (stopping) return Error::New("the service is shutting down");
  jobs[job->Batch_load_id] = job;
  queue.push_back(std::move(job));
  changed.notify_all();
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

std::pair<bool, std::string> Queue::Cancel_job(int64_t batch_load_id) {
  std::string cancel_msg = Cancel_message(std::chrono::system_clock::now());
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), opts.cancel_db_timeout);
  platform::CancelOnExit release{cancel};

  std::shared_ptr<Job> job;
  {
    std::lock_guard lk(mu);
    if (auto it = jobs.find(batch_load_id); it != jobs.end()) job = it->second;
  }
  // A run that has returned is being cleaned up: the database tells whether it ended.
  if (job && !job->Finished && job->Ctx.Done()) {
    slog::Printf("cancel of batch_load_id={} refused: it is already being cancelled", batch_load_id);
    return {false, fmt::format("batch load {} is already being cancelled", batch_load_id)};
  }
  if (job && !job->Finished) {
    (void)loader->Cancelling_batch_load(ctx, batch_load_id);
    job->Cancel();
    if (Error e = loader->Cancel_batch_load(ctx, batch_load_id, cancel_msg)) {
      slog::Printf("failed to cancel batch_load_id={} in database: {}", batch_load_id, e.message());
      return {false, e.message()};
    }
    slog::Printf("cancelled in-memory ETL run batch_load_id={}", batch_load_id);
    return {true, ""};
  }

  // Only the database knows it: an id that is not there, or a batch load that
  // has ended, is left as it is.
  auto state = loader->Batch_load_exists_ended(ctx, batch_load_id);
  if (!state) {
    slog::Printf("failed to cancel batch_load_id={} in database: {}", batch_load_id, state.error().message());
    return {false, state.error().message()};
  }
  if (!state->first) {
    slog::Printf("cancel of batch_load_id={} refused: no such batch load", batch_load_id);
    return {false, fmt::format("batch load {} does not exist", batch_load_id)};
  }
  if (state->second) {
    slog::Printf("cancel of batch_load_id={} refused: it has already ended", batch_load_id);
    return {false, fmt::format("batch load {} has already ended", batch_load_id)};
  }
  if (Error e = loader->Cancel_batch_load(ctx, batch_load_id, cancel_msg)) {
    slog::Printf("failed to cancel batch_load_id={} in database: {}", batch_load_id, e.message());
    return {false, e.message()};
  }
  slog::Printf("cancelled batch_load_id={} in database", batch_load_id);
  return {true, ""};
}

void Queue::cleanup(Job& job) {
  job.Finished = true;
  job.Cancel();
  if (job.Conductor) job.Conductor->Close();
  std::lock_guard lk(mu);
  if (auto it = jobs.find(job.Batch_load_id); it != jobs.end() && it->second.get() == &job) jobs.erase(it);
}

void Queue::worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(mu);
      changed.wait(lk, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      job = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
    }
    try {
      run_job(job);
    } catch (const std::exception& e) {
      slog::Error("ETL run stopped by an internal error",
                  {{"batch_load_id", job->Batch_load_id}, {"error", std::string(e.what())}});
      try {
        cleanup(*job);
      } catch (...) {}
    } catch (...) {
      slog::Error("ETL run stopped by an internal error", {{"batch_load_id", job->Batch_load_id}});
      try {
        cleanup(*job);
      } catch (...) {}
    }
  }
  std::lock_guard lk(mu);
  worker_done = true;
  changed.notify_all();
}

void Queue::run_job(const std::shared_ptr<Job>& job) {
  if (job->Ctx.Done()) {
    cleanup(*job);
    slog::Printf("ETL run batch_load_id={} skipped (cancelled while queued)", job->Batch_load_id);
    return;
  }
  slog::Printf("ETL run batch_load_id={} starting", job->Batch_load_id);
  job->Conductor->Perform_action(job->Ctx, job->Conductor->Config.Action, Db);
  job->Finished = true;
  bool refresh = job->Conductor->Config.Should_refresh_model;
  cleanup(*job);
  slog::Printf("ETL run batch_load_id={} completed", job->Batch_load_id);
  bool last;
  {
    std::lock_guard lk(mu);
    last = queue.empty() && !stopping;
  }
  if (refresh && last) {
    slog::Info("Last queued job completed with should_refresh_model=true; running PBI model refresh",
               {{"batch_load_id", job->Batch_load_id}});
    Run_model_refresh(*job);
  }
}

void Queue::Run_model_refresh(const Job& job) {
  // The conductor has forgotten its batch load id by now; the job keeps it.
  auto [ctx, cancel] = platform::WithTimeout(stop_ctx, opts.model_refresh_timeout);
  platform::CancelOnExit release{cancel};
  auto made = platform::Catch_fatal([&] { return opts.make_pbi(*job.Config); });
  if (!made || !*made) {
    slog::Error("PBI model refresh not started", {{"error", made ? Error::New("no Power BI client") : made.error()},
                                                  {"batch_load_id", job.Batch_load_id}});
    return;
  }
  auto out = (*made)->Refresh_model_save_to_db_and_wait_for_completion(
      ctx, *Db, job.Batch_load_id, opts.model_refresh_timeout, opts.model_refresh_poll_interval);
  if (out.err) slog::Error("PBI model refresh failed", {{"error", out.err}, {"batch_load_id", job.Batch_load_id}});
}

bool Queue::Stop(std::chrono::nanoseconds bound) {
  std::shared_ptr<Job> running;
  {
    std::unique_lock lk(mu);
    if (!stopping) {
      stopping = true;
      // Jobs still queued never start; the next start closes their batch loads.
      for (auto& j : queue) jobs.erase(j->Batch_load_id);
      queue.clear();
      for (auto& [id, j] : jobs) j->Cancel();
      stop_cancel();
      changed.notify_all();
    }
    if (!changed.wait_for(lk, bound, [&] { return worker_done; })) {
      slog::Error("run queue worker still busy at shutdown", {{"waited", bound}});
      return false;
    }
  }
  if (worker_thread.joinable()) worker_thread.join();
  return true;
}

}  // namespace streamer
