// Times as the database and the protocol carry them: UTC microseconds since
// 1970 over 0001-01-01..9999-12-31, RFC 3339 text and calendar arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A point in UTC time, microseconds since 1970-01-01T00:00:00Z. The int64
// count holds far more than the years 1..9999 the database stores.
using Micros = std::chrono::microseconds;
using Time = std::chrono::sys_time<Micros>;

inline constexpr int64_t kMinTimeSeconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kMaxTimeSeconds = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr Time kMinTime{Micros{kMinTimeSeconds * 1'000'000}};
inline constexpr Time kMaxTime{Micros{kMaxTimeSeconds * 1'000'000 + 999'999}};
// 0001-01-01T00:00:00Z, what staging writes for a row without a time.
inline constexpr Time kZeroTime = kMinTime;

// The wall clock now, to the microsecond.
Time TimeNow();
// A system_clock time at microsecond precision (rounded down).
inline Time ToTime(std::chrono::system_clock::time_point t) { return std::chrono::floor<Micros>(t); }

// The time of `seconds` + `nanos` since 1970 if it lies in 0001..9999, else nullopt.
// Never overflows, whatever the inputs.
std::optional<Time> TimeFromUnix(int64_t seconds, int64_t nanos);
// The same, saturated into [kMinTime, kMaxTime].
Time TimeFromUnixSaturated(int64_t seconds, int64_t nanos);
// Seconds since 1970 (rounded down) and the nanoseconds within that second.
int64_t UnixSeconds(Time t);
int32_t UnixNanos(Time t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
CivilDate CivilFromDays(int64_t days);
unsigned DaysInMonth(int64_t year, unsigned month);

// A time as written in RFC 3339 text: UTC seconds since 1970, nanoseconds and
// the offset it was written with.
struct Rfc3339Time {
  int64_t sec = 0;
  int32_t nsec = 0;
  int16_t offset_min = 0;
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// Parses "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)" with a four-digit year;
// digits past nanoseconds are dropped. nullopt when invalid.
std::optional<Rfc3339Time> ParseRfc3339(std::string_view s);
// RFC 3339 with the fraction only as long as needed and "Z" for UTC.
void AppendRfc3339(std::string& out, const Rfc3339Time& t);
// The UTC form of a Time: "0001-01-01T00:00:00Z", "2026-04-28T10:00:00.5Z".
std::string FormatRfc3339(Time t);

}  // namespace platform
