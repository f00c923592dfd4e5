// The Power BI refresh against the simulator over real HTTP, with short
// waits: how the refresh id is found, what is stored, rate limit, hung and
// failing endpoints, time-out and cancellation.
#include <gtest/gtest.h>

#include <chrono>

#include "sim_fixture.h"
#include "sync/pbi/pbi.h"
#include "tests/unit/loader/fake_dbw.h"

namespace {

using namespace std::chrono;
using source_test::SimTest;

// Drives a model refresh from its start request through the status polls to the rows written into
// a fake database, with the simulator as the remote side. client() builds a refresh aimed at the
// simulator, wait() runs it with 20 ms between polls, and stored_results() reads back what reached
// the database. Faults from pbi_fault() take effect once passed to set_fault(). The simulator and
// client() use the same secret, so the token step passes unless a test changes one of them.
class PbiSim : public SimTest {
 protected:
  void customize(sim::Options& o) override {
    o.pbi.unknown_polls = 1;
    o.client_secret = secret;
  }

  pbi::Pbi client(milliseconds request_timeout = milliseconds(2000)) {
    pbi::Pbi p;
    p.Tenant_uid = source_test::kTenant;
    p.Client_uid = source_test::kClient;
    p.client_secret = secret;
    p.Workspace_uid = "ws-1";
    p.Dataset_uid = "ds-1";
    // Refresh calls and token calls go to the same simulator; only the login address lacks the API
    // path.
    p.base_uri = sim_->Base_url() + "/v1.0/myorg";
    p.options.login_base_url = sim_->Base_url();
    p.options.request_timeout = request_timeout;
    p.options.http = std::make_shared<platform::http::Client>();
    return p;
  }

  pbi::Pbi::Outcome wait(pbi::Pbi& p, nanoseconds timeout = seconds(10),
                         const platform::Context& ctx = platform::Context::Background()) {
    // 42 is the value stored_results() expects as the first argument of each stored row.
    return p.Refresh_model_save_to_db_and_wait_for_completion(ctx, db, 42, timeout, milliseconds(20));
  }

  // The result ($4) of each stored row, in order.
  std::vector<std::string> stored_results() const {
    // EXPECT is used below because ASSERT cannot return from a method that gives a value. A
    // missing argument or one of another type makes at() or std::get throw, which fails the test.
    std::vector<std::string> out;
    for (const auto& c : db.calls) {
      EXPECT_EQ(c.sql, "CALL etl.model_refresh_sync($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)");
      EXPECT_EQ(std::get<int64_t>(c.args.at(0)), 42);
      out.push_back(std::get<std::string>(c.args.at(3)));
    }
    return out;
  }

  // A count of -1 keeps the fault in force for as many requests as come; a count of 1 spends it on
  // the first match.
  sim::Fault pbi_fault(std::string target, sim::Fault_kind kind, int status = 500, int64_t count = -1) {
    sim::Fault f;
    f.face = "pbi";
    f.target = std::move(target);
    f.kind = kind;
    f.status = status;
    f.count = count;
    return f;
  }

