#include "platform/zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/time.h"

namespace platform {

namespace {

using std::chrono::sys_seconds;

constexpr int64_t kDay = 86400;
constexpr int64_t kTransitionHorizon = 732 * kDay;
// Real offsets stay within a day or so; these bounds keep From_local's window valid.
constexpr int32_t kMinOffset = -89999, kMaxOffset = 93599;
// The largest zone files are well under 100 KB.
constexpr size_t kMaxFileSize = 1 << 20;

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// 0 = Sunday; day 0 (1970-01-01) was a Thursday.
int weekday(int64_t days) { return static_cast<int>((days % 7 + 11) % 7); }

// One end of daylight time in a POSIX TZ rule: "Jn", "n" or "Mm.w.d", then "/time".
struct RuleDate {
  enum Kind { kJulianNoLeap, kJulian, kMonthWeekDay } kind = kMonthWeekDay;
  int a = 0, b = 0, c = 0;  // n, or month/week/weekday
  int32_t time = 7200;      // seconds after local midnight, may be negative or past 24h

  // Days since 1970 of this date's local midnight in `year`.
  int64_t day_in(int64_t year) const {
    const int64_t jan1 = DaysFromCivil(year, 1, 1);
    switch (kind) {
      case kJulianNoLeap: {
        // Feb 29 is never counted, so from March on a leap year is one day further.
        const bool leap = DaysInMonth(year, 2) == 29;
        return jan1 + a - 1 + (leap && a >= 60 ? 1 : 0);
      }
      case kJulian: return jan1 + a;
      case kMonthWeekDay: break;
    }
    const int64_t first = DaysFromCivil(year, static_cast<unsigned>(a), 1);
    int64_t day = first + (c - weekday(first) + 7) % 7 + (b - 1) * 7;
    // Week 5 means the last such weekday, which may be the fourth.
    while (day >= first + DaysInMonth(year, static_cast<unsigned>(a))) day -= 7;
    return day;
  }
};

struct PosixRule {
  int32_t std_off = 0;  // UTC offsets, east positive (the TZ text has them west positive)
  int32_t dst_off = 0;
  bool has_dst = false;
  RuleDate start, end;

  struct Change {
    int64_t at;
    bool to_dst;
  };
  // The start time is written in standard time, the end time in daylight time.
  void changes_in(int64_t year, Change out[2]) const {
    out[0] = {start.day_in(year) * kDay + start.time - std_off, true};
    out[1] = {end.day_in(year) * kDay + end.time - dst_off, false};
  }
  int64_t year_of(int64_t t) const { return CivilFromDays(floor_div(t + std_off, kDay)).year; }

  int32_t offset_at(int64_t t) const {
    if (!has_dst) return std_off;
    // Neighbouring years too: times past 24h or below 0 can push a change across New Year.
    const int64_t y = year_of(t);
    bool found = false;
    Change best{};
    for (int64_t yy = y - 1; yy <= y + 1; ++yy) {
      Change ch[2];
      changes_in(yy, ch);
      for (const Change& c : ch) {
        // At equal instants the start wins, so "0/0,J365/25" is daylight time all year.
        if (c.at <= t && (!found || c.at > best.at || (c.at == best.at && c.to_dst))) best = c, found = true;
      }
    }
    return found && best.to_dst ? dst_off : std_off;
  }

