#include "streamer/poll_loop.h"

#include <gtest/gtest.h>

using namespace streamer;
using namespace std::chrono_literals;
using platform::Context;
using platform::Error;

namespace {

// Virtual time: waiting jumps straight to the deadline.
class Fake_clock : public platform::ManualTimeSource {
 public:
  Fake_clock() : ManualTimeSource({}, Mode::Jump) {}
  std::chrono::milliseconds since_start() { return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()); }
};

struct Script {
  Fake_clock clock;
  std::vector<std::chrono::milliseconds> poll_times;
  // Per poll: rows returned (default 0), or an error.
  std::function<Poll_outcome(size_t n)> answer = [](size_t) { return Poll_outcome{}; };
  std::function<void(size_t n)> during = [](size_t) {};
  Poll_hooks hooks() {
    Poll_hooks h;
    h.poll = [this](const Context&) {
      poll_times.push_back(clock.since_start());
      size_t n = poll_times.size() - 1;
      during(n);
      return std::pair{answer(n), Error{}};
    };
    return h;
  }
  std::chrono::milliseconds gap(size_t i) const { return poll_times[i] - poll_times[i - 1]; }
};

}  // namespace

TEST(PollLoop, SlowsDownWhenQuietAndEndsAfterAQuietHour) {
  Script s;
  s.answer = [](size_t n) { return Poll_outcome{{}, n == 0 ? 3u : 0u}; };
  Error err = Run_poll_loop(Context::Background(), s.hooks(), s.clock);
  EXPECT_FALSE(err);
  ASSERT_GT(s.poll_times.size(), 10u);
  EXPECT_EQ(s.poll_times[0], 250ms);  // first poll one interval after the start
  // Rows at 250ms: quiet from there. 250ms ticks for the first quiet minute, then 5s, then 60s.
  struct Case {
    std::chrono::milliseconds at;
    std::chrono::milliseconds gap;
  };
  for (const Case& c : {Case{1s, 250ms}, Case{60s, 250ms}, Case{60'250ms + 5s, 5s}, Case{10min, 5s},
                        Case{10min + 1min, 60s}, Case{59min, 60s}}) {
    for (size_t i = 1; i < s.poll_times.size(); ++i)
      if (s.poll_times[i] >= c.at) {
        EXPECT_EQ(s.gap(i), c.gap) << "poll at " << s.poll_times[i].count() << "ms";
        break;
      }
  }
  // The stream ends at the first empty poll an hour or more after the rows.
  auto last = s.poll_times.back();
  EXPECT_GE(last - 250ms, 1h);
  EXPECT_LT(last - 250ms, 1h + 60s);
}

TEST(PollLoop, RowsBringTheFastIntervalBack) {
  Script s;
  s.answer = [&](size_t n) {
    // Rows at the first poll, again after 3 quiet minutes.
    bool rows = n == 0 || (s.poll_times.back() >= 3min + 250ms && s.poll_times.back() < 3min + 6s);
    return Poll_outcome{{}, rows ? 1u : 0u};
  };
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  s.during = [&, c = cancel](size_t) {
    if (s.clock.since_start() > 4min) c();
  };
  Error err = Run_poll_loop(ctx, s.hooks(), s.clock);
  EXPECT_TRUE(platform::IsCanceled(err));
  size_t i = 1;
  while (s.poll_times[i] < 3min + 250ms) ++i;
  // The poll that found rows came on the 5s timer; the next one is 250ms later.
  EXPECT_EQ(s.gap(i), 5s);
  EXPECT_EQ(s.gap(i + 1), 250ms);
}

TEST(PollLoop, QueryErrorsKeepTheIntervalAndCountTowardsTheQuietHour) {
  Script s;
  std::vector<Error> logged;
  // Rows first, then errors for two hours of virtual time, then empty polls.
  s.answer = [&](size_t n) {
    if (n == 0) return Poll_outcome{{}, 1};
    if (s.poll_times.back() < 2h) return Poll_outcome{Error::New("db down"), 0};
    return Poll_outcome{};
  };
  auto hooks = s.hooks();
  hooks.on_query_error = [&](const Error& e) { logged.push_back(e); };
  EXPECT_FALSE(Run_poll_loop(Context::Background(), hooks, s.clock));
  // Errors never change the interval: 250ms polls all through the errors.
  EXPECT_EQ(s.gap(100), 250ms);
  EXPECT_EQ(s.gap(s.poll_times.size() - 1), 250ms);
  // The first successful empty poll after the errors ends the stream.
  EXPECT_EQ(logged.size(), s.poll_times.size() - 2);
  EXPECT_GE(s.poll_times.back(), 2h);
  EXPECT_LT(s.poll_times.back(), 2h + 1s);
}

TEST(PollLoop, EndingContextWhileWaitingReturnsItsError) {
  Script s;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  s.during = [c = cancel](size_t n) {
    if (n == 2) c();
  };
  // The cancellation is seen at the next wait, not through a query.
  EXPECT_TRUE(platform::IsCanceled(Run_poll_loop(ctx, s.hooks(), s.clock)));
  EXPECT_EQ(s.poll_times.size(), 3u);
}

TEST(PollLoop, QueryFailingBecauseTheCallEndedIsANormalEnd) {
  Script s;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  s.answer = [c = cancel](size_t) {
    c();
    return Poll_outcome{platform::Errorf("query: %w", platform::Canceled()), 0};
  };
  Error seen;
  auto hooks = s.hooks();
  hooks.on_query_error = [](const Error&) { FAIL() << "logged as a live error"; };
  hooks.on_query_error_after_end = [&](const Error& e) { seen = e; };
  EXPECT_FALSE(Run_poll_loop(ctx, hooks, s.clock));
  EXPECT_EQ(seen.message(), "query: context canceled");
}

TEST(PollLoop, SendErrorEndsTheCallWithIt) {
  Fake_clock clock;
  Poll_hooks h;
  h.poll = [](const Context&) { return std::pair{Poll_outcome{{}, 1}, Error::New("stream closed")}; };
  EXPECT_EQ(Run_poll_loop(Context::Background(), h, clock).message(), "stream closed");
}

TEST(PollLoop, TicksFallingDuringASlowPollAreDropped) {
  Script s;
  s.answer = [](size_t) { return Poll_outcome{{}, 1}; };
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  s.during = [&, c = cancel](size_t n) {
    if (n == 1) s.clock.Advance(1100ms);  // this poll takes 1.1s: four ticks pass
    if (n == 3) c();
  };
  EXPECT_TRUE(platform::IsCanceled(Run_poll_loop(ctx, s.hooks(), s.clock)));
  ASSERT_GE(s.poll_times.size(), 3u);
  // Poll 1 started at 500ms and ended at 1600ms; the next tick on the 250ms grid is 1750ms.
  EXPECT_EQ(s.poll_times[1], 500ms);
  EXPECT_EQ(s.poll_times[2], 1750ms);
}