  // A secret that only a properly encoded form carries intact.
  std::string secret = "s3cr&t=x+y %z";
  // Keeps its calls from one wait to the next, so a test that loops has to clear them before it
  // compares the rows.
  fake::DBW db;
};

TEST_F(PbiSim, EveryWayOfNamingTheRefreshIsPolledToItsEnd) {
  for (std::string header : {"RequestId", "x-ms-request-id", "Location", "Location/"}) {
    SCOPED_TRACE(header);
    // Without this the count of refresh posts, checked at the end of each turn, would run on from
    // the header before.
    sim_->Reset();
    db.calls.clear();
    sim_->Set_pbi({header, 1, "Completed"});
    auto p = client();
    auto out = wait(p);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_TRUE(out.completed);
    EXPECT_EQ(out.status.Status, "Completed");
    // The first poll and the change: Unknown is stored as In Progress.
    EXPECT_EQ(stored_results(), (std::vector<std::string>{"In Progress", "Completed"}));
    // Stops here if nothing was stored, since back() on an empty list is undefined.
    ASSERT_FALSE(db.calls.empty());
    // Indexes here start at zero while the SQL counts from one: at(5) is $6 and at(11) is $12.
    const auto& last = db.calls.back().args;
    EXPECT_EQ(std::get<std::string>(last.at(1)), out.status.Request_id);
    EXPECT_FALSE(std::holds_alternative<std::monostate>(last.at(5)));  // end time
    EXPECT_TRUE(std::holds_alternative<std::monostate>(last.at(6)));   // not cancelled
    EXPECT_EQ(std::get<int32_t>(last.at(11)), 2);
    EXPECT_EQ(sim_->Get_stats().refresh_posts, 1);
  }
}

TEST_F(PbiSim, FinalStatusesOtherThanCompletedEndWithoutError) {
  for (std::string final : {"Failed", "Cancelled"}) {
    SCOPED_TRACE(final);
    db.calls.clear();
    // With 0 in the second place the first poll already gives the final status, so a single row is
    // stored.
    sim_->Set_pbi({"RequestId", 0, final});
    auto p = client();
    auto out = wait(p);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_FALSE(out.completed);
    EXPECT_EQ(stored_results(), std::vector<std::string>{final});
    const auto& row = db.calls.back().args;
    // Exactly one of the two times is set: Failed fills $6 and leaves $7 null, Cancelled does the
    // reverse.
    EXPECT_EQ(std::holds_alternative<std::monostate>(row.at(5)), final == "Cancelled");
    EXPECT_EQ(std::holds_alternative<std::monostate>(row.at(6)), final != "Cancelled");
  }
}

TEST_F(PbiSim, AcceptedWithoutAnIdIsAnErrorAndNothingIsPolled) {
  sim_->Set_pbi({"none", 1, "Completed"});
  auto p = client();
  auto out = wait(p);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("failed to initiate model refresh: "), std::string::npos);
  EXPECT_NE(out.err.message().find("without a request id"), std::string::npos);
  // The error comes before the first poll and before the first store, so no row is left for a
  // refresh that cannot be followed.
  EXPECT_TRUE(db.calls.empty());
  EXPECT_EQ(sim_->Get_stats().refresh_polls, 0);
}

TEST_F(PbiSim, RateLimitStoresOneFailedRowAndNoError) {
  sim::Fault f = pbi_fault("post", sim::Fault_kind::Status, 429);
  // The wait allows 10 s, so sitting out this hour would end in a time-out error. Instead the
  // refresh ends at once with a row and no error.
  f.retry_after_s = 3600;
  set_fault(f);
  auto p = client();
  auto out = wait(p);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(out.status.Status, "Failed exceeded refresh limits");
  EXPECT_EQ(stored_results(), std::vector<std::string>{"Failed exceeded refresh limits"});
  const auto& row = db.calls[0].args;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row.at(1)));  // no request id
  EXPECT_EQ(std::get<std::string>(row.at(2)), "");
  EXPECT_EQ(std::get<int32_t>(row.at(11)), 0);

  // The fault has no count limit, so this second post is refused too. Called directly, the start
  // returns the error that the wait turns into a stored row.
  auto id = p.Refresh_model(platform::Context::Background());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(pbi::Err_rate_limited()));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(id.error().message().rfind("pbi: daily refresh limit exceeded (HTTP 429): ", 0), 0u);
}

TEST_F(PbiSim, HungStartEndsAtTheRequestLimit) {
  set_fault(pbi_fault("post", sim::Fault_kind::Hang));
  auto p = client(milliseconds(300));
  auto t0 = steady_clock::now();
  // With an hour allowed for the wait, only the 300 ms request limit can end it within the five
  // seconds checked below.
  auto out = wait(p, hours(1));
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("no answer within 300 ms"), std::string::npos) << out.err.message();
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(PbiSim, OneFailedStatusReadIsTriedAgainAtTheNextTick) {
  for (auto kind : {sim::Fault_kind::Hang, sim::Fault_kind::Status}) {
    SCOPED_TRACE(sim::Fault_kind_name(kind));
    db.calls.clear();
    set_fault(pbi_fault("get", kind, 503, 1));
    // The short limit matters for the Hang case: the stuck read is given up after 300 ms and the
    // next tick reads again.
    auto p = client(milliseconds(300));
    auto out = wait(p);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_TRUE(out.completed);
    EXPECT_EQ(stored_results().back(), "Completed");
  }
}

