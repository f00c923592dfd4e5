// Writes the "No Change" notes of a pass off the workers' path: a table
// without rows hands its note over and goes on to the next table, a writer on
// the run's executor takes what gathered, and the notes that gather while one
// write is under way go together in the next. The destructor waits for the
// writer and writes what is left, so every note is in the database before
// the batch load ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sync/copier/pgx_copier.h"

namespace conductor {

class No_change_notes {
 public:
  // Called with the ids gathered since the last call, at most kMax_batch at a time.
  using Write = std::function<void(const std::vector<int64_t>&)>;
  static constexpr size_t kMax_batch = 100;
  static constexpr std::chrono::milliseconds kLinger{20};

  No_change_notes(Write write, copier::Spawn spawn) : write_(std::move(write)), spawn_(std::move(spawn)) {}
  ~No_change_notes() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !writing_; });
    // What the writer left (or all of it, when no writer could start).
    while (!pending_.empty()) write_batch(lk);
  }
  No_change_notes(const No_change_notes&) = delete;
  No_change_notes& operator=(const No_change_notes&) = delete;

  void Add(int64_t id) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      pending_.push_back(id);
      if (!writing_ && !stopping_) writing_ = start = true;
      if (pending_.size() >= kMax_batch) cv_.notify_all();
    }
    if (start && !(spawn_ && spawn_([this] { run(); }))) {
      // Written when the pass ends instead.
      std::lock_guard lk(mu_);
      writing_ = false;
      cv_.notify_all();
    }
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!pending_.empty() && !stopping_) {
      // A moment for more notes to gather: tables without rows follow each
      // other quickly, and one round trip for many spares the cores the
      // workers and the database share. Only how soon a note shows waits.
      cv_.wait_for(lk, kLinger, [&] { return pending_.size() >= kMax_batch || stopping_; });
      write_batch(lk);
    }
    writing_ = false;
    cv_.notify_all();
  }

  void write_batch(std::unique_lock<std::mutex>& lk) {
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  Write write_;
  copier::Spawn spawn_;
};

}  // namespace conductor
