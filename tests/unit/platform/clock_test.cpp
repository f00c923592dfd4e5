#include "platform/clock.h"

#include <gtest/gtest.h>

#include <future>

using namespace platform;
using namespace std::chrono_literals;

TEST(Clock, SystemSleepsAndWakesOnCancel) {
  auto clock = SystemTimeSource();
  const auto t0 = clock->Monotonic();
  EXPECT_FALSE(clock->SleepFor(Context::Background(), 5ms));
  EXPECT_GE(clock->Monotonic() - t0, 5ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sleeper = std::async(std::launch::async, [&, c = ctx] { return clock->SleepUntilWall(c, clock->Now() + 1h); });
  cancel();
  EXPECT_TRUE(sleeper.get());
  EXPECT_FALSE(clock->SleepUntilWall(Context::Background(), clock->Now() - 1s));
}

TEST(Clock, ManualBlockingWakesSleepersWhenTimePasses) {
  ManualTimeSource clock(TimeSource::WallTime{} + 1000h);
  auto mono = std::async(std::launch::async, [&] { return clock.SleepFor(Context::Background(), 10s); });
  auto wall = std::async(std::launch::async,
                         [&] { return clock.SleepUntilWall(Context::Background(), TimeSource::WallTime{} + 1001h); });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(9s);
  EXPECT_EQ(mono.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_FALSE(mono.get());
  clock.SetWall(TimeSource::WallTime{} + 1001h);  // a clock step wakes the wall sleeper only
  EXPECT_FALSE(wall.get());
  EXPECT_EQ(clock.Elapsed(), 10s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return clock.SleepFor(c, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  EXPECT_TRUE(cancelled.get());
  EXPECT_TRUE(clock.SleepFor(ctx, 1s));  // an ended context returns at once
}

TEST(Clock, ManualJumpMovesTimeToTheSleepsEnd) {
  ManualTimeSource clock({}, ManualTimeSource::Mode::Jump);
  EXPECT_FALSE(clock.SleepFor(Context::Background(), 250ms));
  EXPECT_FALSE(clock.SleepUntilWall(Context::Background(), clock.Now() + 1s));
  EXPECT_EQ(clock.Elapsed(), 1250ms);
  EXPECT_EQ(clock.Now(), TimeSource::WallTime{} + 1250ms);
}

// Deadlines taken from a time source end on that source's time: a test's
// manual clock drives them, and a real one never ends them early.
TEST(Clock, DeadlinesFollowTheirTimeSource) {
  ManualTimeSource clock;
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 30s);
  CancelOnExit guard{cancel};
  auto [child, child_cancel] = WithCancel(ctx);
  CancelOnExit child_guard{child_cancel};
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline() - clock.Monotonic(), 30s);
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  auto sleeper = std::async(std::launch::async, [&, c = ctx] { return clock.SleepFor(c, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  EXPECT_TRUE(sleeper.get());  // the deadline woke the sleeper
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  EXPECT_TRUE(IsDeadlineExceeded(child.Err()));  // and reached the child

  // Already past, and cancelled first: each ends with its own error.
  auto [past, past_cancel] = clock.WithDeadline(Context::Background(), clock.Monotonic() - 1s);
  EXPECT_TRUE(IsDeadlineExceeded(past.Err()));
  past_cancel();
  auto [early, early_cancel] = clock.WithTimeout(Context::Background(), 1s);
  early_cancel();
  clock.Advance(1s);
  EXPECT_TRUE(IsCanceled(early.Err()));

  // In the Jump mode a sleep stops at its context's deadline.
  ManualTimeSource jump({}, ManualTimeSource::Mode::Jump);
  auto [jctx, jcancel] = jump.WithTimeout(Context::Background(), 5s);
  CancelOnExit jguard{jcancel};
  EXPECT_TRUE(jump.SleepFor(jctx, 1h));
  EXPECT_EQ(jump.Elapsed(), 5s);
  EXPECT_TRUE(IsDeadlineExceeded(jctx.Err()));

  // The system source's deadlines are the process's own.
  auto [real, real_cancel] = SystemTimeSource()->WithTimeout(Context::Background(), 1ms);
  real.Wait();
  EXPECT_TRUE(IsDeadlineExceeded(real.Err()));
}
