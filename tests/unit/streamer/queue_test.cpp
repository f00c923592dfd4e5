// The run queue: order, the refresh after the last queued run only, a failure
// on the worker thread, cancellation at every moment after a run's id exists
// (each batch load ended once, a cancelled run never begun), what callers are
// told when the database fails, and shutdown.
#include "streamer/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "platform/fatal.h"
#include "unit/loader/fake_dbw.h"

namespace {

using namespace std::chrono;
using platform::Context;
using platform::Error;

// A database for whole runs: ids from a counter, every call under one lock,
// and hooks that hold a batch load's recording or its start.
class Run_db : public fake::DBW {
 public:
  std::mutex mu;
  int64_t next_id = 1;
  std::function<void(int64_t)> on_new;    // before batch load `id` is recorded
  std::function<void(int64_t)> on_begun;  // when batch load `id` begins
  Error query_error;                      // for Query (the cancel of a batch load no run holds)
  Error new_error;                        // for batch_load_new

  std::unique_ptr<dbw::Row> QueryRow(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    int64_t id = 0;
    {
      std::lock_guard lk(mu);
      calls.push_back({"QueryRow", sql, args, ctx.Done()});
      if (sql.find("etl.batch_load_new") == std::string::npos || new_error)
        return std::make_unique<fake::Row>(std::vector<dbw::Value>{}, new_error ? new_error : Error::New("no rows"));
      id = next_id++;
    }
    if (on_new) on_new(id);
    return std::make_unique<fake::Row>(std::vector<dbw::Value>{id}, Error{});
  }
  Error Exec(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    {
      std::lock_guard lk(mu);
      calls.push_back({"Exec", sql, args, ctx.Done()});
    }
    if (sql.find("etl.batch_load_began") != std::string::npos && on_begun) on_begun(std::get<int64_t>(args.at(0)));
    return {};
  }
  Error Exec_fresh_ctx(const std::string& sql, const dbw::Args& args) override {
    std::lock_guard lk(mu);
    calls.push_back({"Exec_fresh_ctx", sql, args, false});
    return {};
  }
  std::pair<std::unique_ptr<dbw::Rows>, Error> Query(const Context& ctx, const std::string& sql,
                                                     const dbw::Args& args) override {
    std::lock_guard lk(mu);
    calls.push_back({"Query", sql, args, ctx.Done()});
    return {std::make_unique<fake::Rows>(std::vector<std::vector<dbw::Value>>{}), query_error};
  }

  // Each ending of a batch load, in order: (id, cancellation message).
  std::vector<std::pair<int64_t, std::string>> ended() {
    std::lock_guard lk(mu);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& c : calls)
      if (c.sql.find("etl.batch_load_ended") != std::string::npos)
        out.emplace_back(std::get<int64_t>(c.args.at(0)), std::get<std::string>(c.args.at(2)));
    return out;
  }
  // The same, by id (an id ended twice keeps its first message).
  std::map<int64_t, std::string> ended_by_id() {
    auto e = ended();
    return {e.begin(), e.end()};
  }
  std::vector<int64_t> begun() {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (const auto& c : calls)
      if (c.sql.find("etl.batch_load_began") != std::string::npos) out.push_back(std::get<int64_t>(c.args.at(0)));
    return out;
  }
};

// One table, no load scope: the run begins, syncs nothing and ends.
std::shared_ptr<conductor::Run> make_run(std::shared_ptr<dbw::DBW> db, bool refresh = false, std::string dataset = "") {
  conductor::Run_config rc;
  rc.Action = "one_at_a_time";
  rc.Include_table_ids = {-18};
  rc.Should_refresh_model = refresh;
  auto settings = std::make_shared<system_::Config>();
  settings->Dataset_uid = std::move(dataset);
  rc.Settings = settings;
  return std::make_shared<conductor::Run>(rc, std::move(db), nullptr);
}

