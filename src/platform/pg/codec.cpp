/*
 * Converts between C++ values and PostgreSQL's wire forms: text for query parameters, binary for
 * COPY, and result text into typed destinations. Parameters go from ParamBuffer::Encode through
 * EncodeText. A COPY stream is Header, then rows, then Trailer; Row calls field for each column,
 * which writes a big-endian length before the value and falls back on EncodeText for non-string
 * values in text columns. Results enter at DecodeText, which picks a decode_value overload by the
 * destination's type. Failures come back as an Error or a failed Result.
 */
#include "platform/pg/codec.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/ascii.h"
#include "platform/time.h"

namespace platform::pg {

namespace {

using namespace std::chrono;

// Seconds between the Unix epoch and PostgreSQL's (2000-01-01).
constexpr int64_t kPgEpochSeconds = 946684800;

// Merges a set of lambdas into one callable, so std::visit picks the arm by the type of the
// alternative held. An alternative that no arm accepts is a compile error.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the fuzz build's clang).
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Appends v in network byte order. The swap is unconditional, so this counts on a little-endian
// host. Callers cast signed values to the unsigned type of the same width, which keeps their two's
// complement bits.
template <class T>
void put_be(std::string& buf, T v) {
  if constexpr (sizeof(T) > 1) v = std::byteswap(v);
  buf.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_i32(std::string& buf, int32_t v) { put_be(buf, static_cast<uint32_t>(v)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void append_int(std::string& out, int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

// Without a format or precision, to_chars gives the shortest text that reads back as the same
// double, so nothing is lost on the way. NaN and the infinities are written in PostgreSQL's own
// spelling.
void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    char tmp[40];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, d);
    out.append(tmp, r.ptr);
  }
}

void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// ":MM:SS.ffffff" of a count of microseconds; the hours are the caller's.
void append_min_sec_micro(std::string& out, uint64_t us) {
  out += ':';
  append_2(out, static_cast<unsigned>(us / 60'000'000ULL % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(us / 1'000'000ULL % 60));
  out += '.';
  char frac[6];
  uint64_t f = us % 1'000'000ULL;
  // Filled from the last digit backwards so that leading zeros are kept: 42 microseconds give
  // "000042".
  for (int i = 5; i >= 0; --i, f /= 10) frac[i] = static_cast<char>('0' + f % 10);
  out.append(frac, 6);
}

void append_timestamp(std::string& out, Time t) {
  const int64_t us = t.time_since_epoch().count();
  // Division rounds toward zero, so a negative remainder takes off one more day to round down. One
  // microsecond before 1970 gives day -1 and a time of day of 86,399,999,999, printed as
  // 23:59:59.999999 on 1969-12-31.
  const int64_t day = us / 86'400'000'000LL - (us % 86'400'000'000LL < 0);
  const CivilDate ymd = CivilFromDays(day);
  const int64_t tod = us - day * 86'400'000'000LL;
  int64_t y = ymd.year;
  // The calendar arithmetic has a year 0, which is 1 BC, and -1 is 2 BC; hence 1 - y here and the
  // suffix after the offset. ParseTimestamp reverses this.
  bool bc = y <= 0;
  if (bc) y = 1 - y;
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, y);
  // Pads to the four digits that ParseTimestamp asks for: year 33 becomes "0033". Longer years are
  // written in full.
  for (auto n = r.ptr - tmp; n < 4; ++n) out += '0';
  out.append(tmp, r.ptr);
  out += '-';
  append_2(out, ymd.month);
  out += '-';
  append_2(out, ymd.day);
  out += ' ';
  uint64_t total = static_cast<uint64_t>(tod);
  append_2(out, static_cast<unsigned>(total / 3'600'000'000ULL));
  append_min_sec_micro(out, total);
  out += "+00";
  if (bc) out += " BC";
}

// Writes one signed clock value with no days part; hours are unpadded and may exceed 24. Minus
// 5,400,000,000 microseconds gives "-1:30:00.000000".
void append_interval(std::string& out, Interval d) {
  int64_t us = d.count();
  bool neg = us < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude does not
  // fit in a signed one.
  uint64_t a = neg ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  if (neg) out += '-';
  append_int(out, static_cast<int64_t>(a / 3'600'000'000ULL));
  append_min_sec_micro(out, a);
}

template <class T>
void append_array(std::string& out, const std::vector<T>& v) {
  out += '{';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_int(out, v[i]);
  }
  out += '}';
}

// Looked up by the variant's index, so the names must stay in the order of Value's alternatives;
// adding or moving one there means changing this list too.
const char* kind_name(const Value& v) {
  static constexpr const char* names[] = {"NULL",  "bool", "int16",    "int32",       "int64",       "double", "string",
                                          "bytes", "time", "interval", "int32 array", "int64 array", "json"};
  return names[v.index()];
}

int64_t micros_since_pg_epoch(Time t) { return t.time_since_epoch().count() - kPgEpochSeconds * 1'000'000LL; }

// The element width follows the column's type, not the vector's, so each element is range-checked
// as it is written. An error can leave part of the array in buf, which CopyEncoder::Row cuts off
// again.
template <class T>
Error put_int_array(std::string& buf, const std::vector<T>& v, unsigned elem_oid) {
  size_t width = elem_oid == oid::kInt8 ? 8 : elem_oid == oid::kInt4 ? 4 : 2;
  // An empty array has zero dimensions, so the element count and lower bound are left out: three
  // 4-byte words follow the length, hence 12.
  if (v.empty()) {
    put_i32(buf, 12);
    put_i32(buf, 0);
    put_i32(buf, 0);
    put_i32(buf, static_cast<int32_t>(elem_oid));
    return {};
  }
  // The length leaves out its own four bytes. Five header words make 20, and each element takes 4
  // bytes for its length plus its width, so three int4 elements give 20 + 3 * 8 = 44.
  put_i32(buf, static_cast<int32_t>(20 + v.size() * (4 + width)));
  put_i32(buf, 1);  // dimensions
  put_i32(buf, 0);  // no nulls
  put_i32(buf, static_cast<int32_t>(elem_oid));
  put_i32(buf, static_cast<int32_t>(v.size()));
  put_i32(buf, 1);  // lower bound
  for (T x : v) {
    put_i32(buf, static_cast<int32_t>(width));
    int64_t w = x;
    if (width == 8) {
      put_be(buf, static_cast<uint64_t>(w));
    } else if (width == 4) {
      if (w < INT32_MIN || w > INT32_MAX) return Error::New("array element out of range for integer");
      put_be(buf, static_cast<uint32_t>(static_cast<int32_t>(w)));
    } else {
      if (w < INT16_MIN || w > INT16_MAX) return Error::New("array element out of range for smallint");
      put_be(buf, static_cast<uint16_t>(static_cast<int16_t>(w)));
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- text parameters

Error EncodeText(const Value& v, std::string& out, bool& is_null) {
  // NULL is reported through the flag alone, since out stays untouched and would otherwise look
  // like an empty string. Resetting it here keeps a caller's earlier value from leaking in.
  is_null = false;
  return std::visit(overloaded{
                        [&](std::monostate) -> Error {
                          is_null = true;
                          return {};
                        },
                        [&](bool b) -> Error {
                          out += b ? "t" : "f";
                          return {};
                        },
                        [&](int16_t i) -> Error {
                          append_int(out, i);
                          return {};
                        },
                        [&](int32_t i) -> Error {
                          append_int(out, i);
                          return {};
                        },
                        [&](int64_t i) -> Error {
                          append_int(out, i);
                          return {};
                        },
                        [&](double d) -> Error {
                          append_double(out, d);
                          return {};
                        },
                        [&](const std::string& s) -> Error {
                          // ParamBuffer hands on a C string pointer without a length, so an
                          // embedded NUL would silently cut the text short.
                          if (has_nul(s))
                            return Error::New("text value contains a NUL byte, which PostgreSQL text cannot hold");
                          out += s;
                          return {};
                        },
                        [&](const Bytes& b) -> Error {
                          static constexpr char hex[] = "0123456789abcdef";
                          // The hex input form of bytea: bytes 0x4A 0x6F become \x4a6f.
                          out += "\\x";
                          for (unsigned char c : b.data) {
                            out += hex[c >> 4];
                            out += hex[c & 15];
                          }
                          return {};
                        },
                        [&](Time t) -> Error {
                          append_timestamp(out, t);
                          return {};
                        },
                        [&](Interval d) -> Error {
                          append_interval(out, d);
                          return {};
                        },
                        [&](const std::vector<int32_t>& a) -> Error {
                          append_array(out, a);
                          return {};
                        },
                        [&](const std::vector<int64_t>& a) -> Error {
                          append_array(out, a);
                          return {};
                        },
                        [&](const Json& j) -> Error {
                          if (has_nul(j.data)) return Error::New("JSON value contains a NUL byte");
                          out += j.data;
                          return {};
                        },
                    },
                    v);
}

Error ParamBuffer::Encode(const Args& args) {
  // ptrs_ points into these strings, so texts_ gets its full size before the loop; growing it
  // later could move the strings and leave earlier pointers dangling. The pointers hold until the
  // next Encode. A null pointer stands for SQL NULL, while an empty string keeps a valid pointer.
  texts_.assign(args.size(), std::string());
  ptrs_.assign(args.size(), nullptr);
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_null = false;
    if (Error e = EncodeText(args[i], texts_[i], is_null))
      return Errorf("parameter $" + std::to_string(i + 1) + ": %w", e);
    ptrs_[i] = is_null ? nullptr : texts_[i].c_str();
  }
  return {};
}

// ---------------------------------------------------------------- binary COPY

void CopyEncoder::Header(std::string& buf) {
  static constexpr char sig[] = "PGCOPY\n\377\r\n";
  // The signature's eleventh byte is NUL, supplied by the literal's own terminator, so the length
  // has to be given. The two zero words after it are the flags and the length of the header
  // extension.
  buf.append(sig, 11);
  put_i32(buf, 0);
  put_i32(buf, 0);
}

// A row starts with its 16-bit column count, so -1 (0xFFFF) in that place marks the end of the
// data.
void CopyEncoder::Trailer(std::string& buf) { put_be(buf, static_cast<uint16_t>(0xFFFF)); }

// Appends a whole row or nothing: on any error buf is back at its former size, so the caller can
// go on with the rows already in it.
Error CopyEncoder::Row(std::string& buf, const std::vector<Value>& row) const {
  if (row.size() != types_.size())
    return Error::New("row has " + std::to_string(row.size()) + " values for " + std::to_string(types_.size()) +
                      " columns");
  size_t mark = buf.size();
  put_be(buf, static_cast<uint16_t>(row.size()));
  for (size_t i = 0; i < row.size(); ++i) {
    if (Error e = field(buf, types_[i], row[i])) {
      // field may have written a length or part of an array before it failed, and the column count
      // is already in, so everything since mark has to go.
      buf.resize(mark);
      return Errorf("column " + std::to_string(i + 1) + ": %w", e);
    }
  }
  return {};
}

namespace {

// Microseconds since PostgreSQL's epoch of an RFC 3339 time
// ("2006-01-02T15:04:05[.frac](Z|+hh:mm)"); covers years the clock cannot.
bool rfc3339_pg_micros(std::string_view s, int64_t& out) {
  auto t = ParseRfc3339(s);
  if (!t) return false;
  // Digits below a microsecond are dropped. "2000-01-01T00:00:01.5Z" is one second and 500,000,000
  // nanoseconds past the epoch, giving 1,500,000.
  out = (t->sec - kPgEpochSeconds) * 1'000'000LL + t->nsec / 1000;
  return true;
}

}  // namespace

// Writes one value as a 4-byte length and its payload. The column type decides the payload and the
// value's type must suit it: an integer of any width goes into any integer column it fits. After
// an error buf may hold a partial field, so callers must roll back as Row does.
Error CopyEncoder::field(std::string& buf, unsigned type, const Value& v) const {
  auto mismatch = [&] {
    return Error::New(std::string("cannot copy a ") + kind_name(v) + " value into a column of type oid " +
                      std::to_string(type));
  };
  if (std::holds_alternative<std::monostate>(v)) {
    // NULL is length -1 with no payload whatever the column type, so it is settled before the
    // switch.
    put_i32(buf, -1);
    return {};
  }
  // Widens the three integer types to int64_t so that the range checks below need writing only
  // once. It returns false for other types, bool included, and then leaves out unset.
  auto as_int = [&](int64_t& out) {
    if (auto p = std::get_if<int16_t>(&v)) out = *p;
    else if (auto p = std::get_if<int32_t>(&v)) out = *p;
    else if (auto p = std::get_if<int64_t>(&v)) out = *p;
    else return false;
    return true;
  };
  switch (type) {
    case oid::kBool:
      if (auto b = std::get_if<bool>(&v)) {
        put_i32(buf, 1);
        buf += static_cast<char>(*b ? 1 : 0);
        return {};
      }
      return mismatch();
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8: {
      int64_t i;
      if (!as_int(i)) return mismatch();
      if (type == oid::kInt2) {
        if (i < INT16_MIN || i > INT16_MAX) return Error::New(std::to_string(i) + " is out of range for smallint");
        put_i32(buf, 2);
        put_be(buf, static_cast<uint16_t>(static_cast<int16_t>(i)));
      } else if (type == oid::kInt4) {
        if (i < INT32_MIN || i > INT32_MAX) return Error::New(std::to_string(i) + " is out of range for integer");
        put_i32(buf, 4);
        put_be(buf, static_cast<uint32_t>(static_cast<int32_t>(i)));
      } else {
        put_i32(buf, 8);
        put_be(buf, static_cast<uint64_t>(i));
      }
      return {};
    }
    case oid::kFloat4:
    case oid::kFloat8: {
      double d;
      int64_t i;
      // Integers are accepted for floating-point columns too; above 2^53 they may be rounded to
      // the nearest double.
      if (auto p = std::get_if<double>(&v)) d = *p;
      else if (as_int(i)) d = static_cast<double>(i);
      else return mismatch();
      if (type == oid::kFloat4) {
        put_i32(buf, 4);
        put_be(buf, std::bit_cast<uint32_t>(static_cast<float>(d)));
      } else {
        put_i32(buf, 8);
        put_be(buf, std::bit_cast<uint64_t>(d));
      }
      return {};
    }
    case oid::kBytea:
      if (auto b = std::get_if<Bytes>(&v)) {
        put_i32(buf, static_cast<int32_t>(b->data.size()));
        buf += b->data;
        return {};
      }
      // A string goes in as its raw bytes with no hex decoding, so one that begins with \x keeps
      // those two characters.
      if (auto s = std::get_if<std::string>(&v)) {
        put_i32(buf, static_cast<int32_t>(s->size()));
        buf += *s;
        return {};
      }
      return mismatch();
    case oid::kTimestamp:
    case oid::kTimestamptz:
      if (auto t = std::get_if<Time>(&v)) {
        put_i32(buf, 8);
        put_be(buf, static_cast<uint64_t>(micros_since_pg_epoch(*t)));
        return {};
      }
      if (auto text = std::get_if<std::string>(&v)) {
        // Times outside the clock's range (such as 0001-01-01) come as RFC 3339 text.
        int64_t us;
        if (!rfc3339_pg_micros(*text, us)) return Error::New("cannot copy \"" + *text + "\" into a timestamp column");
        put_i32(buf, 8);
        put_be(buf, static_cast<uint64_t>(us));
        return {};
      }
      return mismatch();
    case oid::kDate:
      if (auto t = std::get_if<Time>(&v)) {
        // floor, unlike a truncating cast, keeps times before 1970 on their own day. The epochs
        // lie 946684800 / 86400 = 10957 days apart, so 1970-01-02 becomes 1 - 10957 = -10956.
        auto d = floor<days>(*t).time_since_epoch().count() - kPgEpochSeconds / 86400;
        put_i32(buf, 4);
        put_be(buf, static_cast<uint32_t>(static_cast<int32_t>(d)));
        return {};
      }
      return mismatch();
    case oid::kInterval:
      if (auto d = std::get_if<Interval>(&v)) {
        put_i32(buf, 16);
        // The binary form is microseconds, then days, then months. The whole span goes into the
        // microseconds, so 24 hours arrive as 24 hours and not as one day.
        put_be(buf, static_cast<uint64_t>(d->count()));
        put_i32(buf, 0);
        put_i32(buf, 0);
        return {};
      }
      return mismatch();
    case oid::kJson:
    case oid::kJsonb: {
      const std::string* s = nullptr;
      if (auto j = std::get_if<Json>(&v)) s = &j->data;
      else if (auto t = std::get_if<std::string>(&v)) s = t;
      else return mismatch();
      bool b = type == oid::kJsonb;
      // The binary form of jsonb starts with a version byte, which counts toward the length, while
      // json is the bare text: {} has length 3 as jsonb and 2 as json.
      put_i32(buf, static_cast<int32_t>(s->size() + (b ? 1 : 0)));
      if (b) buf += '\1';
      buf += *s;
      return {};
    }
    case oid::kInt2Array:
    case oid::kInt4Array:
    case oid::kInt8Array: {
      unsigned elem = type == oid::kInt8Array ? oid::kInt8 : type == oid::kInt4Array ? oid::kInt4 : oid::kInt2;
      if (auto a = std::get_if<std::vector<int32_t>>(&v)) return put_int_array(buf, *a, elem);
      if (auto a = std::get_if<std::vector<int64_t>>(&v)) return put_int_array(buf, *a, elem);
      return mismatch();
    }
    case oid::kText:
    case oid::kVarchar:
    case oid::kBpchar:
    case oid::kName:
    case oid::kUnknown: {
      if (auto s = std::get_if<std::string>(&v)) {
        // The server checks the encoding (invalid UTF-8 and NUL bytes are refused).
        put_i32(buf, static_cast<int32_t>(s->size()));
        buf += *s;
        return {};
      }
      // The length is not known until the text is written, so four bytes are reserved and
      // overwritten afterwards: int32 42 appends "42" and stores 2. The place is kept as an offset
      // because appending may move the buffer. NULL has already been dealt with above, so is_null
      // needs no check.
      size_t len_at = buf.size();
      put_i32(buf, 0);
      bool is_null = false;
      if (Error e = EncodeText(v, buf, is_null)) return e;
      uint32_t n = std::byteswap(static_cast<uint32_t>(buf.size() - len_at - 4));
      std::memcpy(buf.data() + len_at, &n, 4);
      return {};
    }
    default: return Error::New("binary COPY into a column of type oid " + std::to_string(type) + " is not supported");
  }
}

// ---------------------------------------------------------------- text results

namespace {

// Reads exactly the given number of digits and moves s past them: "07:30" with 2 gives 7 and
// leaves ":30". On failure neither s nor out changes.
bool parse_uint(std::string_view& s, size_t digits, int& out) {
  if (s.size() < digits) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(digits);
  return true;
}

bool eat(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

// Reads a date, optionally followed by a time, a fraction and an offset. Missing parts count as
// zero, so a bare date is midnight UTC and a time without an offset is taken as UTC. A closing Z
// is refused, because an offset must start with a sign.
Result<Time> ParseTimestamp(std::string_view in) {
  auto bad = [&] { return Fail("cannot parse timestamp \"" + std::string(in) + "\""); };
  std::string_view s = in;
  bool bc = false;
  // The era stands at the very end, after any offset, so it is taken off before the other parts
  // are read from the front.
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
    bc = true;
    s.remove_suffix(3);
  }
  size_t dash = s.find('-');
  // This also turns away "infinity", which has no dash, and "-infinity", whose dash is at position
  // 0.
  if (dash == std::string_view::npos || dash < 4) return bad();
  int64_t y = 0;
  if (std::from_chars(s.data(), s.data() + dash, y).ptr != s.data() + dash) return bad();
  s.remove_prefix(dash + 1);
  int mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!parse_uint(s, 2, mo) || !eat(s, '-') || !parse_uint(s, 2, d)) return bad();
  int64_t micros = 0;
  int64_t offset = 0;
  if (!s.empty()) {
    if (!eat(s, ' ') && !eat(s, 'T')) return bad();
    if (!parse_uint(s, 2, h) || !eat(s, ':') || !parse_uint(s, 2, mi) || !eat(s, ':') || !parse_uint(s, 2, se))
      return bad();
    if (eat(s, '.')) {
      int64_t frac = 0;
      int n = 0;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Digits past the sixth are read but dropped, without rounding. ".25" leaves frac at 25
        // with n at 2, and four multiplications by ten then make it 250000.
        if (n < 6) frac = frac * 10 + (s[0] - '0'), ++n;
        s.remove_prefix(1);
      }
      while (n++ < 6) frac *= 10;
      micros = frac;
    }
    if (!s.empty()) {
      // The sign is noted before eat removes it and applies to the minutes and seconds of the
      // offset as well as its hours.
      int sign = s[0] == '-' ? -1 : 1;
      if (!eat(s, '+') && !eat(s, '-')) return bad();
      int oh = 0, om = 0, os = 0;
      if (!parse_uint(s, 2, oh)) return bad();
      if (eat(s, ':') && !parse_uint(s, 2, om)) return bad();
      if (eat(s, ':') && !parse_uint(s, 2, os)) return bad();
      // The offset is subtracted to reach UTC: +05:30 is 19800 seconds, so 12:00:00+05:30 becomes
      // 06:30:00.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    if (!s.empty()) return bad();
  }
  // 1 BC becomes year 0. This must come before the month length and day count, which both take the
  // year in that form.
  if (bc) y = 1 - y;
  // The day is checked against the length of its month. Hour 24 and second 60 pass, and the sum
  // below carries them over: 23:59:60 becomes midnight of the next day.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 24 ||
      mi > 59 || se > 60)
    return bad();
  // Microseconds since 1970 hold every time the server sends but the last
  // few centuries before its limit of 294276 AD.
  const int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  int64_t us;
  // Checked arithmetic reports a date too far from 1970 as out of range instead of letting it wrap
  // to a wrong time.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000}, &us) || __builtin_add_overflow(us, micros, &us))
    return Fail("timestamp \"" + std::string(in) + "\" is outside the supported range");
  return Time{microseconds{us}};
}

// Adds up space-separated parts, each either a clock value or a number followed by its unit.
// Months count as 30 days and years as 360, so a year equals twelve months: "1 mon 2 days
// 03:00:00" gives 32 days and 3 hours. Calendar lengths are therefore not kept.
Result<Interval> ParseInterval(std::string_view in) {
  auto bad = [&] { return Fail("cannot parse interval \"" + std::string(in) + "\""); };
  std::string_view s = in;
  int64_t total = 0;
  while (!s.empty()) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    if (s.empty()) break;
    size_t end = s.find(' ');
    std::string_view tok = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    if (tok.find(':') != std::string_view::npos) {
      // The sign is taken off first and applied to the whole clock value. Left to the hours it
      // would be lost in "-00:30:00", since -00 parses as 0.
      int sign = 1;
      if (tok[0] == '-' || tok[0] == '+') {
        sign = tok[0] == '-' ? -1 : 1;
        tok.remove_prefix(1);
      }
      size_t c1 = tok.find(':');
      int64_t h = 0;
      if (std::from_chars(tok.data(), tok.data() + c1, h).ptr != tok.data() + c1) return bad();
      tok.remove_prefix(c1 + 1);
      int m = 0, sec = 0;
      if (!parse_uint(tok, 2, m) || !eat(tok, ':') || !parse_uint(tok, 2, sec)) return bad();
      int64_t frac = 0;
      if (eat(tok, '.')) {
        int n = 0;
        while (!tok.empty() && tok[0] >= '0' && tok[0] <= '9') {
          if (n < 6) frac = frac * 10 + (tok[0] - '0'), ++n;
          tok.remove_prefix(1);
        }
        while (n++ < 6) frac *= 10;
      }
      if (!tok.empty()) return bad();
      total += sign * (((h * 60 + m) * 60 + sec) * 1'000'000LL + frac);
      continue;
    }
    int64_t n = 0;
    // from_chars accepts a minus but not a plus, so a leading plus is stepped over.
    auto r = std::from_chars(tok.data() + (tok[0] == '+' ? 1 : 0), tok.data() + tok.size(), n);
    if (r.ptr != tok.data() + tok.size()) return bad();
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    size_t uend = s.find(' ');
    std::string_view unit = s.substr(0, uend);
    s.remove_prefix(uend == std::string_view::npos ? s.size() : uend);
    constexpr int64_t kDay = 86'400'000'000LL;
    if (unit == "day" || unit == "days") total += n * kDay;
    else if (unit == "mon" || unit == "mons") total += n * 30 * kDay;
    else if (unit == "year" || unit == "years") total += n * 360 * kDay;
    else return bad();
  }
  return Interval{total};
}

namespace {

// The whole text must be a number: from_chars skips no spaces, and r.ptr must reach the end, so
// "12 " and "1.5" fail. out is written only on success.
template <class T>
Error parse_integer(std::string_view s, T& out) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Error::New("cannot parse \"" + std::string(s) + "\" as an integer");
  // Parsing at 64 bits first lets a number too big for a narrower T get this message instead of a
  // parse error; for int64_t itself the test is never true.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
    return Error::New(std::string(s) + " is out of range for the destination");
  out = static_cast<T>(v);
  return {};
}

// Reads the one-dimensional form such as {1,2,3}; {} gives an empty list. In a nested array the
// inner brace becomes part of an element, which parse_integer refuses. After an error out may hold
// the elements read so far.
template <class T>
Error parse_int_array(std::string_view s, std::vector<T>& out) {
  out.clear();
  if (s.size() < 2 || s.front() != '{' || s.back() != '}')
    return Error::New("cannot parse \"" + std::string(s) + "\" as an integer array");
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string_view el = s.substr(0, c);
    if (el == "NULL") return Error::New("cannot scan an array with NULL elements into a list of integers");
    T v{};
    if (Error e = parse_integer(el, v)) return e;
    out.push_back(v);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return {};
}

// The overloads of decode_value share one shape so that DecodeText can choose by pointer type
// alone. The column type matters only to the Bytes overload; the others go by the text.
Error decode_value(std::string_view s, unsigned type, bool* d) {
  (void)type;
  if (s == "t" || s == "true") *d = true;
  else if (s == "f" || s == "false") *d = false;
  else return Error::New("cannot parse \"" + std::string(s) + "\" as a boolean");
  return {};
}
Error decode_value(std::string_view s, unsigned, int16_t* d) { return parse_integer(s, *d); }
Error decode_value(std::string_view s, unsigned, int32_t* d) { return parse_integer(s, *d); }
Error decode_value(std::string_view s, unsigned, int64_t* d) { return parse_integer(s, *d); }
// from_chars also reads NaN, Infinity and -Infinity, the spellings append_double writes.
Error decode_value(std::string_view s, unsigned, double* d) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Error::New("cannot parse \"" + std::string(s) + "\" as a number");
  *d = v;
  return {};
}
Error decode_value(std::string_view s, unsigned, std::string* d) {
  d->assign(s);
  return {};
}
// For a bytea column the hex text is decoded, so \x4a6f gives the two bytes 0x4A 0x6F; for any
// other type the text is taken over byte for byte.
Error decode_value(std::string_view s, unsigned type, Bytes* d) {
  if (type != oid::kBytea) {
    d->data.assign(s);
    return {};
  }
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x') return Error::New("unexpected bytea text format");
  s.remove_prefix(2);
  // Checked before the loop, which reads digits in pairs and would otherwise step past the end.
  if (s.size() % 2) return Error::New("odd length of bytea hex text");
  d->data.resize(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid bytea hex digit");
    d->data[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return {};
}
Error decode_value(std::string_view s, unsigned, Time* d) {
  auto t = ParseTimestamp(s);
  if (!t) return t.error();
  *d = *t;
  return {};
}
Error decode_value(std::string_view s, unsigned, Interval* d) {
  auto t = ParseInterval(s);
  if (!t) return t.error();
  *d = *t;
  return {};
}
Error decode_value(std::string_view s, unsigned, std::vector<int32_t>* d) { return parse_int_array(s, *d); }
Error decode_value(std::string_view s, unsigned, std::vector<int64_t>* d) { return parse_int_array(s, *d); }

template <class T>
const char* type_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes";
  else if constexpr (std::is_same_v<T, Time>) return "time";
  else if constexpr (std::is_same_v<T, Interval>) return "interval";
  else return "list";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace

// A null value pointer means SQL NULL, and len is used only when there is a value. NULL empties an
// optional destination and is an error for a plain one, which could not tell it from a real value.
Error DecodeText(const char* value, int len, unsigned type, const Dest& dest) {
  return std::visit(
      [&](auto* p) -> Error {
        using T = std::remove_pointer_t<decltype(p)>;
        if (!p) return Error::New("destination is a null pointer");
        if constexpr (is_optional<T>::value) {
          if (!value) {
            p->reset();
            return {};
          }
          // Decoding goes into a temporary, so an optional destination keeps its old content when
          // the text does not parse. Plain destinations are decoded in place.
          typename T::value_type v{};
          if (Error e = decode_value(std::string_view(value, len), type, &v)) return e;
          *p = std::move(v);
          return {};
        } else {
          if (!value) return Error::New(std::string("cannot scan NULL into ") + type_name<T>());
          return decode_value(std::string_view(value, len), type, p);
        }
      },
      dest);
}

}  // namespace platform::pg
