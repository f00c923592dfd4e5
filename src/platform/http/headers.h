// HTTP header fields: an ordered list of name/value pairs whose names compare
// without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace platform::http {

constexpr bool EqualFold(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view header_value, std::string_view token);

}  // namespace platform::http
