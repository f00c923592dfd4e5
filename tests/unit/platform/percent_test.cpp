/*
 * Checks percent and form encoding in both directions, then helpers that change or compare case
 * for ASCII letters only. Each encoded form is paired with the decoder that must restore the
 * original bytes.
 */
#include "platform/percent.h"

#include <gtest/gtest.h>

#include "platform/ascii.h"

using namespace platform;

TEST(Percent, EncodesAndDecodes) {
  struct Case {
    // The columns differ in what stays bare. A space is kept, "%20", "+" and "%20" in turn, and
    // the colon in a time survives only in printable and query. A literal plus becomes %2B in all
    // but printable, since form decoding reads "+" as a space.
    std::string raw, printable, unreserved, form, query;
  };
  for (const Case& c : {
           Case{"abc", "abc", "abc", "abc", "abc"},
           Case{"a b", "a b", "a%20b", "a+b", "a%20b"},
           Case{"100%", "100%25", "100%25", "100%25", "100%25"},
           Case{"x=1&y=~", "x=1&y=~", "x%3D1%26y%3D~", "x%3D1%26y%3D~", "x%3D1%26y%3D~"},
           Case{"\n\xc3\xa9\x7f", "%0A%C3%A9%7F", "%0A%C3%A9%7F", "%0A%C3%A9%7F", "%0A%C3%A9%7F"},
           Case{"at gt 2024-03-01T10:00:00+01:00#", "at gt 2024-03-01T10:00:00+01:00#",
                "at%20gt%202024-03-01T10%3A00%3A00%2B01%3A00%23", "at+gt+2024-03-01T10%3A00%3A00%2B01%3A00%23",
                "at%20gt%202024-03-01T10:00:00%2B01:00%23"},
       }) {
    EXPECT_EQ(PercentEncode(c.raw), c.printable);
    EXPECT_EQ(PercentEncode(c.raw, PercentKeep::Unreserved), c.unreserved);
    EXPECT_EQ(PercentEncode(c.raw, PercentKeep::QueryValue), c.query);
    EXPECT_EQ(FormEncode(c.raw), c.form);
    // Must leave "+" alone, as the time offset "+01:00" is unescaped in this form.
    EXPECT_EQ(PercentDecode(c.printable), c.raw);
    EXPECT_EQ(PercentDecodeStrict(c.unreserved), c.raw);
    EXPECT_EQ(FormDecode(c.form), c.raw);
  }
}

TEST(Percent, MalformedEscapesLenientAndStrict) {
  struct Case {
    std::string in;
    std::string lenient;
  };
  // The lenient decoder copies a broken escape through unchanged, while the strict one rejects the
  // whole input.
  for (const Case& c : {Case{"%", "%"}, Case{"%4", "%4"}, Case{"%zz", "%zz"}, Case{"a%4g", "a%4g"}}) {
    EXPECT_EQ(PercentDecode(c.in), c.lenient) << c.in;
    EXPECT_EQ(PercentDecodeStrict(c.in), std::nullopt) << c.in;
  }
  EXPECT_EQ(PercentDecodeStrict("%2f%2F"), "//");
}

TEST(Percent, FormOfSeveralFields) {
  // The separators between fields stay bare; the same characters inside a value would be escaped.
  EXPECT_EQ(FormEncode({{"grant_type", "client_credentials"}, {"scope", "https://x/.default"}}),
            "grant_type=client_credentials&scope=https%3A%2F%2Fx%2F.default");
}

TEST(Ascii, CaseHelpers) {
  EXPECT_EQ(AsciiLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_EQ(AsciiUpper("warn\xc4\xb1"), "WARN\xc4\xb1");
  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  };
  // The prefix column asks whether a starts with b, so "a" against "ab" is false. "[" and "{"
  // differ by the same single bit as upper and lower case letters, so folding without a letter
  // check would call them equal.
  for (const Case& c : {Case{"Content-Type", "content-type", true, true}, Case{"abc", "abd", false, false},
                        Case{"application/JSON", "application/", false, true}, Case{"", "", true, true},
                        Case{"a", "ab", false, false}, Case{"[", "{", false, false}}) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(StartsWithFoldAscii(c.a, c.b), c.prefix) << c.a << " " << c.b;
  }
  EXPECT_TRUE(ContainsFoldAscii("pgw: Context Deadline Exceeded", "context deadline exceeded"));
  EXPECT_FALSE(ContainsFoldAscii("short", "longer text"));
}
