// The run strategies: one table after another, a concurrent pass that cancels
// itself after too many failures, and that pass followed by a serial retry.
#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <set>
#include <thread>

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

std::string not_run_suffix(size_t n) { return n == 0 ? "" : fmt::format(", {} not run", n); }

// A copier a worker handed back, and whether its sync began.
struct Completed {
  Copier* copier = nullptr;
  bool ran = false;
};

}  // namespace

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
  if (Batch_load_id == 0) Batch_load_id = Config.Batch_load_id;
  if (Batch_load_id != 0) {
    (void)Loader->Start_batch_load(ctx, Batch_load_id, platform::ToTime(Time->Now()));
    slog::Info("Using provided batch_load_id", {{"batch_load_id", Batch_load_id}});
    return {};
  }
  if (Copiers.size() > 1) {
    Error e = Start_new_batch_load(ctx);
    slog::Info("Setup new load for multiple copiers",
               {{"batch_load_id", Batch_load_id}, {"num_copiers", static_cast<int64_t>(Copiers.size())}});
    return e;
  }
  return {};
}

void Conductor::apply_restart_at(const std::string& restart_at) {
  if (restart_at.empty()) return;
  auto it = std::find_if(Copiers.begin(), Copiers.end(),
                         [&](const Copier_ptr& c) { return c->Pgx_copier_get().Api_name == restart_at; });
  if (it == Copiers.end()) return;
  Copiers.erase(Copiers.begin(), it);
}

void Conductor::look_up_prior_modified_at(const Context& ctx, const std::vector<Copier*>& copiers) {
  std::vector<int64_t> ids;
  for (Copier* c : copiers) {
    const auto& pc = c->Pgx_copier_get();
    if (pc.Preferred_load_scope == enum_::LOAD_SCOPE_INCREMENTAL && !pc.Prior_modified_at)
      ids.push_back(pc.Sink_table_id);
  }
  if (ids.size() < 2) return;
  auto found = Loader->Find_prior_modified_at_all(ctx, ids, Fetcher->Base_uri());
  // On failure each table asks for itself, and logs what goes wrong then.
  if (!found) return;
  for (Copier* c : copiers) {
    auto& pc = c->Pgx_copier_get();
    auto it = found->find(pc.Sink_table_id);
    if (it == found->end() || pc.Prior_modified_at) continue;
    if (it->second) pc.Prior_modified_at = it->second;
    else prior_absent_.insert(pc.Sink_table_id);
  }
}

Conductor::Pass_scope::Pass_scope(Conductor& c, const Context& ctx) : c_(c) {
  std::vector<Copier*> copiers;
  for (const auto& p : c.Copiers) copiers.push_back(p.get());
  c.look_up_prior_modified_at(ctx, copiers);
  notes_ = std::make_unique<No_change_notes>(
      [loader = c.Loader.get(), id = c.Batch_load_id](const std::vector<int64_t>& ids) {
        (void)loader->Update_batch_load_add_no_change_tables_all(id, ids);
      });
  c.notes_ = notes_.get();
}

Conductor::Pass_scope::~Pass_scope() {
  c_.notes_ = nullptr;
  notes_.reset();
  c_.prior_absent_.clear();
}

void Conductor::finish_batch_load_with_log(const Context& ctx) {
  int64_t id = Batch_load_id;
  if (Error e = Finish_batch_load(ctx))
    slog::Error("Failed to finish batch load", {{"error", e}, {"batch_load_id", id}});
}

namespace {
// Runs `f` on every way out of a scope.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;
}  // namespace

Error Conductor::Run_sync_one_at_a_time(const Context& ctx) {
  Preferred_load_scope = Config.Load_scope;
  if (Error e = setup_load(ctx)) return e;
  Finally finish{[&] { finish_batch_load_with_log(ctx); }};

  Error stopped;
  std::vector<Copier*> not_run;
  Pass_scope pass(*this, ctx);
  Page_prefetcher pf;
  for (const auto& c : Copiers) {
    if (!stopped && ctx.Done()) stopped = ctx.Err();
    if (stopped || !sync_table(ctx, *c, &pf)) {
      if (!stopped) stopped = ctx.Err();
      not_run.push_back(c.get());
    }
  }
  log_copier_errors();
  log_failed_copier_names();
  const size_t total = Copiers.size();
  if (stopped) {
    log_not_run(not_run);
    return platform::Errorf(fmt::format("{} of {} copiers not run: %w", not_run.size(), total), stopped);
  }
  if (int64_t failed = count_failed_copiers(); failed > 0)
    return Error::New(fmt::format("{} of {} copiers had errors", failed, total));
  slog::Info("Sync one at a time completed successfully", {{"num_copiers", static_cast<int64_t>(total)}});
  return {};
}

