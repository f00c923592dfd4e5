// A peer's or a client's text cut down for a log line or an error text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Every occurrence of each non-empty secret in the whole text becomes
// "[redacted]" (overlapping ones as one), control characters become spaces,
// and a result longer than `max` bytes is cut at a UTF-8 character boundary and
// followed by "…(N bytes)", N the size of the text given.
std::string Excerpt(std::string_view text, size_t max, std::initializer_list<std::string_view> secrets = {});

}  // namespace platform
