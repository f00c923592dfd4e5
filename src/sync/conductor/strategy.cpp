// The run strategies: one table after another, a concurrent pass that cancels
// itself after too many failures, and that pass followed by a serial retry.
#include <algorithm>
#include <atomic>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/time.h"
#include "sync/bc/catalogue.h"
#include "sync/conductor/chan.h"
#include "sync/conductor/conductor.h"
#include "sync/conductor/notes.h"
#include "sync/conductor/prefetch.h"

namespace conductor {

namespace {

using Copier = copier::Pgx_copier_interface;

std::vector<std::string> names(const std::vector<Copier*>& cs) {
  std::vector<std::string> out;
  for (Copier* c : cs) out.push_back(c->Pgx_copier_get().Api_name);
  return out;
}

std::vector<Copier*> all(const std::vector<Copier_ptr>& cs) {
  std::vector<Copier*> out;
  for (const auto& c : cs) out.push_back(c.get());
  return out;
}

std::string join_names(const std::vector<Copier*>& cs, std::string_view sep) {
  std::string out;
  for (Copier* c : cs) {
    if (!out.empty()) out += sep;
    out += c->Pgx_copier_get().Api_name;
  }
  return out;
}

void log_not_run(const std::vector<Copier*>& not_run) {
  if (not_run.empty()) return;
  slog::Warn("Copiers not run",
             {{"num_not_run", static_cast<int64_t>(not_run.size())}, {"api_names", join_names(not_run, ", ")}});
}

// Empty for 0, so that a message can end in it either way: "2 of 5 copiers had errors" or "2 of 5
// copiers had errors, 1 not run".
std::string not_run_suffix(size_t n) { return n == 0 ? "" : fmt::format(", {} not run", n); }

// A copier a worker handed back, and what its sync came to.
struct Completed {
  Copier* copier = nullptr;
  // When false, the pass files the copier under not_run and reads none of the other results.
  bool ran = false;
  bool no_change = false;
  int64_t rows_staged = 0;
};

}  // namespace

// Reads each copier's Errors without a lock, so the strategies call it once their loop or pass is
// over and no worker can still be adding to them.
std::vector<Copier*> Conductor::errored_copiers() const {
  std::vector<Copier*> out;
  for (const auto& c : Copiers)
    if (!c->Pgx_copier_get().Errors.empty()) out.push_back(c.get());
  return out;
}

int64_t Conductor::count_failed_copiers() const { return static_cast<int64_t>(errored_copiers().size()); }

void Conductor::log_copier_errors() const {
  for (Copier* c : errored_copiers()) {
    const auto& pc = c->Pgx_copier_get();
    slog::Error("Copier error", {{"error", Error::Join(pc.Errors)}, {"api_name", pc.Api_name}});
  }
}

void Conductor::log_failed_copier_names() const {
  auto failed = errored_copiers();
  if (failed.empty()) return;
  slog::Error("Failed copiers:\n  " + join_names(failed, "\n  "));
}

Error Conductor::setup_load(const Context& ctx) {
  // An id the conductor already holds wins over the one in the config; 0 stands for no batch load
  // yet.
  if (Batch_load_id == 0) Batch_load_id = Config.Batch_load_id;
  if (Batch_load_id != 0) {
    (void)Loader->Start_batch_load(ctx, Batch_load_id, platform::ToTime(Time->Now()));
    slog::Info("Using provided batch_load_id", {{"batch_load_id", Batch_load_id}});
    return {};
  }
  // One table alone gets no batch load of its own here: without a given id, Batch_load_id stays 0.
  if (Copiers.size() > 1) {
    Error e = Start_new_batch_load(ctx);
    slog::Info("Setup new load for multiple copiers",
               {{"batch_load_id", Batch_load_id}, {"num_copiers", static_cast<int64_t>(Copiers.size())}});
    return e;
  }
  return {};
}

// Drops the tables before the named one and keeps that one: A, B, C restarted at B leaves B, C. An
// empty or unknown name leaves the list whole. The erased entries take their copiers with them, so
// this must come before any Copier* is collected.
void Conductor::apply_restart_at(const std::string& restart_at) {
  if (restart_at.empty()) return;
  auto it = std::find_if(Copiers.begin(), Copiers.end(),
                         [&](const Copier_ptr& c) { return c->Pgx_copier_get().Api_name == restart_at; });
  if (it == Copiers.end()) return;
  Copiers.erase(Copiers.begin(), it);
}

// Asks once for the prior load times of all incremental tables that have none yet, instead of once
// per table. It writes to the copiers and to prior_absent_ without a lock, so it has to finish
// before workers start.
void Conductor::look_up_prior_modified_at(const Context& ctx, const std::vector<Copier*>& copiers) {
  std::vector<int64_t> ids;
  for (Copier* c : copiers) {
    const auto& pc = c->Pgx_copier_get();
    if (pc.Preferred_load_scope == enum_::LOAD_SCOPE_INCREMENTAL && !pc.Prior_modified_at)
      ids.push_back(pc.Sink_table_id);
  }
  // For fewer than two tables a combined query saves no round trip.
  if (ids.size() < 2) return;
  auto found = Loader->Find_prior_modified_at_all(ctx, ids, Fetcher->Base_uri());
  // On failure each table asks for itself, and logs what goes wrong then.
  if (!found) return;
  for (Copier* c : copiers) {
    auto& pc = c->Pgx_copier_get();
    auto it = found->find(pc.Sink_table_id);
    if (it == found->end() || pc.Prior_modified_at) continue;
    // An entry without a time is an answer too: the table was looked up and has no prior load.
    // That is kept apart from a table missing from the result, which is skipped above.
    if (it->second) pc.Prior_modified_at = it->second;
    else prior_absent_.insert(pc.Sink_table_id);
  }
}

Conductor::Pass_scope::Pass_scope(Conductor& c, const Context& ctx) : c_(c) {
  c.look_up_prior_modified_at(ctx, all(c.Copiers));
  // The writer copies Batch_load_id as it is now, so setup_load must have run before the scope is
  // opened. It also holds a bare Loader pointer, which is good for as long as the conductor
  // outlives the scope.
  notes_ = std::make_unique<No_change_notes>(
      [loader = c.Loader.get(), id = c.Batch_load_id](const std::vector<int64_t>& ids) {
        (void)loader->Update_batch_load_add_no_change_tables_all(id, ids);
      },
      c.spawn());
  c.notes_ = notes_.get();
}

// The order matters: the shared pointer is cleared first so that nobody reaches notes about to go,
// then the reset waits for the writer and writes what is left. Workers must have ended by now, as
// they use both notes_ and prior_absent_.
Conductor::Pass_scope::~Pass_scope() {
  c_.notes_ = nullptr;
  notes_.reset();
  c_.prior_absent_.clear();
}

Error Retry_policy::Wait(const Context& ctx, platform::TimeSource& time) const {
  slog::Info("Waiting before serial retry of failed copiers", {{"retry_delay", delay_}});
  // A true result means the wait was cut short; the caller then gets the context's error and must
  // not retry.
  if (time.SleepFor(ctx, delay_)) {
    Error e = ctx.Err();
    slog::Info("Retry wait cancelled", {{"error", e}});
    return e;
  }
  return {};
}

Run_result Conductor::Run_sync_one_at_a_time(const Context& ctx) {
  Run_result out;
  out.tables_selected = static_cast<int64_t>(Copiers.size());
  if (Error e = setup_load(ctx)) {
    out.not_run = names(all(Copiers));
    out.err = e;
    return out;
  }

  Error stopped;
  std::vector<Copier*> not_run;
  {
    // The block ends the pass before anything is reported: at its closing brace the prefetcher
    // waits for its fetch, then the scope writes the remaining notes.
    Pass_scope pass(*this, ctx);
    Page_prefetcher pf(spawn(), Time);
    for (const auto& c : Copiers) {
      // The first context error is kept and no later table is synced, but the loop goes on so that
      // each remaining table is listed as not run. A table's own errors do not stop it.
      if (!stopped && ctx.Done()) stopped = ctx.Err();
      Table_outcome t;
      if (!stopped) t = sync_table(ctx, *c, &pf);
      if (!t.ran) {
        if (!stopped) stopped = ctx.Err();
        not_run.push_back(c.get());
        continue;
      }
      // Rows count even for a table that failed, whereas the next line counts only tables without
      // errors.
      out.rows_staged += t.rows_staged;
      if (c->Pgx_copier_get().Errors.empty()) ++(t.no_change ? out.tables_no_change : out.tables_loaded);
    }
  }
  log_copier_errors();
  log_failed_copier_names();
  out.failed = names(errored_copiers());
  out.not_run = names(not_run);
  const size_t total = Copiers.size();
  // A stop outranks table errors in the result's error, while out.failed still names the tables
  // that failed. With 3 of 5 tables left the text starts "3 of 5 copiers not run"; format fills
  // only the braces and leaves %w for Errorf to wrap the cause.
  if (stopped) {
    log_not_run(not_run);
    out.err = platform::Errorf(fmt::format("{} of {} copiers not run: %w", not_run.size(), total), stopped);
    return out;
  }
  if (int64_t failed = count_failed_copiers(); failed > 0) {
    out.err = Error::New(fmt::format("{} of {} copiers had errors", failed, total));
    return out;
  }
  slog::Info("Sync one at a time completed successfully", {{"num_copiers", static_cast<int64_t>(total)}});
  return out;
}

Run_result Conductor::Run_sync_concurrent_without_retry(const Context& ctx) {
  return run_concurrent(ctx, Retry_policy::None());
}

Run_result Conductor::Run_sync_concurrent_with_retry(const Context& ctx) {
  return run_concurrent(ctx, Retry_policy::Serial_after(Config.Retry_delay));
}

Run_result Conductor::run_concurrent(const Context& ctx, const Retry_policy& policy) {
  Pass_result r = run_sync_concurrent(ctx, policy);
  // Nothing to retry when the batch load could not begin or tables were only
  // left unrun: waiting would change nothing.
  if (r.err && policy.Retries() && !r.failed.empty()) retry_failed_copiers(ctx, policy, r);
  // The size is read after the pass because a restart point may have shortened the list.
  Run_result out;
  out.tables_selected = static_cast<int64_t>(Copiers.size());
  out.tables_loaded = r.loaded;
  out.tables_no_change = r.no_change;
  out.rows_staged = r.rows_staged;
  out.failed = names(r.failed);
  out.not_run = names(r.not_run);
  out.err = std::move(r.err);
  return out;
}

Conductor::Pass_result Conductor::run_sync_concurrent(const Context& ctx, const Retry_policy& policy) {
  // Comes before setup_load, which decides by the number of tables left whether a new batch load
  // is needed.
  apply_restart_at(Config.Restart_at);
  if (Error e = setup_load(ctx)) {
    Pass_result r;
    r.not_run = all(Copiers);
    r.err = e;
    return r;
  }
  Pass_result r = run_concurrent_with_cancel(ctx, policy);
  const int64_t total = static_cast<int64_t>(Copiers.size());
  // Tables left unrun fail the pass just as errors do: 2 failed and 3 unrun of 10 give "2 of 10
  // copiers had errors, 3 not run".
  if (!r.failed.empty() || !r.not_run.empty()) {
    std::vector<slog::Attr> attrs{{"num_failed", static_cast<int64_t>(r.failed.size())}, {"num_total", total}};
    if (!r.not_run.empty()) attrs.emplace_back("num_not_run", static_cast<int64_t>(r.not_run.size()));
    slog::Error("Some copiers had errors during concurrent sync", std::move(attrs));
    log_failed_copier_names();
    log_not_run(r.not_run);
    r.err = Error::New(
        fmt::format("{} of {} copiers had errors{}", r.failed.size(), total, not_run_suffix(r.not_run.size())));
    return r;
  }
  slog::Info("All concurrent copiers completed successfully", {{"num_copiers", total}});
  return r;
}

Conductor::Pass_result Conductor::run_concurrent_with_cancel(const Context& ctx, const Retry_policy& policy) {
  // A context of the pass's own: giving up cancels it and leaves the caller's ctx alive, which the
  // serial retry still needs.
  auto [pass_ctx, cancel] = platform::WithCancel(ctx);
  const size_t n = Copiers.size();
  // No more workers than tables: a limit of 8 with 3 tables starts 3.
  int64_t workers = std::min<int64_t>(Config.Max_concurrent, static_cast<int64_t>(n));
  if (Config.Max_concurrent <= 0 && n > 0) {
    slog::Warn("Max_concurrent is not positive, running with one worker", {{"max_concurrent", Config.Max_concurrent}});
    workers = 1;
  }

  // Declared before the queues and the join, so it is destroyed after them: the notes are flushed
  // only when no worker can add one.
  Pass_scope pass(*this, pass_ctx);
  Chan<Copier*> copier_q(n);
  // Has room for one result per copier, so a worker can hand over its result and end even while
  // nobody is reading.
  Chan<Completed> done_q(n);
  // The last worker to stop closes the completion queue.
  std::atomic<int64_t> workers_left{workers};
  // Called once for each planned worker, started or not. fetch_sub gives the value before the
  // subtraction, so with 3 workers the calls see 3, 2 and 1, and the one that sees 1 closes the
  // queue.
  auto worker_done = [&] {
    // Nothing of the pass is touched once the queue is closed: the pass may end then.
    if (workers_left.fetch_sub(1) == 1) {
      slog::Info("All workers finished, closed completion channel");
      done_q.Close();
    }
  };
  // Without workers nobody calls worker_done, and the collecting loop below would wait forever.
  if (workers == 0) done_q.Close();

  // Every worker has ended on every way out: the pass context is cancelled
  // and the copier queue closed so that none is left waiting, then the
  // completion queue is drained until the last worker closes it.
  struct Join {
    platform::CancelFunc cancel;
    Chan<Copier*>& q;
    Chan<Completed>& done;
    // After a normal pass both queues are already closed and drained, so this falls straight
    // through. It does its work when an exception leaves the function early, since the workers
    // hold references to these locals.
    ~Join() {
      cancel();
      q.Close();
      while (done.Pop()) {}
    }
  } join{cancel, copier_q, done_q};

  auto worker = [&, pass_ctx = pass_ctx](int64_t number) {
    try {
      // Lives inside the try block, so its destructor has waited for any fetch under way before
      // worker_done can let the pass end.
      Page_prefetcher pf(spawn(), Time);
      while (true) {
        Copier* c = nullptr;
        auto got = copier_q.Pop(pass_ctx, c);
        if (got == Chan<Copier*>::Got::ctx_done) {
          slog::Error("Context done before worker finished", {{"worker_number", number}, {"error", pass_ctx.Err()}});
          break;
        }
        if (got == Chan<Copier*>::Got::closed) {
          slog::Info("Worker finished since copier channel closed", {{"worker_number", number}});
          break;
        }
        slog::Info("Worker started copier", {{"worker_number", number}, {"api_name", c->Pgx_copier_get().Api_name}});
        Table_outcome t = sync_table(pass_ctx, *c, &pf);
        // Pushed under the background context: with pass_ctx, a cancelled pass could lose the
        // result of a table that had already been synced.
        done_q.Push(Context::Background(), Completed{c, t.ran, t.no_change, t.rows_staged});
      }
    } catch (const std::exception& e) {
      // The exception ends this worker only. A copier it held never reaches the completion queue,
      // so the check at the end of the pass lists it as not run.
      slog::Error("Worker stopped by an internal error", {{"worker_number", number}, {"error", std::string(e.what())}});
    } catch (...) {
      slog::Error("Worker stopped by an internal error", {{"worker_number", number}});
    }
    slog::Info("Worker stopped", {{"worker_number", number}});
    worker_done();
  };

  // A worker the executor refuses is counted as done at once. If none starts, the completion queue
  // closes and all tables end up as not run.
  for (int64_t i = 1; i <= workers; ++i)
    if (!exec_->Run([worker, i] { worker(i); })) {
      slog::Error("Worker not started: the run's executor is full", {{"worker_number", i}});
      worker_done();
    }
  slog::Info("Started workers for copiers", {{"num_workers", workers}, {"num_copiers", static_cast<int64_t>(n)}});

  // The queue has room for every copier: filling it never waits for a worker.
  bool all_added = true;
  for (const auto& c : Copiers) {
    if (pass_ctx.Done() || !copier_q.Push(pass_ctx, c.get())) {
      slog::Error("Context done before finished adding copiers", {{"error", pass_ctx.Err()}});
      all_added = false;
      break;
    }
  }
  if (all_added) slog::Info("Finished adding all copiers to channel", {{"num_copiers", static_cast<int64_t>(n)}});
  // Tells the workers that nothing more will come; otherwise they would wait in Pop once the queue
  // ran dry.
  copier_q.Close();

  Pass_result r;
  std::vector<Copier*> completed_ok;
  int64_t ok_no_change = 0;
  int64_t num_with_errors = 0, num_sequential_errors = 0;
  bool cancelled = false;
  // Results are gathered on this thread alone, so the counters need no lock. The loop ends when
  // the last worker has closed the queue and it is empty.
  while (auto d = done_q.Pop()) {
    // An unrun table is no error: it neither adds to the error counts nor breaks a row of
    // failures.
    if (!d->ran) {
      r.not_run.push_back(d->copier);
      continue;
    }
    r.rows_staged += d->rows_staged;
    const auto& pc = d->copier->Pgx_copier_get();
    if (!pc.Errors.empty()) {
      r.failed.push_back(d->copier);
      for (const Error& e : pc.Errors)
        slog::Error("Error in concurrent sync", {{"error", e}, {"api_name", pc.Api_name}});
      ++num_with_errors;
      // Counts failures in a row by order of completion, not by table order: fail, fail, success,
      // fail gives 3 errors in total but 1 in sequence.
      ++num_sequential_errors;
    } else {
      completed_ok.push_back(d->copier);
      ok_no_change += d->no_change;
      num_sequential_errors = 0;
    }
    if (!cancelled && policy.Gives_up(num_with_errors, num_sequential_errors)) {
      slog::Warn("Too many errors, canceling remaining concurrent work",
                 {{"num_sequential_errors", num_sequential_errors}, {"num_with_errors", num_with_errors}});
      // Stops the workers from taking more tables, but the loop keeps draining, so tables that
      // still finish are counted as usual.
      cancel();
      cancelled = true;
    }
  }
  // Copiers no worker took (left in the queue, or never put there) were not run.
  std::set<Copier*> seen(r.failed.begin(), r.failed.end());
  seen.insert(r.not_run.begin(), r.not_run.end());
  seen.insert(completed_ok.begin(), completed_ok.end());
  for (const auto& c : Copiers)
    if (!seen.contains(c.get())) r.not_run.push_back(c.get());
  r.no_change = ok_no_change;
  // Tables without changes are taken out of the successes: 7 completed, 2 of them unchanged, gives
  // 5 loaded.
  r.loaded = static_cast<int64_t>(completed_ok.size()) - ok_no_change;
  return r;
}

void Conductor::retry_failed_copiers(const Context& ctx, const Retry_policy& policy, Pass_result& r) {
  // When the wait is cancelled, r.failed keeps the tables of the first pass and only the error is
  // replaced.
  if (Error e = policy.Wait(ctx, *Time)) {
    r.err = r.not_run.empty() ? e : platform::Errorf(fmt::format("{} copiers not run: %w", r.not_run.size()), e);
    return;
  }
  std::vector<Copier*> still;
  {
    // The pass scope is gone by now, so these syncs run with notes_ null and prior_absent_ empty.
    Page_prefetcher pf(spawn(), Time);
    for (Copier* c : r.failed) {
      auto& pc = c->Pgx_copier_get();
      // Drops the first attempt's errors, so that what is found after the sync belongs to the
      // retry.
      pc.Errors.clear();
      Table_outcome t = sync_table(ctx, *c, &pf);
      r.rows_staged += t.rows_staged;
      if (!pc.Errors.empty()) {
        for (const Error& e : pc.Errors) slog::Error("Retry failed", {{"api_name", pc.Api_name}, {"error", e}});
        still.push_back(c);
      } else {
        slog::Info("Retry success", {{"api_name", pc.Api_name}});
        ++(t.no_change ? r.no_change : r.loaded);
      }
    }
  }
  r.failed = still;
  // Unrun tables are not retried, and they keep the run failed even if each retry succeeds: with 3
  // unrun and none still failing the error is "3 copiers not run".
  if (!still.empty() || !r.not_run.empty()) {
    log_failed_copier_names();
    log_not_run(r.not_run);
    if (still.empty()) r.err = Error::New(fmt::format("{} copiers not run", r.not_run.size()));
    else
      r.err = Error::New(fmt::format("{} copiers still failing after retry: {}{}", still.size(),
                                     join_names(still, ", "), not_run_suffix(r.not_run.size())));
    return;
  }
  slog::Info("All copiers completed successfully after retry", {{"num_copiers", static_cast<int64_t>(Copiers.size())}});
  r.err = {};
}

// Turns exceptions into an error in the result, so that Run::Perform gets to end the batch load
// whatever happened. Counts gathered before an exception are lost with the strategy's own result.
Run_result Conductor::Perform_action(const Context& ctx) {
  Run_result out;
  try {
    if (!Plan.supported) {
      slog::Error("Unsupported action", {{"action", Config.Action}});
      out.err = Error::New("unsupported action");
      return out;
    }
    // Checked before Sync_method, which has no say in a profile run.
    if (Plan.profile) return Run_profile(ctx);
    switch (Sync_method) {
      case enum_::SYNC_ONE_AT_A_TIME: return Run_sync_one_at_a_time(ctx);
      case enum_::SYNC_CONCURRENT:
      case enum_::SYNC_CONCURRENT_MINIMAL: return Run_sync_concurrent_without_retry(ctx);
      case enum_::SYNC_CONCURRENT_WITH_RETRY: return Run_sync_concurrent_with_retry(ctx);
      default: break;  // a single sync runs nothing
    }
    out.tables_selected = static_cast<int64_t>(Copiers.size());
    out.not_run = names(all(Copiers));
  } catch (const std::exception& e) {
    slog::Error("Run stopped by an internal error", {{"error", std::string(e.what())}});
    out.err = Error::New(std::string("run stopped by an internal error: ") + e.what());
  } catch (...) {
    slog::Error("Run stopped by an internal error");
    out.err = Error::New("run stopped by an internal error");
  }
  return out;
}

Run_result Conductor::Run_profile(const Context& ctx) {
  Run_result out;
  out.tables_selected = 1;
  const bc::Table_def* def = bc::Find_table("object_profile");
  if (!def) {
    slog::Error("The object profile is missing from the catalogue");
    out.err = Error::New("the object profile is missing from the catalogue");
    return out;
  }
  // This copier is local and not among Copiers, so the helpers that scan for errors do not see it;
  // its outcome is read from it directly below.
  bc::Table_copier c(*def, Loader->Db);
  c.Pgx_copier_get().Preferred_load_scope = enum_::LOAD_SCOPE_FULL;
  c.Pgx_copier_get().Background = spawn();
  // Marked begun so that the profile run shows among the batch loads of its time.
  if (Batch_load_id != 0)
    if (Error e = Loader->Start_batch_load(ctx, Batch_load_id, platform::ToTime(Time->Now())))
      slog::Error("Failed to mark profile batch load begun", {{"error", e}, {"batch_load_id", Batch_load_id}});
  Page_prefetcher pf(spawn(), Time);
  Table_outcome t = sync_table(ctx, c, &pf);
  const auto& pc = c.Pgx_copier_get();
  out.rows_staged = t.rows_staged;
  if (!t.ran) out.not_run.push_back(pc.Api_name);
  else if (!pc.Errors.empty()) out.failed.push_back(pc.Api_name);
  else ++(t.no_change ? out.tables_no_change : out.tables_loaded);
  // The table's own errors come first; the context's error is used only when the table did not run
  // and recorded none.
  if (!pc.Errors.empty()) out.err = Error::Join(pc.Errors);
  else if (!t.ran) out.err = ctx.Err();
  slog::Info("Profile completed");
  return out;
}

}  // namespace conductor
