/*
 * Converts between bytes and Base64 text by regrouping three 8-bit values as four 6-bit ones.
 * Encoding indexes an alphabet string, and decoding uses 256-entry reverse tables built at compile
 * time, one for each accepted alphabet. The decoder works group by group and appends as it goes,
 * so a fault in a later group leaves the earlier bytes in the output.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<uint8_t, 256>;

// 0xff marks a byte outside the alphabet and cannot clash with a symbol's value, which is at most
// 63. With both flags set, '+' and '-' map to 62, and '/' and '_' to 63. '=' and line breaks stay
// 0xff, which sends them to the decoder's special cases.
constexpr Table make_table(bool standard, bool url) {
  Table t{};
  t.fill(0xff);
  for (int i = 0; i < 64; ++i) {
    if (standard) t[static_cast<unsigned char>(kStandard[i])] = static_cast<uint8_t>(i);
    if (url) t[static_cast<unsigned char>(kUrl[i])] = static_cast<uint8_t>(i);
  }
  return t;
}
constexpr Table kStandardTable = make_table(true, false);
constexpr Table kUrlTable = make_table(false, true);
constexpr Table kEitherTable = make_table(true, true);

const Table& table_for(Base64Alphabet a) {
  switch (a) {
    case Base64Alphabet::Url: return kUrlTable;
    case Base64Alphabet::Either: return kEitherTable;
    case Base64Alphabet::Standard: break;
  }
  return kStandardTable;
}

Error corrupt(size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

bool newline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendBase64(std::string& out, std::string_view data, bool pad, Base64Alphabet alphabet) {
  // Either matters only for decoding; here it writes the standard alphabet.
  const char* a = alphabet == Base64Alphabet::Url ? kUrl : kStandard;
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += a[v >> 18], out += a[v >> 12 & 63], out += a[v >> 6 & 63], out += a[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two bytes remain, and the missing ones count as zero bits. For "M" (0x4D), v is
  // 0x4D0000, giving indexes 19 and 16, so "TQ" and then "==".
  const uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
  out += a[v >> 18];
  out += a[v >> 12 & 63];
  if (rest == 2) out += a[v >> 6 & 63];
  if (pad) out.append(rest == 2 ? "=" : "==");
}

std::string Base64Encode(std::string_view data, bool pad, Base64Alphabet alphabet) {
  std::string out;
  AppendBase64(out, data, pad, alphabet);
  return out;
}

Error AppendBase64Decoded(std::string& out, std::string_view src, const Base64Options& o) {
  const Table& map = table_for(o.alphabet);
  const bool skip = o.skip_line_breaks;
  out.reserve(out.size() + src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> q{};
    int j = 0;
    int dlen = 4;
    bool end = false;
    for (; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete, so empty input succeeds and appends nothing.
        if (j == 0) return {};
        // A short final group: fine without padding only when padding is optional
        // and the group holds whole bytes.
        if (o.padding == Base64Padding::Optional && j >= 2) {
          dlen = j;
          end = true;
          break;
        }
        // Points at the start of the unfinished group when no line breaks were skipped in it:
        // "TWFuTQ" with padding required reports byte 4.
        return corrupt(si - static_cast<size_t>(j));
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        q[j] = v;
        continue;
      }
      if (skip && newline(in)) {
        --j;  // skipped: does not count as a symbol
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three symbols of a group.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (skip && si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());  // "=" where "==" was due
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (skip && si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // data after the padding
      // Two symbols carry one whole byte and three carry two, so dlen - 1 bytes are written below.
      dlen = j;
      end = true;
      break;
    }
    // Symbols not read are zero in q. Leftover low bits of the last symbol are dropped: "TQ==" and
    // "TR==" both give "M".
    const uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | uint32_t(q[3]);
    out += static_cast<char>(v >> 16);
    if (dlen > 2) out += static_cast<char>((v >> 8) & 0xff);
    if (dlen > 3) out += static_cast<char>(v & 0xff);
    if (end) return {};
  }
}

Result<std::string> Base64Decode(std::string_view text, const Base64Options& options) {
  std::string out;
  if (Error e = AppendBase64Decoded(out, text, options)) return Fail(std::move(e));
  return out;
}

}  // namespace platform
