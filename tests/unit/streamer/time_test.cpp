// Times from callers become clock times without overflow: the whole range a
// Timestamp can carry (and more, in proto) is clamped, never wrapped.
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
      {"year 9999", 253'402'300'799, 9'200'000'000},
      {"year 1", -62'135'596'800, -9'200'000'000},
      {"largest proto seconds", INT64_MAX, 9'200'000'000},
      {"smallest proto seconds", INT64_MIN, -9'200'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secs(streamer::Time_or_epoch(true, ts(c.seconds))), c.want) << c.name;
    // The largest nanoseconds on top of the clamp still fit.
    EXPECT_EQ(secs(streamer::Time_or_epoch(true, ts(c.seconds, 999'999'999))), c.want + (c.want < 0)) << c.name;
  }
  // Later stays later, up to the clamp.
  EXPECT_LT(streamer::Time_or_epoch(true, ts(0)), streamer::Time_or_epoch(true, ts(253'402'300'799)));
  EXPECT_EQ(streamer::Time_or_epoch(false, ts(5)), dbw::SysTime{});
}

}  // namespace
