/*
 * Parses XML text into a tree of elements by recursive descent in a single forward pass. Parse
 * builds a Parser for one document; Document checks size and characters first, then reads the
 * prolog, the root element and whatever may trail it. The methods share the cursor p_, and those
 * returning bool leave their message in err_ when they return false, which Document turns into the
 * failed result. The limits are enforced while reading, before more of the tree is built. The
 * finished tree owns its strings and does not refer to the input.
 */
#include "platform/xml.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/json.h"
#include "platform/utf8.h"

namespace platform::xml {

// Cuts at the first colon. The view points into `name`, so it must not outlive the element or a
// change to its name.
std::string_view Element::LocalName() const {
  std::string_view n = name;
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Compares the full name, prefix included. The pointer refers into `attributes` and is invalidated
// when that vector reallocates or the element goes away.
const std::string* Element::Attr(std::string_view attr_name) const {
  for (const auto& a : attributes)
    if (a.name == attr_name) return &a.value;
  return nullptr;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up belong to multi-byte characters and all count as name characters;
// check_characters has already established that they form valid UTF-8.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Code points XML 1.0 allows as characters.
bool is_xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Holds views and references to the caller's text and limits, so both must outlive it. The cursor
// and element count are not reset, so one Parser serves one document.
class Parser {
 public:
  Parser(std::string_view s, const Limits& l) : s_(s), lim_(l) {}

  Result<Element> Document() {
    if (s_.size() > lim_.max_bytes)
      return Fail("xml: document larger than " + std::to_string(lim_.max_bytes) + " bytes");
    // Skips a UTF-8 byte order mark; the cursor then starts at 3.
    if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    // Must run before any parsing, since the later steps copy bytes into the tree without checking
    // them again.
    if (auto e = check_characters()) return Fail(e);
    // The white space test tells the declaration from a processing instruction whose name merely
    // begins with "xml", such as "<?xml-stylesheet". What the declaration says, its encoding
    // included, is not examined.
    if (s_.substr(p_).starts_with("<?xml") && p_ + 5 < s_.size() && is_space(s_[p_ + 5])) {
      size_t end = s_.find("?>", p_);
      if (end == std::string_view::npos) return fail("unterminated XML declaration");
      p_ = end + 2;
    }
    if (!misc()) return Fail(err_);
    // Tested ahead of the root so that it gets its own message; element() would report only a
    // missing name.
    if (at("<!DOCTYPE")) return fail("document type declarations are not accepted");
    if (!at("<")) return fail("no root element");
    Element root;
    if (!element(root, 1)) return Fail(err_);
    if (!misc()) return Fail(err_);
    if (p_ != s_.size()) return fail("content after the root element");
    return root;
  }

 private:
  Error fail_error(std::string_view what) {
    // The line is one plus the line feeds before the cursor, so p_ must stand at the fault when an
    // error is made. Counting happens only on failure.
    size_t line = 1 + size_t(std::count(s_.begin(), s_.begin() + std::min(p_, s_.size()), '\n'));
    return Error::New("xml: " + std::string(what) + " at line " + std::to_string(line));
  }
  std::unexpected<Error> fail(std::string_view what) { return Fail(fail_error(what)); }
  // Returns false so that a caller can record the error and leave in one statement.
  bool set_err(std::string_view what) {
    err_ = fail_error(what);
    return false;
  }

  bool at(std::string_view lit) const { return s_.substr(p_).starts_with(lit); }
  void skip_space() {
    while (p_ < s_.size() && is_space(s_[p_])) ++p_;
  }

  // Valid UTF-8 and only characters XML allows, checked once for the whole text.
  Error check_characters() {
    for (size_t i = p_; i < s_.size();) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c < 0x80) {
        if (!is_xml_char(c)) {
          // Moves the cursor to the offending byte, because fail_error derives the line number
          // from it.
          p_ = i;
          return fail_error("control character");
        }
        ++i;
        continue;
      }
      size_t n = Utf8SequenceLength(s_, i);
      if (n == 0) {
        p_ = i;
        return fail_error("invalid UTF-8");
      }
      // U+FFFE and U+FFFF are not XML characters.
      if (n == 3 && c == 0xEF && static_cast<unsigned char>(s_[i + 1]) == 0xBF &&
          static_cast<unsigned char>(s_[i + 2]) >= 0xBE) {
        p_ = i;
        return fail_error("character not allowed in XML");
      }
      i += n;
    }
    return {};
  }

  // Comments, processing instructions and white space between markup.
  bool misc() {
    for (;;) {
      skip_space();
      if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<?")) {
        if (!pi()) return false;
      } else {
        return true;
      }
    }
  }

  bool comment() {
    // Starts after the opening four characters, so the dashes of "<!-->" cannot also serve as the
    // end.
    size_t end = s_.find("-->", p_ + 4);
    if (end == std::string_view::npos) return set_err("unterminated comment");
    p_ = end + 3;
    return true;
  }

  bool pi() {
    size_t end = s_.find("?>", p_ + 2);
    if (end == std::string_view::npos) return set_err("unterminated processing instruction");
    p_ = end + 2;
    return true;
  }

  bool name(std::string& out) {
    size_t start = p_;
    if (p_ >= s_.size() || !is_name_start(static_cast<unsigned char>(s_[p_]))) return set_err("name expected");
    while (p_ < s_.size() && is_name_char(static_cast<unsigned char>(s_[p_]))) ++p_;
    out.assign(s_.substr(start, p_ - start));
    return true;
  }

