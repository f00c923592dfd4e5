// Service instances sharing one database: each one's lock tells the others it
// is alive, so a start closes only what dead instances left; the run lock lets
// one batch load run at a time; a cancel for another live instance's batch
// load is recorded and reaches it through its keeper; a due time is claimed once.
#include "streamer/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/etl_reset.h"

namespace {

using namespace std::chrono;
using platform::Context;
using platform::Error;
using State = loader::Loader::Cancel_request::State;

class InstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG();
    db = pgtest::New_pgw();
    ASSERT_TRUE(db);
    pgtest::Reset_etl(*db);
    l = loader::New_loader(db);
  }

  std::unique_ptr<streamer::Instance> start(streamer::Instance::On_cancel on_cancel = {}) {
    streamer::Instance_options o;
    o.poll = milliseconds(50);
    o.run_lock_retry = milliseconds(20);
    o.reap_every = milliseconds(50);
    auto i = std::make_unique<streamer::Instance>(pgtest::Conn_str(), system_clock::now(), l, o);
    EXPECT_TRUE(i->Start(std::move(on_cancel), seconds(10)));
    EXPECT_NE(i->No(), 0);
    return i;
  }

  int64_t batch(int32_t owner, enum_::Load_Scope scope = enum_::LOAD_SCOPE_FULL) {
    auto id = l->New_batch_load(bg, "", scope, "ops", {}, std::nullopt, "{}", owner);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  std::string result_of(int64_t id) {
    std::optional<std::string> r;
    Error e = db->QueryRow(bg, "SELECT batch_result FROM etl.batch_load WHERE batch_load_id = $1", {id})->Scan({&r});
    EXPECT_FALSE(e) << e.message();
    return r.value_or("(open)");
  }

  bool busy(enum_::Load_Scope scope) {
    bool b = false;
    Error e = db->QueryRow(bg, "SELECT etl.load_scope_busy($1)", {scope.value})->Scan({&b});
    EXPECT_FALSE(e) << e.message();
    return b;
  }

  std::shared_ptr<dbw::DBW> db;
  std::shared_ptr<loader::Loader> l;
  Context bg = Context::Background();
};

TEST_F(InstanceTest, AStartClosesOnlyWhatDeadInstancesLeft) {
  auto a = start();
  auto dead = start();
  const int64_t of_a = batch(a->No());
  const int64_t of_dead = batch(dead->No(), enum_::LOAD_SCOPE_INCREMENTAL);
  const int64_t unowned = batch(0);
  EXPECT_TRUE(busy(enum_::LOAD_SCOPE_INCREMENTAL));
  dead.reset();  // its session, and so its lock, is gone
  EXPECT_FALSE(busy(enum_::LOAD_SCOPE_INCREMENTAL));

  auto b = start();  // starting, b closes what is unfinished
  ASSERT_FALSE(l->Close_unfinished_batch_loads(bg));
  EXPECT_EQ(result_of(of_a), "(open)");
  EXPECT_EQ(result_of(of_dead), "Failed");
  EXPECT_EQ(result_of(unowned), "Failed");
  EXPECT_TRUE(busy(enum_::LOAD_SCOPE_FULL));
}

// A live instance's keeper closes what a stopped one left, without waiting
// for a start; its own batch loads stay open.
TEST_F(InstanceTest, AKeeperClosesWhatAStoppedInstanceLeft) {
  auto a = start();
  auto dead = start();
  const int64_t of_a = batch(a->No());
  const int64_t of_dead = batch(dead->No());
  dead.reset();
  std::string r;
  for (int i = 0; i < 200 && (r = result_of(of_dead)) == "(open)"; ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_EQ(r, "Failed");
  std::string summary;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT batch_error_summary FROM etl.batch_load WHERE batch_load_id = $1", {of_dead})
                   ->Scan({&summary}));
  EXPECT_EQ(summary, "Batch load closed unfinished after its service instance stopped");
  EXPECT_EQ(result_of(of_a), "(open)");
}

TEST_F(InstanceTest, ACancelForAnotherLiveInstanceReachesIt) {
  std::promise<std::pair<int64_t, std::string>> got;
  auto a = start([&](int64_t id, const std::string& msg) { got.set_value({id, msg}); });
  auto b = start();
  const int64_t id = batch(a->No());

  auto asked = l->Request_cancel(bg, id, b->No(), "Cancelled by user at 2026-12-18T07:00:00Z");
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->state, State::sent);
  EXPECT_EQ(asked->owner, a->Id());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<int64_t, std::string>{id, "Cancelled by user at 2026-12-18T07:00:00Z"}));

  // Asked of its owner, or for what is not there or has ended: the caller acts itself.
  struct Case {
    int64_t id;
    int32_t asker;
    State state;
  };
  ASSERT_FALSE(l->Cancel_batch_load(bg, batch(a->No()), "done"));
  const Case cases[] = {{id, a->No(), State::here}, {999999, b->No(), State::missing}, {id + 1, b->No(), State::ended}};
  for (const auto& c : cases) {
    auto r = l->Request_cancel(bg, c.id, c.asker, "m");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->state, c.state) << c.id;
  }

  // Its owner gone before acting on it: the next start records it as cancelled.
  a.reset();
  ASSERT_FALSE(l->Close_unfinished_batch_loads(bg));
  EXPECT_EQ(result_of(id), "Cancelled");
}

TEST_F(InstanceTest, OneRunLockForTheDatabase) {
  auto a = start();
  auto b = start();
  ASSERT_FALSE(a->Acquire_run_lock(bg));
  {
    auto [ctx, cancel] = platform::WithTimeout(bg, milliseconds(300));
    platform::CancelOnExit guard{cancel};
    Error e = b->Acquire_run_lock(ctx);
    EXPECT_TRUE(platform::IsDeadlineExceeded(e)) << e.message();
  }
  auto waiting = std::async(std::launch::async, [&] { return b->Acquire_run_lock(bg); });
  EXPECT_EQ(waiting.wait_for(milliseconds(200)), std::future_status::timeout);
  a->Release_run_lock();
  ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // A dead holder lets go with its session.
  b.reset();
  ASSERT_FALSE(a->Acquire_run_lock(bg));
}

TEST_F(InstanceTest, ADueTimeIsClaimedOnce) {
  auto a = start();
  const dbw::SysTime due = platform::TimeFromUnixSaturated(1'800'000'000, 0);
  const std::string sql =
      "INSERT INTO etl.schedule_fire (load_scope_id, due_at, instance_no) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
  std::vector<int64_t> claimed;
  for (int i = 0; i < 3; ++i) {
    auto n = db->Exec_count(bg, sql, {int16_t{1}, due, a->No()});
    ASSERT_TRUE(n) << n.error().message();
    claimed.push_back(*n);
  }
  EXPECT_EQ(claimed, (std::vector<int64_t>{1, 0, 0}));
  auto other_scope = db->Exec_count(bg, sql, {int16_t{2}, due, a->No()});
  ASSERT_TRUE(other_scope);
  EXPECT_EQ(*other_scope, 1);
}

}  // namespace
