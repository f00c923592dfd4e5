/*
 * Checks Base64 encoding and decoding over the standard and URL alphabets, with padding required,
 * optional or left out. Encoding is compared with fixed text, decoding with either the expected
 * bytes or the exact error text, and a last test feeds encoder output back through the decoder.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Base64, EncodesWithAndWithoutPadding) {
  struct Case {
    std::string in, padded, unpadded, url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two symbols on which the
  // alphabets differ.
  for (const Case& c : {Case{"", "", "", ""}, Case{"f", "Zg==", "Zg", "Zg"}, Case{"fo", "Zm8=", "Zm8", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v", "Zm9v"}, Case{"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"}}) {
    EXPECT_EQ(Base64Encode(c.in), c.padded) << c.in;
    EXPECT_EQ(Base64Encode(c.in, false), c.unpadded) << c.in;
    EXPECT_EQ(Base64Encode(c.in, false, Base64Alphabet::Url), c.url) << c.in;
  }
}

TEST(Base64, DecodesEachVariantAndNamesTheFaultyByte) {
  const Base64Options strict{}, lines{Base64Alphabet::Standard, Base64Padding::Required, true},
      url{Base64Alphabet::Url, Base64Padding::Optional, false},
      either{Base64Alphabet::Either, Base64Padding::Optional, false};
  struct Case {
    const char* name;
    Base64Options o;
    std::string in;
    std::string out;  // expected bytes, or the error text
    bool ok;
  };
  // An incomplete group is reported at its first byte (0 for "Zg", 4 for "Zm9vY"), a misplaced
  // symbol at its own position, and a missing second pad at the end of the input (3 for "Zg=").
  // Skipped line breaks still count, so the stray Z in "Zg==\nZ" is byte 5.
  const Case cases[] = {
      {"empty", strict, "", "", true},
      {"whole", strict, "Zm9vYmFy", "foobar", true},
      {"one pad", strict, "Zm8=", "fo", true},
      {"two pads", strict, "Zg==", "f", true},
      {"missing padding", strict, "Zg", "illegal base64 data at input byte 0", false},
      {"short group", strict, "Zm9vY", "illegal base64 data at input byte 4", false},
      {"pad too early", strict, "Z===", "illegal base64 data at input byte 1", false},
      {"one of two pads", strict, "Zg=", "illegal base64 data at input byte 3", false},
      {"data after pad", strict, "Zg==Zg==", "illegal base64 data at input byte 4", false},
      {"bad symbol", strict, "Zm9v!mFy", "illegal base64 data at input byte 4", false},
      {"url symbol in standard", strict, "-_-_", "illegal base64 data at input byte 0", false},
      {"newline without skipping", strict, "Zm9v\nYmFy", "illegal base64 data at input byte 4", false},
      {"line breaks skipped", lines, "Zm9v\r\nYmFy\n", "foobar", true},
      {"line break inside padding", lines, "Zg=\n=\n", "f", true},
      {"data after pad and break", lines, "Zg==\nZ", "illegal base64 data at input byte 5", false},
      {"url unpadded", url, "-_-_Zg",
       "\xfb\xff\xbf"
       "f",
       true},
      {"url padded", url, "Zg==", "f", true},
      {"url lone symbol", url, "Zm9vY", "illegal base64 data at input byte 4", false},
      {"url rejects +", url, "+/+/", "illegal base64 data at input byte 0", false},
      {"either mixes", either, "+_-/", "\xfb\xff\xbf", true},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.in, c.o);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.name;
    } else {
      // Must stop here on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.out) << c.name;
    }
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74, 111 and so on cycle through
  // groups with no, two and one pad.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string s = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
    EXPECT_EQ(
        Base64Decode(Base64Encode(s, false, Base64Alphabet::Url), {Base64Alphabet::Url, Base64Padding::Optional, false})
            .value(),
        s);
  }
}
