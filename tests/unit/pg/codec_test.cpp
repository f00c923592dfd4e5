/*
 * Checks conversion between C++ values and PostgreSQL's text format: parameters are rendered to
 * text, and server text is parsed into timestamps, intervals, integers and arrays. Most tests walk
 * a table and stream the input into the failure message, so a failing row can be identified. The
 * calls report in two opposite ways: EncodeText and DecodeText give back something that is true on
 * failure, while ParseTimestamp and ParseInterval give back a result that is true on success.
 * EXPECT_TRUE around one of the first pair therefore asserts an error.
 */
#include "platform/pg/codec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono;
using SysTime = platform::Time;
using platform::pg::ParseInterval;
using platform::pg::ParseTimestamp;
using platform::pg::Value;

// Folds the null flag into the string as "<null>", so one expected column can tell a null from an
// empty rendering.
std::string text(const Value& v) {
  std::string out;
  bool is_null = false;
  platform::Error e = platform::pg::EncodeText(v, out, is_null);
  EXPECT_FALSE(e) << e.message();
  return is_null ? "<null>" : out;
}

TEST(PgCodec, TextParameters) {
  struct Case {
    Value v;
    std::string want;
  };
  const SysTime t = sys_days{2024y / 5 / 1} + 13h + 45min + 6s + 7us;
  // One microsecond before the epoch must borrow from the day, giving 23:59:59.999999 on
  // 1969-12-31, so the split into day and time has to round down, not towards zero. Thirty hours
  // stay 30:00:00 and do not become a day.
  for (const auto& c : std::vector<Case>{
           {Value{}, "<null>"},
           {true, "t"},
           {int16_t{-5}, "-5"},
           {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
           {0.1, "0.1"},
           {std::nan(""), "NaN"},
           {-INFINITY, "-Infinity"},
           {platform::pg::Bytes{"\x01\xab"}, "\\x01ab"},
           {t, "2024-05-01 13:45:06.000007+00"},
           {SysTime{} - 1us, "1969-12-31 23:59:59.999999+00"},
           {platform::pg::Interval{-(90min + 1us)}, "-1:30:00.000001"},
           {platform::pg::Interval{hours(30)}, "30:00:00.000000"},
           {std::vector<int32_t>{-1, 2}, "{-1,2}"},
           {std::vector<int64_t>{}, "{}"},
           {platform::pg::Json{"{}"}, "{}"},
       })
    EXPECT_EQ(text(c.v), c.want);
  // The explicit length 3 keeps the embedded zero byte, which PostgreSQL text cannot hold, so an
  // error is expected.
  std::string out;
  bool is_null = false;
  EXPECT_TRUE(platform::pg::EncodeText(std::string("a\0b", 3), out, is_null));
}

TEST(PgCodec, ParseTimestamp) {
  const SysTime base = sys_days{2024y / 5 / 1};
  struct Case {
    std::string in;
    SysTime want;
  };
  // The offset is subtracted to reach UTC: 13:45:06 at +05:30 is 08:15:06, and midnight at -01 is
  // 01:00. Text without an offset is read as UTC.
  for (const auto& c : std::vector<Case>{
           {"2024-05-01 00:00:00+00", base},
           {"2024-05-01 13:45:06.5+00", base + 13h + 45min + 6s + 500ms},
           {"2024-05-01 13:45:06.123456+05:30", base + 8h + 15min + 6s + 123456us},
           {"2024-05-01 00:00:00-01", base + 1h},
           {"2024-05-01", base},
           {"2024-05-01 10:00:00", base + 10h},
       }) {
    auto got = ParseTimestamp(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* bad : {"infinity", "2024-13-01 00:00:00+00", "2024-05-01 00:00+00", "2023-02-29 00:00:00+00"})
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  // Every time the server can send is held exactly, the zero time of the sources included.
  struct Far {
    std::string in;
    // Years are counted with a year zero, so 44 BC is -43.
    int64_t year;
    unsigned month, day;
    int64_t micros_of_day;
  };
  // The 1677 and 2262 rows lie just outside what a signed 64-bit count of nanoseconds from 1970
  // can hold.
  for (const auto& c : std::vector<Far>{{"0001-01-01 00:00:00+00", 1, 1, 1, 0},
                                        {"1677-09-21 00:12:43.145224+00", 1677, 9, 21, 763145224},
                                        {"2262-04-11 23:47:16.854776+00", 2262, 4, 11, 85636854776},
                                        {"9999-12-31 23:59:59.999999+00", 9999, 12, 31, 86399999999},
                                        {"0044-03-15 00:00:00+00 BC", -43, 3, 15, 0},
                                        {"200000-12-31 23:59:59.999999+00", 200000, 12, 31, 86399999999}}) {
    auto got = ParseTimestamp(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->time_since_epoch().count(),
              platform::DaysFromCivil(c.year, c.month, c.day) * 86'400'000'000 + c.micros_of_day)
        << c.in;
  }
  EXPECT_EQ(*ParseTimestamp("0001-01-01 00:00:00+00"), platform::kZeroTime);
  // A signed 64-bit count of microseconds from 1970 ends in the year 294247, so this one must give
  // an error, not wrap.
  auto beyond = ParseTimestamp("294276-12-31 23:59:59.999999+00");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "timestamp \"294276-12-31 23:59:59.999999+00\" is outside the supported range");
}

TEST(PgCodec, ParseInterval) {
  struct Case {
    std::string in;
    platform::pg::Interval want;
  };
  // A month counts as 30 days and a year as 360, so "2 mons 3 days" is 63 days. Each part has its
  // own sign: -24h + 2h is -22h.
  for (const auto& c : std::vector<Case>{
           {"00:00:00", platform::pg::Interval{0}},
           {"00:00:01.5", platform::pg::Interval{1500ms}},
           {"-00:00:00.000001", platform::pg::Interval{-1}},
           {"123:04:05", platform::pg::Interval{123h + 4min + 5s}},
           {"1 day 02:00:00", platform::pg::Interval{26h}},
           {"-1 days +02:00:00", platform::pg::Interval{-22h}},
           {"2 mons 3 days", platform::pg::Interval{days(63)}},
           {"1 year", platform::pg::Interval{days(360)}},
       }) {
    auto got = ParseInterval(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(ParseInterval("P1D"));
  EXPECT_FALSE(ParseInterval("3 fortnights"));
}

TEST(PgCodec, DecodeRefusesOutOfRangeAndNull) {
  int16_t small = 0;
  // The target's range decides, not the column type: 40000 is a valid int4 but exceeds the int16_t
  // limit of 32767.
  EXPECT_TRUE(platform::pg::DecodeText("40000", 5, platform::pg::oid::kInt4, &small));
  EXPECT_TRUE(platform::pg::DecodeText(nullptr, 0, platform::pg::oid::kInt4, &small));
  std::vector<int64_t> list;
  EXPECT_TRUE(platform::pg::DecodeText("{1,NULL}", 8, platform::pg::oid::kInt8Array, &list));
  // The list is reused after a failed decode and must hold just these two elements.
  ASSERT_FALSE(platform::pg::DecodeText("{1,-2}", 6, platform::pg::oid::kInt8Array, &list));
  EXPECT_EQ(list, (std::vector<int64_t>{1, -2}));
}

}  // namespace
