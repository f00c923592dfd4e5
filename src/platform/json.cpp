/*
 * Writes any bytes as a quoted JSON string. AppendJsonString walks the input once and copies plain
 * stretches whole, breaking off only where an escape goes in; from 0x80 up it asks
 * Utf8SequenceLength how far to step.
 */
#include "platform/json.h"

namespace platform {

// Needs i < s.size(), as the first byte is read unchecked. That byte sets the length and the
// second byte's range: E2 82 AC gives 3, while ED A0 80 gives 0 because A0 is above 9F.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

void AppendJsonString(std::string& out, std::string_view s, JsonStringOptions o) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // the run of bytes that go out as they are
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";
        start = ++i;
      } else if (o.html_safe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 break JavaScript string literals.
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        start = i += 3;
      } else {
        i += n;
      }
      continue;
    }
    const char* esc = nullptr;
    char u[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        if (c < 0x20 || (o.html_safe && (c == '<' || c == '>' || c == '&'))) {
          u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15], u[6] = 0;
          esc = u;
        }
    }
    if (esc) {
      flush(i);
      out += esc;
      start = i + 1;
    }
    ++i;
  }
  // The bytes after the last escape are still pending.
  flush(s.size());
  out += '"';
}

std::string JsonQuote(std::string_view s, JsonStringOptions options) {
  std::string out;
  // Room for the text and its quotes; escapes may make it grow.
  out.reserve(s.size() + 2);
  AppendJsonString(out, s, options);
  return out;
}

}  // namespace platform
