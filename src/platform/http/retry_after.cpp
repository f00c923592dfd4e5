/*
 * Turns a Retry-After value into a wait relative to `now`. A leading digit selects the plain
 * seconds form; otherwise parse_date tries three HTTP date layouts in turn, each with a fresh
 * Cursor, and to_unix checks the fields and converts them. Text that fits no form gives nullopt.
 */
#include "platform/http/retry_after.h"

#include <array>
#include <cstdint>
#include <limits>

#include "platform/time.h"
#include "platform/trim.h"

namespace platform::http {

namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

// A cursor over the value; every reader fails (returns false) without moving on a mismatch.
struct Cursor {
  // The unread rest; an empty view after the last field proves that nothing trails the date.
  std::string_view s;
  bool lit(std::string_view t) {
    if (!s.starts_with(t)) return false;
    s.remove_prefix(t.size());
    return true;
  }
  // Exactly `n` digits (1..4), or with `space_pad` a leading space for a one-digit number.
  bool num(int n, int& out, bool space_pad = false) {
    // Accepts the padded day in "Nov  6": after the separating space, " 6" is read as 6.
    if (space_pad && n == 2 && s.size() >= 2 && s[0] == ' ' && s[1] >= '0' && s[1] <= '9') {
      out = s[1] - '0';
      s.remove_prefix(2);
      return true;
    }
    if (s.size() < size_t(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    // Written only once all n digits have passed, so a mismatch leaves both `out` and the cursor
    // untouched.
    out = v;
    s.remove_prefix(n);
    return true;
  }
  template <size_t N>
  bool word(const std::array<std::string_view, N>& words, int& index) {
    for (size_t i = 0; i < N; ++i)
      if (lit(words[i])) {
        // Zero-based, which is why callers add 1 to the month.
        index = int(i);
        return true;
      }
    return false;
  }
  // A mismatch midway leaves the earlier parts consumed, so a failed cursor must not be reused for
  // another layout.
  bool time(int& h, int& m, int& sec) { return num(2, h) && lit(":") && num(2, m) && lit(":") && num(2, sec); }
};

std::optional<int64_t> to_unix(int year, int month, int day, int h, int m, int sec) {
  // The month is checked before DaysInMonth uses it. Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > int(DaysInMonth(year, unsigned(month))) || h > 23 || m > 59 ||
      sec > 60)
    return std::nullopt;
  // A leap second counts as 59, so 23:59:60 stays on the same day. For 6 Nov 1994 08:49:37 the
  // time part is 28800 + 2940 + 37 = 31777 seconds.
  return DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + h * 3600 + m * 60 + std::min(sec, 59);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
std::optional<int64_t> parse_date(std::string_view v) {
  // The weekday must be a known name, but it is not compared with the date.
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
  {
    Cursor c{v};
    if (c.word(kDays, wd) && c.lit(", ") && c.num(2, day) && c.lit(" ") && c.word(kMonths, mon) && c.lit(" ") &&
        c.num(4, year) && c.lit(" ") && c.time(h, m, sec) && c.lit(" GMT") && c.s.empty())
      return to_unix(year, mon + 1, day, h, m, sec);
  }
  {
    Cursor c{v};
    if (c.word(kLongDays, wd) && c.lit(", ") && c.num(2, day) && c.lit("-") && c.word(kMonths, mon) && c.lit("-") &&
        c.num(2, year) && c.lit(" ") && c.time(h, m, sec) && c.lit(" GMT") && c.s.empty()) {
      // Two-digit years: the nearest century that is not more than 50 years ahead.
      year += year < 70 ? 2000 : 1900;
      return to_unix(year, mon + 1, day, h, m, sec);
    }
  }
  {
    Cursor c{v};
    if (c.word(kDays, wd) && c.lit(" ") && c.word(kMonths, mon) && c.lit(" ") && c.num(2, day, true) && c.lit(" ") &&
        c.time(h, m, sec) && c.lit(" ") && c.num(4, year) && c.s.empty())
      return to_unix(year, mon + 1, day, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.front() >= '0' && value.front() <= '9') {
    int64_t n = 0;
    for (char ch : value) {
      // Digits must fill the whole value: "120" passes, while "120s" and "1.5" give nullopt.
      if (ch < '0' || ch > '9') return std::nullopt;
      // Tests before multiplying, leaving room for a last digit of 9, so n * 10 + 9 cannot
      // overflow. Once saturated, n stays there, but the loop goes on so that a later non-digit is
      // still rejected.
      if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) {
        n = std::numeric_limits<int64_t>::max();  // saturated: the caller caps it
        continue;
      }
      n = n * 10 + (ch - '0');
    }
    return std::chrono::seconds(n);
  }
  auto at = parse_date(value);
  if (!at) return std::nullopt;
  const int64_t now_s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // A date already past, or equal to now, means no wait and gives 0 rather than nullopt.
  return std::chrono::seconds(*at > now_s ? *at - now_s : 0);
}

}  // namespace platform::http
