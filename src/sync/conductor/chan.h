// A bounded first-in first-out queue that can be closed, for handing copiers
// between the threads of a concurrent pass.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context.h"

namespace conductor {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  enum class Got { item, closed, ctx_done };

  // Waits for room unless ctx ends first (false then, and the item is dropped).
  bool Push(const platform::Context& ctx, T v) {
    // Registered outside the lock: the callback takes it, and may run at once.
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < cap_ || closed_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Takes the next item. An ended ctx wins over a waiting item, so that no
  // work starts after a cancellation.
  Got Pop(const platform::Context& ctx, T& out) {
    // Registered outside the lock: the callback takes it, and may run at once.
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return ctx.Done() || !q_.empty() || closed_; });
    if (ctx.Done()) return Got::ctx_done;
    if (q_.empty()) return Got::closed;
    out = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return Got::item;
  }

  // Takes the next item, waiting until there is one or the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  void wake() {
    std::lock_guard lk(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace conductor
