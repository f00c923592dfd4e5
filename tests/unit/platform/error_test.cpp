/*
 * Checks an error value that is false when empty and otherwise carries a message and its causes.
 * Wrapping and joining build new text but keep the causes reachable, so callers test for a kind of
 * error by identity or payload type, not by message.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include "platform/context.h"

using namespace platform;

namespace {
// Deriving from ErrorPayload lets this be attached with WithPayload and found again by type
// through As.
struct Fields : ErrorPayload {
  explicit Fields(std::string c) : code(std::move(c)) {}
  std::string code;
};
}  // namespace

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Error::Join({Error{}, Error{}}));
}

TEST(Error, WrapKeepsCauseInspectable) {
  Error wrapped = Errorf("failed to fetch: %w", Canceled());
  EXPECT_EQ(wrapped.message(), "failed to fetch: context canceled");
  EXPECT_TRUE(IsCanceled(wrapped));
  EXPECT_FALSE(IsDeadlineExceeded(wrapped));
  // The text after %w shows that the cause's message is inserted in place, not appended.
  Error twice = Errorf("outer: %w!", wrapped);
  EXPECT_EQ(twice.message(), "outer: failed to fetch: context canceled!");
  EXPECT_TRUE(IsCanceled(twice));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(IsCanceled(Error::New("context canceled")));
}

TEST(Error, JoinSeparatesByNewlineAndKeepsBothSidesInspectable) {
  auto pg = Error::WithPayload("duplicate key", std::make_shared<Fields>("23505"));
  // The empty error in the middle is dropped and leaves no blank line.
  Error j = Error::Join({pg, Error{}, Error::New("pgw Exec failed for sql: x, command tag: ")});
  EXPECT_EQ(j.message(), "duplicate key\npgw Exec failed for sql: x, command tag: ");
  ASSERT_NE(j.As<Fields>(), nullptr);
  EXPECT_EQ(j.As<Fields>()->code, "23505");
  Error with_cancel = Error::Join({Errorf("x: %w", DeadlineExceeded()), Error::New("y")});
  EXPECT_TRUE(IsDeadlineExceeded(with_cancel));
  // A single error joins to itself.
  EXPECT_EQ(Error::Join({pg}), pg);
}
