/*
 * Encodes and decodes text byte by byte, writing each escaped byte as a percent sign and two
 * upper-case hex digits. The encoders share unreserved and put_escape. Form decoding turns pluses
 * into spaces and then hands over to the strict decoder, which refuses the malformed escapes that
 * the lenient one copies through.
 */
#include "platform/percent.h"

#include "platform/ascii.h"

namespace platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Takes an unsigned byte so that both halves index kHex within 0 to 15: 0xE9 gives %E9.
void put_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string PercentEncode(std::string_view s, PercentKeep keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool as_is = false;
    switch (keep) {
      case PercentKeep::Printable: as_is = c >= 0x20 && c <= 0x7e && c != '%'; break;
      case PercentKeep::Unreserved: as_is = unreserved(c); break;
      case PercentKeep::QueryValue:
        as_is = unreserved(c) || std::string_view(":@/?!$'()*,;").find(char(c)) != std::string_view::npos;
        break;
    }
    if (as_is) out.push_back(char(c));
    else put_escape(out, c);
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test comes before the digits are read, so a '%' within the last two bytes is
    // copied as it is: "100%" comes back unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecodeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string FormEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) out.push_back(char(c));
    else if (c == ' ') out.push_back('+');
    else put_escape(out, c);
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair appends at least '=', so out is empty only before the first pair, even if that
    // pair's key and value are empty.
    if (!out.empty()) out += '&';
    out += FormEncode(k);
    out += '=';
    out += FormEncode(v);
  }
  return out;
}

std::optional<std::string> FormDecode(std::string_view s) {
  // Pluses must go before the escapes are decoded, or a literal plus sent as %2B would become a
  // space too: "a+b%2Bc" gives "a b+c".
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return PercentDecodeStrict(plus);
}

}  // namespace platform
