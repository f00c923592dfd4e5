/*
 * Formats doubles as JSON number text, choosing plain or exponent notation by magnitude.
 */
#include "sync/bc/row_codec.h"

#include <charconv>
#include <cmath>

namespace bc {

void Append_json_double(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto [p, ec] =
      std::to_chars(buf, buf + sizeof buf, d, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(p - buf));
  if (!plain) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    size_t e = s.find('e');
    // For "1.5e-07" the text through "e-" is kept, the zero skipped and "7" appended, giving
    // "1.5e-7"; "1e-10" has no leading zero and stays.
    if (e != std::string_view::npos && e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

}  // namespace bc
