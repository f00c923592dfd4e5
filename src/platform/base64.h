// Base64 (RFC 4648) in the standard and URL alphabets. One decoder serves
// every caller; the options say how strict it is.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

enum class Base64Alphabet {
  Standard,  // + and /
  Url,       // - and _
  Either,    // both accepted (HTTP2-Settings from lenient peers)
};

enum class Base64Padding {
  Required,  // every group complete, '=' where bytes are missing
  Optional,  // trailing '=' may be left out
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Required;
  bool skip_line_breaks = false;  // '\r' and '\n' anywhere are ignored
};

// Encodes `data`; with `pad` false the trailing '=' are left out.
std::string Base64Encode(std::string_view data, bool pad = true, Base64Alphabet alphabet = Base64Alphabet::Standard);
void AppendBase64(std::string& out, std::string_view data, bool pad = true,
                  Base64Alphabet alphabet = Base64Alphabet::Standard);

// Decodes `text`, appending the bytes to `out`. On a fault the error is
// "illegal base64 data at input byte N" and `out` holds what was decoded so far.
Error AppendBase64Decoded(std::string& out, std::string_view text, const Base64Options& options = {});
Result<std::string> Base64Decode(std::string_view text, const Base64Options& options = {});

}  // namespace platform
