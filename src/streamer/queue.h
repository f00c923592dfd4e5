// The run queue: batch loads run one after another on a single worker, in
// the order they were asked for; a queued or running one can be cancelled by
// its id from the moment that id exists. After the last queued run that asked
// for it, the worker refreshes the Power BI dataset and waits for its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "dbw/dbw.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "sync/conductor/run.h"
#include "sync/loader/loader.h"
#include "sync/pbi/pbi.h"
#include "sync/system/system.h"

namespace streamer {

using platform::Context;
using platform::Error;

struct Queue_options {
  size_t capacity = 100;
  std::chrono::nanoseconds model_refresh_timeout = std::chrono::hours(1);
  std::chrono::nanoseconds model_refresh_poll_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds cancel_db_timeout = std::chrono::seconds(10);
  // Time of cancel messages and the refresh's limit; tests drive one by hand.
  std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource();
  // How often a cancel handed to another instance looks for its effect.
  std::chrono::milliseconds cancel_poll{250};
  // How the refresh client is made from a run's configuration (tests point it elsewhere).
  std::function<std::unique_ptr<pbi::Pbi>(const system_::Config&)> make_pbi = pbi::New_pbi_from_config;
  // Several instances on one database: the worker holds the run lock from a
  // run's start to its end (waiting for it while another instance runs one),
  // and a cancel of a batch load another live instance owns is handed to it.
  // None: this queue is alone.
  std::function<Error(const Context&)> acquire_run_lock;
  std::function<void()> release_run_lock;
  std::function<int32_t()> instance_no;
  // After each run (the scheduler tells its next due times).
  std::function<void()> after_run;
};

class Queue {
 public:
  Queue(std::shared_ptr<dbw::DBW> dbwrap, Queue_options options = {});
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Records the run's batch load as queued and hands the run to the worker,
  // waiting for room while `capacity` runs wait. The error of the recording
  // (the run keeps the id it got, 0 or not), or one once the queue is stopping;
  // none when the run was cancelled while it waited for room.
  Error Submit(std::shared_ptr<conductor::Run> run);
  // (cancelled, a short message for the caller). `message`: the one to
  // record; empty: "Cancelled by user at <now>".
  std::pair<bool, std::string> Cancel_job(int64_t batch_load_id, std::string message = "");
  // The instance this queue records its batch loads for; 0 when alone.
  int32_t Instance_no() const { return opts.instance_no ? opts.instance_no() : 0; }
  // Runs queued or running.
  size_t Jobs_count();
  // Of those, the ones still waiting for the worker.
  size_t Queued_count();

  // Shutdown: takes no further run, cancels the running one and the refresh,
  // and waits up to `bound` for the worker. Queued runs stay open in the
  // database for the next start to close. False when the worker is still busy.
  bool Stop(std::chrono::nanoseconds bound);

  // The bookkeeping store: cancellations of batch loads no run here holds.
  std::shared_ptr<loader::Loader> store;
  std::shared_ptr<dbw::DBW> Db;

 private:
  void worker();
  void run_one(const std::shared_ptr<conductor::Run>& run);
  void forget(int64_t batch_load_id);
  std::pair<bool, std::string> sent_elsewhere(const Context& ctx, int64_t batch_load_id, const std::string& owner);
  void Run_model_refresh(const conductor::Run& run);

  Queue_options opts;
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<int64_t, std::shared_ptr<conductor::Run>> jobs;
  std::deque<std::shared_ptr<conductor::Run>> queue;
  int recording = 0;  // batch loads being recorded: their ids are not known yet
  bool stopping = false;
  bool worker_done = false;
  // Ends the refresh wait at shutdown.
  Context stop_ctx = Context::Background();
  platform::CancelFunc stop_cancel;
  std::thread worker_thread;
};

std::unique_ptr<Queue> New_queue(std::shared_ptr<dbw::DBW> dbwrap, Queue_options options = {});

// "Cancelled by user at <local time, RFC 3339 to the second>".
std::string Cancel_message(std::chrono::system_clock::time_point now);

}  // namespace streamer
