// The one time source of the process: wall time, monotonic time and a
// cancellable sleep. Code that waits or stamps takes a TimeSource so tests
// can drive time by hand.
//
// (platform::Clock, in context.h, is the monotonic std clock type itself.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/context.h"

namespace platform {

class TimeSource {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = Clock::time_point;

  virtual ~TimeSource() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Waits until Monotonic() >= t or the context ends; true when the context ended.
  virtual bool SleepUntil(const Context& ctx, MonoTime t) = 0;
  // Waits until Now() >= t or the context ends; true when the context ended.
  // Follows changes of the wall clock (a suspended machine, a clock step).
  virtual bool SleepUntilWall(const Context& ctx, WallTime t) = 0;

  bool SleepFor(const Context& ctx, Clock::duration d) { return SleepUntil(ctx, Monotonic() + d); }
};

// The real clocks; shared, lives for the whole process.
std::shared_ptr<TimeSource> SystemTimeSource();

// A time source that moves only when told. In the Blocking mode sleepers wait
// until Advance/SetWall passes their time (for code on other threads); in the
// Jump mode a sleep moves the time to its end at once (for loops run inline).
class ManualTimeSource : public TimeSource {
 public:
  enum class Mode { Blocking, Jump };
  explicit ManualTimeSource(WallTime wall_start = WallTime{}, Mode mode = Mode::Blocking);

  WallTime Now() override;
  MonoTime Monotonic() override;
  bool SleepUntil(const Context& ctx, MonoTime t) override;
  bool SleepUntilWall(const Context& ctx, WallTime t) override;

  // Moves both clocks forward.
  void Advance(Clock::duration d);
  // Sets the wall clock alone (a clock step); the monotonic clock stays.
  void SetWall(WallTime t);
  // Time the monotonic clock has moved since the start.
  Clock::duration Elapsed();
  // Waits (at most `timeout`, real time) until at least `n` sleepers wait.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  template <class Reached>
  bool sleep(const Context& ctx, Reached reached);

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  WallTime wall_;
  MonoTime mono_start_;
  MonoTime mono_;
  int sleepers_ = 0;
};

}  // namespace platform
