#include "platform/http/task_pool.h"

#include "platform/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

namespace platform::http {

namespace {

void futex_wake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits until `word` is no longer 0, or `until` passes (false then; none:
// no limit).
bool futex_wait_until(std::atomic<uint32_t>& word, std::optional<std::chrono::steady_clock::time_point> until) {
  while (word.load(std::memory_order_acquire) == 0) {
    if (!until) {
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      continue;
    }
    auto left = *until - MonotonicNow();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(s.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - s).count())};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
  }
  return true;
}

}  // namespace

TaskPool::TaskPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<size_t>(1, max_threads)), max_queued_(max_queued), idle_exit_(idle_exit) {}

TaskPool::~TaskPool() { Close(); }

void TaskPool::Close() {
  std::vector<Idle*> idle;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    idle.swap(idle_);
  }
  // Idle threads are woken with no task and end; busy ones drain the queue first.
  for (Idle* w : idle) {
    w->handed.store(1, std::memory_order_release);
    futex_wake(w->handed);
  }
  for (;;) {
    std::unique_lock lk(mu_);
    if (threads_.empty()) break;
    auto node = threads_.extract(threads_.begin());
    lk.unlock();
    if (node.mapped().joinable()) node.mapped().join();
  }
}

void TaskPool::reap_locked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

bool TaskPool::Run(std::function<void()> task) {
  std::vector<std::thread> done;
  bool ok = true;
  Idle* wake = nullptr;
  {
    std::lock_guard lk(mu_);
    reap_locked(done);
    if (stop_) {
      ok = false;
    } else if (!idle_.empty()) {
      // The thread idle for the shortest time: its stack and caches are warm.
      wake = idle_.back();
      idle_.pop_back();
      wake->task = std::move(task);
      ++running_;
    } else {
      bool started = false;
      if (threads_.size() < max_threads_) {
        uint64_t id = next_id_++;
        // Held apart so that it is still here if the thread cannot start.
        auto first = std::make_shared<std::function<void()>>(std::move(task));
        try {
          threads_.emplace(id, std::thread([this, id, first] { worker(id, std::move(*first)); }));
          started = true;
          ++running_;
        } catch (const std::exception&) {
          threads_.erase(id);  // out of threads or memory: queue or refuse, keep serving
          task = std::move(*first);
        }
      }
      // Without a new thread the task waits for a busy one, within the queue's room.
      if (!started) {
        if (!threads_.empty() && tasks_.size() < max_queued_) tasks_.push_back(std::move(task));
        else ok = false;
      }
    }
  }
  // Woken after the lock is let go: it would only wait for it otherwise.
  if (wake) {
    wake->handed.store(1, std::memory_order_release);
    futex_wake(wake->handed);
  }
  for (auto& t : done) t.join();
  return ok;
}

size_t TaskPool::Busy() const {
  std::lock_guard lk(mu_);
  return tasks_.size() + running_;
}

void TaskPool::worker(uint64_t id, std::function<void()> task) {
  Idle self;
  std::unique_lock lk(mu_, std::defer_lock);
  for (;;) {
    task();
    task = nullptr;
    lk.lock();
    --running_;
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
      lk.unlock();
      continue;
    }
    if (stop_) break;
    self.handed.store(0, std::memory_order_relaxed);
    idle_.push_back(&self);
    lk.unlock();
    if (!futex_wait_until(self.handed, MonotonicNow() + idle_exit_)) {
      lk.lock();
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {  // idle all along: this thread ends
        idle_.erase(it);
        break;
      }
      lk.unlock();
      // Handed a task (or told to end) just as the wait ran out.
      futex_wait_until(self.handed, std::nullopt);
    }
    task = std::move(self.task);
    self.task = nullptr;
    if (!task) {  // woken by the destructor
      lk.lock();
      break;
    }
  }
  if (!stop_) finished_.push_back(id);
}

}  // namespace platform::http
