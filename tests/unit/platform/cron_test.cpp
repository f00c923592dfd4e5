/*
 * Checks cron schedules and the time zones they run in. An expression is parsed into one bitset
 * per field, Next_after and Prev_at_or_before search for due minutes in a zone, and the zone
 * supplies offsets, transitions and the instants that match a wall time. Expected times are
 * compared as UTC text, so a failure prints readable dates. Tests on real zones need the system's
 * tzdata and are skipped without it, while the later ones build TZif bytes in memory and depend on
 * no files.
 */
#include "platform/cron.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/time.h"
#include "platform/zone.h"

namespace {

using namespace platform;
using std::chrono::sys_seconds;

// Honours a written offset, so "+01:00" times become UTC instants, and drops fractions of a
// second. Bad text records a failure and yields the epoch, which lets the calling test go on.
sys_seconds At(std::string_view rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t) << "bad test time " << rfc3339;
  return sys_seconds{std::chrono::seconds{t ? t->sec : 0}};
}
// An absent time prints as "none", so a table can expect "no due time" in the same column as a
// date.
std::string Show(std::optional<sys_seconds> t) { return t ? FormatRfc3339(Time{*t}) : "none"; }
// Normalises a written time to the UTC text Show prints.
std::string Utc(std::string_view rfc3339) { return rfc3339 == "none" ? "none" : Show(At(rfc3339)); }

// A failed parse is recorded with its message, and a default schedule is returned so that the
// caller's loop can continue.
cron::Schedule MustParse(std::string_view expr) {
  auto s = cron::Parse(expr);
  EXPECT_TRUE(s) << expr << ": " << (s ? "" : s.error().message());
  return s ? *s : cron::Schedule{};
}

// Turns the set bits into ascending numbers, which makes failures readable. Order and duplicates
// in the expression are lost in a bitset, so "7,3,3,59" is expected as 3, 7, 59.
template <size_t N>
std::vector<int> Values(const std::bitset<N>& b) {
  std::vector<int> out;
  for (size_t i = 0; i < N; ++i)
    if (b[i]) out.push_back(static_cast<int>(i));
  return out;
}

// ---- parsing ----

TEST(CronParse, RejectsBadExpressionsWithPreciseMessages) {
  // The messages show how an item is taken apart. It is split at the first hyphen, so "-1"
  // complains about an empty start value and "1-2-3" about "2-3". SAT-SUN is a reversed range
  // because the name SUN means 0, although the numeric range 5-7 is accepted. Names belong to
  // their own field: JAN is a bad value for a weekday and MON for a month.
  struct Case {
    std::string expr, message;
  } cases[] = {
      {"", "expected 5 fields, got 0"},
      {"* * * *", "expected 5 fields, got 4"},
      {"* * * * * *", "expected 5 fields, got 6"},
      {"61 * * * *", "minute: 61 is out of range 0-59"},
      {"99999 * * * *", "minute: 99999 is out of range 0-59"},
      {"* 24 * * *", "hour: 24 is out of range 0-23"},
      {"* * 0 * *", "day of month: 0 is out of range 1-31"},
      {"* * 32 * *", "day of month: 32 is out of range 1-31"},
      {"* * * 13 *", "month: 13 is out of range 1-12"},
      {"* * * * 8", "day of week: 8 is out of range 0-7"},
      {"* */0 * * *", "hour: bad step \"*/0\""},
      {"*/ * * * *", "minute: bad step \"*/\""},
      {"*/x * * * *", "minute: bad step \"*/x\""},
      {"*/61 * * * *", "minute: bad step \"*/61\""},
      {"1-5/-1 * * * *", "minute: bad step \"1-5/-1\""},
      {"* * 1,,2 * *", "day of month: empty list item"},
      {"1, * * * *", "minute: empty list item"},
      {"* * * ,1 *", "month: empty list item"},
      {"5-1 * * * *", "minute: bad range \"5-1\""},
      {"* * * * SAT-SUN", "day of week: bad range \"SAT-SUN\""},
      {"-1 * * * *", "minute: bad value \"\""},
      {"1-2-3 * * * *", "minute: bad value \"2-3\""},
      {"* * * FOO *", "month: bad value \"FOO\""},
      {"* * * * MONDAY", "day of week: bad value \"MONDAY\""},
      {"JAN * * * *", "minute: bad value \"JAN\""},
      {"* * * MON *", "month: bad value \"MON\""},
      {"* * * * JAN", "day of week: bad value \"JAN\""},
      {"@reboot", "unknown macro \"@reboot\""},
      {"@daily 5", "unknown macro \"@daily 5\""},
  };
  for (const Case& c : cases) {
    auto s = cron::Parse(c.expr);
    // Stops at the first expression wrongly accepted, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().message(), c.message) << c.expr;
  }
}

