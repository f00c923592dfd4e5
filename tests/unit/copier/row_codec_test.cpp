/*
 * Pins the text forms that row data takes on its way in and out: RFC 3339 times, Base64, JSON
 * numbers and JSON strings. The time and Base64 tests parse first and then write the result back,
 * while the number and string tests only write. The writers append to a string the caller
 * supplies, so each case starts from a fresh one.
 */
#include "sync/bc/row_codec.h"

#include "platform/base64.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using bc::Timestamp;

TEST(RowCodec, Rfc3339RoundTripsInItsShortestForm) {
  struct Case {
    std::string in, out;
  };
  // Trailing zeros of the fraction go, so .120 comes back as .12 and .000 vanishes with its point.
  // A tenth fractional digit is lost. An offset of +00:00 turns into Z, while other offsets
  // survive as given.
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09.120Z", "2024-03-05T07:08:09.12Z"},
      {"2024-03-05T07:08:09.000Z", "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09.123456789Z", "2024-03-05T07:08:09.123456789Z"},
      {"2024-03-05T07:08:09.1234567891Z", "2024-03-05T07:08:09.123456789Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.5Z", "9999-12-31T23:59:59.5Z"},
      {"2024-02-29T23:30:00+02:00", "2024-02-29T23:30:00+02:00"},
      {"2024-01-01T00:15:00-05:30", "2024-01-01T00:15:00-05:30"},
      {"2024-01-01T00:15:00+00:00", "2024-01-01T00:15:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    auto t = platform::ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    std::string s;
    platform::AppendRfc3339(s, *t);
    EXPECT_EQ(s, c.out);
  }
  EXPECT_EQ(*platform::ParseRfc3339("1970-01-01T00:00:00Z"), (Timestamp{0, 0, 0}));
  // The last member is the offset in minutes. 02:00 at +02:00 is the epoch itself, so only the 120
  // differs from the line above.
  EXPECT_EQ(*platform::ParseRfc3339("1970-01-01T02:00:00+02:00"), (Timestamp{0, 0, 120}));
  EXPECT_EQ(*platform::ParseRfc3339("0001-01-01T00:00:00Z"), bc::Zero_time);
}

TEST(RowCodec, Rfc3339RejectsWhatIsNotATime) {
  // 2023 has no 29 February, second 60 is refused even as a leap second, an offset needs its colon
  // and the z must be upper case.
  for (std::string bad :
       {"", "2024-03-05", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-03-05T24:00:00Z", "2024-03-05T07:60:09Z", "2024-03-05T07:08:60Z", "2024-03-05T07:08:09.Z",
        "2024-03-05T07:08:09+0200", "2024-03-05T07:08:09Zx", "24-03-05T07:08:09Z", "2024-03-05T07:08:09z"})
    EXPECT_FALSE(platform::ParseRfc3339(bad)) << bad;
}

TEST(RowCodec, Base64DecodesStandardPaddedTextOnly) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9", false, ""},
      {"Zg=", false, ""},
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},
      {"Zm-_", false, ""},
      {"Zm 9v", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(!platform::AppendBase64Decoded(out, c.in, {.skip_line_breaks = true}), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
      std::string back;
      platform::AppendBase64(back, out);
      // Encoding puts no line breaks back: the input split by CR LF decodes to foobar, which
      // encodes as the unbroken Zm9vYmFy.
      if (c.in.find('\n') == std::string::npos) {
        EXPECT_EQ(back, c.in);
      }
    }
  }
}

TEST(RowCodec, DoublesAreShortestRoundTrip) {
  struct Case {
    double d;
    std::string out;
  };
  // Large values stay plain decimals below 1e21 and take an exponent from there on. At the small
  // end 0.000001 is still plain and 1.5e-7 is not.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {123456789012.25, "123456789012.25"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string s;
    bc::Append_json_double(s, c.d);
    EXPECT_EQ(s, c.out);
  }
}

TEST(RowCodec, StringsEscapeHtmlCharactersAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string s;
    platform::AppendJsonString(s, c.in, {.html_safe = true});
    EXPECT_EQ(s, c.out);
  }
}

}  // namespace
