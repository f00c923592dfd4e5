#include "platform/http/task_pool.h"

#include <algorithm>

namespace platform::http {

TaskPool::TaskPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<size_t>(1, max_threads)), max_queued_(max_queued), idle_exit_(idle_exit) {}

TaskPool::~TaskPool() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Workers drain the queue before ending; join them all.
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
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    reap_locked(done);
    if (idle_ > tasks_.size()) {
      tasks_.push_back(std::move(task));
      wake = true;
    } else {
      bool started = false;
      if (threads_.size() < max_threads_) {
        uint64_t id = next_id_++;
        try {
          threads_.emplace(id, std::thread([this, id] { worker(id); }));
          started = true;
        } catch (const std::exception&) {
          threads_.erase(id);  // out of threads or memory: queue or refuse, keep serving
        }
      }
      // Without a new thread the task waits for a busy one, within the queue's room.
      size_t waiting = tasks_.size() > idle_ ? tasks_.size() - idle_ : 0;
      if (started || (!threads_.empty() && waiting < max_queued_)) tasks_.push_back(std::move(task));
      else ok = false;
    }
  }
  // Woken after the lock is let go: a worker woken under it would only
  // sleep again on the lock.
  if (wake) cv_.notify_one();
  for (auto& t : done) t.join();
  return ok;
}

size_t TaskPool::Busy() const {
  std::lock_guard lk(mu_);
  return tasks_.size() + running_;
}

void TaskPool::worker(uint64_t id) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stop_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_exit_, [&] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
    --running_;
  }
  if (!stop_) finished_.push_back(id);
}

}  // namespace platform::http
