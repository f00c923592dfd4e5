// The one time source of the process: wall time, monotonic time and a
// cancellable sleep. Code that waits or stamps takes a TimeSource so tests
// can drive time by hand.
//
// (platform::Clock, in context.h, is the monotonic std clock type itself.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

  // A child of `parent` that ends with DeadlineExceeded() once Monotonic()
  // reaches `deadline`; its Deadline() is on this source's monotonic clock.
  virtual std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) = 0;

  bool SleepFor(const Context& ctx, Clock::duration d) { return SleepUntil(ctx, Monotonic() + d); }
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
    return WithDeadline(parent, Monotonic() + d);
  }
};

// The real clocks; shared, lives for the whole process.
std::shared_ptr<TimeSource> SystemTimeSource();

// The process's clocks read directly: only for timing real I/O (sockets,
// database connections, the task pool, log lines), where no test drives time.
// Everything else takes a TimeSource.
inline TimeSource::MonoTime MonotonicNow() { return Clock::now(); }
inline TimeSource::WallTime WallNow() { return std::chrono::system_clock::now(); }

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
  // Ends when Advance (or a sleep in the Jump mode) reaches the deadline.
  std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) override;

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
  // The Jump mode's sleep: moves both clocks forward by how_far() (read under the lock).
  template <class HowFar>
  bool jump(const Context& ctx, HowFar how_far);
  // Takes out the deadlines reached; the caller expires them without the lock
  // (ending a context runs callbacks that take it).
  std::vector<ExpireFunc> take_reached_locked();
  static void expire(std::vector<ExpireFunc> reached);

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  WallTime wall_;
  MonoTime mono_start_;
  MonoTime mono_;
  int sleepers_ = 0;
  std::multimap<MonoTime, ExpireFunc> deadlines_;
};

}  // namespace platform
