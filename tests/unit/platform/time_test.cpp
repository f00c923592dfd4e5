/*
 * Table-driven checks of calendar arithmetic, RFC 3339 text and the conversion between Unix
 * seconds and the platform's time points. Rows go through a conversion and, where an inverse
 * exists, back again, so an error in either direction shows. The parsed RFC 3339 value keeps nine
 * fractional digits and its offset, while the time points of the last test print six digits, so
 * the same instant looks shorter there. The tests share no state.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <limits>

using namespace platform;

TEST(Time, CivilDaysRoundTripOverTheWholeRange) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  };
  // Days count from 1970-01-01 as day 0. For 2000-02-29, thirty years give 10950 days, the seven
  // leap days from 1972 to 1996 make 10957, and 59 more days reach 11016.
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{1, 1, 1, -719162}, Case{9999, 12, 31, 2932896},
                        Case{2000, 2, 29, 11016}, Case{1969, 12, 31, -1}, Case{1600, 3, 1, -135080}}) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
  // 1900 divides by 100 but not by 400, so it has no leap day; 2000 divides by 400 and has one.
  EXPECT_EQ(DaysInMonth(1900, 2), 28u);
  EXPECT_EQ(DaysInMonth(2000, 2), 29u);
  EXPECT_EQ(DaysInMonth(2024, 4), 30u);
}

TEST(Time, Rfc3339ParsesAndFormats) {
  struct Case {
    std::string in;
    bool ok;
    Rfc3339Time t;
    std::string out;  // the text written back
  };
  // The seconds are UTC and the last number is the offset in minutes: 23:59:59 at -00:30 is
  // 00:29:59 UTC the next day, hence 1799. A tenth fractional digit is cut off, not rounded.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", true, {kMinTimeSeconds, 0, 0}, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", true, {kMaxTimeSeconds, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {"1677-09-21T00:12:43.145224192Z", true, {-9223372037, 145224192, 0}, "1677-09-21T00:12:43.145224192Z"},
      {"2026-04-28T12:00:00.5+02:00", true, {1777370400, 500000000, 120}, "2026-04-28T12:00:00.5+02:00"},
      {"1969-12-31T23:59:59-00:30", true, {1799, 0, -30}, "1969-12-31T23:59:59-00:30"},
      {"2026-04-28T10:00:00.1234567891Z", true, {1777370400, 123456789, 0}, "2026-04-28T10:00:00.123456789Z"},
      {"2026-02-29T00:00:00Z", false, {}, ""},
      {"2026-04-28 10:00:00Z", false, {}, ""},
      {"2026-04-28T10:00:00", false, {}, ""},
      {"2026-04-28T10:00:00.Z", false, {}, ""},
      {"2026-04-28T24:00:00Z", false, {}, ""},
      {"2026-04-28T10:00:00+2:00", false, {}, ""},
      {"2026-04-28T10:00:00Zjunk", false, {}, ""},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(*t, c.t) << c.in;
    std::string out;
    AppendRfc3339(out, *t);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Time, UnixSecondsConvertWithoutOverflow) {
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max(), kSmall = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t sec, nanos;
    std::optional<std::string> exact;  // FormatRfc3339 of TimeFromUnix, nullopt when out of range
    std::string saturated;
  };
  // One nanosecond before year 1 must be refused, not rounded up into range. One second less one
  // nanosecond is 0.999999999, cut to .999999.
  const Case cases[] = {
      {"epoch", 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"year 1", kMinTimeSeconds, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"year 1677", -9223372037, 145224192, "1677-09-21T00:12:43.145224Z", "1677-09-21T00:12:43.145224Z"},
      {"year 2262", 9223372037, 0, "2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z"},
      {"year 9999", kMaxTimeSeconds, 999999999, "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
      {"year 10000", kMaxTimeSeconds + 1, 0, std::nullopt, "9999-12-31T23:59:59.999999Z"},
      {"before year 1", kMinTimeSeconds - 1, 999999999, std::nullopt, "0001-01-01T00:00:00Z"},
      {"huge seconds", kBig, 999999999, std::nullopt, "9999-12-31T23:59:59.999999Z"},
      {"huge negative seconds", kSmall, -999999999, std::nullopt, "0001-01-01T00:00:00Z"},
      {"negative nanos borrow", 1, -1, "1970-01-01T00:00:00.999999Z", "1970-01-01T00:00:00.999999Z"},
  };
  for (const Case& c : cases) {
    auto t = TimeFromUnix(c.sec, c.nanos);
    ASSERT_EQ(t.has_value(), c.exact.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(FormatRfc3339(*t), *c.exact) << c.name;
    }
    EXPECT_EQ(FormatRfc3339(TimeFromUnixSaturated(c.sec, c.nanos)), c.saturated) << c.name;
  }
  EXPECT_EQ(UnixSeconds(kZeroTime), kMinTimeSeconds);
  // Division rounds down, so the nanoseconds stay positive: -1 microsecond is second -1 plus
  // 999999000.
  EXPECT_EQ(UnixNanos(Time{Micros{-1}}), 999999000);
  EXPECT_EQ(UnixSeconds(Time{Micros{-1}}), -1);
}