// Holds the worker inside run 1 until released.
struct Held_first_run {
  std::latch in_run{1}, released{1};
  explicit Held_first_run(Run_db& db) {
    db.on_begun = [this](int64_t id) {
      if (id != 1) return;
      in_run.count_down();
      released.wait();
    };
  }
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

TEST(QueueTest, RunsInOrderAndRefreshesOnlyAfterTheLastQueuedRun) {
  auto db = std::make_shared<Run_db>();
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
  ASSERT_FALSE(q.Submit(make_run(db, true, "first")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !refreshed.empty();
  }));
  // Asks, then one that does not ask; a cancelled one; then three that ask.
  std::vector<std::shared_ptr<conductor::Run>> runs{make_run(db, true), make_run(db, false),
                                                    make_run(db, true), make_run(db, true),
                                                    make_run(db, true), make_run(db, true, "last")};
  for (auto& r : runs) ASSERT_FALSE(q.Submit(r));
  auto [cancelled, msg] = q.Cancel_job(runs[2]->Batch_load_id());  // skipped, never refreshes
  EXPECT_TRUE(cancelled) << msg;
  hold.count_down();
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 0; }));
  std::vector<int64_t> ended;
  for (auto& [id, m] : db->ended()) ended.push_back(id);
  EXPECT_EQ(ended, (std::vector<int64_t>{1, 4, 2, 3, 5, 6, 7}));  // 4 ended by its cancel
  EXPECT_EQ(db->begun(), (std::vector<int64_t>{1, 2, 3, 5, 6, 7}));
  std::lock_guard lk(mu);
  EXPECT_EQ(refreshed, (std::vector<std::string>{"first", "last"}));
}

// The worker is held inside run 1; run 2 waits in the queue and run 3 for
// room in it (capacity 1). Cancelled there, neither ever begins, and each
// batch load is ended once, with the user's message.
TEST(QueueTest, ACancelledRunNeverBeginsWhereverItWaits) {
  auto db = std::make_shared<Run_db>();
  Held_first_run held(*db);
  streamer::Queue_options o;
  o.capacity = 1;
  streamer::Queue q(db, o);
  ASSERT_FALSE(q.Submit(make_run(db)));
  held.in_run.wait();
  auto second = make_run(db);
  ASSERT_FALSE(q.Submit(second));
  auto third = make_run(db);
  auto submitted = std::async(std::launch::async, [&] { return q.Submit(third); });
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 3; }));
  EXPECT_EQ(submitted.wait_for(milliseconds(50)), std::future_status::timeout);  // waits for room

  for (int64_t id : {3, 2}) {
    auto [ok, msg] = q.Cancel_job(id);
    EXPECT_TRUE(ok) << id << ": " << msg;
    EXPECT_EQ(msg, "");
  }
  // The run waiting for room is let go at once, without a place in the queue.
  ASSERT_EQ(submitted.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(submitted.get());
  auto again = q.Cancel_job(2);
  EXPECT_EQ(again, (std::pair<bool, std::string>{false, "batch load 2 is already being cancelled"}));
  held.released.count_down();
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 0; }));

  EXPECT_EQ(db->begun(), std::vector<int64_t>{1});
  ASSERT_EQ(db->ended().size(), 3u);
  auto by_id = db->ended_by_id();
  ASSERT_EQ(by_id.size(), 3u);  // one ending each
  EXPECT_EQ(by_id[1], "");
  for (int64_t id : {2, 3}) EXPECT_THAT(by_id[id], testing::StartsWith("Cancelled by user at ")) << id;
}

// A cancel that arrives while the run's batch load is being recorded finds the
// run once the recording returns: the run never begins. (The worker is held
// in an earlier run, so a cancel that starts late still finds it queued.)
TEST(QueueTest, ACancelWhileTheBatchLoadIsRecordedStopsTheRun) {
  auto db = std::make_shared<Run_db>();
  Held_first_run held(*db);
  std::latch recording(1), release(1);
  db->on_new = [&](int64_t id) {
    if (id != 2) return;
    recording.count_down();
    release.wait();
  };
  streamer::Queue q(db);
  ASSERT_FALSE(q.Submit(make_run(db)));
  held.in_run.wait();
  auto run = make_run(db);
  auto submitted = std::async(std::launch::async, [&] { return q.Submit(run); });
  recording.wait();
  auto cancelled = std::async(std::launch::async, [&] { return q.Cancel_job(2); });
  std::this_thread::sleep_for(milliseconds(100));  // mostly it waits for the recording by now
  release.count_down();
  auto [ok, msg] = cancelled.get();
  EXPECT_TRUE(ok) << msg;
  EXPECT_FALSE(submitted.get());
  held.released.count_down();
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 0; }));
  EXPECT_EQ(db->begun(), std::vector<int64_t>{1});
  ASSERT_EQ(db->ended().size(), 2u);
  auto by_id = db->ended_by_id();
  EXPECT_THAT(by_id[2], testing::StartsWith("Cancelled by user at "));
}