std::pair<std::vector<Copier*>, Error> Conductor::Run_sync_concurrent_without_retry(const Context& ctx) {
  Finally finish{[&] { finish_batch_load_with_log(ctx); }};
  Pass_result r = run_sync_concurrent(ctx);
  return {std::move(r.failed), std::move(r.err)};
}

Conductor::Pass_result Conductor::run_sync_concurrent(const Context& ctx) {
  Preferred_load_scope = Config.Load_scope;
  apply_restart_at(Config.Restart_at);
  if (Error e = setup_load(ctx)) {
    Pass_result r;
    for (const auto& c : Copiers) r.not_run.push_back(c.get());
    r.err = e;
    return r;
  }
  Pass_result r = run_concurrent_with_cancel(ctx);
  const int64_t total = static_cast<int64_t>(Copiers.size());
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

Conductor::Pass_result Conductor::run_concurrent_with_cancel(const Context& ctx) {
  auto [pass_ctx, cancel] = platform::WithCancel(ctx);
  const size_t n = Copiers.size();
  int64_t workers = std::min<int64_t>(Max_concurrent, static_cast<int64_t>(n));
  if (Max_concurrent <= 0 && n > 0) {
    slog::Warn("Max_concurrent is not positive, running with one worker", {{"max_concurrent", Max_concurrent}});
    workers = 1;
  }

  Pass_scope pass(*this, pass_ctx);
  Chan<Copier*> copier_q(n);
  Chan<Completed> done_q(n);
  std::latch workers_left(workers);

  // Every thread of the pass is joined on every way out; the pass context is
  // cancelled and the copier queue closed first so that none is left waiting.
  struct Threads {
    platform::CancelFunc cancel;
    Chan<Copier*>& q;
    std::vector<std::jthread> ts;
    ~Threads() {
      cancel();
      q.Close();
      ts.clear();
    }
  } threads{cancel, copier_q, {}};
  threads.ts.reserve(static_cast<size_t>(workers) + 2);

  auto worker = [&, pass_ctx = pass_ctx](int64_t number) {
    try {
      Page_prefetcher pf;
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
        bool ran = sync_table(pass_ctx, *c, &pf);
        done_q.Push(Context::Background(), Completed{c, ran});
      }
    } catch (const std::exception& e) {
      slog::Error("Worker stopped by an internal error", {{"worker_number", number}, {"error", std::string(e.what())}});
    } catch (...) {
      slog::Error("Worker stopped by an internal error", {{"worker_number", number}});
    }
    slog::Info("Worker stopped", {{"worker_number", number}});
    workers_left.count_down();
  };

  for (int64_t i = 1; i <= workers; ++i) threads.ts.emplace_back(worker, i);
  slog::Info("Started workers for copiers", {{"num_workers", workers}, {"num_copiers", static_cast<int64_t>(n)}});

  threads.ts.emplace_back([&, pass_ctx = pass_ctx] {
    for (const auto& c : Copiers) {
      if (pass_ctx.Done() || !copier_q.Push(pass_ctx, c.get())) {
        slog::Error("Context done before finished adding copiers", {{"error", pass_ctx.Err()}});
        copier_q.Close();
        return;
      }
    }
    slog::Info("Finished adding all copiers to channel", {{"num_copiers", static_cast<int64_t>(n)}});
    copier_q.Close();
  });
  threads.ts.emplace_back([&] {
    workers_left.wait();
    done_q.Close();
    slog::Info("All workers finished, closed completion channel");
  });

  Pass_result r;
  std::vector<Copier*> completed_ok;
  int64_t num_with_errors = 0, num_sequential_errors = 0;
  bool cancelled = false;
  while (auto d = done_q.Pop()) {
    if (!d->ran) {
      r.not_run.push_back(d->copier);
      continue;
    }
    const auto& pc = d->copier->Pgx_copier_get();
    if (!pc.Errors.empty()) {
      r.failed.push_back(d->copier);
      for (const Error& e : pc.Errors)
        slog::Error("Error in concurrent sync", {{"error", e}, {"api_name", pc.Api_name}});
      ++num_with_errors;
      ++num_sequential_errors;
    } else {
      completed_ok.push_back(d->copier);
      num_sequential_errors = 0;
    }
    if (!cancelled && (num_with_errors >= kMax_tables_with_errors || num_sequential_errors >= kMax_sequential_errors)) {
      slog::Warn("Too many errors, canceling remaining concurrent work",
                 {{"num_sequential_errors", num_sequential_errors}, {"num_with_errors", num_with_errors}});
      cancel();
      cancelled = true;
    }
  }
  threads.ts.clear();  // all have ended once the completion queue closed; join them
  // Copiers no worker took (left in the queue, or never put there) were not run.
  std::set<Copier*> seen(r.failed.begin(), r.failed.end());
  seen.insert(r.not_run.begin(), r.not_run.end());
  seen.insert(completed_ok.begin(), completed_ok.end());
  for (const auto& c : Copiers)
    if (!seen.contains(c.get())) r.not_run.push_back(c.get());
  return r;
}

