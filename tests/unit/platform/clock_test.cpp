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