// What a caller of a cancel is told when the database fails: a short text,
// never the driver's words, the server's address or the statement.
TEST(QueueTest, DatabaseFailuresReachTheCallerAsShortTexts) {
  auto db = std::make_shared<Run_db>();
  const std::string internal =
      "connection to server at \"10.1.2.3\", port 5432 failed: Connection refused\npgw Query failed for sql: SELECT "
      "batch_end_at IS NOT NULL FROM etl.batch_load";
  db->query_error = Error::New(internal);
  streamer::Queue q(db);
  auto [ok, msg] = q.Cancel_job(77);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "cancel failed: database unavailable");

  db->new_error = Error::New(internal);
  auto run = make_run(db);
  Error e = q.Submit(run);
  ASSERT_TRUE(e);
  EXPECT_EQ(run->Batch_load_id(), 0);
  EXPECT_EQ(dbw::Caller_text(e), "database unavailable");
  EXPECT_EQ(dbw::Caller_text(platform::Errorf("x: %w", platform::Canceled())), "cancelled");
}

TEST(QueueTest, AnExceptionOnTheWorkerIsLoggedAndTheNextRunRuns) {
  auto db = std::make_shared<Run_db>();
  streamer::Queue_options o;
  o.make_pbi = [](const system_::Config&) -> std::unique_ptr<pbi::Pbi> { throw std::runtime_error("boom"); };
  streamer::Queue q(db, o);
  ASSERT_FALSE(q.Submit(make_run(db, true)));
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 0; }));
  ASSERT_FALSE(q.Submit(make_run(db)));
  ASSERT_TRUE(eventually([&] { return db->ended().size() == 2; }));
  EXPECT_EQ(db->begun(), (std::vector<int64_t>{1, 2}));
}

TEST(QueueTest, StopLeavesQueuedRunsOpenAndRefusesNewOnes) {
  auto db = std::make_shared<Run_db>();
  std::latch hold(1);
  streamer::Queue_options o;
  o.make_pbi = [&](const system_::Config&) -> std::unique_ptr<pbi::Pbi> {
    hold.wait();
    return nullptr;
  };
  streamer::Queue q(db, o);
  ASSERT_FALSE(q.Submit(make_run(db, true)));
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 0; }));
  ASSERT_FALSE(q.Submit(make_run(db)));
  // The worker is held: a short bound passes.
  EXPECT_FALSE(q.Stop(milliseconds(50)));
  hold.count_down();
  EXPECT_TRUE(q.Stop(seconds(10)));
  ASSERT_EQ(db->ended().size(), 1u);  // the queued one stays open for the next start
  EXPECT_EQ(db->ended()[0].first, 1);
  EXPECT_TRUE(q.Submit(make_run(db)));
}

// Shutdown while a run waits for room: the wait ends with a refusal (the
// cancelled context wakes it), the queued run stays open, the running one ends.
TEST(QueueTest, StopLetsARunWaitingForRoomGo) {
  auto db = std::make_shared<Run_db>();
  Held_first_run held(*db);
  streamer::Queue_options o;
  o.capacity = 1;
  streamer::Queue q(db, o);
  auto first = make_run(db);
  ASSERT_FALSE(q.Submit(first));
  held.in_run.wait();
  ASSERT_FALSE(q.Submit(make_run(db)));
  auto waiting = std::async(std::launch::async, [&] { return q.Submit(make_run(db)); });
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 3; }));
  auto stopped = std::async(std::launch::async, [&] { return q.Stop(seconds(20)); });
  ASSERT_EQ(waiting.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get().message(), "the service is shutting down");
  ASSERT_TRUE(eventually([&] { return first->Ctx().Done(); }));  // the shutdown reached the running run
  held.released.count_down();
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(db->ended_by_id(), (std::map<int64_t, std::string>{{1, "context canceled"}, {3, "context canceled"}}));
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

