/*
 * Converts between Unix seconds, microsecond times, calendar dates and RFC 3339 text. Parsing
 * checks the fields, turns the date into a day number with DaysFromCivil and subtracts the written
 * offset to reach UTC; formatting adds the offset back and goes through CivilFromDays. Divisions
 * that may meet times before 1970 use floor_div, so the remainder within a second or day stays
 * non-negative. Apart from TimeNow, which reads the clock, results depend on the arguments alone.
 */
#include "platform/time.h"

#include "platform/clock.h"

#include <array>
#include <charconv>

namespace platform {

namespace {

// Reads exactly `n` digits at `pos`, with no sign or space allowed. It checks the length itself,
// so callers may pass a position near or past the end; `out` may hold a partial value after a
// failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Pads with zeros to at least `width`; a longer number keeps all its digits.
void append_digits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(p - buf); pad > 0; --pad) out += '0';
  out.append(buf, p);
}

// Rounds toward negative infinity where `/` rounds toward zero: -1 over 86400 gives -1, not 0, so
// one second before 1970 falls on the previous day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

Time TimeNow() { return ToTime(WallNow()); }

// The exact second of seconds + nanos, in 128 bits so no input overflows.
static __int128 whole_seconds(int64_t seconds, int64_t nanos) {
  return static_cast<__int128>(seconds) + floor_div(nanos, 1'000'000'000);
}

// Nanoseconds may be negative or exceed a second; whole seconds are carried first. For 0 s and -1
// ns, s is -1 and rem is 999,999,999, which gives -1,000,000 + 999,999 = -1 microsecond, rounded
// down.
std::optional<Time> TimeFromUnix(int64_t seconds, int64_t nanos) {
  const __int128 s = whole_seconds(seconds, nanos);
  if (s < kMinTimeSeconds || s > kMaxTimeSeconds) return std::nullopt;
  const int64_t rem = nanos - floor_div(nanos, 1'000'000'000) * 1'000'000'000;
  return Time{Micros{static_cast<int64_t>(s) * 1'000'000 + rem / 1000}};
}

Time TimeFromUnixSaturated(int64_t seconds, int64_t nanos) {
  if (auto t = TimeFromUnix(seconds, nanos)) return *t;
  // TimeFromUnix fails only on range, so a second that is not below the minimum must be above the
  // maximum.
  return whole_seconds(seconds, nanos) < kMinTimeSeconds ? kMinTime : kMaxTime;
}

int64_t UnixSeconds(Time t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }
// Counts up from the floored second: a time of -1 microsecond has UnixSeconds -1 and UnixNanos
// 999,999,000.
int32_t UnixNanos(Time t) {
  const int64_t us = t.time_since_epoch().count();
  return static_cast<int32_t>((us - UnixSeconds(t) * 1'000'000) * 1000);
}

// Counts years from March, so a leap day comes last and month lengths follow one linear formula.
// An era is 400 years or 146,097 days, and 719,468 is the day number of 1970-01-01 counted from
// 0000-03-01. For that date y becomes 1969, era 4, yoe 369, doy 306 and doe 135,080, and the
// result is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next. Day 0 has doe 135,080, giving yoe 369, doy 306 and mp 10: January 1, with the
  // year raised to 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

// `m` must be 1 to 12, since it indexes the table. Century years are leap only when divisible by
// 400: 2000 has a February 29, 1900 does not.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> k{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : k[m - 1];
}

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters, so the size test must precede the direct indexing,
  // including `s[pos]` at 19 below.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // The month is checked first because DaysInMonth needs it in range. Second 60 is refused, so
  // leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      // After nine digits the scale reaches 0, so further ones add nothing; ".5" gives
      // 500,000,000.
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
  const int64_t local =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  // Local time minus offset is UTC: 10:00 at +02:00 is stored as 08:00 with offset 120.
  return Rfc3339Time{local - offset * 60, static_cast<int32_t>(nsec), static_cast<int16_t>(offset)};
}

void AppendRfc3339(std::string& out, const Rfc3339Time& t) {
  const int64_t local = t.sec + t.offset_min * 60;
  const int64_t days = floor_div(local, 86400);
  const int64_t secs = local - days * 86400;
  const CivilDate c = CivilFromDays(days);
  append_digits(out, c.year, 4);
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, secs / 3600, 2);
  out += ':';
  append_digits(out, secs / 60 % 60, 2);
  out += ':';
  append_digits(out, secs % 60, 2);
  if (t.nsec != 0) {
    char frac[10];
    int32_t n = t.nsec;
    // Fills all nine digits from the right, keeping leading zeros; trailing ones are then cut.
    // 500,000,000 prints as ".5", and the non-zero test above is what lets the cutting loop stop.
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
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

std::string FormatRfc3339(Time t) {
  std::string out;
  AppendRfc3339(out, Rfc3339Time{UnixSeconds(t), UnixNanos(t), 0});
  return out;
}

}  // namespace platform
