/*
 * Runs a table of texts through a function that makes them fit for a short log line. Secrets
 * become "[redacted]", control characters become spaces, and the result is cut to a byte limit,
 * with the original size added when something was cut off.
 */
#include "platform/excerpt.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The order matters. Cutting "0123456789SECRETtail" at 12 first would leave "SE" unrecognised, and
// cleaning first would turn the newline in "s\nt" into a space and hide the match.
TEST(Excerpt, RedactsEverySecretThenCleansAndCuts) {
  struct Case {
    const char* what;
    std::string text;
    // Counts bytes and excludes the size note. A cut inside a UTF-8 character moves back to its
    // start: with é in bytes 3 and 4 of the text, a limit of 4 keeps "abc" and 5 keeps the é too.
    size_t max;
    std::array<std::string_view, 2> secrets;  // an unused slot is empty, which is ignored
    std::string want;
  };
  // Matches that overlap or touch share one marker: "aba" occurs in "ababa" at 0 and 2, which
  // covers it all. Inserted markers are not searched again.
  const Case cases[] = {
      {"fits", "hello", 10, {}, "hello"},
      {"exactly max", "abcd", 4, {}, "abcd"},
      {"cut", "abcdef", 3, {}, "abc…(6 bytes)"},
      {"nothing kept", "abc", 0, {}, "…(3 bytes)"},
      {"secret inside the marker", "the red key, red", 100, {"red"}, "the [redacted] key, [redacted]"},
      {"secret ending the marker", "acted and [redacted]", 100, {"acted"}, "[redacted] and [red[redacted]]"},
      {"the marker as secret", "a [redacted] b", 100, {"[redacted]"}, "a [redacted] b"},
      {"overlapping leave no tail", "ababa!", 100, {"aba"}, "[redacted]!"},
      {"adjacent", "abcabc!", 100, {"abc"}, "[redacted]!"},
      {"long overlapping run", std::string(1 << 20, 'a') + "b", 300, {"aa"}, "[redacted]b"},
      {"secret across the cut", "0123456789SECRETtail", 12, {"SECRET"}, "0123456789[r…(20 bytes)"},
      {"redacted text fits", "key=SECRETSECRETSECRET", 16, {"SECRET"}, "key=[redacted]"},
      {"empty secret", "abc", 100, {"", ""}, "abc"},
      {"empty and real secret", "abc", 100, {"", "b"}, "a[redacted]c"},
      {"several secrets", "k1 and k2", 100, {"k1", "k2"}, "[redacted] and [redacted]"},
      {"secrets overlapping each other", "xabcdx", 100, {"abc", "bcd"}, "x[redacted]x"},
      {"secret within a secret", "xabcx", 100, {"abc", "b"}, "x[redacted]x"},
      {"control characters", "a\tb\r\nc\x7f\x1f", 100, {}, "a b  c  "},
      {"secret holding a control character", "user s\nt!", 100, {"s\nt"}, "user [redacted]!"},
      {"2-byte character at the cut", "abc\xc3\xa9xyz", 4, {}, "abc…(8 bytes)"},
      {"2-byte character before the cut", "abc\xc3\xa9xyz", 5, {}, "abc\xc3\xa9…(8 bytes)"},
      {"3-byte character at the cut", "ab\xe2\x82\xacz", 4, {}, "ab…(6 bytes)"},
      {"4-byte character at the cut", "a\xf0\x9f\x98\x80z", 4, {}, "a…(6 bytes)"},
      {"4-byte character before the cut", "a\xf0\x9f\x98\x80z", 5, {}, "a\xf0\x9f\x98\x80…(6 bytes)"},
      {"stray continuation bytes", "\x80\x80\x80\x80", 2, {}, "\x80\x80…(4 bytes)"},
      {"cut measured after redaction", "s\xc3\xa9", 11, {"s"}, "[redacted]…(3 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::Excerpt(c.text, c.max, {c.secrets[0], c.secrets[1]}), c.want) << c.what;
}

}  // namespace
