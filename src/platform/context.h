// Cancellation contexts in the style of Go's context package: a context ends
// when it is cancelled, when its deadline passes or when its parent ends, and
// every blocking operation takes one first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// The errors of an ended context; compare with Error::Is.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
inline bool IsCanceled(const Error& e) { return e.Is(Canceled()); }
inline bool IsDeadlineExceeded(const Error& e) { return e.Is(DeadlineExceeded()); }
// Either of the two: the error means the context ended, not that the work failed.
inline bool IsContextError(const Error& e) { return IsCanceled(e) || IsDeadlineExceeded(e); }

namespace detail {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed. Once the destructor returns the
// callback is not running and will never run.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, has no deadline.
  static Context Background();

  bool Done() const;
  // No error while the context is live; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends. WaitFor/WaitUntil return true when the
  // context ended, false when the time passed first.
  void Wait() const;
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `f` once when the context ends, on the thread that ends it (or at
  // once on this thread when it has already ended). Keep `f` short and
  // non-blocking: it is how blocking I/O is interrupted.
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

 private:
  friend struct CancelFunc;
  friend std::pair<Context, struct CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, struct CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends its context with Canceled(); safe to call many times and from any thread.
struct CancelFunc {
  std::shared_ptr<detail::ContextState> state;
  void operator()() const;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Ends its context with DeadlineExceeded(); does nothing once the context is gone.
struct ExpireFunc {
  std::weak_ptr<detail::ContextState> state;
  void operator()() const;
};
// A child of `parent` whose deadline someone else keeps (a time source that is
// not the process's clock): Deadline() reports `deadline` on that source's
// clock, and the context ends with DeadlineExceeded() when `expire` is called.
std::tuple<Context, CancelFunc, ExpireFunc> WithKeptDeadline(const Context& parent, Clock::time_point deadline);

// Cancels on scope exit: `auto [ctx, cancel] = WithTimeout(...); CancelOnExit guard{cancel};`
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { f_(); }

 private:
  CancelFunc f_;
};

// Sleeps for `d` unless the context ends first; returns the context's error then.
Error SleepCtx(const Context& ctx, Clock::duration d);

}  // namespace platform
