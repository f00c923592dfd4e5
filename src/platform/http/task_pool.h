// Runs each task on a thread of its own, at most `max_threads` at once: idle
// threads are reused (the one idle for the shortest time first), a new one is
// started when none is idle, up to `max_queued` tasks wait when all are busy,
// and threads idle for a while end (and are joined by the next Run or the
// destructor). Every thread is joined by the destructor, after the queued
// tasks have run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads = 256, size_t max_queued = 1024,
                    std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False, with the task dropped, when it cannot run: every thread is busy,
  // none may start (the cap, or the system refused one) and the queue is full;
  // or the pool is closed.
  [[nodiscard]] bool Run(std::function<void()> task);
  // Runs the queued tasks, joins every thread and refuses tasks from then on.
  // The pool stays usable by callers that race with its owner's shutdown.
  void Close();
  // Tasks queued or running.
  size_t Busy() const;

 private:
  // An idle thread waits on its own word for a task handed to it: waking it
  // is one call, and it does not then contend for the pool's lock.
  struct Idle {
    std::atomic<uint32_t> handed{0};
    std::function<void()> task;  // empty when woken to end
  };

  void worker(uint64_t id, std::function<void()> task);
  void reap_locked(std::vector<std::thread>& out);

  size_t max_threads_;
  size_t max_queued_;
  std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Idle*> idle_;  // most recently idle last
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 1;
  size_t running_ = 0;
  bool stop_ = false;
};

}  // namespace platform::http
