/*
 * Keeps one database session open for a running service process and uses it to register the
 * instance, hold its advisory locks and take the lock that lets one instance at a time run a batch
 * load. A keeper thread started by Start checks the session each round, replaces it when lost,
 * passes on cancel requests and closes orphaned loads. Acquire_run_lock and Release_run_lock,
 * called from outside that thread, share the session with it under mu_. Since the locks live and
 * die with the session, replacing it means taking them again.
 */
#include "streamer/instance.h"

#include <unistd.h>

#include <climits>

#include "platform/log.h"
#include "platform/time.h"

namespace streamer {

namespace {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a cut-off name still ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace

// Host, pid and start time joined by colons. A pid can be reused on the same host, so the start
// time, cut to whole seconds, tells the two processes apart.
std::string Make_instance_id(std::chrono::system_clock::time_point started) {
  return host_name() + ":" + std::to_string(::getpid()) + ":" +
         platform::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(platform::ToTime(started)));
}

Instance::Instance(std::string conn_str, std::chrono::system_clock::time_point started,
                   std::shared_ptr<loader::Loader> store, Instance_options options)
    : conn_str_(std::move(conn_str)),
      id_(Make_instance_id(started)),
      started_(started),
      store_(std::move(store)),
      opts_(options) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

Instance::~Instance() {
  // Cancelling first ends the keeper's sleep or running query, so the join is short. Only after it
  // is the session taken apart.
  stop_();
  if (keeper_.joinable()) keeper_.join();
  std::lock_guard lk(mu_);
  if (session_) {
    // Closing the session frees its locks only once the server has noticed;
    // unlocking first lets a start right after this one see this instance gone.
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), opts_.statement_timeout);
    platform::CancelOnExit guard{cancel};
    // Failing, the close below frees them too.
    int64_t done = 0;
    (void)session_->QueryRow(ctx, "SELECT count(*) FROM (SELECT pg_advisory_unlock_all()) AS u")->Scan({&done});
  }
  session_.reset();
}

// Returns true once the instance has a number. A failed first try ends the wait early with false,
// but the keeper goes on trying.
bool Instance::Start(On_cancel on_cancel, std::chrono::nanoseconds wait) {
  on_cancel_ = std::move(on_cancel);
  keeper_ = std::thread([this] { keeper(); });
  std::unique_lock lk(mu_);
  registered_.wait_for(lk, wait, [&] { return no_.load() != 0 || first_try_done_; });
  return no_.load() != 0;
}

void Instance::drop_session() {
  if (!session_) return;
  slog::Error("lost the instance's database session: taking its locks again", {{"instance", id_}});
  session_.reset();
}

// Needs mu_ held. The new session becomes session_ only after registration or relocking succeeds;
// an early return drops it, and the next call starts afresh.
Error Instance::ensure_session(const Context& ctx) {
  if (session_ && !session_->Broken()) return {};
  session_.reset();
  auto s = dbw::Session::Open(ctx, conn_str_);
  if (!s) return s.error();
  int32_t no = no_.load();
  // Zero means not yet registered. Later sessions keep the number and only lock it again, which
  // fails while the old session still holds it on the server.
  if (no == 0) {
    const auto at = platform::ToTime(started_);
    Error e = (*s)->QueryRow(ctx, "CALL etl.instance_register($1, $2, $3, $4, NULL)",
                             {id_, host_name(), static_cast<int32_t>(::getpid()), at})
                  ->Scan({&no});
    if (e) return e;
  } else {
    bool locked = false;
    Error e = (*s)->QueryRow(ctx, "SELECT pg_try_advisory_lock(etl.instance_lock_class(), $1)", {no})->Scan({&locked});
    if (e) return e;
    if (!locked) return Error::New("another session holds this instance's lock");
  }
  session_ = std::move(*s);
  if (run_lock_held_) {
    // The run going on here lost its lock with the old session.
    auto got = try_run_lock(ctx);
    if (!got || !*got)
      slog::Error(
          "the run lock could not be taken again after a lost database session: another instance may run a "
          "batch load at the same time",
          {{"instance", id_}});
  }
  // The exchange gives zero only for the first registration, so reconnects neither log it nor wake
  // Start again.
  if (no_.exchange(no) == 0) {
    slog::Info("Service instance registered", {{"instance", id_}, {"instance_no", static_cast<int64_t>(no)}});
    registered_.notify_all();
  }
  return {};
}