  // After '&': one of the five predefined entities or a character reference.
  bool reference(std::string& out) {
    size_t semi = s_.find(';', p_);
    // Bounds the reference to 11 characters between '&' and ';', so a stray ampersand is not
    // paired with a distant semicolon.
    if (semi == std::string_view::npos || semi - p_ > 12) return set_err("malformed reference");
    std::string_view ref = s_.substr(p_ + 1, semi - p_ - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return set_err("malformed character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return set_err("malformed character reference");
        // Checking the range after every digit keeps cp at or below 0x10FFFF before the next
        // multiplication, so 32 bits suffice. For "&#x41;" cp goes 4, then 4 * 16 + 1 = 65, the
        // letter A.
        cp = cp * (hex ? 16 : 10) + uint32_t(d);
        if (cp > 0x10FFFF) return set_err("character reference out of range");
      }
      // A number within range can still name a forbidden character, such as 0 or a surrogate;
      // check_characters saw only the digits.
      if (!is_xml_char(cp)) return set_err("character reference to a character XML does not allow");
      AppendUtf8(out, cp);
    } else {
      return set_err("undefined entity");
    }
    p_ = semi + 1;
    return true;
  }

  // Appends to `out`, so the caller passes an empty string. The value ends at the same kind of
  // quote that opened it; the other kind is ordinary text.
  bool attribute_value(std::string& out) {
    if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) return set_err("quoted attribute value expected");
    const char q = s_[p_++];
    for (;;) {
      if (p_ >= s_.size()) return set_err("unterminated attribute value");
      char c = s_[p_];
      if (c == q) {
        ++p_;
        return true;
      }
      if (c == '<') return set_err("'<' in attribute value");
      if (c == '&') {
        if (!reference(out)) return false;
        continue;
      }
      // Literal tabs and line breaks become spaces, while those written as references, such as
      // "&#10;", go through reference() and are kept.
      out += is_space(c) ? ' ' : c;
      ++p_;
    }
  }

  // Reads one element with the cursor on its '<' and leaves it just past the end tag or "/>". It
  // calls itself for children, so the depth limit also bounds the use of the call stack; the root
  // is depth 1. On failure `el` may be partly filled, and Document discards it.
  bool element(Element& el, int depth) {
    if (depth > lim_.max_depth) return set_err("elements nested too deeply");
    // Counts over the whole document, not per parent.
    if (++elements_ > lim_.max_elements) return set_err("too many elements");
    ++p_;  // '<'
    if (!name(el.name)) return false;
    for (;;) {
      // Remembers where the last name or value ended: if skip_space did not move and the tag does
      // not close, two items touch, as in a="1"b="2".
      const size_t before = p_;
      skip_space();
      if (p_ >= s_.size()) return set_err("unterminated start tag");
      if (at("/>")) {
        p_ += 2;
        return true;
      }
      if (s_[p_] == '>') {
        ++p_;
        break;
      }
      if (p_ == before) return set_err("white space expected between attributes");
      Attribute a;
      if (!name(a.name)) return false;
      skip_space();
      if (p_ >= s_.size() || s_[p_] != '=') return set_err("'=' expected after attribute name");
      ++p_;
      skip_space();
      if (!attribute_value(a.value)) return false;
      // A linear search for each attribute, kept short by the count limit that follows.
      if (el.Attr(a.name)) return set_err("repeated attribute");
      if (el.attributes.size() >= lim_.max_attributes) return set_err("too many attributes");
      el.attributes.push_back(std::move(a));
    }
    // Content up to the matching end tag.
    for (;;) {
      if (p_ >= s_.size()) return set_err("unterminated element");
      char c = s_[p_];
      if (c == '&') {
        // Decoded characters join the same text as the chunks around them; "a&lt;b" arrives as
        // three pieces and is stored as "a<b".
        if (!reference(el.text)) return false;
      } else if (c != '<') {
        // Takes everything up to the next markup or reference in one piece.
        size_t next = s_.find_first_of("<&", p_);
        if (next == std::string_view::npos) next = s_.size();
        std::string_view chunk = s_.substr(p_, next - p_);
        if (chunk.find("]]>") != std::string_view::npos) return set_err("']]>' in character data");
        el.text.append(chunk);
        p_ = next;
      } else if (at("</")) {
        p_ += 2;
        std::string end;
        if (!name(end)) return false;
        // Names must match exactly, prefix included. Since each level consumes its own end tag,
        // this also rejects overlapping elements.
        if (end != el.name) return set_err("end tag does not match its start tag");
        skip_space();
        if (p_ >= s_.size() || s_[p_] != '>') return set_err("'>' expected");
        ++p_;
        return true;
      } else if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<![CDATA[")) {
        size_t end = s_.find("]]>", p_ + 9);
        if (end == std::string_view::npos) return set_err("unterminated CDATA section");
        // Copied as it stands: "&amp;" inside CDATA remains five characters.
        el.text.append(s_.substr(p_ + 9, end - p_ - 9));
        p_ = end + 3;
      } else if (at("<?")) {
        if (!pi()) return false;
      } else if (at("<!")) {
        return set_err("declaration not accepted inside an element");
      } else {
        // The child is completed before it is moved into the parent, so `children` holds elements
        // in document order.
        Element child;
        if (!element(child, depth + 1)) return false;
        el.children.push_back(std::move(child));
      }
    }
  }

  std::string_view s_;
  const Limits& lim_;
  size_t p_ = 0;
  size_t elements_ = 0;
  Error err_;
};

}  // namespace

Result<Element> Parse(std::string_view text, const Limits& limits) { return Parser(text, limits).Document(); }

}  // namespace platform::xml
