// Lowering a thread's priority changes that thread only, never the caller's
// process as a whole, and stops at the lowest priority.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

int nice_of(pid_t tid) { return ::getpriority(PRIO_PROCESS, id_t(tid)); }

}  // namespace

TEST(LowerThreadPriority, OnlyTheCallingThreadAndNoFurtherThan19) {
  const int main_before = nice_of(::getpid());  // the process's main thread runs the test
  for (int steps : {3, 40}) {
    int before = 0, after = 0;
    std::thread t([&] {
      before = nice_of(::gettid());
      platform::LowerThreadPriority(steps);
      after = nice_of(::gettid());
    });
    t.join();
    EXPECT_EQ(after, std::min(before + steps, 19)) << steps;
    EXPECT_EQ(nice_of(::getpid()), main_before) << "the other threads keep theirs";
  }
}
