#include "platform/fatal.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::Fatal_error;

TEST(Fatal, CatchFatalTurnsTheThrowIntoAnErrorValue) {
  auto ok = platform::Catch_fatal([] { return 7; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  auto failed = platform::Catch_fatal([]() -> std::string { throw Fatal_error("Missing environment variable: X"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Missing environment variable: X");

  auto void_failed = platform::Catch_fatal([] { throw Fatal_error("invalid log level: WARNING"); });
  EXPECT_EQ(void_failed.error().message(), "invalid log level: WARNING");
  EXPECT_TRUE(platform::Catch_fatal([] {}).has_value());
}

TEST(Fatal, OrExitEndsTheProcessWithTheMessage) {
  EXPECT_EQ(platform::Or_exit([] { return 3; }), 3);
  // A forked child inherits no threads, yet exit() would join those whose
  // objects it inherited (the deadline timer's, if an earlier test started
  // it): the child starts afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      platform::Or_exit([] { throw Fatal_error("failed to create log directory: mkdir /x: Permission denied"); }),
      ::testing::ExitedWithCode(1), "^failed to create log directory: mkdir /x: Permission denied\n$");
}

}  // namespace
