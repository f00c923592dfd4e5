/*
 * Implements a time source over the real clocks and one whose wall and monotonic times move only
 * on request. In the manual source, mu_ guards both times, the sleeper count and the pending
 * deadlines, and cv_ wakes sleepers as well as a thread waiting for sleepers to appear. Code that
 * moves monotonic time collects the reached deadlines under the lock and fires them after letting
 * go of it.
 */
#include "platform/clock.h"

#include <algorithm>

#include "platform/no_destructor.h"

namespace platform {

namespace {

class SystemTime final : public TimeSource {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return Clock::now(); }
  bool SleepUntil(const Context& ctx, MonoTime t) override { return ctx.WaitUntil(t); }
  std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) override {
    return platform::WithDeadline(parent, deadline);
  }
  bool SleepUntilWall(const Context& ctx, WallTime t) override {
    // Short steps, so that a wall-clock change (or a suspended machine) is
    // noticed within a minute rather than after the planned sleep.
    for (;;) {
      // Checked before the time, so an ended context gives true even when t has already passed.
      if (ctx.Done()) return true;
      const auto now = Now();
      if (now >= t) return false;
      const auto step =
          std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(t - now), std::chrono::minutes(1));
      if (ctx.WaitFor(step)) return true;
    }
  }
};

}  // namespace

std::shared_ptr<TimeSource> SystemTimeSource() {
  static const NoDestructor<std::shared_ptr<TimeSource>> s(std::make_shared<SystemTime>());
  return *s;
}

// mono_ is initialised from mono_start_, so mono_start_ must stay declared before it in the class.
ManualTimeSource::ManualTimeSource(WallTime wall_start, Mode mode)
    : mode_(mode), wall_(wall_start), mono_start_(MonoTime{} + std::chrono::hours(1)), mono_(mono_start_) {}

TimeSource::WallTime ManualTimeSource::Now() {
  std::lock_guard lk(mu_);
  return wall_;
}

TimeSource::MonoTime ManualTimeSource::Monotonic() {
  std::lock_guard lk(mu_);
  return mono_;
}

// Blocking sleep. `reached` is called with mu_ held, so it must read the time fields directly;
// Now() or Monotonic() would lock mu_ a second time.
template <class Reached>
bool ManualTimeSource::sleep(const Context& ctx, Reached reached) {
  // Registered before taking the lock: the callback runs at once when the
  // context has already ended, and it takes the lock itself.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  // Declared after reg so that it is released first: reg's destructor may wait for a running
  // callback, and that callback needs mu_.
  std::unique_lock lk(mu_);
  if (ctx.Done()) return true;
  if (reached()) return false;
  ++sleepers_;
  // Wakes WaitForSleepers, which shares this condition variable, to look at the new count.
  cv_.notify_all();
  cv_.wait(lk, [&] { return ctx.Done() || reached(); });
  --sleepers_;
  // After a wait the time decides: if t was reached, the result is false even when the context has
  // ended too.
  return !reached();
}

std::vector<ExpireFunc> ManualTimeSource::take_reached_locked() {
  std::vector<ExpireFunc> out;
  while (!deadlines_.empty() && deadlines_.begin()->first <= mono_) {
    out.push_back(std::move(deadlines_.begin()->second));
    deadlines_.erase(deadlines_.begin());
  }
  return out;
}

void ManualTimeSource::expire(std::vector<ExpireFunc> reached) {
  for (auto& e : reached) e();
}

std::pair<Context, CancelFunc> ManualTimeSource::WithDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel, expire_fn] = WithKeptDeadline(parent, deadline);
  bool reached = false;
  {
    std::lock_guard lk(mu_);
    // A deadline equal to the current time counts as reached. Testing and storing under one lock
    // keeps an Advance from slipping in between and missing it.
    reached = deadline <= mono_;
    if (!reached) deadlines_.emplace(deadline, expire_fn);
  }
  if (reached) expire_fn();
  return {ctx, cancel};
}

// With a sleep of 10 s and a context deadline 4 s away, both clocks move 4 s, the deadline is
// fired, and the result is true. This needs a context whose deadline is on this source's clock.
template <class HowFar>
bool ManualTimeSource::jump(const Context& ctx, HowFar how_far) {
  if (ctx.Done()) return true;
  const auto deadline = ctx.Deadline();
  std::vector<ExpireFunc> reached;
  {
    std::lock_guard lk(mu_);
    Clock::duration d = how_far();
    // A sleep never outlasts its own context: it jumps to the deadline at most.
    if (deadline) d = std::min<Clock::duration>(d, *deadline - mono_);
    // A target already passed gives a negative distance; the clocks then stay put.
    if (d > Clock::duration::zero()) {
      mono_ += d;
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    reached = take_reached_locked();
  }
  expire(std::move(reached));
  return ctx.Done();
}

bool ManualTimeSource::SleepUntil(const Context& ctx, MonoTime t) {
  if (mode_ == Mode::Jump) return jump(ctx, [&] { return t - mono_; });
  return sleep(ctx, [&] { return mono_ >= t; });
}

bool ManualTimeSource::SleepUntilWall(const Context& ctx, WallTime t) {
  if (mode_ == Mode::Jump) return jump(ctx, [&] { return std::chrono::duration_cast<Clock::duration>(t - wall_); });
  return sleep(ctx, [&] { return wall_ >= t; });
}

// Sleepers are notified before the deadlines fire, but need mu_ to go on. Callbacks of contexts
// that expire run on the calling thread, before this returns.
void ManualTimeSource::Advance(Clock::duration d) {
  std::vector<ExpireFunc> reached;
  {
    std::lock_guard lk(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    reached = take_reached_locked();
    cv_.notify_all();
  }
  expire(std::move(reached));
}

// May also move the time backwards. Deadlines are monotonic, so none is fired here.
void ManualTimeSource::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
  cv_.notify_all();
}

Clock::duration ManualTimeSource::Elapsed() {
  std::lock_guard lk(mu_);
  return mono_ - mono_start_;
}

bool ManualTimeSource::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace platform
