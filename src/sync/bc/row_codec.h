// Value codecs of the staged rows. Times, Base64 and JSON strings use the
// shared platform codecs; the names here are what the row code calls them.
#pragma once

#include <string>

#include "platform/time.h"

namespace bc {

// A time as received: UTC seconds since 1970, nanoseconds, and the offset it was written with.
using Timestamp = platform::Rfc3339Time;

// 0001-01-01T00:00:00Z, what a missing common timestamp stages.
inline constexpr Timestamp Zero_time{platform::kMinTimeSeconds, 0, 0};

// The shortest text that reads back to `d`, plain for 1e-6 <= |d| < 1e21, else with an exponent.
void Append_json_double(std::string& out, double d);

}  // namespace bc