TEST(CronParse, ExpandsEachFieldForm) {
  // Names the one field that a row compares; the other fields of that expression are not looked
  // at.
  enum FieldIx { kMin, kHour, kDom, kMonth, kDow };
  struct Case {
    std::string expr;
    FieldIx field;
    std::vector<int> values;
  } cases[] = {
      {"*/20 * * * *", kMin, {0, 20, 40}},
      {"1-10/3 * * * *", kMin, {1, 4, 7, 10}},
      {"50/4 * * * *", kMin, {50, 54, 58}},
      {"7,3,3,59 * * * *", kMin, {3, 7, 59}},
      {"0 9-17/2 * * *", kHour, {9, 11, 13, 15, 17}},
      {"0 23-23 * * *", kHour, {23}},
      {"0 0 */10 * *", kDom, {1, 11, 21, 31}},
      {"0 0 * jan,Dec,6 *", kMonth, {1, 6, 12}},
      {"0 0 * FEB-apr *", kMonth, {2, 3, 4}},
      {"0 0 * */5 *", kMonth, {1, 6, 11}},
      {"0 0 * * 7", kDow, {0}},
      {"0 0 * * 5-7", kDow, {0, 5, 6}},
      {"0 0 * * 0-7", kDow, {0, 1, 2, 3, 4, 5, 6}},
      {"0 0 * * mon-FRI", kDow, {1, 2, 3, 4, 5}},
      {"0 0 * * */2", kDow, {0, 2, 4, 6}},
      {"0 0 * * sun,Sat", kDow, {0, 6}},
      {" \t0\t12   *  * 1 \t", kHour, {12}},
  };
  for (const Case& c : cases) {
    const cron::Schedule s = MustParse(c.expr);
    std::vector<int> got;
    switch (c.field) {
      case kMin: got = Values(s.minutes); break;
      case kHour: got = Values(s.hours); break;
      case kDom: got = Values(s.days); break;
      case kMonth: got = Values(s.months); break;
      case kDow: got = Values(s.weekdays); break;
    }
    EXPECT_EQ(got, c.values) << c.expr;
  }
}

TEST(CronParse, DayFieldsCountAsRestrictedUnlessTheyStartWithStar) {
  struct Case {
    std::string expr;
    bool days_any, weekdays_any;
  } cases[] = {
      {"0 0 * * *", true, true},     {"0 0 13 * 5", false, false}, {"0 0 */2 * 1", true, false},
      {"0 0 1-31 * *", false, true}, {"0 0 * * 0-7", true, false},
  };
  for (const Case& c : cases) {
    const cron::Schedule s = MustParse(c.expr);
    EXPECT_EQ(s.days_any, c.days_any) << c.expr;
    EXPECT_EQ(s.weekdays_any, c.weekdays_any) << c.expr;
  }
}

TEST(CronParse, MacrosEqualTheirExpansions) {
  struct Case {
    std::string macro, fields;
  } cases[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},  {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@MIDNIGHT", "0 0 * * *"}, {" @hourly ", "0 * * * *"},
  };
  for (const Case& c : cases) {
    const cron::Schedule m = MustParse(c.macro), f = MustParse(c.fields);
    EXPECT_EQ(m.minutes, f.minutes) << c.macro;
    EXPECT_EQ(m.hours, f.hours) << c.macro;
    EXPECT_EQ(m.days, f.days) << c.macro;
    EXPECT_EQ(m.months, f.months) << c.macro;
    EXPECT_EQ(m.weekdays, f.weekdays) << c.macro;
    EXPECT_EQ(m.days_any, f.days_any) << c.macro;
    EXPECT_EQ(m.weekdays_any, f.weekdays_any) << c.macro;
    // The schedule keeps the macro's own spelling, including its upper case, and not the
    // five-field expansion. Only the outer blanks are gone.
    std::string trimmed = c.macro;
    std::erase(trimmed, ' ');
    EXPECT_EQ(m.text, trimmed);
  }
}

// ---- next / previous due time in UTC ----

