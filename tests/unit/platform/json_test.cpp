/*
 * Checks that any bytes turn into a valid JSON string literal, whether returned or appended to a
 * buffer. Invalid UTF-8 is replaced, so quoting has no failure result.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Json, QuotesEscapesAndRepairsUtf8) {
  struct Case {
    const char* name;
    // A std::string can hold a zero byte; that case passes its length, 3, because a bare literal
    // would end at the zero.
    std::string in;
    std::string plain;
    std::string html;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"html", "<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"valid utf-8", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"0xff", "\xff", R"("\ufffd")", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonQuote(c.in), c.plain) << c.name;
    EXPECT_EQ(JsonQuote(c.in, {.html_safe = true}), c.html) << c.name;
  }
}

// Only the quoted string is added; brackets and commas are the caller's job.
TEST(Json, AppendsAfterWhatIsThere) {
  std::string out = "[";
  AppendJsonString(out, "x");
  out += ',';
  AppendJsonString(out, "");
  EXPECT_EQ(out, R"(["x","")");
}
