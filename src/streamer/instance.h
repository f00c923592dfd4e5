// This service instance among others sharing one database. It registers
// itself and holds a lock that tells the others it is alive (on a connection
// of its own, so the lock dies with the process), takes the database's run
// lock around each batch load so that batch loads never overlap, whichever
// instance queued them, and hands on cancels that other instances recorded
// for batch loads it owns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "dbw/pgw.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "sync/loader/loader.h"

namespace streamer {

using platform::Context;
using platform::Error;
using platform::Result;

struct Instance_options {
  // How often the keeper checks its connection and looks for cancels.
  std::chrono::milliseconds poll{2000};
  // How often a run waiting for the run lock tries again.
  std::chrono::milliseconds run_lock_retry{1000};
  std::chrono::seconds statement_timeout{10};
  // How often batch loads of instances that stopped are looked for. One is
  // closed when two looks in a row find it: an owner whose lock went with a
  // database restart takes it back within a poll.
  std::chrono::milliseconds reap_every{15000};
};

// "<host>:<pid>:<start time, RFC 3339 UTC>".
std::string Make_instance_id(std::chrono::system_clock::time_point started);

class Instance {
 public:
  // A cancel recorded by another instance: (batch load id, its message).
  using On_cancel = std::function<void(int64_t, const std::string&)>;

  Instance(std::string conn_str, std::chrono::system_clock::time_point started, std::shared_ptr<loader::Loader> store,
           Instance_options options = {});
  // Stops the keeper and closes the connection: the locks go with it.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the keeper and waits up to `wait` for its first try to register;
  // false when that failed or is not done by then (the keeper goes on trying).
  bool Start(On_cancel on_cancel, std::chrono::nanoseconds wait);
  // 0 until registered.
  int32_t No() const { return no_.load(); }
  const std::string& Id() const { return id_; }

  // Waits until this instance holds the run lock, or the context ends (its error).
  Error Acquire_run_lock(const Context& ctx);
  void Release_run_lock();

 private:
  void keeper();
  void reap(const Context& ctx);
  // Under mu_: a session with this instance's lock, reconnecting when there
  // is none or it failed; drop_session forgets one that stopped answering.
  Error ensure_session(const Context& ctx);
  void drop_session();
  Result<bool> try_run_lock(const Context& ctx);

  const std::string conn_str_;
  const std::string id_;
  const std::chrono::system_clock::time_point started_;
  std::shared_ptr<loader::Loader> store_;
  Instance_options opts_;
  On_cancel on_cancel_;

  std::mutex mu_;  // the session and the run lock's state
  std::condition_variable registered_;
  std::unique_ptr<dbw::Session> session_;
  std::atomic<int32_t> no_{0};
  bool run_lock_held_ = false;
  bool first_try_done_ = false;
  std::set<int64_t> cancels_passed_;  // keeper's own
  std::set<int64_t> orphans_seen_;    // keeper's own: found at the last look

  Context stop_ctx_ = Context::Background();
  platform::CancelFunc stop_;
  std::thread keeper_;
};

}  // namespace streamer