Error Conductor::Wait_before_retry(const Context& ctx) {
  slog::Info("Waiting before serial retry of failed copiers", {{"retry_delay", Config.Retry_delay}});
  if (Time->SleepFor(ctx, Config.Retry_delay)) {
    Error e = ctx.Err();
    slog::Info("Retry wait cancelled", {{"error", e}});
    return e;
  }
  return {};
}

void Conductor::Retry_failed_copiers(const Context& ctx, const std::vector<Copier*>& failed) {
  Page_prefetcher pf;
  for (Copier* c : failed) {
    auto& pc = c->Pgx_copier_get();
    pc.Errors.clear();
    (void)sync_table(ctx, *c, &pf);
    if (!pc.Errors.empty()) {
      for (const Error& e : pc.Errors) slog::Error("Retry failed", {{"api_name", pc.Api_name}, {"error", e}});
    } else {
      slog::Info("Retry success", {{"api_name", pc.Api_name}});
    }
  }
}

Error Conductor::Run_sync_concurrent_with_retry(const Context& ctx) {
  Finally finish{[&] { finish_batch_load_with_log(ctx); }};
  Pass_result r = run_sync_concurrent(ctx);
  if (!r.err) return {};
  // Nothing to retry (the batch load could not begin, or tables were only
  // left unrun): waiting would change nothing, and success would be false.
  if (r.failed.empty()) return r.err;
  if (Error e = Wait_before_retry(ctx))
    return r.not_run.empty() ? e : platform::Errorf(fmt::format("{} copiers not run: %w", r.not_run.size()), e);
  Retry_failed_copiers(ctx, r.failed);
  std::vector<Copier*> still;
  for (Copier* c : r.failed)
    if (!c->Pgx_copier_get().Errors.empty()) still.push_back(c);
  if (!still.empty() || !r.not_run.empty()) {
    log_failed_copier_names();
    log_not_run(r.not_run);
    if (still.empty()) return Error::New(fmt::format("{} copiers not run", r.not_run.size()));
    return Error::New(fmt::format("{} copiers still failing after retry: {}{}", still.size(), join_names(still, ", "),
                                  not_run_suffix(r.not_run.size())));
  }
  slog::Info("All copiers completed successfully after retry", {{"num_copiers", static_cast<int64_t>(Copiers.size())}});
  return {};
}

void Conductor::Perform_action(const Context& ctx, std::string_view action, std::shared_ptr<dbw::DBW> db) {
  try {
    auto [supported, sm] = Is_action_supported(action);
    if (!supported) {
      slog::Error("Unsupported action", {{"action", std::string(action)}});
      return;
    }
    if (sm == enum_::SYNC_UNSPECIFIED) {
      Run_profile(ctx, std::move(db));
      return;
    }
    Sync_method = sm;
    if (sm == enum_::SYNC_ONE_AT_A_TIME) (void)Run_sync_one_at_a_time(ctx);
    else if (sm == enum_::SYNC_CONCURRENT || sm == enum_::SYNC_CONCURRENT_MINIMAL)
      (void)Run_sync_concurrent_without_retry(ctx);
    else if (sm == enum_::SYNC_CONCURRENT_WITH_RETRY) (void)Run_sync_concurrent_with_retry(ctx);
  } catch (const std::exception& e) {
    slog::Error("Run stopped by an internal error", {{"error", std::string(e.what())}});
  } catch (...) {
    slog::Error("Run stopped by an internal error");
  }
}

void Conductor::Profile(const Context& ctx, std::shared_ptr<dbw::DBW> db) {
  const bc::Table_def* def = bc::Find_table("object_profile");
  if (!def) {
    slog::Error("The object profile is missing from the catalogue");
    return;
  }
  bc::Table_copier c(*def, std::move(db));
  c.Pgx_copier_get().Preferred_load_scope = enum_::LOAD_SCOPE_FULL;
  // Marked begun so that the profile run shows among the batch loads of its time.
  if (Batch_load_id != 0)
    if (Error e = Loader->Start_batch_load(ctx, Batch_load_id, platform::ToTime(Time->Now())))
      slog::Error("Failed to mark profile batch load begun", {{"error", e}, {"batch_load_id", Batch_load_id}});
  Page_prefetcher pf;
  (void)sync_table(ctx, c, &pf);
}

void Conductor::Run_profile(const Context& ctx, std::shared_ptr<dbw::DBW> db) {
  Profile(ctx, std::move(db));
  slog::Info("Profile completed");
}

}  // namespace conductor
