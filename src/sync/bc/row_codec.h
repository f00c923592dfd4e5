// Value codecs of the staged rows: RFC 3339 times, standard Base64, and the
// JSON forms written into etl.row_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// A time as received: UTC seconds since 1970, nanoseconds, and the offset it was written with.
struct Timestamp {
  int64_t sec = 0;
  int32_t nsec = 0;
  int16_t offset_min = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// 0001-01-01T00:00:00Z, what a missing common timestamp stages.
inline constexpr Timestamp Zero_time{-62135596800, 0, 0};

// Parses "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)"; nullopt when invalid.
std::optional<Timestamp> Parse_rfc3339(std::string_view s);
// RFC 3339 with the fraction only as long as needed and "Z" for UTC.
void Append_rfc3339(std::string& out, const Timestamp& t);

// Standard Base64 with padding; line breaks in the input are skipped.
bool Base64_decode(std::string_view in, std::string& out);
void Append_base64(std::string& out, std::string_view bytes);

// The shortest text that reads back to `d`, plain for 1e-6 <= |d| < 1e21, else with an exponent.
void Append_json_double(std::string& out, double d);
// A quoted JSON string; <, > and & are escaped as \u003c, \u003e and \u0026.
void Append_json_string(std::string& out, std::string_view s);

}  // namespace bc
