// Times from callers become clock times without overflow: whatever seconds a
// Timestamp carries (any int64 in proto), they saturate into 0001..9999.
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
    int64_t want;  // seconds since the epoch
  } cases[] = {
      {"ordinary", 1'700'000'000, 1'700'000'000},
      {"year 9999", 253'402'300'799, 253'402'300'799},
      {"year 1", -62'135'596'800, -62'135'596'800},
      {"largest proto seconds", INT64_MAX, 253'402'300'799},
      {"smallest proto seconds", INT64_MIN, -62'135'596'800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secs(streamer::Time_or_epoch(true, ts(c.seconds))), c.want) << c.name;
  }
  // The largest nanoseconds on top of the last second still fit.
  EXPECT_EQ(secs(streamer::Time_or_epoch(true, ts(INT64_MAX, 999'999'999))), 253'402'300'799);
  // Later stays later, up to the end.
  EXPECT_LT(streamer::Time_or_epoch(true, ts(0)), streamer::Time_or_epoch(true, ts(253'402'300'799)));
  EXPECT_EQ(streamer::Time_or_epoch(false, ts(5)), dbw::SysTime{});
}

}  // namespace