// 2026-01-01 is a Thursday.
TEST(CronNext, FindsTheFirstDueMinuteStrictlyAfter) {
  struct Case {
    std::string expr, after, want;
  } cases[] = {
      {"*/15 * * * *", "2026-01-01T10:07:30Z", "2026-01-01T10:15:00Z"},
      {"*/15 * * * *", "2026-01-01T10:45:00Z", "2026-01-01T11:00:00Z"},
      {"* * * * *", "2026-01-01T10:00:00Z", "2026-01-01T10:01:00Z"},
      {"* * * * *", "2026-01-01T10:00:59Z", "2026-01-01T10:01:00Z"},
      {"10-12 * * * *", "2026-01-01T10:12:00Z", "2026-01-01T11:10:00Z"},
      {"0,30 8,20 * * *", "2026-01-01T08:30:00Z", "2026-01-01T20:00:00Z"},
      {"5 4 * * *", "2026-12-31T04:05:00Z", "2027-01-01T04:05:00Z"},
      {"0 9-17/2 * * 1-5", "2026-01-01T09:30:00Z", "2026-01-01T11:00:00Z"},
      {"0 9-17/2 * * 1-5", "2026-01-02T17:00:00Z", "2026-01-05T09:00:00Z"},
      // Both day fields restricted: the 13th OR a Friday.
      {"0 0 13 * 5", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"0 0 13 * 5", "2026-01-09T00:00:00Z", "2026-01-13T00:00:00Z"},
      // A '*' day field: both must match.
      {"0 0 13 * *", "2026-01-01T00:00:00Z", "2026-01-13T00:00:00Z"},
      {"0 0 * * 5", "2026-01-02T00:00:00Z", "2026-01-09T00:00:00Z"},
      {"0 0 */10 * 5", "2026-01-01T00:00:00Z", "2026-05-01T00:00:00Z"},
      {"0 0 31 * *", "2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 31 * *", "2026-03-31T00:00:00Z", "2026-05-31T00:00:00Z"},
      {"0 0 29 2 *", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 12 * * 0", "2026-01-01T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"0 12 * * 7", "2026-01-01T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"0 12 * * Sun", "2026-01-01T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"0 6 * JUN mon", "2026-01-01T00:00:00Z", "2026-06-01T06:00:00Z"},
      {"0 0 1 dec *", "2026-12-01T00:00:00Z", "2027-12-01T00:00:00Z"},
      {"@hourly", "2026-01-01T10:30:00Z", "2026-01-01T11:00:00Z"},
      {"@daily", "2026-01-01T10:30:00Z", "2026-01-02T00:00:00Z"},
      {"@weekly", "2026-01-01T10:30:00Z", "2026-01-04T00:00:00Z"},
      {"@monthly", "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z"},
      {"@yearly", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"0 0 30 2 *", "2026-01-01T00:00:00Z", "none"},
      {"0 0 31 4,6,9,11 *", "2026-01-01T00:00:00Z", "none"},
  };
  const Zone utc = Zone::Utc();
  for (const Case& c : cases) {
    const cron::Schedule s = MustParse(c.expr);
    const auto got = cron::Next_after(s, utc, At(c.after));
    EXPECT_EQ(Show(got), c.want) << c.expr << " after " << c.after;
    if (!got) continue;
    // The previous-time search must agree: `got` is due and nothing is due in between.
    EXPECT_EQ(Show(cron::Prev_at_or_before(s, utc, *got)), c.want) << c.expr;
    // Looks one second before the result. Anything due there must be no later than the starting
    // time, otherwise the forward search skipped a run. No earlier run at all is fine too.
    const auto before = cron::Prev_at_or_before(s, utc, *got - std::chrono::seconds{1});
    EXPECT_TRUE(!before || *before <= At(c.after)) << c.expr << ": also due at " << Show(before);
  }
}

// Unlike the forward search, this one includes the given instant: 10:15:00 returns itself, while
// 10:14:59 goes back to 10:00. The February 29 row has to pass over 2027, 2026 and 2025 to reach
// 2024.
TEST(CronPrev, FindsTheLatestDueMinuteAtOrBefore) {
  struct Case {
    std::string expr, at, want;
  } cases[] = {
      {"*/15 * * * *", "2026-01-01T10:14:59Z", "2026-01-01T10:00:00Z"},
      {"*/15 * * * *", "2026-01-01T10:15:00Z", "2026-01-01T10:15:00Z"},
      {"0 0 31 * *", "2026-05-15T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 29 2 *", "2027-06-01T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0 9 * * 1-5", "2026-01-05T08:00:00Z", "2026-01-02T09:00:00Z"},
      {"0 0 1 1 *", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 0 30 2 *", "2026-01-01T00:00:00Z", "none"},
  };
  const Zone utc = Zone::Utc();
  for (const Case& c : cases)
    EXPECT_EQ(Show(cron::Prev_at_or_before(MustParse(c.expr), utc, At(c.at))), c.want) << c.expr << " at " << c.at;
}

// ---- time zones ----

bool HaveZoneFiles() {
  return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin") &&
         std::filesystem::exists("/usr/share/zoneinfo/America/New_York");
}

// Loads both zones afresh for each test. A skip or a failed assertion in SetUp keeps the test body
// from running, so the bodies may rely on both zones being present.
class SystemZones : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveZoneFiles()) GTEST_SKIP() << "no tzdata under /usr/share/zoneinfo (install the tzdata package)";
    for (const char* name : {"Europe/Berlin", "America/New_York"}) {
      auto z = Zone::Load(name);
      ASSERT_TRUE(z) << z.error().message();
      zones_.push_back(*z);
    }
  }
  // An unknown name falls back to the first zone, so a misspelt table entry shows up as wrong
  // offsets. The fallback needs a non-empty list, which SetUp ensures.
  const Zone& Get(std::string_view name) const {
    for (const Zone& z : zones_)
      if (z.Name() == name) return z;
    return zones_.front();
  }
  std::vector<Zone> zones_;
};

