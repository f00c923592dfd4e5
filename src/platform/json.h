// JSON text pieces shared by the RPC layer and the row writers.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct JsonStringOptions {
  // Also escape <, > and & (as \u003c, \u003e, \u0026) and U+2028/U+2029, so
  // the text can sit inside HTML or a JavaScript literal.
  bool html_safe = false;
};

// Appends `s` as a quoted JSON string. Quotes, backslashes and control
// characters are escaped; bytes that are not valid UTF-8 become \ufffd, so
// the output is always valid UTF-8 whatever the input.
void AppendJsonString(std::string& out, std::string_view s, JsonStringOptions options = {});
std::string JsonQuote(std::string_view s, JsonStringOptions options = {});

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates, past U+10FFFF, truncated).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace platform
