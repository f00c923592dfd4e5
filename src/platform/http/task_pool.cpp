#include "platform/http/task_pool.h"

namespace platform::http {

TaskPool::TaskPool(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}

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

void TaskPool::Run(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    reap_locked(done);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else {
      uint64_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { worker(id); }));
    }
  }
  for (auto& t : done) t.join();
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
