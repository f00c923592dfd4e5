// The token client against the simulator's token endpoint: the reuse window
// on an injected clock, the lifetime the endpoint gives, failures whose texts
// keep the secret out, the time limit and the caller's cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_fixture.h"

using namespace source_test;
using namespace std::chrono_literals;
using platform::Context;

namespace {

// Runs a token client against the simulator's token endpoint and moves the client's clock by hand,
// so reuse and renewal are checked without waiting. The base SetUp calls customize before the
// simulator starts, and clocked() then builds a client on the fixture's manual clock, which
// clients of one test share. Reuse shows in two places: the token text that comes back and the
// simulator's count of token requests.
class TokenClient : public SimTest {
 protected:
  void customize(sim::Options& o) override { o.token_lifetime_s = lifetime; }
  // In seconds, and far longer than five minutes, so in these tests the reuse window ends before
  // the token's own lifetime does.
  int lifetime = 3599;

  // A client on a clock the test moves.
  std::shared_ptr<filer::Ms_client> clocked(std::string_view scope = filer::BC_SCOPE) {
    filer::Ms_client_options o;
    // Only the clock survives from these options: token_client overwrites the login address and
    // the request limit.
    o.time = clock;
    return token_client(kSecret, scope, o);
  }
  std::shared_ptr<platform::ManualTimeSource> clock = std::make_shared<platform::ManualTimeSource>();
};

TEST_F(TokenClient, ReusesItsTokenForFiveMinutes) {
  auto c = clocked();
  EXPECT_FALSE(c->Is_token_recent());
  auto t1 = c->Acquire_token(Context::Background());
  // The text after << is evaluated only when the check fails, so error() is not read on a good
  // token.
  ASSERT_TRUE(t1) << t1.error().message();
  EXPECT_FALSE(t1->empty());
  EXPECT_TRUE(c->Is_token_recent());
  // 299 s is still inside the window. One more second makes 300 s, and the boundary itself already
  // counts as too old.
  clock->Advance(299s);
  auto t2 = c->Acquire_token(Context::Background());
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, *t1);
  EXPECT_EQ(sim_->Get_stats().token_requests, 1);
  clock->Advance(1s);
  EXPECT_FALSE(c->Is_token_recent());
  auto t3 = c->Acquire_token(Context::Background());
  ASSERT_TRUE(t3);
  EXPECT_NE(*t3, *t1);
  EXPECT_EQ(sim_->Get_stats().token_requests, 2);
}

class ShortLivedToken : public TokenClient {
 protected:
  // Replaces the override in TokenClient without calling it, so the lifetime field plays no part
  // here.
  void customize(sim::Options& o) override { o.token_lifetime_s = 90; }
};

TEST_F(ShortLivedToken, ReusesAShortLivedTokenOnlyForItsLifetimeLessAMargin) {
  auto c = clocked();
  ASSERT_TRUE(c->Acquire_token(Context::Background()));
  clock->Advance(29s);
  EXPECT_TRUE(c->Is_token_recent());
  clock->Advance(1s);  // 90 s lifetime - 60 s margin
  EXPECT_FALSE(c->Is_token_recent());
  ASSERT_TRUE(c->Acquire_token(Context::Background()));
  EXPECT_EQ(sim_->Get_stats().token_requests, 2);
}

// The usage is matched by exact case: "BC" and the empty usage both fall to the Graph scope, and
// only "bc" gets the Business Central one.
TEST_F(TokenClient, EachUsageAsksForItsOwnScope) {
  struct Case {
    const char* usage;
    std::string_view scope;
  } cases[] = {
      {"bc", filer::BC_SCOPE}, {"pbi", filer::PBI_SCOPE}, {"BC", filer::GRAPH_SCOPE}, {"", filer::GRAPH_SCOPE}};
  for (const auto& tc : cases) {
    EXPECT_EQ(filer::Scope_for_usage(tc.usage), tc.scope) << tc.usage;
    // A new client for each case, so no token held for another scope can answer.
    auto t = token_client(kSecret, tc.scope)->Acquire_token(Context::Background());
    EXPECT_TRUE(t) << tc.usage << ": " << t.error().message();
  }
}

TEST_F(TokenClient, FailuresKeepSecretAndTokenOutAndTheHeldTokenStays) {
  auto bad = token_client("my-very-secret-value");
  auto r = bad->Acquire_token(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "failed to acquire token using silent(existing) and by credential: token endpoint answered status 401: "
      "invalid_client: "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("my-very-secret-value"), std::string::npos);
  EXPECT_FALSE(bad->Is_token_recent());

  // A failed renewal neither stamps a new time nor drops into a reuse of
  // nothing: the next call asks again and gets a fresh token.
  auto c = clocked();
  auto t = c->Acquire_token(Context::Background());
  ASSERT_TRUE(t);
  sim::Fault f;
  f.face = "token";
  f.status = 500;
  sim_->Set_faults({f});
  // 301 s is past the reuse window, so the client has to go to the endpoint, which now answers
  // 500.
  clock->Advance(301s);
  auto again = c->Acquire_token(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().find(*t), std::string::npos);
  EXPECT_FALSE(c->Is_token_recent());
  // An empty list removes the fault. The clock stays where it is, so the fresh token below comes
  // from asking again and not from time passing.
  sim_->Set_faults({});
  auto fresh = c->Acquire_token(Context::Background());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, *t);
  EXPECT_TRUE(c->Is_token_recent());
}

TEST_F(TokenClient, TheRequestHasATimeLimitAndHonoursTheCaller) {
  sim::Fault hang;
  hang.face = "token";
  hang.kind = sim::Fault_kind::Hang;
  sim_->Set_faults({hang});

  filer::Ms_client_options o;
  auto c = token_client(kSecret, filer::BC_SCOPE, o);
  {
    // Built directly, because token_client would replace the 300 ms limit with its own five
    // seconds.
    filer::Ms_client_config cfg{config::Uid(kTenant), config::Uid(kClient), kSecret};
    o.login_base_url = sim_->Base_url();
    o.request_timeout = 300ms;
    filer::Ms_client limited(cfg, filer::BC_SCOPE, o);
    auto r = limited.Acquire_token(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_FALSE(platform::IsContextError(r.error())) << "our own limit is not the caller's end";
    EXPECT_NE(r.error().message().find("no answer within 300 ms"), std::string::npos) << r.error().message();
  }
  {
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // The pause lets the request start and hang first. 200 ms is well below the five-second limit
    // of c, so the cancellation is what ends the call.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto r = c->Acquire_token(ctx);
    // Joined before the checks: a failing ASSERT returns at once, and destroying a thread that is
    // still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(platform::IsCanceled(r.error())) << r.error().message();
  }
}

TEST_F(TokenClient, ConcurrentCallersShareTheHeldToken) {
  auto c = clocked();
  // The token is fetched before the threads start and the clock never moves, so it stays recent
  // for all 8 x 50 = 400 calls and the request count stays at 1.
  ASSERT_TRUE(c->Acquire_token(Context::Background()));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; k++)
        if (c->Acquire_token(Context::Background())) ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(sim_->Get_stats().token_requests, 1);
}

}  // namespace
