// The run queue's worker: order, the refresh after the last queued run only,
// a failure on the worker thread, cancel texts and shutdown.
#include "streamer/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "platform/fatal.h"
#include "unit/loader/fake_dbw.h"

namespace {

using namespace std::chrono;
using platform::Context;
using platform::Error;

// A DBW shared by the worker and the test: every call under one lock.
class Locked_dbw : public fake::DBW {
 public:
  std::mutex mu;
  Error Exec_fresh_ctx(const std::string& sql, const dbw::Args& args) override {
    std::lock_guard lk(mu);
    return fake::DBW::Exec_fresh_ctx(sql, args);
  }
  Error Exec(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    std::lock_guard lk(mu);
    return fake::DBW::Exec(ctx, sql, args);
  }
  // Batch loads ended, in order.
  std::vector<int64_t> ended() {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (const auto& c : calls)
      if (c.sql.find("etl.batch_load_ended") != std::string::npos) out.push_back(std::get<int64_t>(c.args.at(0)));
    return out;
  }
};

std::shared_ptr<streamer::Job> job(int64_t id, bool refresh, std::shared_ptr<dbw::DBW> db) {
  conductor::Run_config rc;
  rc.Action = "single";  // selects its table, syncs nothing
  rc.Load_scope = enum_::LOAD_SCOPE_FULL;
  rc.Include_table_ids = {-18};
  rc.Should_refresh_model = refresh;
  auto j = std::make_shared<streamer::Job>();
  j->Conductor =
      conductor::New_conductor(Context::Background(), rc, std::make_shared<streamer::no_close_dbw>(db), nullptr);
  j->Conductor->Batch_load_id = id;
  j->Batch_load_id = id;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  j->Ctx = ctx;
  j->Cancel = cancel;
  j->Config = std::make_shared<system_::Config>();
  return j;
}

void wait_idle(streamer::Queue& q) {
  for (int i = 0; i < 500 && q.Jobs_count() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(q.Jobs_count(), 0u);
}

TEST(QueueTest, RunsInOrderAndRefreshesOnlyAfterTheLastQueuedRun) {
  auto db = std::make_shared<Locked_dbw>();
  std::latch hold(1);
  std::mutex mu;
  std::vector<std::string> refreshed;  // which configuration each refresh was made from
  streamer::Queue_options o;
  o.make_pbi = [&](const system_::Config& c) -> std::unique_ptr<pbi::Pbi> {
    {
      std::lock_guard lk(mu);
      refreshed.push_back(c.Dataset_uid);
    }
    hold.wait();  // the first refresh holds the worker while the rest queue up
    throw platform::Fatal_error("no Power BI settings here");
  };
  streamer::Queue q(db, o);
  auto first = job(1, true, db);
  first->Config->Dataset_uid = "first";
  ASSERT_FALSE(q.Enqueue(first));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (!refreshed.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (int i = 0; i < 500 && q.Jobs_count() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  // Asks, then one that does not ask; a cancelled one; then three that ask.
  std::vector<std::shared_ptr<streamer::Job>> jobs{job(2, true, db), job(3, false, db), job(4, true, db),
                                                   job(5, true, db), job(6, true, db),  job(7, true, db)};
  jobs[2]->Cancel();  // cancelled while queued: skipped, never refreshes
  jobs.back()->Config->Dataset_uid = "last";
  for (auto& j : jobs) ASSERT_FALSE(q.Enqueue(j));
  hold.count_down();
  wait_idle(q);
  EXPECT_EQ(db->ended(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  std::lock_guard lk(mu);
  EXPECT_EQ(refreshed, (std::vector<std::string>{"first", "last"}));
}

TEST(QueueTest, AnExceptionOnTheWorkerIsLoggedAndTheNextJobRuns) {
  auto db = std::make_shared<Locked_dbw>();
  streamer::Queue_options o;
  o.make_pbi = [](const system_::Config&) -> std::unique_ptr<pbi::Pbi> { throw std::runtime_error("boom"); };
  streamer::Queue q(db, o);
  ASSERT_FALSE(q.Enqueue(job(1, true, db)));
  wait_idle(q);
  ASSERT_FALSE(q.Enqueue(job(2, false, db)));
  wait_idle(q);
  EXPECT_EQ(db->ended(), (std::vector<int64_t>{1, 2}));
}

TEST(QueueTest, StopLeavesQueuedRunsOpenAndRefusesNewOnes) {
  auto db = std::make_shared<Locked_dbw>();
  std::latch hold(1);
  streamer::Queue_options o;
  o.make_pbi = [&](const system_::Config&) -> std::unique_ptr<pbi::Pbi> {
    hold.wait();
    return nullptr;
  };
  streamer::Queue q(db, o);
  ASSERT_FALSE(q.Enqueue(job(1, true, db)));
  for (int i = 0; i < 500 && q.Jobs_count() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(q.Enqueue(job(2, false, db)));
  // The worker is held: a short bound passes.
  EXPECT_FALSE(q.Stop(milliseconds(50)));
  hold.count_down();
  EXPECT_TRUE(q.Stop(seconds(10)));
  EXPECT_EQ(db->ended(), std::vector<int64_t>{1});  // the queued one stays open for the next start
  EXPECT_TRUE(q.Enqueue(job(3, false, db)));
}

TEST(QueueTest, CancelMessageIsLocalTimeInRfc3339) {
  // 2024-03-01T10:00:00Z is 1709287200; the zone decides the wall clock and the offset.
  for (const char* tz : {"UTC0", "CET-1", "NST+3:30"}) {
    setenv("TZ", tz, 1);
    tzset();
    std::string want = std::string(tz) == "UTC0"    ? "2024-03-01T10:00:00Z"
                       : std::string(tz) == "CET-1" ? "2024-03-01T11:00:00+01:00"
                                                    : "2024-03-01T06:30:00-03:30";
    EXPECT_EQ(streamer::Cancel_message(system_clock::time_point(seconds(1709287200))), "Cancelled by user at " + want);
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
