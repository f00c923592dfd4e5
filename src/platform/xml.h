// A small, strict XML reader for documents from outside: the whole text into
// a tree of elements, or an error. It accepts UTF-8 XML 1.0 without a
// document type declaration: no DTD, so no entities beyond the five
// predefined ones and character references, and nothing is ever expanded or
// fetched. Input size, nesting depth, element count and attributes per
// element are bounded, so a hostile document costs at most a known amount.
// Namespaces are not resolved: names keep their prefix as written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::xml {

struct Limits {
  size_t max_bytes = size_t(32) << 20;
  int max_depth = 32;
  size_t max_elements = 500'000;
  size_t max_attributes = 64;  // per element
};

struct Attribute {
  std::string name;
  std::string value;  // references decoded
};

struct Element {
  std::string name;  // as written, e.g. "edmx:Edmx"
  std::vector<Attribute> attributes;
  std::vector<Element> children;
  std::string text;  // character data directly inside, pieces joined

  // The name without its prefix ("Edmx" for "edmx:Edmx").
  std::string_view LocalName() const;
  // The attribute's value, or nullptr when absent.
  const std::string* Attr(std::string_view attr_name) const;
};

// The root element. Errors name what was wrong and the line, never the text.
Result<Element> Parse(std::string_view text, const Limits& limits = {});

}  // namespace platform::xml