  // Candidate change instants in (lo, hi], ascending; some may not change the offset.
  void changes_between(int64_t lo, int64_t hi, std::vector<int64_t>& out) const {
    if (!has_dst) return;
    for (int64_t y = year_of(lo) - 1; y <= year_of(hi) + 1; ++y) {
      Change ch[2];
      changes_in(y, ch);
      for (const Change& c : ch)
        if (c.at > lo && c.at <= hi) out.push_back(c.at);
    }
  }
};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  // An unsigned number of 1..max_digits digits.
  std::optional<int> number(int max_digits) {
    int v = 0, n = 0;
    while (n < max_digits && peek() >= '0' && peek() <= '9') v = v * 10 + (s_[i_++] - '0'), ++n;
    if (n == 0) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "CET" or "<+03>": the names are skipped, only the offsets and dates count.
bool parse_abbrev(Cursor& c) {
  int n = 0;
  if (c.eat('<')) {
    while (!c.done() && c.peek() != '>') {
      const char ch = c.peek();
      if (!is_alpha(ch) && !is_digit(ch) && ch != '+' && ch != '-') return false;
      c.eat(ch), ++n;
    }
    return c.eat('>') && n > 0;
  }
  while (is_alpha(c.peek())) c.eat(c.peek()), ++n;
  return n > 0;
}

// [+-]hh[:mm[:ss]] in seconds.
std::optional<int32_t> parse_hms(Cursor& c, int max_hours) {
  int sign = 1;
  if (c.eat('-')) sign = -1;
  else (void)c.eat('+');
  auto h = c.number(3);
  if (!h || *h > max_hours) return std::nullopt;
  int m = 0, s = 0;
  if (c.eat(':')) {
    auto mm = c.number(2);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
    if (c.eat(':')) {
      auto ss = c.number(2);
      if (!ss || *ss > 59) return std::nullopt;
      s = *ss;
    }
  }
  return sign * (*h * 3600 + m * 60 + s);
}

std::optional<RuleDate> parse_rule_date(Cursor& c) {
  RuleDate d;
  if (c.eat('J')) {
    auto n = c.number(3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.kind = RuleDate::kJulianNoLeap, d.a = *n;
  } else if (c.eat('M')) {
    auto m = c.number(2);
    if (!m || *m < 1 || *m > 12 || !c.eat('.')) return std::nullopt;
    auto w = c.number(1);
    if (!w || *w < 1 || *w > 5 || !c.eat('.')) return std::nullopt;
    auto wd = c.number(1);
    if (!wd || *wd > 6) return std::nullopt;
    d.kind = RuleDate::kMonthWeekDay, d.a = *m, d.b = *w, d.c = *wd;
  } else {
    auto n = c.number(3);
    if (!n || *n > 365) return std::nullopt;
    d.kind = RuleDate::kJulian, d.a = *n;
  }
  // Rule times may run from -167h to 167h (TZif version 3 widened POSIX's 0..24).
  if (c.eat('/')) {
    auto t = parse_hms(c, 167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

// "std offset [dst [offset] [,start[/time],end[/time]]]".
std::optional<PosixRule> parse_posix(std::string_view text) {
  Cursor c(text);
  PosixRule r;
  if (!parse_abbrev(c)) return std::nullopt;
  auto std_off = parse_hms(c, 24);
  if (!std_off) return std::nullopt;
  r.std_off = r.dst_off = -*std_off;
  if (c.done()) return r;
  if (!parse_abbrev(c)) return std::nullopt;
  r.has_dst = true;
  r.dst_off = r.std_off + 3600;
  if (!c.done() && c.peek() != ',') {
    auto dst_off = parse_hms(c, 24);
    if (!dst_off) return std::nullopt;
    r.dst_off = -*dst_off;
  }
  if (c.done()) {
    // No dates given: the United States' rules, as most systems assume.
    r.start = {RuleDate::kMonthWeekDay, 3, 2, 0};
    r.end = {RuleDate::kMonthWeekDay, 11, 1, 0};
    return r;
  }
  if (!c.eat(',')) return std::nullopt;
  auto start = parse_rule_date(c);
  if (!start || !c.eat(',')) return std::nullopt;
  auto end = parse_rule_date(c);
  if (!end || !c.done()) return std::nullopt;
  r.start = *start, r.end = *end;
  return r;
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view b) : b_(b) {}
  size_t left() const { return b_.size() - pos_; }
  std::string_view take(size_t n) {
    auto s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  uint8_t u8() { return static_cast<uint8_t>(b_[pos_++]); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return static_cast<int64_t>(v);
  }
  std::string_view rest() const { return b_.substr(pos_); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

struct TzifHeader {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  uint64_t block_size(int time_size) const {
    return uint64_t{timecnt} * (time_size + 1) + uint64_t{typecnt} * 6 + charcnt + uint64_t{leapcnt} * (time_size + 4) +
           isstdcnt + isutcnt;
  }
};

std::optional<TzifHeader> read_header(ByteReader& r) {
  if (r.left() < 44 || r.take(4) != "TZif") return std::nullopt;
  TzifHeader h;
  h.version = static_cast<char>(r.u8());
  r.take(15);
  h.isutcnt = r.u32(), h.isstdcnt = r.u32(), h.leapcnt = r.u32();
  h.timecnt = r.u32(), h.typecnt = r.u32(), h.charcnt = r.u32();
  return h;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(
      name, [](char ch) { return is_alpha(ch) || is_digit(ch) || ch == '_' || ch == '+' || ch == '-' || ch == '/'; });
}

}  // namespace

struct Zone::Data {
  std::string name;
  std::vector<int64_t> times;     // transition instants, ascending
  std::vector<uint8_t> types;     // the offset index each transition switches to
  std::vector<int32_t> offsets;   // by type; type 0 also holds before the first transition
  std::optional<PosixRule> rule;  // after the last transition (or always, with none)

  int32_t offset_at(int64_t t) const {
    if (times.empty()) return rule ? rule->offset_at(t) : offsets[0];
    if (t < times.front()) return offsets[0];
    if (rule && t >= times.back()) return rule->offset_at(t);
    const auto i = std::upper_bound(times.begin(), times.end(), t) - times.begin() - 1;
    return offsets[types[static_cast<size_t>(i)]];
  }

  std::optional<int64_t> next_transition(int64_t t) const {
    const int64_t hi = t + kTransitionHorizon;
    std::vector<int64_t> cands;
    for (auto it = std::upper_bound(times.begin(), times.end(), t); it != times.end() && *it <= hi; ++it)
      cands.push_back(*it);
    if (rule) rule->changes_between(times.empty() ? t : std::max(t, times.back()), hi, cands);
    std::sort(cands.begin(), cands.end());
    // Some entries only rename the zone or flip isdst; only offset changes count.
    for (int64_t c : cands)
      if (offset_at(c - 1) != offset_at(c)) return c;
    return std::nullopt;
  }
};

Zone Zone::Utc() {
  static const auto utc = std::make_shared<const Data>(Data{"UTC", {}, {}, {0}, std::nullopt});
  return Zone(utc);
}

Result<Zone> Zone::Load(std::string_view name) {
  if (name == "UTC" || name == "Etc/UTC" || name == "Z")
    return Zone(std::make_shared<const Data>(Data{std::string(name), {}, {}, {0}, std::nullopt}));
  if (!valid_name(name)) return Fail(fmt::format("invalid time zone name {:?}", name));
  std::string dir = env::Lookup("TZDIR").value_or("");
  if (dir.empty()) dir = "/usr/share/zoneinfo";
  const std::string path = fmt::format("{}/{}", dir, name);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(fmt::format("unknown time zone \"{}\"", name));
    return Fail(fmt::format("time zone \"{}\": {}: {}", name, path, std::strerror(errno)));
  }
  std::string bytes;
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::New(fmt::format("time zone \"{}\": {}: {}", name, path, std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    // A directory such as "Europe" is not a zone.
    err = Error::New(fmt::format("unknown time zone \"{}\"", name));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    err = Error::New(fmt::format("time zone \"{}\": {} is too large", name, path));
  } else {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::New(fmt::format("time zone \"{}\": {}: {}", name, path, std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (err) return Fail(std::move(err));
  return From_tzif(std::string(name), bytes);
}

Result<Zone> Zone::From_tzif(std::string name, std::string_view bytes) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("time zone \"{}\": bad TZif data: {}", name, why)); };
  ByteReader r(bytes);
  auto h = read_header(r);
  if (!h) return bad("no TZif header");
  if (h->version != 0 && h->version < '2') return bad("unknown version");
  int time_size = 4;
  if (h->version != 0) {
    // Version 2+ repeats the data with 64-bit times; the first block is only for old readers.
    if (r.left() < h->block_size(4)) return bad("truncated");
    r.take(static_cast<size_t>(h->block_size(4)));
    h = read_header(r);
    if (!h) return bad("no second header");
    time_size = 8;
  }
  if (h->typecnt == 0) return bad("no local time types");
  if (h->leapcnt != 0) return bad("leap-second files are not supported");
  if ((h->isutcnt != 0 && h->isutcnt != h->typecnt) || (h->isstdcnt != 0 && h->isstdcnt != h->typecnt))
    return bad("inconsistent counts");
  if (r.left() < h->block_size(time_size)) return bad("truncated");

  auto d = std::make_shared<Data>();
  d->times.reserve(h->timecnt);
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    const int64_t t = time_size == 8 ? r.i64() : static_cast<int32_t>(r.u32());
    if (!d->times.empty() && t <= d->times.back()) return bad("transitions out of order");
    d->times.push_back(t);
  }
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    d->types.push_back(r.u8());
    if (d->types.back() >= h->typecnt) return bad("transition type out of range");
  }
  for (uint32_t i = 0; i < h->typecnt; ++i) {
    const auto off = static_cast<int32_t>(r.u32());
    r.take(2);  // isdst and the abbreviation index: offsets are all we need
    if (off < kMinOffset || off > kMaxOffset) return bad("offset out of range");
    d->offsets.push_back(off);
  }
  r.take(h->charcnt + h->isstdcnt + h->isutcnt);

  if (time_size == 8) {
    std::string_view rest = r.rest();
    const size_t close = rest.find('\n', 1);
    if (rest.empty() || rest.front() != '\n' || close == std::string_view::npos) return bad("no footer");
    const std::string_view tz = rest.substr(1, close - 1);
    if (!tz.empty()) {
      d->rule = parse_posix(tz);
      if (!d->rule) return bad(fmt::format("bad TZ rule \"{}\"", tz));
      if (std::min(d->rule->std_off, d->rule->dst_off) < kMinOffset ||
          std::max(d->rule->std_off, d->rule->dst_off) > kMaxOffset)
        return bad("offset out of range");
    }
  }
  d->name = std::move(name);
  return Zone(std::move(d));
}

const std::string& Zone::Name() const { return d_->name; }

int32_t Zone::Offset_at(sys_seconds t) const { return d_->offset_at(t.time_since_epoch().count()); }

std::optional<sys_seconds> Zone::Next_transition(sys_seconds t) const {
  auto n = d_->next_transition(t.time_since_epoch().count());
  if (!n) return std::nullopt;
  return sys_seconds{std::chrono::seconds{*n}};
}

std::vector<sys_seconds> Zone::From_local(std::chrono::local_seconds local) const {
  // Any instant with this wall time lies within an offset's reach of it; gather
  // every offset in force around there and keep those that round-trip.
  const int64_t l = local.time_since_epoch().count();
  const int64_t lo = l - 2 * kDay, hi = l + 2 * kDay;
  std::vector<int32_t> offs{d_->offset_at(lo)};
  for (auto n = d_->next_transition(lo); n && *n <= hi; n = d_->next_transition(*n)) offs.push_back(d_->offset_at(*n));
  std::vector<sys_seconds> out;
  for (int32_t o : offs)
    if (d_->offset_at(l - o) == o) out.emplace_back(std::chrono::seconds{l - o});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace platform
