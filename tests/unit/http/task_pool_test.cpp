// The handlers' thread pool: its cap and queue, reuse of idle threads, idle
// threads ending, tasks handed over just as a thread's idle time runs out,
// and closing (or destroying) it runs what was queued.
#include "platform/http/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace platform::http;
using namespace std::chrono_literals;

namespace {

// Tasks that block until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  std::function<void()> task() {
    return [this] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      ++ran;
    };
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 3s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(TaskPool, CapQueueAndRefusal) {
  Gate g;
  TaskPool pool(2, 1);
  EXPECT_TRUE(pool.Run(g.task()));
  EXPECT_TRUE(pool.Run(g.task()));
  EXPECT_TRUE(pool.Run(g.task())) << "queued behind the two";
  EXPECT_FALSE(pool.Run(g.task())) << "threads and queue full";
  EXPECT_EQ(pool.Busy(), 3u);
  g.release();
  EXPECT_TRUE(eventually([&] { return g.ran == 3 && pool.Busy() == 0; }));
  EXPECT_TRUE(pool.Run(g.task())) << "room again";
  EXPECT_TRUE(eventually([&] { return g.ran == 4; }));
}

TEST(TaskPool, IdleThreadsAreReusedThenEnd) {
  TaskPool pool(8, 8, 100ms);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  auto note = [&] {
    std::lock_guard lk(mu);
    seen.insert(std::this_thread::get_id());
    ++done;
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Run(note));
    ASSERT_TRUE(eventually([&] { return done == i + 1 && pool.Busy() == 0; }));
  }
  EXPECT_EQ(seen.size(), 1u) << "one task at a time runs on the same idle thread";
  std::this_thread::sleep_for(300ms);  // that thread ends
  ASSERT_TRUE(pool.Run(note));
  EXPECT_TRUE(eventually([&] { return done == 21; }));
  EXPECT_EQ(seen.size(), 2u) << "a new thread after the idle one ended";
}

// Idle times of a millisecond: tasks keep arriving as threads give up
// waiting; none may be lost or run twice.
TEST(TaskPool, TasksHandedAsIdleTimeRunsOutAllRun) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(4, 1000, 1ms);
    for (int i = 0; i < 3000; ++i) {
      while (!pool.Run([&] { ++ran; })) std::this_thread::yield();
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 1500));
    }
    EXPECT_TRUE(eventually([&] { return ran == 3000; }, 10s));
  }
  EXPECT_EQ(ran, 3000);
}

TEST(TaskPool, DestructorRunsWhatWasQueued) {
  Gate g;
  std::atomic<int> later{0};
  std::thread opener;
  {
    TaskPool pool(1, 5);
    ASSERT_TRUE(pool.Run(g.task()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Run([&] { ++later; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      g.release();
    });
  }
  opener.join();
  EXPECT_EQ(g.ran, 1);
  EXPECT_EQ(later, 3);
}

// A connection racing the server's shutdown may still hand over a task: a
// closed pool refuses it and starts no thread that nobody would join.
TEST(TaskPool, ClosedPoolRunsWhatWasQueuedThenRefuses) {
  Gate g;
  std::atomic<int> later{0};
  TaskPool pool(1, 5);
  ASSERT_TRUE(pool.Run(g.task()));
  ASSERT_TRUE(pool.Run([&] { ++later; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    g.release();
  });
  pool.Close();
  opener.join();
  EXPECT_EQ(g.ran, 1);
  EXPECT_EQ(later, 1);
  EXPECT_FALSE(pool.Run([&] { ++later; }));
  EXPECT_EQ(pool.Busy(), 0u);
  pool.Close();  // again, as the destructor will
  EXPECT_EQ(later, 1);
}
