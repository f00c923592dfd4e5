// Serves every open status stream from one scheduler thread, so an open
// stream costs a little memory and no thread. Each stream keeps the timing
// of Run_poll_loop (first poll one interval after it opened, the slower
// intervals when quiet, its end after the quiet hour), with its ticks put on
// a shared grid of the first interval: the streams due at one tick are served
// by a single query per procedure, asked from the oldest cursor among them,
// and each stream gets only the rows past its own cursor. Queries run one at
// a time, so status reads hold at most one pooled connection. A row sent to
// many streams is encoded once per wire form; the thread yields the CPU to
// the process's other threads and sends a tick's messages in slices, so a
// change going to every stream does not hold up the calls being answered.
//
// A row's updated_at is stamped before its transaction commits, so a change
// can become visible after a later-stamped one was already sent. Queries
// therefore reach back kLateCommitWindow before the cursor, and a stream is
// sent the row versions it has not been sent yet: each version is numbered
// by the query that first returned it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "dbw/dbw.h"
#include "platform/clock.h"
#include "platform/rpc/handler.h"
#include "streamer/poll_loop.h"

namespace streamer {

// A changed row as the store gave it, with the instant it changed and the
// id that tells its versions apart from other rows'.
struct Hub_row {
  std::shared_ptr<const google::protobuf::Message> msg;
  dbw::SysTime updated_at;
  int64_t id = 0;
};

// One procedure's query: the rows changed after `since`, in the store's order.
using Hub_fetch = std::function<platform::Result<std::vector<Hub_row>>(const Context&, dbw::SysTime since)>;

struct Hub_kind {
  Hub_fetch fetch;
  // A failed query while its streams are still open (logged once per query).
  std::function<void(const Error&)> on_query_error;
  // A failed query seen by a stream whose call had ended (the stream then ends normally).
  std::function<void(const Error&)> on_query_error_after_end;
};

class Status_hub {
 public:
  // How far before a stream's cursor its queries look for late commits.
  static constexpr std::chrono::seconds kLateCommitWindow{5};

  explicit Status_hub(Poll_intervals iv = {},
                      std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource());
  ~Status_hub();  // ends the streams still open (context canceled) and joins
  Status_hub(const Status_hub&) = delete;
  Status_hub& operator=(const Status_hub&) = delete;

  // Registers a procedure; returns its number for Add.
  int Add_kind(Hub_kind kind);
  // Takes over a stream whose cursor starts at `since`.
  void Add(int kind, dbw::SysTime since, std::shared_ptr<platform::rpc::DetachedStream> stream);

  // Streams open now.
  size_t Open() const;

 private:
  struct Entry;
  using Tp = platform::TimeSource::MonoTime;
  Tp align(Tp t) const;
  void run();
  void serve_due(std::vector<std::shared_ptr<Entry>> due, Tp now);
  void schedule_locked(const std::shared_ptr<Entry>& e);
  // Wakes the hub thread, whether it waits for work or for a tick.
  void wake_locked();

  Poll_intervals iv_;
  std::shared_ptr<platform::TimeSource> time_;
  Tp epoch_;
  platform::CancelFunc wake_;  // ends the hub thread's wait for the next tick
  std::vector<Hub_kind> kinds_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Tp, std::shared_ptr<Entry>> due_;
  // Per procedure, the newest version of each row the queries returned: its
  // updated_at, the query that first returned it and when one last did
  // (hub thread only).
  struct Version {
    dbw::SysTime updated_at;
    uint64_t first_query = 0;
    Tp last_returned{};
  };
  std::map<int, std::map<int64_t, Version>> versions_;
  uint64_t queries_ = 0;
  std::vector<std::shared_ptr<Entry>> ended_;  // contexts that ended while waiting
  size_t open_ = 0;
  bool stop_ = false;
  // The shared queries' context: they serve many calls, so none of theirs.
  Context query_ctx_ = Context::Background();
  platform::CancelFunc query_cancel_;
  std::thread thread_;
};

}  // namespace streamer