void Instance::reap(const Context& ctx) {
  auto found = store_->Orphaned_batch_loads(ctx);
  if (!found) return;  // the next look tries again
  // A load is closed only when two successful looks in a row find it. If one look finds 7 and the
  // next 7 and 9, the second closes 7 and leaves 9 for the third.
  std::set<int64_t> now(found->begin(), found->end());
  for (int64_t id : now) {
    if (!orphans_seen_.contains(id)) continue;
    auto closed = store_->Close_orphaned_batch_load(ctx, id);
    if (closed && *closed)
      slog::Info("Closed a batch load left by a stopped service instance", {{"batch_load_id", id}});
  }
  orphans_seen_ = std::move(now);
}

void Instance::keeper() {
  auto clock = platform::SystemTimeSource();
  bool failing = false;
  auto next_reap = clock->Monotonic() + opts_.reap_every;
  while (!stop_ctx_.Done()) {
    try {
      // One time limit covers the whole round, from the session check to the reaping, and stopping
      // the instance cancels it too.
      auto [ctx, cancel] = platform::WithTimeout(stop_ctx_, opts_.statement_timeout);
      platform::CancelOnExit guard{cancel};
      Error e;
      {
        std::lock_guard lk(mu_);
        // A session the server has dropped still looks open until it is used.
        int32_t one = 0;
        if (session_ && session_->QueryRow(ctx, "SELECT 1")->Scan({&one})) drop_session();
        e = ensure_session(ctx);
        if (!first_try_done_) {
          first_try_done_ = true;
          registered_.notify_all();
        }
      }
      if (e) {
        if (!failing && !stop_ctx_.Done())
          slog::Error("the instance's database session is not available", {{"instance", id_}, {"error", e}});
        failing = true;
      } else {
        if (failing) slog::Info("the instance's database session is back", {{"instance", id_}});
        failing = false;
        auto asked = store_->Cancel_requests(ctx, no_.load());
        if (asked) {
          for (auto& [id, msg] : *asked) {
            // A request may be returned round after round; the callback gets each load id once. It
            // runs on this thread without mu_ held.
            if (!cancels_passed_.insert(id).second) continue;
            slog::Info("cancel asked through another instance", {{"batch_load_id", id}});
            if (on_cancel_) on_cancel_(id, msg);
          }
        }
        if (clock->Monotonic() >= next_reap) {
          reap(ctx);
          next_reap = clock->Monotonic() + opts_.reap_every;
        }
      }
    } catch (const std::exception& ex) {
      // An exception leaving the thread function would end the process; caught here, it costs one
      // round.
      slog::Error("instance keeper failed", {{"error", std::string(ex.what())}});
    }
    clock->SleepFor(stop_ctx_, opts_.poll);
  }
}

// Needs mu_ held and a session. False means another session has the lock; an error means the
// question got no answer.
Result<bool> Instance::try_run_lock(const Context& ctx) {
  bool locked = false;
  Error e = session_->QueryRow(ctx, "SELECT pg_try_advisory_lock(etl.run_lock_class(), 0)")->Scan({&locked});
  if (e) return platform::Fail(e);
  return locked;
}

// Tries until the lock is taken or ctx ends. mu_ is let go before each pause, so the keeper can
// use the session meanwhile.
Error Instance::Acquire_run_lock(const Context& ctx) {
  auto clock = platform::SystemTimeSource();
  bool told = false;
  for (;;) {
    {
      auto [sctx, cancel] = platform::WithTimeout(ctx, opts_.statement_timeout);
      platform::CancelOnExit guard{cancel};
      std::lock_guard lk(mu_);
      Error e = ensure_session(sctx);
      if (!e) {
        // The try itself shows whether the session still answers.
        auto got = try_run_lock(sctx);
        if (got && *got) {
          run_lock_held_ = true;
          return {};
        }
        if (!got) {
          e = got.error();
          drop_session();
        }
      }
      if (e && !told) slog::Error("waiting for the database to take the run lock", {{"error", e}});
      else if (!e && !told) slog::Info("waiting for the run lock: another instance is running a batch load");
      // One message per call, however many tries follow.
      told = true;
    }
    if (clock->SleepFor(ctx, opts_.run_lock_retry)) return ctx.Err();
  }
}

void Instance::Release_run_lock() {
  std::lock_guard lk(mu_);
  if (!run_lock_held_) return;
  // Cleared before anything can fail, so a later reconnect does not take the lock back for a
  // finished run.
  run_lock_held_ = false;
  if (!session_ || session_->Broken()) return;
  // Independent of the run's own context, so a cancelled run can still give up its lock.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), opts_.statement_timeout);
  platform::CancelOnExit guard{cancel};
  bool released = false;
  if (Error e = session_->QueryRow(ctx, "SELECT pg_advisory_unlock(etl.run_lock_class(), 0)")->Scan({&released})) {
    // Held by a session that cannot answer: it goes with that session.
    slog::Error("releasing the run lock failed: closing the instance's session", {{"error", e}});
    session_.reset();
  }
}

}  // namespace streamer
