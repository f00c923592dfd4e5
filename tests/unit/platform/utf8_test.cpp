// Encoding meets decoding: every boundary code point encodes to the bytes
// UTF-8 gives it, which the decoder reads back as one sequence of that length.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace {

TEST(Utf8, BoundariesEncodeAndReadBack) {
  struct Case {
    uint32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},   {0x7F, "\x7F"},           {0x80, "\xC2\x80"},       {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xFFFD, "\xEF\xBF\xBD"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    platform::AppendUtf8(out, c.cp);
    EXPECT_EQ(out.substr(1), c.bytes) << std::hex << c.cp;
    EXPECT_EQ(platform::Utf8SequenceLength(out, 1), c.bytes.size()) << std::hex << c.cp;
  }
}

}  // namespace
