// Retry-After as servers send it with 429 and 503: a number of seconds or an
// HTTP date (IMF-fixdate, and the obsolete RFC 850 and asctime forms).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform::http {

// How long the server asks to wait, counted from `now` for a date (a date in
// the past asks for 0). Nothing when the value is absent or does not read; a
// huge value is kept as it is (saturated), the caller caps it.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace platform::http