TEST_F(SystemZones, OffsetsAndTransitionsOf2026And2040) {
  // 2040 lies past the last transition of a fat file, so the footer rule answers.
  struct Case {
    std::string zone, from, transition;
    // Offsets in seconds east of UTC, so New York's are negative.
    int32_t before, after;
  } cases[] = {
      {"Europe/Berlin", "2026-01-01T00:00:00Z", "2026-03-29T01:00:00Z", 3600, 7200},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", "2026-10-25T01:00:00Z", 7200, 3600},
      {"Europe/Berlin", "2040-01-01T00:00:00Z", "2040-03-25T01:00:00Z", 3600, 7200},
      {"Europe/Berlin", "2040-06-01T00:00:00Z", "2040-10-28T01:00:00Z", 7200, 3600},
      {"America/New_York", "2026-01-01T00:00:00Z", "2026-03-08T07:00:00Z", -18000, -14400},
      {"America/New_York", "2026-03-08T07:00:00Z", "2026-11-01T06:00:00Z", -14400, -18000},
      {"America/New_York", "2040-01-01T00:00:00Z", "2040-03-11T07:00:00Z", -18000, -14400},
      {"America/New_York", "2040-06-01T00:00:00Z", "2040-11-04T06:00:00Z", -14400, -18000},
  };
  for (const Case& c : cases) {
    const Zone& z = Get(c.zone);
    const sys_seconds t = At(c.transition);
    // The search is strict: the second row starts exactly on the March change and must find the
    // October one. The two checks below pin the boundary, since the transition second itself
    // already has the new offset and the second before it still has the old one.
    EXPECT_EQ(Show(z.Next_transition(At(c.from))), c.transition) << c.zone << " from " << c.from;
    EXPECT_EQ(z.Offset_at(t - std::chrono::seconds{1}), c.before) << c.zone << " " << c.transition;
    EXPECT_EQ(z.Offset_at(t), c.after) << c.zone << " " << c.transition;
  }
}

TEST_F(SystemZones, FromLocalFindsNoneOneOrTwoInstants) {
  // Wall times skipped in spring match no instant, and those repeated in autumn match two, listed
  // earliest first. Berlin's 02:30 on 2026-10-25 is 00:30 UTC at +2h and 01:30 UTC at +1h. The
  // edges are exact: New York's 01:59:59 on 2026-11-01 occurs twice but 02:00:00 only once.
  struct Case {
    std::string zone;
    std::string local;  // wall time written as if UTC
    std::vector<std::string> want;
  } cases[] = {
      {"Europe/Berlin", "2026-03-29T02:30:00Z", {}},
      {"Europe/Berlin", "2026-03-29T03:00:00Z", {"2026-03-29T01:00:00Z"}},
      {"Europe/Berlin", "2026-10-25T02:30:00Z", {"2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z"}},
      {"Europe/Berlin", "2026-07-01T12:00:00Z", {"2026-07-01T10:00:00Z"}},
      {"America/New_York", "2026-03-08T02:00:00Z", {}},
      {"America/New_York", "2026-11-01T01:59:59Z", {"2026-11-01T05:59:59Z", "2026-11-01T06:59:59Z"}},
      {"America/New_York", "2026-11-01T02:00:00Z", {"2026-11-01T07:00:00Z"}},
  };
  for (const Case& c : cases) {
    // Takes the seconds that At computed as if for UTC and relabels the same count as local time,
    // with no offset applied.
    const auto local = std::chrono::local_seconds{At(c.local).time_since_epoch()};
    std::vector<std::string> got;
    for (sys_seconds t : Get(c.zone).From_local(local)) got.push_back(Show(t));
    EXPECT_EQ(got, c.want) << c.zone << " " << c.local;
  }
}

// Runs Next_after from `after` as often as `want` is long, and checks the
// previous-time search walks the same sequence back.
void ExpectSequence(const cron::Schedule& s, const Zone& z, std::string_view after,
                    const std::vector<std::string>& want, const std::string& label) {
  std::vector<std::string> got;
  std::optional<sys_seconds> t = At(after);
  std::vector<sys_seconds> runs;
  // Each result becomes the next starting point, so a repeated or skipped run throws off the rest
  // of the list. If the search gives up early, "none" is added before the loop ends and shows in
  // the comparison.
  while (got.size() < want.size() && t) {
    t = cron::Next_after(s, z, *t);
    got.push_back(Show(t));
    if (t) runs.push_back(*t);
  }
  std::vector<std::string> want_utc;
  for (const auto& w : want) want_utc.push_back(Utc(w));
  EXPECT_EQ(got, want_utc) << label;
  // Walks back over the runs found: at a run the backward search must return that run, and one
  // second earlier it must return the one before. The first run has no known predecessor in the
  // list, so only its own instant is checked.
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(Show(cron::Prev_at_or_before(s, z, runs[i])), Show(runs[i])) << label << " at " << Show(runs[i]);
    const auto prev = cron::Prev_at_or_before(s, z, runs[i] - std::chrono::seconds{1});
    if (i > 0) {
      EXPECT_EQ(Show(prev), Show(runs[i - 1])) << label << " before " << Show(runs[i]);
    }
  }
}

