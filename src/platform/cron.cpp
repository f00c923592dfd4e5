/*
 * Turns a cron expression into one bit set per field and searches those sets for the minutes that
 * are due. Parse splits the text, parse_item and parse_value fill the bits, and the resulting
 * Schedule is all that the searches read. Next_after and Prev_at_or_before cut time into spans
 * with one UTC offset, search each span in local minutes with first_match or last_match, and
 * subtract the offset to get an instant. Both apply gap_due and is_repeat at clock changes, so a
 * change to one direction needs the same change in the other, or the two disagree about what is
 * due.
 */
#include "platform/cron.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/time.h"
#include "platform/trim.h"

namespace platform::cron {

namespace {

using std::chrono::sys_seconds;

constexpr int64_t kDay = 86400;
constexpr int64_t kMinutesPerDay = 1440;
constexpr int64_t kHorizon = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years{30}).count();
// Next_transition looks about two years ahead; a shorter stride never misses one.
constexpr int64_t kQuietStride = 700 * kDay;

// C++ division rounds toward zero, which is wrong for times before 1970: minute -1 belongs to day
// -1, and -1 / 1440 would give day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }
int64_t secs(sys_seconds t) { return t.time_since_epoch().count(); }
sys_seconds at_sec(int64_t s) { return sys_seconds{std::chrono::seconds{s}}; }

// 0 = Sunday; day 0 (1970-01-01) was a Thursday.
int weekday(int64_t days) { return static_cast<int>((days % 7 + 11) % 7); }

// Parsing rules for one field. Values become bit positions in a uint64_t, so max_value must stay
// below 64.
struct Field {
  const char* name;
  int min, max;   // what "*" covers
  int max_value;  // what may be written (weekday 7 is Sunday)
  const std::array<std::string_view, 12>* names;
  int first_name;  // the value of names[0]
};

constexpr std::array<std::string_view, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Seven names are given, so the last five entries are empty views that parse_value has to pass
// over.
constexpr std::array<std::string_view, 12> kDayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// The order is that of the fields in the expression; Parse uses the same index for the text, this
// table and the bits.
constexpr Field kFields[5] = {
    {"minute", 0, 59, 59, nullptr, 0},       {"hour", 0, 23, 23, nullptr, 0},
    {"day of month", 1, 31, 31, nullptr, 0}, {"month", 1, 12, 12, &kMonthNames, 1},
    {"day of week", 0, 6, 7, &kDayNames, 0},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

Error field_error(const Field& f, std::string_view what) { return Error::New(fmt::format("{}: {}", f.name, what)); }

Result<int> parse_value(const Field& f, std::string_view s) {
  if (!s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    // Long digit strings are out of range whatever they say; this also keeps the sum from overflowing.
    int v = 0;
    for (char c : s.substr(0, 4)) v = v * 10 + (c - '0');
    // Four digits sum to at most 9999, so "0005" is read as 5 while "00005" is refused for its
    // length.
    if (s.size() > 4 || v < f.min || v > f.max_value)
      return Fail(field_error(f, fmt::format("{} is out of range {}-{}", s, f.min, f.max_value)));
    return v;
  }
  if (f.names) {
    // Without the empty() test a missing value, as in "1-", would equal one of the unused weekday
    // names and be read as 7.
    for (size_t i = 0; i < f.names->size(); ++i)
      if (!(*f.names)[i].empty() && iequals(s, (*f.names)[i])) return f.first_name + static_cast<int>(i);
  }
  return Fail(field_error(f, fmt::format("bad value {:?}", s)));
}

// Adds one list item ("*", "n", "a-b", with an optional "/step") to `bits`.
Error parse_item(const Field& f, std::string_view item, uint64_t& bits) {
  if (item.empty()) return field_error(f, "empty list item");
  const size_t slash = item.find('/');
  const std::string_view range = item.substr(0, slash);
  int lo, hi;
  if (range == "*") {
    lo = f.min, hi = f.max;
  } else if (const size_t dash = range.find('-'); dash != std::string_view::npos) {
    auto a = parse_value(f, range.substr(0, dash));
    if (!a) return a.error();
    auto b = parse_value(f, range.substr(dash + 1));
    if (!b) return b.error();
    // Names take their table values, so "FRI-SUN" is 5-0 and is refused, while "5-7" covers Friday
    // to Sunday.
    if (*a > *b) return field_error(f, fmt::format("bad range {:?}", range));
    lo = *a, hi = *b;
  } else {
    // The upper end is the larger of the value and f.max because weekday 7 lies above the field's
    // max of 6: "7/2" would otherwise give an empty range and set no bit.
    auto v = parse_value(f, range);
    if (!v) return v.error();
    // "a/s" runs from a to the field's end.
    lo = *v, hi = slash == std::string_view::npos ? *v : std::max(*v, f.max);
  }
  int step = 1;
  if (slash != std::string_view::npos) {
    const std::string_view st = item.substr(slash + 1);
    // Two digits at most keep std::stoi from throwing. Anything else becomes step 0, which the
    // range check below turns into an error; a step of 0 would also make the filling loop endless.
    const bool digits =
        !st.empty() && st.size() <= 2 && std::ranges::all_of(st, [](char c) { return c >= '0' && c <= '9'; });
    step = digits ? std::stoi(std::string(st)) : 0;
    if (step < 1 || step > f.max_value - f.min + 1) return field_error(f, fmt::format("bad step {:?}", item));
  }
  // "10-30/10" sets bits 10, 20 and 30. Bits are only added, so overlapping items such as "1,1-3"
  // do no harm.
  for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  return {};
}

template <size_t N>
void copy_bits(uint64_t bits, std::bitset<N>& out) {
  for (size_t i = 0; i < N; ++i) out[i] = (bits >> i) & 1;
}

std::optional<std::string_view> expand_macro(std::string_view m) {
  static constexpr std::pair<std::string_view, std::string_view> kMacros[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  for (const auto& [name, fields] : kMacros)
    if (iequals(m, name)) return fields;
  return std::nullopt;
}

bool day_matches(const Schedule& s, int64_t day, const CivilDate& cd) {
  const bool dom = s.days[cd.day], dow = s.weekdays[static_cast<size_t>(weekday(day))];
  // "0 0 13 * FRI" is due on each 13th and on each Friday. A plain "*" has all its bits set, so
  // the "and" below leaves the decision to the other field.
  if (!s.days_any && !s.weekdays_any) return dom || dow;
  return dom && dow;
}

// The first wall-clock minute (minutes since 1970, local) in [from, end) that
// the schedule allows. Whole months and days that cannot match are skipped.
std::optional<int64_t> first_match(const Schedule& s, int64_t from, int64_t end) {
  // Splits from into a day number and a minute of that day, 0 to 1439, also for negative values.
  int64_t day = floor_div(from, kMinutesPerDay);
  int64_t start = from - day * kMinutesPerDay;
  // The bound on end is what stops the search for a date that never comes, such as 30 February.
  while (day * kMinutesPerDay < end) {
    const CivilDate cd = CivilFromDays(day);
    if (!s.months[cd.month]) {
      day = cd.month == 12 ? DaysFromCivil(cd.year + 1, 1, 1) : DaysFromCivil(cd.year, cd.month + 1, 1);
      // Any day after the first is searched from midnight.
      start = 0;
      continue;
    }
    if (day_matches(s, day, cd)) {
      for (int64_t h = start / 60; h < 24; ++h) {
        if (!s.hours[static_cast<size_t>(h)]) continue;
        // The starting minute counts only in the starting hour: from 10:05, hour 10 begins at
        // minute 5 and hour 11 at minute 0.
        for (int64_t mi = h == start / 60 ? start % 60 : 0; mi < 60; ++mi) {
          if (!s.minutes[static_cast<size_t>(mi)]) continue;
          const int64_t m = day * kMinutesPerDay + h * 60 + mi;
          // Minutes are tried in rising order, so once the first match is at or past end there is
          // none in the range.
          if (m >= end) return std::nullopt;
          return m;
        }
      }
    }
    ++day;
    start = 0;
  }
  return std::nullopt;
}

// The last allowed wall-clock minute in [begin, to].
std::optional<int64_t> last_match(const Schedule& s, int64_t to, int64_t begin) {
  int64_t day = floor_div(to, kMinutesPerDay);
  int64_t stop = to - day * kMinutesPerDay;
  // Mirrors first_match, but both ends are inclusive: a day is still worth a look while its last
  // minute is at or after begin.
  while ((day + 1) * kMinutesPerDay > begin) {
    const CivilDate cd = CivilFromDays(day);
    if (!s.months[cd.month]) {
      // Steps to the last day of the month before, to be searched from 23:59 down.
      day = DaysFromCivil(cd.year, cd.month, 1) - 1;
      stop = kMinutesPerDay - 1;
      continue;
    }
    if (day_matches(s, day, cd)) {
      for (int64_t h = stop / 60; h >= 0; --h) {
        if (!s.hours[static_cast<size_t>(h)]) continue;
        for (int64_t mi = h == stop / 60 ? stop % 60 : 59; mi >= 0; --mi) {
          if (!s.minutes[static_cast<size_t>(mi)]) continue;
          const int64_t m = day * kMinutesPerDay + h * 60 + mi;
          if (m < begin) return std::nullopt;
          return m;
        }
      }
    }
    --day;
    stop = kMinutesPerDay - 1;
  }
  return std::nullopt;
}

// True when the wall minute m, reached at instant c, already happened earlier (fall back).
bool is_repeat(const Zone& zone, int64_t m, int64_t c) {
  // Only an offset change in the last two days can have made the time recur.
  const auto tr = zone.Next_transition(at_sec(c - 2 * kDay));
  if (!tr || secs(*tr) > c) return false;
  // If the offset falls from +2h to +1h, wall time 02:30 is both 00:30 and 01:30 UTC. For c =
  // 01:30 the front entry is earlier, so it is a repeat; for c = 00:30 it is c itself, so it is
  // not.
  const auto all = zone.From_local(std::chrono::local_seconds{std::chrono::seconds{m * 60}});
  return !all.empty() && secs(all.front()) < c;
}

// True when t is the end of a spring-forward gap holding a due wall time.
bool gap_due(const Schedule& s, const Zone& zone, int64_t t) {
  // With the offset going from +1h to +2h at 01:00 UTC, the missing wall minutes are 02:00 up to
  // but not including 03:00, and a schedule for 02:30 is due at t. Where the offset does not rise
  // at t this is false, so callers may pass any instant.
  const int32_t before = zone.Offset_at(at_sec(t - 1)), after = zone.Offset_at(at_sec(t));
  return before < after && first_match(s, ceil_div(t + before, 60), ceil_div(t + after, 60));
}

// The latest offset change at or before t, if one is within kQuietStride.
std::optional<int64_t> prev_transition(const Zone& zone, int64_t t) {
  std::optional<int64_t> last;
  // Steps forward from change to change and keeps the last one not after t. The loop ends only
  // because each answer is later than the instant asked about.
  for (auto n = zone.Next_transition(at_sec(t - kQuietStride)); n && secs(*n) <= t; n = zone.Next_transition(*n))
    last = secs(*n);
  return last;
}

}  // namespace

Result<Schedule> Parse(std::string_view expr) {
  const std::string_view text = TrimSpace(expr);
  if (text.starts_with('@')) {
    auto fields = expand_macro(text);
    if (!fields) return Fail(fmt::format("unknown macro {:?}", text));
    // The expansion does not start with '@', so this recurses once. The text is then set back to
    // the macro as the caller wrote it.
    auto s = Parse(*fields);
    if (s) s->text = std::string(text);
    return s;
  }
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < text.size();) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    const size_t j = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), is_blank) - text.begin();
    fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 5) return Fail(fmt::format("expected 5 fields, got {}", fields.size()));

  uint64_t bits[5] = {};
  for (size_t f = 0; f < 5; ++f) {
    std::string_view rest = fields[f];
    while (true) {
      const size_t comma = rest.find(',');
      if (Error e = parse_item(kFields[f], rest.substr(0, comma), bits[f])) return Fail(std::move(e));
      // Testing for the comma before cutting means "1," leaves an empty last item, which
      // parse_item reports.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // "5-7" has bits 5, 6 and 7 set; this moves bit 7 to bit 0, leaving 0, 5 and 6. It must come
  // before copy_bits, which keeps only seven bits here.
  if (bits[4] & (uint64_t{1} << 7)) bits[4] = (bits[4] | 1) & 0x7f;  // 7 is Sunday

  Schedule s;
  copy_bits(bits[0], s.minutes);
  copy_bits(bits[1], s.hours);
  copy_bits(bits[2], s.days);
  copy_bits(bits[3], s.months);
  copy_bits(bits[4], s.weekdays);
  // The spelling counts, not the set: "1-31" allows the same days as "*", but "0 0 1-31 * MON" is
  // due daily because either field is enough.
  s.days_any = fields[2].starts_with('*');
  s.weekdays_any = fields[4].starts_with('*');
  s.text = std::string(text);
  return s;
}

// Walks spans of constant offset, where wall time and UTC move together, so
// each span is one calendar search.
std::optional<sys_seconds> Next_after(const Schedule& s, const Zone& zone, sys_seconds after) {
  const bool every_hour = s.hours.all();
  const int64_t limit = secs(after) + kHorizon;
  // Starting one second later makes the result strictly after the given instant.
  for (int64_t t = secs(after) + 1; t <= limit;) {
    // Checked before the calendar search because t is the earliest instant of the span, so nothing
    // in it can be due sooner.
    if (gap_due(s, zone, t)) return at_sec(t);
    const int32_t off = zone.Offset_at(at_sec(t));
    const auto next = zone.Next_transition(at_sec(t));
    // The span's end is exclusive. With no change reported, the stride ends it early and the next
    // round asks again.
    const int64_t span_end = std::min(next ? secs(*next) : t + kQuietStride, limit + 1);
    // Rounding up leaves out a minute that had begun before t. The end is rounded the same way, so
    // a minute starting exactly at span_end falls to the next span.
    int64_t from = ceil_div(t + off, 60);
    const int64_t end = ceil_div(span_end + off, 60);
    while (auto m = first_match(s, from, end)) {
      // Wall minute 90 at offset +3600 is 5400 - 3600 = 1800, or 00:30 UTC.
      const int64_t c = *m * 60 - off;
      if (every_hour || !is_repeat(zone, *m, c)) return at_sec(c);
      from = *m + 1;
    }
    t = span_end;
  }
  return std::nullopt;
}

std::optional<sys_seconds> Prev_at_or_before(const Schedule& s, const Zone& zone, sys_seconds at) {
  const bool every_hour = s.hours.all();
  const int64_t limit = secs(at) - kHorizon;
  for (int64_t t = secs(at); t >= limit;) {
    const int32_t off = zone.Offset_at(at_sec(t));
    const int64_t span_start = std::max(prev_transition(zone, t).value_or(t - kQuietStride), limit);
    // Rounding down keeps the minute in progress at t, since its start is at or before t.
    int64_t to = floor_div(t + off, 60);
    const int64_t begin = ceil_div(span_start + off, 60);
    while (auto m = last_match(s, to, begin)) {
      const int64_t c = *m * 60 - off;
      // A skipped repeat is not lost: its first occurrence lies before the change and is found in
      // an earlier span.
      if (every_hour || !is_repeat(zone, *m, c)) return at_sec(c);
      to = *m - 1;
    }
    // Checked after the search, the reverse of Next_after, because span_start is the earliest
    // instant of the span.
    if (gap_due(s, zone, span_start)) return at_sec(span_start);
    // One second earlier the offset from before the change applies, and t falls on each round, so
    // the loop reaches limit.
    t = span_start - 1;
  }
  return std::nullopt;
}

}  // namespace platform::cron
