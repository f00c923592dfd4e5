// The built-in scheduler: its settings, what one due time comes to (claimed
// elsewhere, skipped while its scope is busy, queued), the catch-up at start,
// and the thread on a hand-driven clock: one run per due time, none replayed
// in a burst after a jump.
#include "streamer/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "platform/fatal.h"

namespace {

using namespace std::chrono;
using platform::Context;
using platform::Time;
using streamer::Schedule_settings;
using streamer::Scheduler;

// The text must be a valid RFC 3339 time, since the result is dereferenced right after the check.
Time at(const char* rfc3339) {
  auto t = platform::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return *platform::TimeFromUnix(t->sec, t->nsec);
}

// Builds switched-on settings straight from cron texts, without the environment. Entries keep the
// order of the pairs, so the index that Fire, Catch_up, Next_due and Status().schedules take is
// the position in crons. Fields not set here, such as the action, keep their defaults.
Schedule_settings settings(std::vector<std::pair<enum_::Load_Scope, std::string>> crons, std::string zone = "UTC") {
  Schedule_settings s;
  s.enabled = true;
  auto z = platform::Zone::Load(zone);
  EXPECT_TRUE(z) << zone;
  if (z) s.zone = *z;
  for (auto& [scope, text] : crons) {
    auto c = platform::cron::Parse(text);
    EXPECT_TRUE(c) << text;
    s.entries.push_back({scope, "X_SCHEDULE", text, *c});
  }
  return s;
}

// The rest of the service as the scheduler sees it.
struct Fake_service {
  // Guards the fields below, because the hooks run on the scheduler's thread in the thread tests
  // while the test body reads the counts.
  std::mutex mu;
  std::set<int16_t> busy;                          // scopes with a run queued or running
  // A scope with no entry reads as never succeeded: operator[] adds an empty optional for it.
  std::map<int16_t, std::optional<Time>> success;  // last successful run by scope
  std::set<std::pair<int16_t, Time>> claimed;      // as the database's unique key does
  bool claim_fails = false;
  std::vector<std::pair<int16_t, Time>> submitted;
  // The first submitted run gets 100, the number the outcome test expects as last_batch_load_id.
  int64_t next_id = 100;

