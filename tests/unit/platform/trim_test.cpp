// The two meanings of trimming: ASCII white space, and blanks only.
#include "platform/trim.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, SpaceAndBlanks) {
  struct Case {
    std::string_view in, space, blanks;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\tvalue\t", "value", "value"},
      {"\r\nvalue\r\n", "value", "\r\nvalue\r\n"},
      {"\v\fx\f\v", "x", "\v\fx\f\v"},
      {" \r\n x \n", "x", "\r\n x \n"},
      // Bytes past ASCII are text, never white space, whatever the locale says.
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::TrimSpace(c.in), c.space) << '"' << c.in << '"';
    EXPECT_EQ(platform::TrimBlanks(c.in), c.blanks) << '"' << c.in << '"';
  }
  static_assert(platform::TrimSpace(" x ") == "x");
}

}  // namespace
