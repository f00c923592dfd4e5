// The run queue: batch loads run one after another on a single worker, in
// the order they were asked for; a queued or running one can be cancelled.
// After the last queued run that asked for it, the worker refreshes the
// Power BI dataset and waits for the refresh to end.
#pragma once

#include <atomic>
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

#include "db/loader.h"
#include "dbw/dbw.h"
#include "platform/context.h"
#include "sync/conductor/conductor.h"
#include "sync/pbi/pbi.h"
#include "sync/system/system.h"

namespace streamer {

using platform::Context;
using platform::Error;

struct Job {
  int64_t Batch_load_id = 0;
  std::unique_ptr<conductor::Conductor> Conductor;
  Context Ctx = Context::Background();
  platform::CancelFunc Cancel;
  // The run's static configuration (the Power BI refresh reads its ids).
  std::shared_ptr<system_::Config> Config;
  // Set once the run has returned: its batch load has ended or is ending.
  std::atomic<bool> Finished{false};
};

// A DBW whose Close leaves the wrapped one open: a run's conductor closes its
// handle when it ends, the shared pool must stay.
class no_close_dbw : public dbw::DBW {
 public:
  explicit no_close_dbw(std::shared_ptr<dbw::DBW> db) : db_(std::move(db)) {}
  void Close() override {}
  dbw::Result<int64_t> CopyFrom(const Context& ctx, const std::vector<std::string>& table,
                                const std::vector<std::string>& columns, dbw::CopyFromSource& src) override {
    return db_->CopyFrom(ctx, table, columns, src);
  }
  Error Exec(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    return db_->Exec(ctx, sql, args);
  }
  dbw::Result<int64_t> Exec_count(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    return db_->Exec_count(ctx, sql, args);
  }
  Error Exec_fresh_ctx(const std::string& sql, const dbw::Args& args) override {
    return db_->Exec_fresh_ctx(sql, args);
  }
  std::pair<std::unique_ptr<dbw::Rows>, Error> Query(const Context& ctx, const std::string& sql,
                                                     const dbw::Args& args) override {
    return db_->Query(ctx, sql, args);
  }
  std::unique_ptr<dbw::Row> QueryRow(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    return db_->QueryRow(ctx, sql, args);
  }

 private:
  std::shared_ptr<dbw::DBW> db_;
};

struct Queue_options {
  size_t capacity = 100;
  std::chrono::nanoseconds model_refresh_timeout = std::chrono::hours(1);
  std::chrono::nanoseconds model_refresh_poll_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds cancel_db_timeout = std::chrono::seconds(10);
  // How the refresh client is made from a run's configuration (tests point it elsewhere).
  std::function<std::unique_ptr<pbi::Pbi>(const system_::Config&)> make_pbi = pbi::New_pbi_from_config;
};

class Queue {
 public:
  Queue(std::shared_ptr<dbw::DBW> dbwrap, Queue_options options = {});
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room while `capacity` jobs wait. An error once the queue is stopping.
  Error Enqueue(std::shared_ptr<Job> job);
  // (cancelled, message).
  std::pair<bool, std::string> Cancel_job(int64_t batch_load_id);
  // Ids of the jobs queued or running.
  size_t Jobs_count();
  // Of those, the ones still waiting for the worker.
  size_t Queued_count();

  // Shutdown: takes no further job, cancels the running one and the refresh,
  // and waits up to `bound` for the worker. Queued jobs stay open in the
  // database for the next start to close. False when the worker is still busy.
  bool Stop(std::chrono::nanoseconds bound);

  std::unique_ptr<db::Loader> loader;
  std::shared_ptr<dbw::DBW> Db;

 private:
  void worker();
  void run_job(const std::shared_ptr<Job>& job);
  void cleanup(Job& job);
  void Run_model_refresh(const Job& job);

  Queue_options opts;
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<int64_t, std::shared_ptr<Job>> jobs;
  std::deque<std::shared_ptr<Job>> queue;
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
