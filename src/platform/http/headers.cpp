/*
 * Stores header fields in a flat vector in insertion order and finds them by linear,
 * case-insensitive scans, so repeated names can coexist. HasToken works on a single value and
 * splits it at commas.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "platform/trim.h"

namespace platform::http {

// The view points into the stored string, so changing the fields can invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first leaves one field of this name, now last in order; `value` must not view a field
  // being removed.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = TrimBlanks(v.substr(0, comma));
    // Parameters are ignored: "gzip;q=0.5, br" lists both "gzip" and "br".
    if (size_t semi = part.find(';'); semi != std::string_view::npos) part = TrimBlanks(part.substr(0, semi));
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace platform::http
