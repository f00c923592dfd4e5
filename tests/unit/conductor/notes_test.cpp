// The "No Change" notes of a pass: written off the adding thread, gathered
// into batches, and all of them written once the writer is gone.
#include "sync/conductor/notes.h"

#include <gtest/gtest.h>

#include "platform/http/task_pool.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(NoChangeNotes, EveryNoteIsWrittenInOrderBeforeTheWriterEnds) {
  struct Case {
    const char* name;
    int threads;
    int per_thread;
    bool write_throws;
    bool executor = true;  // false: it takes no work, the destructor writes all
  };
  for (const Case& c : std::vector<Case>{{"none", 1, 0, false},
                                         {"one thread, more than a batch", 1, 250, false},
                                         {"eight threads", 8, 40, false},
                                         {"a write that throws does not stop the rest", 2, 150, true},
                                         {"no room on the executor", 4, 60, false, false}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::vector<int64_t>> batches;
    bool thrown = false;
    platform::http::TaskPool pool(2);
    {
      conductor::No_change_notes notes(
          [&](const std::vector<int64_t>& ids) {
            std::lock_guard lk(mu);
            batches.push_back(ids);
            if (c.write_throws && !thrown) {
              thrown = true;
              throw std::runtime_error("down");
            }
          },
          [&](std::function<void()> f) { return c.executor && pool.Run(std::move(f)); });
      std::vector<std::jthread> ts;
      for (int t = 0; t < c.threads; ++t)
        ts.emplace_back([&, t] {
          for (int i = 0; i < c.per_thread; ++i) notes.Add(int64_t{t} * 1000 + i);
        });
    }
    size_t total = 0;
    std::vector<int64_t> last_of_thread(static_cast<size_t>(c.threads), -1);
    for (const auto& b : batches) {
      EXPECT_FALSE(b.empty());
      EXPECT_LE(b.size(), conductor::No_change_notes::kMax_batch);
      total += b.size();
      for (int64_t id : b) {
        auto& last = last_of_thread[static_cast<size_t>(id / 1000)];
        EXPECT_GT(id, last);  // each thread's notes in the order it added them
        last = id;
      }
    }
    EXPECT_EQ(total, static_cast<size_t>(c.threads * c.per_thread));
    if (c.per_thread > 0) {
      EXPECT_LT(batches.size(), total);  // gathered, not one round trip per note
    }
  }
}

}  // namespace
