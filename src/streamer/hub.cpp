#include "streamer/hub.h"

#include <algorithm>
#include <deque>

#include "platform/log.h"
#include "platform/thread.h"

namespace streamer {

struct Status_hub::Entry {
  int kind = 0;
  dbw::SysTime floor{};    // the request's since_time: nothing at or before it is sent
  dbw::SysTime since{};    // the greatest updated_at sent
  uint64_t served_by = 0;  // the last query whose rows it was given
  std::shared_ptr<platform::rpc::DetachedStream> stream;
  Tp no_updates_since{};
  Tp next_tick{};  // the stream's own timer; it waits for the grid tick at or after it
  milliseconds interval{};
  bool waiting = false;  // in due_ (under mu_)
  std::multimap<Tp, std::shared_ptr<Entry>>::iterator pos;
  platform::Registration on_done;
  // Rows past the cursor that a client behind on reading has not been sent
  // yet, in the order they came; shared with the other streams.
  std::deque<std::shared_ptr<const platform::rpc::SharedMessage>> backlog;
};

namespace {
// A stream this far behind ends rather than hold ever more rows for it.
constexpr size_t kMaxBacklog = 100'000;
// A tick's messages go out in slices with a short pause between them, so
// that the I/O threads and the calls being answered are not held up by one
// burst of messages to every stream.
constexpr size_t kFanoutSlice = 500;
constexpr auto kSlicePause = std::chrono::milliseconds(2);
}  // namespace

Status_hub::Status_hub(Poll_intervals iv, std::shared_ptr<platform::TimeSource> time)
    : iv_(iv), time_(std::move(time)), epoch_(time_->Monotonic()) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  query_ctx_ = ctx;
  query_cancel_ = cancel;
  thread_ = std::thread([this] {
    // Sending a change to every stream is background work: a unary call or a
    // run's work arriving meanwhile goes first.
    platform::LowerThreadPriority(5);
    run();
  });
}

Status_hub::~Status_hub() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    wake_locked();
  }
  query_cancel_();
  thread_.join();
}

int Status_hub::Add_kind(Hub_kind kind) {
  std::lock_guard lk(mu_);
  kinds_.push_back(std::move(kind));
  return int(kinds_.size() - 1);
}

size_t Status_hub::Open() const {
  std::lock_guard lk(mu_);
  return open_;
}

Status_hub::Tp Status_hub::align(Tp t) const {
  auto grid = std::chrono::duration_cast<Tp::duration>(iv_.interval_1);
  if (grid.count() <= 0 || t <= epoch_) return t;
  auto steps = (t - epoch_ + grid - Tp::duration(1)) / grid;
  return epoch_ + steps * grid;
}

void Status_hub::schedule_locked(const std::shared_ptr<Entry>& e) {
  if (e->stream->Ctx().Done()) {
    ended_.push_back(e);
    return;
  }
  e->pos = due_.emplace(align(e->next_tick), e);
  e->waiting = true;
}

void Status_hub::Add(int kind, dbw::SysTime since, std::shared_ptr<platform::rpc::DetachedStream> stream) {
  auto e = std::make_shared<Entry>();
  e->kind = kind;
  e->floor = since;
  e->since = since;
  e->stream = std::move(stream);
  auto now = time_->Monotonic();
  e->no_updates_since = now;
  e->interval = iv_.interval_1;
  e->next_tick = now + e->interval;
  {
    std::lock_guard lk(mu_);
    ++open_;
    schedule_locked(e);
    wake_locked();
  }
  // A call that ends while its stream waits ends at once, with its context's error.
  std::weak_ptr<Entry> weak = e;
  auto reg = e->stream->Ctx().OnDone([this, weak] {
    auto en = weak.lock();
    if (!en) return;
    {
      std::lock_guard lk(mu_);
      if (!en->waiting) return;
      due_.erase(en->pos);
      en->waiting = false;
      ended_.push_back(en);
      wake_locked();
    }
  });
  std::lock_guard lk(mu_);
  e->on_done = std::move(reg);
}

void Status_hub::wake_locked() {
  cv_.notify_one();
  if (wake_.state) wake_();
}

void Status_hub::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_) break;
    if (!ended_.empty()) {
      auto ended = std::move(ended_);
      ended_.clear();
      open_ -= ended.size();
      lk.unlock();
      for (auto& e : ended) e->stream->Finish(e->stream->Ctx().Err());
      ended.clear();
      lk.lock();
      continue;
    }
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto now = time_->Monotonic();
    if (Tp at = due_.begin()->first; now < at) {  // a copy: the entry may go while we wait
      auto [wctx, wake] = platform::WithCancel(Context::Background());
      wake_ = wake;
      lk.unlock();
      (void)time_->SleepUntil(wctx, at);  // woken early: the loop looks again
      lk.lock();
      wake_ = {};
      continue;
    }
    std::vector<std::shared_ptr<Entry>> due;
    while (!due_.empty() && due_.begin()->first <= now) {
      auto e = due_.begin()->second;
      e->waiting = false;
      due_.erase(due_.begin());
      due.push_back(std::move(e));
    }
    lk.unlock();
    serve_due(std::move(due), now);
    lk.lock();
  }
  // Stopping: the streams still open end as their calls would on a shutdown.
  std::vector<std::shared_ptr<Entry>> left = std::move(ended_);
  for (auto& [at, e] : due_) {
    e->waiting = false;
    left.push_back(e);
  }
  due_.clear();
  open_ = 0;
  lk.unlock();
  for (auto& e : left) e->stream->Finish(platform::Canceled());
}

