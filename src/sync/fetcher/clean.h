// Cleaning of one OData page before a table copier decodes it, in one
// streaming pass over the page (no tree of values is built):
//
// - in every object reached from the top object through objects and lists,
//   string members are decoded (JSON escapes, then each "_xHHHH_" becomes the
//   character it encodes; a surrogate code becomes U+FFFD, code 0000 nothing),
//   NULs and bytes that are not valid UTF-8 are dropped, and a member whose
//   text is then empty is removed;
// - strings inside lists, and objects inside lists of lists, are left as they
//   are (only re-escaped);
// - members of every object come out sorted by key; of a key given twice the
//   last one counts;
// - numbers keep their exact text as received (never passed through a
//   double), booleans and nulls stay; the output is compact.
//
// A body that is not one JSON object fails with an error naming the byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace fetcher {

platform::Result<std::string> clean_removing_json_elements(std::string_view body);

// Appends the cleaned page to `out` (cleared first), reusing its capacity.
platform::Error Clean_page_into(std::string_view body, std::string& out);

// The "_xHHHH_" decoding of one text, alone (for callers and tests).
std::string decode_xml(std::string_view s);

}  // namespace fetcher
