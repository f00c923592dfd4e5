// Trimming, in two meanings only. Everything that strips the ends of a text
// uses one of these; neither depends on the process locale.
#pragma once

#include <string_view>

namespace platform {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Blanks: space and tab, the optional white space around HTTP field values.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Without leading and trailing blanks (space and tab only).
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace platform
