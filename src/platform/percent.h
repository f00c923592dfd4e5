// Percent-encoding (RFC 3986) and the form encoding of HTML forms
// (application/x-www-form-urlencoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Which bytes go out as they are; every other byte becomes %XX (upper-case hex).
enum class PercentKeep {
  Printable,   // printable ASCII except '%' (grpc-message)
  Unreserved,  // A-Z a-z 0-9 - . _ ~ (URL components)
  QueryValue,  // also : @ / ? ! $ ' ( ) * , ; (one parameter's value in a query: '&', '=', '+' and '#' escaped)
};

std::string PercentEncode(std::string_view s, PercentKeep keep = PercentKeep::Printable);
// Lenient: a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s);
// Strict: nullopt when an escape is malformed or cut short.
std::optional<std::string> PercentDecodeStrict(std::string_view s);

// One form value: unreserved bytes as they are, space as '+', the rest %XX.
std::string FormEncode(std::string_view s);
// "k1=v1&k2=v2" in the given order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// '+' as space, then strict percent-decoding.
std::optional<std::string> FormDecode(std::string_view s);

}  // namespace platform
