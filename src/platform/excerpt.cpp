#include "platform/excerpt.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

using Range = std::pair<size_t, size_t>;  // [begin, end) of the text

// The bytes covered by some secret, as ordered, disjoint ranges. Every search
// runs on the given text, never on replaced text, so it always ends; every
// start is tried, so no tail of an overlapped occurrence survives.
std::vector<Range> SecretRanges(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::vector<Range> found;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    const size_t first = found.size();
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      if (found.size() > first && at <= found.back().second) found.back().second = at + secret.size();
      else found.emplace_back(at, at + secret.size());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<Range> merged;
  for (const Range& r : found) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else merged.push_back(r);
  }
  return merged;
}

// The largest cut at or below `max` that keeps each character whole; s is longer than max.
size_t CharBoundary(std::string_view s, size_t max) {
  for (size_t back = 1; back <= 3 && back <= max; ++back) {
    auto c = static_cast<unsigned char>(s[max - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? max - back : max;
  }
  return max;  // stray continuation bytes: no character to keep whole
}

}  // namespace

std::string Excerpt(std::string_view text, size_t max, std::initializer_list<std::string_view> secrets) {
  std::string out;
  // One byte past `max` tells a cut; a large text is not copied whole.
  auto append = [&](std::string_view part) {
    if (out.size() > max) return;
    if (size_t room = max - out.size(); part.size() > room) part = part.substr(0, room + 1);
    for (unsigned char c : part) out.push_back(c < 0x20 || c == 0x7F ? ' ' : char(c));
  };
  size_t from = 0;
  for (const auto& [begin, end] : SecretRanges(text, secrets)) {
    if (out.size() > max) break;
    append(text.substr(from, begin - from));
    out += kRedacted;
    from = end;
  }
  append(text.substr(from));
  if (out.size() <= max) return out;
  out.resize(CharBoundary(out, max));
  return out + fmt::format("…({} bytes)", text.size());
}

}  // namespace platform