TEST_F(SystemZones, DaylightSavingChangesNeitherDropNorRepeatRuns) {
  // A daily time that falls in the spring gap runs once when the gap ends, and several such times
  // share that one run: 02:00, 02:15 and 02:45 all become 03:00+02:00. In the repeated autumn hour
  // a daily time runs on the first pass only, so asking at 02:10+01:00 for 02:45 leads to the next
  // day. The hourly schedule behaves differently and runs in both passes: New York's 05:00 and
  // 06:00 UTC on 2026-11-01 are both 01:00 local time.
  struct Case {
    std::string label, zone, expr, after;
    std::vector<std::string> want;
  } cases[] = {
      {"Berlin spring: 02:30 does not exist, runs when the gap ends",
       "Europe/Berlin",
       "30 2 * * *",
       "2026-03-27T12:00:00+01:00",
       {"2026-03-28T02:30:00+01:00", "2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"}},
      {"Berlin spring: several times in the gap make one run",
       "Europe/Berlin",
       "0,15,45 2 * * *",
       "2026-03-29T00:00:00+01:00",
       {"2026-03-29T03:00:00+02:00", "2026-03-30T02:00:00+02:00"}},
      {"Berlin fall: 02:30 happens twice, runs the first time",
       "Europe/Berlin",
       "30 2 * * *",
       "2026-10-23T12:00:00+02:00",
       {"2026-10-24T02:30:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"}},
      {"Berlin fall: a time inside the repeated hour, asked from its second pass",
       "Europe/Berlin",
       "45 2 * * *",
       "2026-10-25T02:10:00+01:00",
       {"2026-10-26T02:45:00+01:00"}},
      {"New York spring: 02:30 does not exist, runs when the gap ends",
       "America/New_York",
       "30 2 * * *",
       "2026-03-06T12:00:00-05:00",
       {"2026-03-07T02:30:00-05:00", "2026-03-08T03:00:00-04:00", "2026-03-09T02:30:00-04:00"}},
      {"New York fall: 01:30 happens twice, runs the first time",
       "America/New_York",
       "30 1 * * *",
       "2026-10-30T12:00:00-04:00",
       {"2026-10-31T01:30:00-04:00", "2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"}},
      {"New York hourly across spring forward",
       "America/New_York",
       "0 * * * *",
       "2026-03-08T05:30:00Z",
       {"2026-03-08T06:00:00Z", "2026-03-08T07:00:00Z", "2026-03-08T08:00:00Z", "2026-03-08T09:00:00Z"}},
      {"New York hourly across fall back",
       "America/New_York",
       "0 * * * *",
       "2026-11-01T03:30:00Z",
       {"2026-11-01T04:00:00Z", "2026-11-01T05:00:00Z", "2026-11-01T06:00:00Z", "2026-11-01T07:00:00Z",
        "2026-11-01T08:00:00Z"}},
      {"Berlin hourly across spring forward",
       "Europe/Berlin",
       "0 * * * *",
       "2026-03-28T23:30:00Z",
       {"2026-03-29T00:00:00Z", "2026-03-29T01:00:00Z", "2026-03-29T02:00:00Z", "2026-03-29T03:00:00Z"}},
      {"Berlin hourly across fall back",
       "Europe/Berlin",
       "0 * * * *",
       "2026-10-24T22:30:00Z",
       {"2026-10-24T23:00:00Z", "2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", "2026-10-25T02:00:00Z",
        "2026-10-25T03:00:00Z"}},
  };
  for (const Case& c : cases) ExpectSequence(MustParse(c.expr), Get(c.zone), c.after, c.want, c.label);
}

TEST_F(SystemZones, HalfHourlyRunsEveryThirtyMinutesOfRealTimeAcrossBothChanges) {
  const cron::Schedule s = MustParse("*/30 * * * *");
  struct Case {
    std::string zone, transition;
  } cases[] = {
      {"Europe/Berlin", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "2026-10-25T01:00:00Z"},
      {"America/New_York", "2026-03-08T07:00:00Z"},
      {"America/New_York", "2026-11-01T06:00:00Z"},
  };
  for (const Case& c : cases) {
    const Zone& z = Get(c.zone);
    // The window is eight hours of real time whatever the wall clock does. Its start is itself due
    // but excluded by the strict search, and its end is included, which makes 16 half-hour runs
    // and not 17.
    const sys_seconds from = At(c.transition) - std::chrono::hours{4}, to = At(c.transition) + std::chrono::hours{4};
    std::vector<sys_seconds> runs;
    for (auto t = cron::Next_after(s, z, from); t && *t <= to; t = cron::Next_after(s, z, *t)) runs.push_back(*t);
    ASSERT_EQ(runs.size(), 16u) << c.zone << " " << c.transition;
    for (size_t i = 1; i < runs.size(); ++i)
      EXPECT_EQ(runs[i] - runs[i - 1], std::chrono::minutes{30}) << c.zone << " after " << Show(runs[i - 1]);
  }
}

// No year has a February 30, so the search has to give up by itself in both directions instead of
// looping on.
TEST_F(SystemZones, ImpossibleScheduleEndsTheSearchInEveryZone) {
  const cron::Schedule s = MustParse("0 0 30 2 *");
  for (const Zone& z : zones_) {
    EXPECT_EQ(Show(cron::Next_after(s, z, At("2026-01-01T00:00:00Z"))), "none") << z.Name();
    EXPECT_EQ(Show(cron::Prev_at_or_before(s, z, At("2026-01-01T00:00:00Z"))), "none") << z.Name();
  }
}

