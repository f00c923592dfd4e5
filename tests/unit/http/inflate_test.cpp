// Compressed bodies: what zlib on its own lets through (a stream cut short)
// must fail, a body past the cap must fail, and the codings servers send read back.
#include "platform/http/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using platform::http::Inflate;
using Fault = platform::http::Inflated::Fault;

// `window_bits`: 15 + 16 gzip, 15 zlib, -15 raw deflate.
std::string compress(std::string_view text, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound comes after deflateInit2 because it depends on the stream's settings. With a
  // buffer of that size one Z_FINISH call reaches Z_STREAM_END, so no output loop is needed.
  std::string out(deflateBound(&zs, uLong(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Without this the unused zero bytes would stay behind the stream, and a cut of four bytes would
  // miss the trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Inflate, CodingsCutsCorruptionAndTheCap) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"no\":\"" + std::to_string(i) + "\",\"name\":\"Customer\"},";
  const std::string gz = compress(text, 15 + 16);
  std::string flipped = gz;
  // Inverting a byte changes it whatever its value, and the length stays the same, so the damage
  // cannot pass for a cut.
  for (size_t i = gz.size() / 2; i < gz.size() / 2 + 8; ++i) flipped[i] = char(~flipped[i]);
  struct Case {
    const char* name;
    std::string coding;
    std::string data;
    size_t max;
    Fault fault;
    std::string body;
  };
  // A gzip trailer is eight bytes, so dropping four leaves the compressed data whole: all the text
  // can come out and the result must still be cut_short. The text is 62,890 bytes; a cap of 62,889
  // fails and 62,890 passes, so the cap is inclusive.
  const Case cases[] = {
      {"gzip", "gzip", gz, 1 << 20, Fault::none, text},
      {"x-gzip, any case", "X-GZip", gz, 1 << 20, Fault::none, text},
      {"two gzip members", "gzip", gz + compress("tail", 15 + 16), 1 << 20, Fault::none, text + "tail"},
      {"zlib deflate", "deflate", compress(text, 15), 1 << 20, Fault::none, text},
      {"raw deflate", "deflate", compress(text, -15), 1 << 20, Fault::none, text},
      {"identity", "identity", text, 1 << 20, Fault::none, text},
      {"cut in the middle", "gzip", gz.substr(0, gz.size() / 2), 1 << 20, Fault::cut_short, ""},
      {"cut before its trailer", "gzip", gz.substr(0, gz.size() - 4), 1 << 20, Fault::cut_short, ""},
      {"bytes flipped", "gzip", flipped, 1 << 20, Fault::corrupt, ""},
      {"not compressed at all", "gzip", text, 1 << 20, Fault::corrupt, ""},
      {"grows past the cap", "gzip", gz, text.size() - 1, Fault::too_large, ""},
      {"exactly at the cap", "gzip", gz, text.size(), Fault::none, text},
      {"unknown coding", "br", gz, 1 << 20, Fault::unsupported, ""},
  };
  for (const auto& c : cases) {
    auto r = Inflate(c.coding, c.data, c.max);
    EXPECT_EQ(r.fault, c.fault) << c.name << ": " << r.detail;
    if (c.fault == Fault::none) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of some 60 KB.
      EXPECT_TRUE(r.body == c.body) << c.name;
    } else {
      EXPECT_FALSE(r.detail.empty()) << c.name;
    }
  }
}

}  // namespace
