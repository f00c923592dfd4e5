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
  bool SleepUntilWall(const Context& ctx, WallTime t) override {
    // Short steps, so that a wall-clock change (or a suspended machine) is
    // noticed within a minute rather than after the planned sleep.
    for (;;) {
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

template <class Reached>
bool ManualTimeSource::sleep(const Context& ctx, Reached reached) {
  // Registered before taking the lock: the callback runs at once when the
  // context has already ended, and it takes the lock itself.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (ctx.Done()) return true;
  if (reached()) return false;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return ctx.Done() || reached(); });
  --sleepers_;
  return !reached();
}

bool ManualTimeSource::SleepUntil(const Context& ctx, MonoTime t) {
  if (mode_ == Mode::Jump) {
    if (ctx.Done()) return true;
    std::lock_guard lk(mu_);
    if (t > mono_) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(t - mono_);
      mono_ = t;
    }
    return ctx.Done();
  }
  return sleep(ctx, [&] { return mono_ >= t; });
}

bool ManualTimeSource::SleepUntilWall(const Context& ctx, WallTime t) {
  if (mode_ == Mode::Jump) {
    if (ctx.Done()) return true;
    std::lock_guard lk(mu_);
    if (t > wall_) {
      mono_ += std::chrono::duration_cast<Clock::duration>(t - wall_);
      wall_ = t;
    }
    return ctx.Done();
  }
  return sleep(ctx, [&] { return wall_ >= t; });
}

void ManualTimeSource::Advance(Clock::duration d) {
  std::lock_guard lk(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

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