// Two kinds of refusal are kept apart. A name with a bad form (empty, absolute, containing "..", a
// blank, a backslash or a newline, or 65 characters long) is invalid, while a well-formed name
// without a zone file is unknown. The messages escape the name, so a newline appears as \n and a
// backslash is doubled.
TEST(ZoneLoad, RejectsUnknownAndUnsafeNames) {
  struct Case {
    std::string name, message;
  } cases[] = {
      {"Mars/Base", "unknown time zone \"Mars/Base\""},
      {"../etc/passwd", "invalid time zone name \"../etc/passwd\""},
      {"Europe/../../etc/passwd", "invalid time zone name \"Europe/../../etc/passwd\""},
      {"/etc/localtime", "invalid time zone name \"/etc/localtime\""},
      {"", "invalid time zone name \"\""},
      {"Europe/Berlin ", "invalid time zone name \"Europe/Berlin \""},
      {"Europe\\Berlin", "invalid time zone name \"Europe\\\\Berlin\""},
      {"Europe/Berlin\n", "invalid time zone name \"Europe/Berlin\\n\""},
      {std::string(65, 'A'), "invalid time zone name \"" + std::string(65, 'A') + "\""},
      {"Europe", "unknown time zone \"Europe\""},  // a directory, or missing
  };
  for (const Case& c : cases) {
    auto z = Zone::Load(c.name);
    ASSERT_FALSE(z) << c.name;
    EXPECT_EQ(z.error().message(), c.message);
  }
}

TEST(ZoneLoad, UtcNeedsNoFilesAndTzdirIsHonoured) {
  const auto saved = env::Lookup("TZDIR");
  // Points the lookup at a directory that should not exist. The UTC names must still load, and
  // Berlin must fail even on a machine with tzdata installed.
  ASSERT_FALSE(env::Set("TZDIR", "/nonexistent-zoneinfo"));
  for (const char* name : {"UTC", "Etc/UTC", "Z"}) {
    auto z = Zone::Load(name);
    ASSERT_TRUE(z) << name;
    EXPECT_EQ(z->Name(), name);
    EXPECT_EQ(z->Offset_at(At("2026-07-01T00:00:00Z")), 0);
    EXPECT_EQ(Show(z->Next_transition(At("2026-07-01T00:00:00Z"))), "none");
  }
  auto berlin = Zone::Load("Europe/Berlin");
  // The message is copied out first, so TZDIR is already restored when it is compared. The
  // variable is unset again if it had no value before, which differs from setting it to an empty
  // string.
  const std::string message = berlin ? "" : berlin.error().message();
  if (saved) ASSERT_FALSE(env::Set("TZDIR", *saved));
  else ASSERT_FALSE(env::Unset("TZDIR"));
  EXPECT_EQ(message, "unknown time zone \"Europe/Berlin\"");
}

// ---- hand-made TZif data ----

void Put32(std::string& b, uint32_t v) {
  // TZif numbers are big-endian, so the highest byte goes first.
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
}
void Put64(std::string& b, int64_t v) {
  // The cast to unsigned gives negative times their two's complement bytes, with no sign bits
  // shifted in.
  for (int s = 56; s >= 0; s -= 8) b += static_cast<char>((static_cast<uint64_t>(v) >> s) & 0xff);
}

// A change of offset: from the UTC second in at, the entry of the offsets list at index type
// applies. The index is written unchecked, which lets a test build a file with a type that does
// not exist.
struct Transition {
  int64_t at;
  uint8_t type;
};

// A TZif file with the given transitions and offsets (all types named "ZZZ");
// version 0 writes only the 32-bit block, '2' adds the 64-bit block and footer.
std::string MakeTzif(const std::vector<Transition>& transitions, const std::vector<int32_t>& offsets,
                     std::string_view footer, char version = '2') {
  // Writes a 44-byte header (magic, version, 15 reserved bytes, six counts) and then the data. The
  // counts come in the order the format fixes: UT indicators, standard indicators, leap seconds,
  // transitions, types, abbreviation bytes. The first three stay 0, so no data follows for them,
  // and the last is 4 for "ZZZ" with its terminator. Counts and data must agree, or a reader loses
  // its place.
  auto block = [&](std::string& b, bool wide) {
    b += "TZif";
    b += version;
    b += std::string(15, '\0');
    for (uint32_t n :
         {0u, 0u, 0u, static_cast<uint32_t>(transitions.size()), static_cast<uint32_t>(offsets.size()), 4u})
      Put32(b, n);
    // The narrow block keeps only the low 32 bits of each time, while the wide block holds the
    // full value.
    for (const Transition& t : transitions) wide ? Put64(b, t.at) : Put32(b, static_cast<uint32_t>(t.at));
    for (const Transition& t : transitions) b += static_cast<char>(t.type);
    // A type record is six bytes: the offset, a daylight flag and an index into the abbreviations.
    // The flag is 0 even for daylight offsets, so these files tell types apart by offset alone.
    for (int32_t off : offsets) {
      Put32(b, static_cast<uint32_t>(off));
      b += '\0';
      b += '\0';
    }
    // The length 4 keeps the terminating zero byte, which the header has counted.
    b += std::string("ZZZ\0", 4);
  };
  std::string b;
  // Version 2 data repeats everything: a 32-bit block comes first, then the 64-bit block and the
  // footer between two newlines.
  block(b, false);
  if (version == 0) return b;
  block(b, true);
  b += '\n';
  b += footer;
  b += '\n';
  return b;
}

