// Retry-After values as 429 and 503 answers carry them: seconds, the three
// date forms, and what must read as nothing.
#include "platform/http/retry_after.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;
using platform::http::ParseRetryAfter;

// 1994-11-06T08:49:30Z: seven seconds before the dates below.
const system_clock::time_point kNow = system_clock::time_point(seconds(784111770));

TEST(RetryAfter, SecondsAndDates) {
  struct Case {
    const char* value;
    std::optional<seconds> want;
  };
  const Case cases[] = {
      {"0", seconds(0)},
      {"120", seconds(120)},
      {" 7\t", seconds(7)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(7)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(7)},
      {"Sun Nov  6 08:49:37 1994", seconds(7)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(3607)},
      // A date already past asks for no wait.
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},
      // Huge: kept (saturated), for the caller to cap.
      {"99999999999999999999999", seconds(std::numeric_limits<int64_t>::max())},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"12 seconds", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << '"' << c.value << '"';
}

}  // namespace