  // The lambdas keep a pointer to this object, so it must outlive the scheduler. The tests declare
  // svc before the Scheduler, which makes it the later of the two to be destroyed.
  streamer::Schedule_hooks hooks() {
    streamer::Schedule_hooks h;
    h.scope_busy = [this](const Context&, enum_::Load_Scope s) -> platform::Result<bool> {
      std::lock_guard lk(mu);
      return busy.contains(s.value);
    };
    h.last_success = [this](const Context&, enum_::Load_Scope s) -> platform::Result<std::optional<Time>> {
      std::lock_guard lk(mu);
      return success[s.value];
    };
    h.claim = [this](const Context&, enum_::Load_Scope s, Time due) -> platform::Result<bool> {
      std::lock_guard lk(mu);
      // Fails before last_claim or claimed changes, so a failed claim leaves no trace and the same
      // due time could still be claimed.
      if (claim_fails) return platform::Fail(platform::Error::New("connection refused"));
      last_claim = due;
      // insert reports true only for the first claim of a scope and due time. A repeat gives
      // false, which the scheduler reports as "elsewhere: another instance has it".
      return claimed.insert({s.value, due}).second;
    };
    h.submit = [this](const Schedule_settings& st, enum_::Load_Scope s) {
      std::lock_guard lk(mu);
      // The settings helper leaves the action alone, so this pins both its default and that it
      // reaches the submit hook.
      EXPECT_EQ(st.action, "concurrent_with_retry");
      // The hook is not told the due time, so the one from the latest claim is used. This relies
      // on the scheduler claiming a due time before it submits the run.
      submitted.push_back({s.value, last_claim});
      return streamer::Run_started{true, next_id++, ""};
    };
    return h;
  }
  // The due time of the latest claim attempt that got as far as the unique key, whether or not it
  // won.
  Time last_claim{};
  size_t submitted_count() {
    std::lock_guard lk(mu);
    return submitted.size();
  }
};

// Waits (real time, bounded) for what another thread does.
template <class F>
bool eventually(F cond) {
  // Up to 500 polls 10 ms apart, about five seconds, then one last look after the final sleep. The
  // condition runs with no lock held, so it must take the locks it needs itself.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

const auto kFull = enum_::LOAD_SCOPE_FULL;
const auto kIncr = enum_::LOAD_SCOPE_INCREMENTAL;

// Fire is called directly and Start is not, so the outcome is there on return. The returned text
// and the entry in Status must agree for each case.
TEST(SchedulerFire, OutcomeOfOneDueTime) {
  struct Case {
    const char* name;
    std::set<int16_t> busy;
    bool claimed_before;
    bool claim_fails;
    enum_::Load_Scope scope;
    std::string outcome;
    bool submits;
  };
  const Case cases[] = {
      {"free", {}, false, false, kFull, "queued", true},
      {"same scope queued or running",
       {kIncr.value},
       false,
       false,
       kIncr,
       "skipped: a incremental run is already queued or running",
       false},
      // A full run due while an incremental one waits is queued behind it.
      {"other scope busy", {kIncr.value}, false, false, kFull, "queued", true},
      {"another instance claimed it", {}, true, false, kFull, "elsewhere: another instance has it", false},
      {"database down", {}, false, true, kFull, "failed: database unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_service svc;
    svc.busy = c.busy;
    svc.claim_fails = c.claim_fails;
    const Time due = at("2026-05-04T02:00:00Z");
    // The claim is stored under the same scope and due time that Fire will use, so the hook's
    // insert finds it taken.
    if (c.claimed_before) svc.claimed.insert({c.scope.value, due});
    Scheduler s(settings({{kFull, "0 2 * * *"}, {kIncr, "0 * * * *"}}), svc.hooks(),
                std::make_shared<platform::ManualTimeSource>(), "host:1:t");
    // Both schedules are present in each case: index 0 is the full run and index 1 the incremental
    // one.
    const size_t entry = c.scope == kFull ? 0 : 1;
    EXPECT_EQ(s.Fire(Context::Background(), entry, due), c.outcome);
    EXPECT_EQ(svc.submitted_count(), c.submits ? 1u : 0u);
    auto st = s.Status().schedules[entry];
    EXPECT_EQ(st.last_outcome, c.outcome);
    EXPECT_EQ(st.last_due_at, due);
    EXPECT_EQ(st.runs_queued, c.submits ? 1 : 0);
    // Only a busy scope counts as skipped. A time claimed elsewhere or a failed claim leaves both
    // counters at zero.
    EXPECT_EQ(st.runs_skipped, c.outcome.starts_with("skipped") ? 1 : 0);
    EXPECT_EQ(st.last_batch_load_id, c.submits ? 100 : 0);
  }
}

// The age of the last success is measured against the period, not against the last due time.
// Started at 10:00 on 4 May, a success at 09:59 the day before is 24 h 1 min old and is caught up;
// one at 10:30 is 23.5 h old and is not, although 02:00 today passed without a run.
TEST(SchedulerCatchUp, OnlyWhenTheLastSuccessIsOlderThanAPeriod) {
  struct Case {
    const char* name;
    std::optional<Time> last_success;
    std::string outcome;  // "" when no catch-up
  };
  // Daily at 02:00; started at 10:00, so 02:00 today was the last due time.
  const Case cases[] = {
      {"never succeeded", std::nullopt, "queued"},
      {"last success two days ago", at("2026-05-02T02:00:00Z"), "queued"},
      {"last success a day and a minute ago", at("2026-05-03T09:59:00Z"), "queued"},
      {"last success within the period", at("2026-05-03T10:30:00Z"), ""},
      {"last success today", at("2026-05-04T02:05:00Z"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_service svc;
    svc.success[kFull.value] = c.last_success;
    Scheduler s(settings({{kFull, "0 2 * * *"}}), svc.hooks(), std::make_shared<platform::ManualTimeSource>(),
                "host:1:t");
    EXPECT_EQ(s.Catch_up(Context::Background(), 0, at("2026-05-04T10:00:00Z")), c.outcome);
    if (!c.outcome.empty()) {
      ASSERT_EQ(svc.submitted_count(), 1u);
      // The catch-up stands for the missed time: a second instance starting
      // at the same moment finds it claimed.
      EXPECT_EQ(svc.submitted[0].second, at("2026-05-04T02:00:00Z"));
      // Five seconds later the missed time is still 02:00, and the fake does not record a success
      // when a run is submitted. The second call therefore gets as far as the claim and loses it
      // there.
      EXPECT_EQ(s.Catch_up(Context::Background(), 0, at("2026-05-04T10:00:05Z")), "elsewhere: another instance has it");
    }
  }
}

TEST(SchedulerThread, OneRunPerDueTimeAndNoBurstAfterAJump) {
  Fake_service svc;
  // Half an hour old against an hourly schedule, so the start submits nothing and the counts below
  // begin at zero.
  svc.success[kIncr.value] = at("2026-05-04T09:30:00Z");  // no catch-up
  auto clock =
      std::make_shared<platform::ManualTimeSource>(time_point_cast<system_clock::duration>(at("2026-05-04T09:59:30Z")));
  Scheduler s(settings({{kIncr, "0 * * * *"}}), svc.hooks(), clock, "host:1:t");
  s.Start();
  // The thread must already be asleep on the manual clock before the time is moved, so that
  // Advance is what wakes it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(s.Status().schedules[0].next_due_at, at("2026-05-04T10:00:00Z"));

  auto next_due = [&] { return s.Status().schedules[0].next_due_at; };
  clock->Advance(30s);  // 10:00
  // The thread wakes at its own pace after Advance. Polling the next due time tells when it has
  // dealt with 10:00, and only then is the count read.
  EXPECT_TRUE(eventually([&] { return next_due() == at("2026-05-04T11:00:00Z"); }));
  EXPECT_EQ(svc.submitted_count(), 1u);

  // The machine slept five hours: one run, then the next hour.
  clock->Advance(5h + 10min);  // 15:10
  // 11:00, 12:00, 13:00, 14:00 and 15:00 all passed in the jump. They come to one run, and the
  // next due time is worked out from 15:10.
  EXPECT_TRUE(eventually([&] { return next_due() == at("2026-05-04T16:00:00Z"); }));
  EXPECT_EQ(svc.submitted_count(), 2u);
  // The single run stands for the first time missed, 11:00, not for the latest one.
  EXPECT_EQ(s.Status().schedules[0].last_due_at, at("2026-05-04T11:00:00Z"));
  s.Stop();
  EXPECT_EQ(svc.submitted_count(), 2u);
}

TEST(SchedulerThread, DaylightSavingChangesNeitherSkipNorDouble) {
  // A daily run at 02:30 Berlin time across both changes of 2026: on 29 March
  // 02:30 does not exist (it runs when the gap ends), on 25 October it occurs
  // twice (it runs once).
  Fake_service svc;
  svc.success[kFull.value] = at("2026-03-27T01:30:00Z");
  auto clock =
      std::make_shared<platform::ManualTimeSource>(time_point_cast<system_clock::duration>(at("2026-03-27T12:00:00Z")));
  auto st = settings({{kFull, "30 2 * * *"}}, "Europe/Berlin");
  // Without the zone's rules the expected times below cannot come out, so the rest is skipped.
  if (st.zone.Name() != "Europe/Berlin") GTEST_SKIP() << "no time zone database";
  Scheduler s(std::move(st), svc.hooks(), clock, "host:1:t");
  std::vector<Time> dues;
  Time t = at("2026-03-27T12:00:00Z");
  // Each due time found is the start of the next search. The loop ends only because Next_due
  // returns a time strictly later than the one it is given. The scheduler is never started here.
  while (true) {
    auto next = s.Next_due(0, t);
    ASSERT_TRUE(next);
    if (*next > at("2026-03-31T00:00:00Z")) break;
    dues.push_back(*next);
    t = *next;
  }
  // Before the change Berlin is UTC+1, so 02:30 is 01:30Z. On the 29th the gap ends at 03:00
  // summer time, 01:00Z. From then on it is UTC+2, and 02:30 is 00:30Z.
  EXPECT_EQ(dues,
            (std::vector<Time>{at("2026-03-28T01:30:00Z"), at("2026-03-29T01:00:00Z"), at("2026-03-30T00:30:00Z")}));
  dues.clear();
  t = at("2026-10-23T12:00:00Z");
  while (true) {
    auto next = s.Next_due(0, t);
    ASSERT_TRUE(next);
    if (*next > at("2026-10-27T00:00:00Z")) break;
    dues.push_back(*next);
    t = *next;
  }
  // On the 25th 02:30 comes at 00:30Z in summer time and again at 01:30Z in winter time. Only the
  // first is a due time, and the next day is back to 01:30Z.
  EXPECT_EQ(dues,
            (std::vector<Time>{at("2026-10-24T00:30:00Z"), at("2026-10-25T00:30:00Z"), at("2026-10-26T01:30:00Z")}));
}

// Settings are read from the environment; each case sets them anew.
class ScheduleSettings : public ::testing::Test {
 protected:
  // Each variable a case sets must be listed here, or its value would stay set for the cases and
  // tests that follow.
  const std::vector<std::string> keys{"SCHEDULE_ENABLED",   "SCHEDULE_TIME_ZONE", "FULL_SYNC_SCHEDULE",
                                      "INCR_SYNC_SCHEDULE", "SCHEDULE_ACTION",    "SCHEDULE_TABLE_IDS",
                                      "SCHEDULE_REFRESH"};
  // Clearing before the test as well keeps values from the calling shell out of it.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    for (auto& k : keys) ::unsetenv(k.c_str());
  }
};

TEST_F(ScheduleSettings, ReadOrStopWithTheSettingNamed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Matched as a part of the message, so "FULL_SYNC_SCHEDULE: " fixes which setting is named and
    // leaves the detail after it free.
    std::string error;  // "" when it reads
  };
  const std::map<std::string, std::string> on{
      {"SCHEDULE_ENABLED", "true"}, {"FULL_SYNC_SCHEDULE", "0 2 * * 0"}, {"INCR_SYNC_SCHEDULE", "*/15 * * * *"}};
  // Starts from a copy of the valid settings and overrides single keys, so each case has one thing
  // wrong.
  auto with = [&](std::map<std::string, std::string> more) {
    auto e = on;
    for (auto& [k, v] : more) e[k] = v;
    return e;
  };
  const Case cases[] = {
      {"off by default: texts not read", {{"FULL_SYNC_SCHEDULE", "not a schedule"}}, ""},
      {"on", on, ""},
      {"bad enabled word", {{"SCHEDULE_ENABLED", "maybe"}}, "SCHEDULE_ENABLED: must be true or false"},
      {"bad full schedule", with({{"FULL_SYNC_SCHEDULE", "0 25 * * *"}}), "FULL_SYNC_SCHEDULE: "},
      {"bad incremental schedule", with({{"INCR_SYNC_SCHEDULE", "* * *"}}), "INCR_SYNC_SCHEDULE: "},
      {"missing schedule", with({{"INCR_SYNC_SCHEDULE", ""}}), "INCR_SYNC_SCHEDULE"},
      {"unknown zone", with({{"SCHEDULE_TIME_ZONE", "Mars/Base"}}), "SCHEDULE_TIME_ZONE: "},
      {"zone outside the database", with({{"SCHEDULE_TIME_ZONE", "../../etc/passwd"}}), "SCHEDULE_TIME_ZONE: "},
      {"profile is no scheduled action", with({{"SCHEDULE_ACTION", "profile"}}), "SCHEDULE_ACTION: "},
      {"table ids", with({{"SCHEDULE_TABLE_IDS", "3, x"}}), "SCHEDULE_TABLE_IDS: "},
      {"refresh word", with({{"SCHEDULE_REFRESH", "sometimes"}}), "SCHEDULE_REFRESH: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setenv only adds or replaces, so the previous case's variables have to go first.
    clear();
    for (auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    try {
      auto s = streamer::Must_read_schedule_settings();
      EXPECT_EQ(c.error, "") << "read without the error";
    } catch (const platform::Fatal_error& e) {
      EXPECT_NE(c.error, "") << e.what();
      if (!c.error.empty()) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }

  clear();
  for (auto& [k, v] : with({{"FULL_SYNC_SCHEDULE", "off"},
                            {"SCHEDULE_TABLE_IDS", "-18, -23"},
                            {"SCHEDULE_REFRESH", "no"},
                            {"SCHEDULE_ACTION", "concurrent"}}))
    ::setenv(k.c_str(), v.c_str(), 1);
  auto s = streamer::Must_read_schedule_settings();
  // "off" drops the full schedule's entry, where an empty text is an error in the cases above. The
  // one entry left is the incremental one.
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].scope, kIncr);
  EXPECT_EQ(s.include_table_ids, (std::vector<int64_t>{-18, -23}));
  EXPECT_FALSE(s.refresh);
  EXPECT_EQ(s.action, "concurrent");
  EXPECT_EQ(s.zone.Name(), "UTC");
}

}  // namespace