TEST(ZoneFooterRule, GivesOffsetsWithoutAnyTransitions) {
  // POSIX rules write offsets with the sign reversed, so EST5 is -18000. Change times are local to
  // the offset then in force and default to 02:00: New York's start is 02:00 at -5h, which is
  // 07:00 UTC, and its end is 02:00 at -4h, which is 06:00 UTC. An hour of -1 on a Sunday means
  // Saturday 23:00. Day J60 is March 1 in any year, whereas the zero-based day 59 is February 29
  // in 2028 and March 1 in 2030.
  struct Case {
    std::string rule, transition;  // an instant the offset changes at
    int32_t before, after;
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", "2030-03-10T07:00:00Z", -18000, -14400},
      {"EST5EDT,M3.2.0,M11.1.0", "2030-11-03T06:00:00Z", -14400, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", "2028-03-12T07:00:00Z", -18000, -14400},
      // Southern hemisphere: daylight time spans New Year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-04-06T16:00:00Z", 39600, 36000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-10-05T16:00:00Z", 36000, 39600},
      // Hours past 24 (Thursday 26:00 is Friday 02:00) and below 0.
      {"IST-2IDT,M3.4.4/26,M10.5.0", "2030-03-29T00:00:00Z", 7200, 10800},
      {"IST-2IDT,M3.4.4/26,M10.5.0", "2030-10-26T23:00:00Z", 10800, 7200},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-03-31T01:00:00Z", -7200, -3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-10-27T01:00:00Z", -3600, -7200},
      // Jn never counts Feb 29; n does.
      {"EST5EDT,J60,J300", "2028-03-01T07:00:00Z", -18000, -14400},
      {"EST5EDT,J60,J300", "2028-10-27T06:00:00Z", -14400, -18000},
      {"EST5EDT,59,299", "2028-02-29T07:00:00Z", -18000, -14400},
      {"EST5EDT,59,299", "2028-10-26T06:00:00Z", -14400, -18000},
      {"EST5EDT,59,299", "2030-03-01T07:00:00Z", -18000, -14400},
      // Explicit offsets with minutes and a daylight offset that is not one hour.
      {"<+0530>-5:30<+0630>-6:30,M4.1.0/0,M9.1.0/0", "2030-04-06T18:30:00Z", 19800, 23400},
  };
  for (const Case& c : cases) {
    // The file has no transitions and a single type with the earlier offset, so the later offset
    // can come only from the footer rule.
    auto z = Zone::From_tzif("Test/Rule", MakeTzif({}, {c.before}, c.rule));
    ASSERT_TRUE(z) << c.rule << ": " << z.error().message();
    const sys_seconds t = At(c.transition);
    EXPECT_EQ(z->Offset_at(t - std::chrono::seconds{1}), c.before) << c.rule << " " << c.transition;
    EXPECT_EQ(z->Offset_at(t), c.after) << c.rule << " " << c.transition;
    // Twenty days back is close enough that no other change of the same rule lies between.
    EXPECT_EQ(Show(z->Next_transition(t - std::chrono::hours{24 * 20})), c.transition) << c.rule;
  }
}

TEST(ZoneFooterRule, FixedAndAllYearRulesNeverChange) {
  // The middle rule is daylight time all year round. It starts on January 1 at 00:00 standard time
  // and ends on December 31 at 25:00 daylight time, which is 00:00 standard time on the next
  // January 1. Both changes meet at 05:00 UTC, so the offset stays at -14400 and no transition may
  // be reported.
  struct Case {
    std::string rule;
    int32_t offset;
  } cases[] = {{"<+03>-3", 10800}, {"EST5EDT,0/0,J365/25", -14400}, {"UTC0", 0}};
  for (const Case& c : cases) {
    auto z = Zone::From_tzif("Test/Rule", MakeTzif({}, {c.offset}, c.rule));
    ASSERT_TRUE(z) << c.rule << ": " << z.error().message();
    // Includes 05:00 UTC on January 1, the instant at which the all-year rule ends and starts
    // again, as well as the hours before it in the old local year.
    for (const char* t :
         {"2030-01-01T00:00:00Z", "2030-01-01T05:00:00Z", "2030-07-01T00:00:00Z", "2030-12-31T23:59:59Z"})
      EXPECT_EQ(z->Offset_at(At(t)), c.offset) << c.rule << " " << t;
    EXPECT_EQ(Show(z->Next_transition(At("2030-01-01T00:00:00Z"))), "none") << c.rule;
  }
}

