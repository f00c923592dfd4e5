/*
 * Implements contexts that end once, by cancellation, by deadline or with their parent, and then
 * run registered callbacks. Each context shares a ContextState; a child registers a callback on
 * its parent, so an end travels down the tree with the parent's error. Deadlines on the real clock
 * go to one timer thread, while kept deadlines wait for their owner to call the ExpireFunc. Locks
 * are taken in the order timer, then state, and callbacks run with neither held by this code.
 */
#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/no_destructor.h"

namespace platform {

// Never destroyed: a context may still end while statics are torn down at exit
// (the process logger's rotation task does).
const Error& Canceled() {
  static const NoDestructor<Error> e(Error::New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const NoDestructor<Error> e(Error::New("context deadline exceeded"));
  return *e;
}

namespace detail {

// `done` and `err` change together under mu, once. Callback ids start at 1, so 0 can mean "none
// running" here and "nothing registered" in a Registration.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool never_ends = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  bool deadline_kept = false;  // `deadline` is on another time source's clock
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_link;  // unregisters from the parent when this state dies
  bool timer_armed = false;

  void end(const Error& e);
  void unregister(uint64_t id);
  ~ContextState();
};

// One thread ends contexts whose deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  // Must be called without a state's mu held, because prune_soon locks a state while holding mu_.
  // The entry is weak, so a pending deadline does not keep its context alive.
  void arm(const std::shared_ptr<ContextState>& s, Clock::time_point when) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    auto it = entries_.emplace(when, s);
    // The thread sleeps until the earliest deadline: only a new earliest one needs it awake.
    if (it == entries_.begin()) cv_.notify_one();
  }
  // Drops entries of states that are gone or already ended, so long deadlines
  // of short-lived contexts do not pile up.
  void prune_soon() {
    std::lock_guard lk(mu_);
    // The full scan runs on every 1025th call, which spreads its cost over many ended contexts.
    if (++dead_hint_ > 1024) {
      dead_hint_ = 0;
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto sp = it->second.lock();
        bool gone = !sp;
        if (sp) {
          std::lock_guard slk(sp->mu);
          gone = sp->done;
        }
        it = gone ? entries_.erase(it) : std::next(it);
      }
    }
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // The earliest entry is read afresh after every wake, so new entries, pruned ones and
      // spurious wake-ups need no separate handling.
      auto it = entries_.begin();
      const Clock::time_point when = it->first;  // copy: the entry may be pruned while we wait
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = it->second;
      entries_.erase(it);
      // end() runs callbacks and may call prune_soon, which takes mu_; holding it here would
      // deadlock.
      lk.unlock();
      if (auto sp = weak.lock()) sp->end(DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
  std::thread thread_;
  bool stop_ = false;
  size_t dead_hint_ = 0;
};

// The first call sets the error; later ones return at once, without waiting for callbacks still
// running. No callback can join the map after `done` is set, since OnDone then runs it directly,
// so the loop drains it.
void ContextState::end(const Error& e) {
  std::unique_lock lk(mu);
  if (done) return;
  done = true;
  err = e;
  cv.notify_all();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    // The callback leaves the map before it runs, so these two fields are how unregister
    // recognises one in progress.
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    auto f = std::move(it->second);
    callbacks.erase(it);
    lk.unlock();
    f();
    lk.lock();
    running_id = 0;
    cv.notify_all();
  }
  bool armed = timer_armed;
  lk.unlock();
  // Done without mu because it may wait for the parent's callback on another thread. That callback
  // calls end() on this same state and needs mu to see that it is already done.
  parent_link.reset();
  if (armed) DeadlineTimer::instance().prune_soon();
}

// Once this returns, the callback is neither running nor going to run, so what it captured by
// reference may be destroyed. The exception is a call from within the callback itself, where
// waiting would never finish.
void ContextState::unregister(uint64_t id) {
  std::unique_lock lk(mu);
  if (callbacks.erase(id)) return;
  if (running_id == id && running_thread != std::this_thread::get_id()) cv.wait(lk, [&] { return running_id != id; });
}

ContextState::~ContextState() = default;

}  // namespace detail

using detail::ContextState;

Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

// Drops the registration held so far first, which may wait for its callback to finish.
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { reset(); }

void Registration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->unregister(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // A thread still starting while the process exits may ask for it.
  static const NoDestructor<std::shared_ptr<ContextState>> bg([] {
    auto s = std::make_shared<ContextState>();
    s->never_ends = true;
    return s;
  }());
  return Context(*bg);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done; });
}

Registration Context::OnDone(std::function<void()> f) const {
  // Nothing is stored for a context that cannot end, so children of the background context do not
  // pile up callbacks in it.
  if (state_->never_ends) return {};
  std::unique_lock lk(state_->mu);
  // The lock is held from this test to the insertion, so an end cannot fall between them and leave
  // f uncalled. When already ended, f runs on the caller's thread, unlocked because it may query
  // this context.
  if (state_->done) {
    lk.unlock();
    f();
    return {};
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return Registration(state_, id);
}

void CancelFunc::operator()() const {
  if (state) state->end(Canceled());
}

void ExpireFunc::operator()() const {
  if (auto s = state.lock()) s->end(DeadlineExceeded());
}

std::tuple<Context, CancelFunc, ExpireFunc> WithKeptDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(cancel.state->mu);
    auto& s = *cancel.state;
    // An inherited deadline stays only if it is on a kept clock and no later: inherited 10 s
    // against a new 15 s leaves 10 s. One on the real clock is replaced here, though the parent's
    // end still ends the child.
    if (!s.deadline || !s.deadline_kept || deadline < *s.deadline) s.deadline = deadline;
    s.deadline_kept = true;
  }
  ExpireFunc expire{cancel.state};
  return {ctx, cancel, expire};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  {
    std::lock_guard lk(parent.state_->mu);
    s->deadline = parent.state_->deadline;
    s->deadline_kept = parent.state_->deadline_kept;
  }
  std::weak_ptr<ContextState> weak = s;
  // The parent's end ends the child with the parent's error.
  auto link = parent.OnDone([weak, parent_state = std::weak_ptr<ContextState>(parent.state_)] {
    auto child = weak.lock();
    auto ps = parent_state.lock();
    if (!child) return;
    Error e = Canceled();
    if (ps) {
      std::lock_guard lk(ps->mu);
      e = ps->err;
    }
    child->end(e);
  });
  {
    std::lock_guard lk(s->mu);
    // If the child has already ended, end() may be past its reset of parent_link, so the link is
    // left to unregister when it goes out of scope.
    if (!s->done) s->parent_link = std::move(link);
  }
  return {Context(s), CancelFunc{s}};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  {
    // A parent's deadline on another clock cannot be compared with this one:
    // both stand, and Deadline() reports this one.
    std::lock_guard lk(s->mu);
    // With a parent deadline at 5 s and 8 s asked for, the parent ends first and takes the child
    // along, so no timer entry is needed.
    if (s->deadline && !s->deadline_kept && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
    s->deadline_kept = false;
  }
  // A deadline already passed ends the context before it is returned, without using the timer
  // thread.
  if (Clock::now() >= deadline) {
    s->end(DeadlineExceeded());
  } else {
    {
      std::lock_guard lk(s->mu);
      // Set before arming, so that an end() from the timer thread already sees it and counts the
      // entry for pruning.
      s->timer_armed = true;
    }
    detail::DeadlineTimer::instance().arm(s, deadline);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// An empty error means the whole duration passed; otherwise it is the reason the context ended.
Error SleepCtx(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace platform