void Status_hub::serve_due(std::vector<std::shared_ptr<Entry>> due, Tp) {
  auto finish = [this](const std::shared_ptr<Entry>& e, const Error& err) {
    e->stream->Finish(err);
    std::lock_guard lk(mu_);
    --open_;
  };
  std::map<int, std::vector<std::shared_ptr<Entry>>> by_kind;
  for (auto& e : due) {
    if (e->stream->Ctx().Done()) {
      finish(e, e->stream->Ctx().Err());
      continue;
    }
    by_kind[e->kind].push_back(e);
  }
  for (auto& [kind, list] : by_kind) {
    const Hub_kind* k;
    {
      std::lock_guard lk(mu_);
      k = &kinds_[size_t(kind)];
    }
    dbw::SysTime oldest = list.front()->since;
    for (auto& e : list) oldest = std::min(oldest, e->since);
    dbw::SysTime from = std::max(oldest - kLateCommitWindow, platform::kMinTime);
    auto rows = k->fetch(query_ctx_, from);
    auto now = time_->Monotonic();
    const uint64_t query = ++queries_;
    // Each row is encoded (on first use) once per wire form for all the
    // streams that get it, and numbered by the query that first returned
    // that version.
    std::vector<std::shared_ptr<const platform::rpc::SharedMessage>> shared;
    std::vector<uint64_t> first_query;
    if (rows) {
      auto& seen = versions_[kind];
      shared.reserve(rows->size());
      first_query.reserve(rows->size());
      for (const auto& row : *rows) {
        shared.push_back(std::make_shared<platform::rpc::SharedMessage>(row.msg));
        auto [it, added] = seen.try_emplace(row.id, Version{row.updated_at, query, now});
        if (!added && it->second.updated_at != row.updated_at) it->second = Version{row.updated_at, query, now};
        it->second.last_returned = now;
        first_query.push_back(it->second.first_query);
      }
      // A version no query has returned for two of the slowest intervals is
      // behind every open stream's window.
      auto keep = std::chrono::duration_cast<Tp::duration>(2 * iv_.interval_3 + kLateCommitWindow);
      std::erase_if(seen, [&](const auto& kv) { return now - kv.second.last_returned > keep; });
    }
    bool logged = false;
    size_t served = 0, slice_sent = 0;
    for (auto& e : list) {
      if (++served % kFanoutSlice == 0) {
        if (slice_sent > 0) std::this_thread::sleep_for(kSlicePause);
        slice_sent = 0;
      }
      // A periodic timer: the next tick keeps the period; ticks that fell
      // while the poll ran are dropped, not queued.
      e->next_tick += e->interval;
      if (e->next_tick <= now) {
        auto behind = now - e->next_tick;
        e->next_tick += (behind / e->interval + 1) * e->interval;
      }
      if (!rows) {
        if (e->stream->Ctx().Done()) {
          if (k->on_query_error_after_end) k->on_query_error_after_end(rows.error());
          finish(e, {});
          continue;
        }
        if (!logged && k->on_query_error) k->on_query_error(rows.error());
        logged = true;
      } else {
        for (size_t i = 0; i < rows->size(); ++i) {
          const auto& row = (*rows)[i];
          // Another stream's rows, or a version this one was given.
          if (row.updated_at <= e->floor || first_query[i] <= e->served_by) continue;
          e->backlog.push_back(shared[i]);
          if (row.updated_at > e->since) e->since = row.updated_at;
        }
        e->served_by = query;
      }
      if (rows || !e->backlog.empty()) {
        if (e->backlog.size() > kMaxBacklog) {
          e->backlog.clear();
          finish(e, platform::rpc::NewError(platform::rpc::Code::ResourceExhausted,
                                            "client too far behind on this stream"));
          continue;
        }
        // A client behind on reading gets the rest at its next ticks, in
        // order, while its cursor has moved on for the queries.
        size_t sent = 0;
        Error send_err;
        while (!e->backlog.empty() && !e->stream->Congested()) {
          if ((send_err = e->stream->SendShared(*e->backlog.front()))) break;
          e->backlog.pop_front();
          ++sent;
        }
        slice_sent += sent;
        if (send_err) {
          e->backlog.clear();
          finish(e, send_err);
          continue;
        }
        if (sent > 0 || !e->backlog.empty()) {
          e->no_updates_since = now;
          if (e->interval != iv_.interval_1) {
            e->interval = iv_.interval_1;
            e->next_tick = now + e->interval;
          }
        } else {
          auto idle = now - e->no_updates_since;
          if (idle >= iv_.stop_after) {
            finish(e, {});
            continue;
          }
          milliseconds next = e->interval;
          if (idle >= iv_.slow_to_3_after) next = iv_.interval_3;
          else if (idle >= iv_.slow_to_2_after) next = iv_.interval_2;
          if (next != e->interval) {
            e->interval = next;
            e->next_tick = now + next;
          }
        }
      }
      std::lock_guard lk(mu_);
      if (stop_) {
        ended_.push_back(e);  // finished by run() on its way out
        continue;
      }
      schedule_locked(e);
    }
  }
  cv_.notify_one();
}

}  // namespace streamer