TEST(ZoneFooterRule, TakesOverAfterTheLastTransition) {
  // Type 0 (local mean time) before 2000, then standard time and the rule.
  const int64_t y2000 = DaysFromCivil(2000, 1, 1) * 86400;
  // Two types: -17762 applies before the only transition and -18000 from it onwards. The -14400
  // expected for July 2000 is in neither, so it has to come from the rule.
  auto z = Zone::From_tzif("Test/Slim", MakeTzif({{y2000, 1}}, {-17762, -18000}, "EST5EDT,M3.2.0,M11.1.0"));
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(z->Offset_at(At("1999-07-01T00:00:00Z")), -17762);
  EXPECT_EQ(z->Offset_at(At("2000-01-15T00:00:00Z")), -18000);
  EXPECT_EQ(z->Offset_at(At("2000-07-01T00:00:00Z")), -14400);
  // The search must return the recorded transition of 2000-01-01 before it turns to the rule,
  // whose first change would come in March.
  EXPECT_EQ(Show(z->Next_transition(At("1999-12-01T00:00:00Z"))), "2000-01-01T00:00:00Z");

  // A version 1 file has no rule: the last type holds for ever.
  auto v1 = Zone::From_tzif("Test/V1", MakeTzif({{y2000, 1}}, {-17762, -18000}, "", 0));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->Offset_at(At("1999-07-01T00:00:00Z")), -17762);
  EXPECT_EQ(v1->Offset_at(At("2030-07-01T00:00:00Z")), -18000);
  EXPECT_EQ(Show(v1->Next_transition(At("2000-01-01T00:00:00Z"))), "none");
}

// Repeats the gap and repeated-hour cases on a zone built from a rule alone, so the cron search is
// checked against computed transitions and needs no tzdata. In March the missing 02:30 moves to
// 03:00-04:00; in November 01:30 runs at -04:00 and then not again until the next day.
TEST(ZoneFooterRule, CronFollowsTheRule) {
  auto z = Zone::From_tzif("Test/Rule", MakeTzif({}, {-18000}, "EST5EDT,M3.2.0,M11.1.0"));
  ASSERT_TRUE(z) << z.error().message();
  ExpectSequence(MustParse("30 2 * * *"), *z, "2030-03-09T00:00:00Z",
                 {"2030-03-09T02:30:00-05:00", "2030-03-10T03:00:00-04:00", "2030-03-11T02:30:00-04:00"},
                 "spring 2030");
  ExpectSequence(MustParse("30 1 * * *"), *z, "2030-11-02T12:00:00Z",
                 {"2030-11-03T01:30:00-04:00", "2030-11-04T01:30:00-05:00"}, "fall 2030");
}

TEST(ZoneTzif, RejectsMalformedData) {
  // A valid file that several rows below damage in one place each.
  const std::string good = MakeTzif({{0, 0}}, {3600}, "CET-1");
  // Refers to type 5 where only type 0 exists.
  std::string bad_type = MakeTzif({{0, 5}}, {3600}, "CET-1");
  std::string unordered = MakeTzif({{100, 0}, {50, 0}}, {3600}, "CET-1");
  std::string leap = good;
  // Searching from byte 4 skips the first header's magic and finds the second. There the leap
  // count fills bytes 28 to 31, after 20 bytes of magic, version and reserved space and two 4-byte
  // counts, and offset 3 is its low byte.
  leap[leap.find("TZif", 4) + 28 + 3] = 1;  // leapcnt of the 64-bit header
  // Cutting 7 bytes removes exactly the footer, "CET-1" with its two newlines. Cutting 20 also
  // takes 13 bytes of the 64-bit block's 19 bytes of data, which gives the other error.
  struct Case {
    std::string label, bytes, message;
  } cases[] = {
      {"empty", "", "no TZif header"},
      {"wrong magic", "TZix" + good.substr(4), "no TZif header"},
      {"unknown version", good.substr(0, 4) + "1" + good.substr(5), "unknown version"},
      {"truncated", good.substr(0, good.size() - 20), "truncated"},
      {"no footer", good.substr(0, good.size() - 7), "no footer"},
      {"type out of range", bad_type, "transition type out of range"},
      {"transitions out of order", unordered, "transitions out of order"},
      {"leap seconds", leap, "leap-second"},
      {"bad month in rule", MakeTzif({}, {0}, "EST5EDT,M13.1.0,M11.1.0"), "bad TZ rule"},
      {"rule text left over", MakeTzif({}, {0}, "EST5EDT,M3.2.0,M11.1.0x"), "bad TZ rule"},
      {"no offset in rule", MakeTzif({}, {0}, "EST"), "bad TZ rule"},
      {"no types", MakeTzif({}, {}, ""), "no local time types"},
  };
  // The undamaged file has to load, otherwise the rows derived from it could fail for some shared
  // reason and prove nothing.
  ASSERT_TRUE(Zone::From_tzif("Test/Good", good));
  for (const Case& c : cases) {
    auto z = Zone::From_tzif("Test/Bad", c.bytes);
    ASSERT_FALSE(z) << c.label;
    // Only the characteristic part of the reason is matched, while the line below fixes the prefix
    // that names the zone.
    EXPECT_NE(z.error().message().find(c.message), std::string::npos) << c.label << ": " << z.error().message();
    EXPECT_TRUE(z.error().message().starts_with("time zone \"Test/Bad\": bad TZif data: ")) << z.error().message();
  }
}

}  // namespace
