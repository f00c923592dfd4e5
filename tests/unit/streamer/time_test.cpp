// Times from callers become stored times without overflow: anything past
// 0001-01-01 or 9999-12-31 (any seconds at all, in proto) saturates there.
#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include "streamer/service.h"

namespace {

google::protobuf::Timestamp ts(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

TEST(TimeOrEpoch, CallersTimesNeverOverflow) {
  using namespace std::chrono;
  const auto secs = [](dbw::SysTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); };
  struct Case {
    const char* name;
    int64_t seconds;
    int64_t want;       // seconds since the epoch
    int64_t want_frac;  // the same with 999999999 nanoseconds on top
  } cases[] = {
      {"ordinary", 1'700'000'000, 1'700'000'000, 1'700'000'000},
      {"year 9999", 253'402'300'799, 253'402'300'799, 253'402'300'799},
      {"year 1", -62'135'596'800, -62'135'596'800, -62'135'596'799},
      {"year 3000", 32'503'680'000, 32'503'680'000, 32'503'680'000},
      {"largest proto seconds", INT64_MAX, 253'402'300'799, 253'402'300'799},
      {"smallest proto seconds", INT64_MIN, -62'135'596'800, -62'135'596'800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secs(streamer::Time_or_epoch(true, ts(c.seconds))), c.want) << c.name;
    EXPECT_EQ(secs(streamer::Time_or_epoch(true, ts(c.seconds, 999'999'999))), c.want_frac) << c.name;
  }
  // Later stays later, up to the clamp.
  EXPECT_LT(streamer::Time_or_epoch(true, ts(0)), streamer::Time_or_epoch(true, ts(253'402'300'799)));
  EXPECT_EQ(streamer::Time_or_epoch(false, ts(5)), dbw::SysTime{});
}

}  // namespace
