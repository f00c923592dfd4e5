// Writes the "No Change" notes of a pass on a thread of its own: a table
// without rows hands its note over and goes on to the next table, and the
// notes that gather while one write is under way go together in the next.
// The destructor writes what is left and joins the thread, so every note is
// in the database before the batch load ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace conductor {

class No_change_notes {
 public:
  // Called with the ids gathered since the last call, at most kMax_batch at a time.
  using Write = std::function<void(const std::vector<int64_t>&)>;
  static constexpr size_t kMax_batch = 100;
  static constexpr std::chrono::milliseconds kLinger{20};

  explicit No_change_notes(Write write) : write_(std::move(write)), thread_([this] { run(); }) {}
  ~No_change_notes() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  No_change_notes(const No_change_notes&) = delete;
  No_change_notes& operator=(const No_change_notes&) = delete;

  void Add(int64_t id) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      pending_.push_back(id);
      // The writer waits for a first note, or for a full batch while it lingers.
      wake = pending_.size() == 1 || pending_.size() >= kMax_batch;
    }
    if (wake) cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return !pending_.empty() || stopping_; });
      if (pending_.empty()) return;
      // A moment for more notes to gather: tables without rows follow each
      // other quickly, and one round trip for many spares the cores the
      // workers and the database share. Only how soon a note shows waits.
      cv_.wait_for(lk, kLinger, [&] { return pending_.size() >= kMax_batch || stopping_; });
      const size_t n = std::min(pending_.size(), kMax_batch);
      std::vector<int64_t> batch(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      lk.unlock();
      try {
        write_(batch);
      } catch (...) {
        // Notes are best effort: a failed write is ignored like a failed call.
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> pending_;
  bool stopping_ = false;
  Write write_;
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace conductor