namespace {

// Another instance holds the database's run lock: the run waits for it still
// queued, a cancel there ends it without it ever beginning, and the lock is
// let go once after each run that took it.
TEST(QueueRunLock, ARunWaitsForTheLockAndCanBeCancelledThere) {
  auto db = std::make_shared<Run_db>();
  std::mutex mu;
  std::condition_variable cv;
  bool other_holds = true;
  int acquired = 0, released = 0;
  streamer::Queue_options o;
  o.acquire_run_lock = [&](const Context& ctx) -> Error {
    auto reg = ctx.OnDone([&] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !other_holds || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
    ++acquired;
    return {};
  };
  o.release_run_lock = [&] {
    std::lock_guard lk(mu);
    ++released;
  };
  o.instance_no = [] { return int32_t{0}; };
  streamer::Queue q(db, o);

  ASSERT_FALSE(q.Submit(make_run(db)));
  ASSERT_FALSE(q.Submit(make_run(db)));
  ASSERT_TRUE(eventually([&] { return q.Queued_count() == 1; }));  // run 1 waits for the lock
  auto [ok, msg] = q.Cancel_job(1);
  EXPECT_TRUE(ok) << msg;
  {
    std::lock_guard lk(mu);
    other_holds = false;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return q.Jobs_count() == 0; }));
  EXPECT_EQ(db->begun(), std::vector<int64_t>{2});
  auto by_id = db->ended_by_id();
  EXPECT_THAT(by_id[1], testing::StartsWith("Cancelled by user at "));
  EXPECT_EQ(by_id[2], "");
  std::lock_guard lk(mu);
  EXPECT_EQ(acquired, 1);
  EXPECT_EQ(released, 1);
}

}  // namespace

namespace {

// The database says another live instance owns the batch load: the request
// is recorded for it, and the answer names that instance and whether it has
// acted on it yet.
class Owned_elsewhere_db : public Run_db {
 public:
  std::string status = "Running";
  std::unique_ptr<dbw::Row> QueryRow(const Context& ctx, const std::string& sql, const dbw::Args& args) override {
    if (sql.find("etl.batch_load_request_cancel") == std::string::npos) return Run_db::QueryRow(ctx, sql, args);
    std::lock_guard lk(mu);
    calls.push_back({"QueryRow", sql, args, ctx.Done()});
    return std::make_unique<fake::Row>(
        std::vector<dbw::Value>{std::string("sent"), std::string("host-b:42:2026-12-18T06:00:00Z")}, Error{});
  }
  std::pair<std::unique_ptr<dbw::Rows>, Error> Query(const Context& ctx, const std::string& sql,
                                                     const dbw::Args& args) override {
    if (sql.find("batch_status") == std::string::npos) return Run_db::Query(ctx, sql, args);
    std::lock_guard lk(mu);
    return {std::make_unique<fake::Rows>(std::vector<std::vector<dbw::Value>>{{status}}), Error{}};
  }
};

TEST(QueueCrossInstanceCancel, TheAnswerSaysWhichInstanceItWentTo) {
  struct Case {
    std::string status;
    std::string answer;
  };
  const Case cases[] = {
      {"Cancelling", "batch load 77 runs on instance host-b:42:2026-12-18T06:00:00Z: cancelled there"},
      {"Ended", "batch load 77 runs on instance host-b:42:2026-12-18T06:00:00Z: cancelled there"},
      {"Running", "batch load 77 runs on instance host-b:42:2026-12-18T06:00:00Z: asked it to cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto db = std::make_shared<Owned_elsewhere_db>();
    db->status = c.status;
    streamer::Queue_options o;
    o.instance_no = [] { return int32_t{5}; };
    o.cancel_poll = milliseconds(1);
    streamer::Queue q(db, o);
    auto [ok, msg] = q.Cancel_job(77, "Cancelled by user at 2026-12-18T07:00:00Z");
    EXPECT_TRUE(ok);
    EXPECT_EQ(msg, c.answer);
    // The request carries this instance and the user's message; nothing is ended here.
    std::lock_guard lk(db->mu);
    bool asked = false;
    for (const auto& call : db->calls)
      if (call.sql.find("batch_load_request_cancel") != std::string::npos) {
        asked = true;
        EXPECT_EQ(call.args,
                  (dbw::Args{int64_t{77}, int32_t{5}, std::string("Cancelled by user at 2026-12-18T07:00:00Z")}));
      }
    EXPECT_TRUE(asked);
  }
}

}  // namespace
