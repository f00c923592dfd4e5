/*
 * Checks cancellation contexts: how an end caused by a cancel or a deadline travels from parent to
 * child, which error it leaves, and how waits, sleeps and callbacks react to it. Contexts form a
 * tree under Context::Background(), and an end moves down that tree but not up. The later tests
 * cover callback registration across threads, many short-lived children of one root, and use
 * during process exit.
 */
#include "platform/context.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

TEST(Context, CancelEndsItAndItsChildrenWithExactText) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_TRUE(IsCanceled(grandchild.Err()));
  cancel();  // idempotent
  EXPECT_EQ(parent.Err().message(), "context canceled");
}

TEST(Context, DeadlinePassesAndPropagatesItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = WithCancel(ctx);
  // The 5s is only an upper limit: the wait returns once the parent's 20ms deadline has ended the
  // child too.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  cancel();  // cancelling after the deadline keeps the deadline error
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
}

TEST(Context, ZeroTimeoutIsAlreadyExpired) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 0ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, pc] = WithTimeout(Context::Background(), 1h);
  auto [child, cc] = WithTimeout(parent, 2h);
  // The requested 2h is cut to the parent's 1h, because a child cannot outlast its parent.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [cancel_only, c3] = WithCancel(parent);
  EXPECT_EQ(cancel_only.Deadline(), parent.Deadline());
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(Context, ChildCancelDoesNotEndParent) {
  auto [parent, pc] = WithCancel(Context::Background());
  auto [child, cc] = WithCancel(parent);
  cc();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, WaitForReturnsFalseWhenTimePassesFirst) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_TRUE(SleepCtx(ctx, 1ms).ok());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // The sleep is cut short by the other thread's cancel after about 10ms, and its error tells this
  // apart from a completed sleep.
  EXPECT_TRUE(IsCanceled(SleepCtx(ctx, 10s)));
  t.join();
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, dropped{0};
  auto reg = ctx.OnDone([&] { ++fired; });
  {
    // The registration is dropped at the end of this block, which unregisters the callback before
    // the cancel.
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  // Held by pointer so that the test can choose the moment of destruction.
  auto reg = std::make_unique<Registration>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // Must block until the running callback returns. Otherwise a callback could still use captured
  // variables after their owner had gone on to destroy them.
  reg.reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, ManyShortLivedContextsFromManyThreads) {
  auto [root, rc] = WithCancel(Context::Background());
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, root = root] {
      for (int i = 0; i < 2000; ++i) {
        auto [c, cancel] = WithTimeout(root, (i % 3) * 1ms);
        if (i % 2) cancel();
        if (c.WaitFor(5ms)) ++ended;
      }
    });
  for (auto& t : ts) t.join();
  // The bound does not depend on timing. Of 8000 contexts, the 4000 with odd i are cancelled
  // before the wait, and those with i divisible by 6 have a zero timeout and start out expired,
  // 334 per thread.
  EXPECT_GT(ended, 4000);
  rc();
}

// A thread still starting while the process exits (the log rotation thread
// of a short-lived process) reads these after static destructors have run.
// An exit handler registered before their first use runs just as late.
TEST(Context, ProcessWideValuesOutliveTheExitOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where none is made yet
  // Exit handlers and static destructors run in reverse order of registration, so the handler
  // below runs after the destructors of statics first made later. Exit code 0 shows that it got
  // through.
  EXPECT_EXIT(
      {
        std::atexit([] {
          auto [ctx, cancel] = WithCancel(Context::Background());
          cancel();
          (void)SystemTimeSource()->Now();
          (void)slog::Default();
        });
        (void)Context::Background();
        (void)SystemTimeSource();
        (void)slog::Default();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