TEST_F(PbiSim, StatusReadsThatKeepFailingEndTheWait) {
  // A 503 is tolerated for a while: five failed reads are passed over and the sixth ends the wait.
  // A 403 ends it on the first read.
  for (auto [status, reads] : {std::pair{503, 6}, std::pair{403, 1}}) {
    SCOPED_TRACE(status);
    sim_->Reset();
    set_fault(pbi_fault("get", sim::Fault_kind::Status, status));
    auto p = client();
    auto out = wait(p);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.message().rfind("failed to get refresh status for id ", 0), 0u) << out.err.message();
    EXPECT_EQ(sim_->Get_stats().refresh_polls, reads);
  }
}

TEST_F(PbiSim, NeverEndingRefreshTimesOutAndCancellationEndsTheWait) {
  // A million polls at 20 ms take more than five hours, so neither the 200 ms wait nor the
  // one-hour wait below can see the end.
  sim_->Set_pbi({"RequestId", 1000000, "Completed"});
  auto p = client();
  auto out = wait(p, milliseconds(200));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("to complete after 200ms"), std::string::npos) << out.err.message();
  EXPECT_EQ(out.err.message().rfind("timed out waiting for refresh ", 0), 0u);
  EXPECT_EQ(stored_results(), std::vector<std::string>{"In Progress"});  // one row: the status never changed

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  auto t0 = steady_clock::now();
  out = wait(p, hours(1), ctx);
  stopper.join();
  // The wait had an hour to run, so ending within 3 s shows that the cancellation at 100 ms broke
  // it off.
  EXPECT_LT(steady_clock::now() - t0, seconds(3));
  EXPECT_TRUE(out.err);
}

// The wait's time limit and its polls run on the time source: with a manual
// clock a whole hour of polls passes at once, and the token is asked for again
// only when the one held is no longer recent.
TEST_F(PbiSim, TheTimeSourceDrivesTheWaitItsPollsAndTheTokensReuse) {
  sim_->Set_pbi({"RequestId", 1000000, "Completed"});
  auto clock = std::make_shared<platform::ManualTimeSource>(platform::TimeSource::WallTime{},
                                                            platform::ManualTimeSource::Mode::Jump);
  auto p = client();
  // The options carry one clock for both the wait and the token client, so the polls and the
  // token's age move together.
  p.options.time = clock;
  // Called directly because wait() fixes the poll interval at 20 ms. The hour and the 30 s give
  // the counts below.
  auto out = p.Refresh_model_save_to_db_and_wait_for_completion(platform::Context::Background(), db, 42, hours(1),
                                                                seconds(30));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("to complete after 1h0m0s"), std::string::npos) << out.err.message();
  EXPECT_EQ(clock->Elapsed(), hours(1));
  const auto st = sim_->Get_stats();
  // 3600 s / 30 s = 120. The time limit falls on the hour itself, so no poll is made there.
  EXPECT_EQ(st.refresh_polls, 120);  // at 0 s, 30 s, ... 59 min 30 s
  // 3600 s / 300 s = 12. A token is already too old at exactly 300 s, so the poll at that moment
  // asks for a new one.
  EXPECT_EQ(st.token_requests, 12);  // one every five minutes
}

TEST_F(PbiSim, WrongSecretIsATokenErrorWithoutTheSecret) {
  auto p = client();
  // Only the client's copy changes; the simulator keeps the fixture's secret and so answers 401.
  p.client_secret = "not-it&x";
  auto out = wait(p);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("token endpoint answered status 401"), std::string::npos) << out.err.message();
  // Percent-encoding would change the & but not this part, so the search finds the secret in its
  // plain and its encoded form.
  EXPECT_EQ(out.err.message().find("not-it"), std::string::npos);
}

}  // namespace
