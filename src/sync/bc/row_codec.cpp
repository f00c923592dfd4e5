#include "sync/bc/row_codec.h"

#include <array>
#include <charconv>
#include <cmath>

namespace bc {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

unsigned days_in_month(int y, int m) {
  static constexpr std::array<unsigned, 12> k{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : k[m - 1];
}

void append_digits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(p - buf); pad > 0; --pad) out += '0';
  out.append(buf, p);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<Timestamp> Parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t local = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  return Timestamp{local - offset * 60, static_cast<int32_t>(nsec), static_cast<int16_t>(offset)};
}

void Append_rfc3339(std::string& out, const Timestamp& t) {
  int64_t local = t.sec + t.offset_min * 60;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  append_digits(out, y, 4);
  out += '-';
  append_digits(out, m, 2);
  out += '-';
  append_digits(out, d, 2);
  out += 'T';
  append_digits(out, secs / 3600, 2);
  out += ':';
  append_digits(out, secs / 60 % 60, 2);
  out += ':';
  append_digits(out, secs % 60, 2);
  if (t.nsec != 0) {
    char frac[10];
    int32_t n = t.nsec;
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  if (t.offset_min == 0) {
    out += 'Z';
  } else {
    int off = t.offset_min;
    out += off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    append_digits(out, off / 60, 2);
    out += ':';
    append_digits(out, off % 60, 2);
  }
}

bool Base64_decode(std::string_view in, std::string& out) {
  static const std::array<int8_t, 256> rev = [] {
    std::array<int8_t, 256> r{};
    r.fill(-1);
    for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return r;
  }();
  uint32_t acc = 0;
  int n = 0, pad = 0;
  for (char ch : in) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      if (n < 2) return false;  // padding cannot start a group or follow one character
      ++pad;
      ++n;
    } else {
      int v = rev[static_cast<unsigned char>(ch)];
      if (v < 0 || pad) return false;
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++n;
    }
    if (n == 4) {
      acc <<= 6 * pad;
      out += static_cast<char>(acc >> 16);
      if (pad < 2) out += static_cast<char>(acc >> 8 & 0xff);
      if (pad < 1) out += static_cast<char>(acc & 0xff);
      if (pad) n = -1;  // nothing may follow padding
      else n = 0;
      acc = 0;
    } else if (n < 0) {
      return false;
    }
  }
  return n == 0 || n == -1;
}

void Append_base64(std::string& out, std::string_view bytes) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[v >> 18], out += kB64[v >> 12 & 63], out += kB64[v >> 6 & 63], out += kB64[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kB64[v >> 18], out += kB64[v >> 12 & 63], out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kB64[v >> 18], out += kB64[v >> 12 & 63], out += kB64[v >> 6 & 63], out += '=';
  }
}

void Append_json_double(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(p - buf));
  if (!plain) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    size_t e = s.find('e');
    if (e != std::string_view::npos && e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

void Append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[7];
    if (c == '"') esc = "\\\"";
    else if (c == '\\') esc = "\\\\";
    else if (c == '\n') esc = "\\n";
    else if (c == '\r') esc = "\\r";
    else if (c == '\t') esc = "\\t";
    else if (c == '\b') esc = "\\b";
    else if (c == '\f') esc = "\\f";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15], u[6] = 0;
      esc = u;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 break JavaScript string literals.
      out.append(s.substr(start, i - start));
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      start = i + 1;
      continue;
    }
    if (esc) {
      out.append(s.substr(start, i - start));
      out += esc;
      start = i + 1;
    }
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace bc
