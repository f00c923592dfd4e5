// Decoding of compressed bodies (Content-Encoding, gRPC's gzip), with a cap
// on what they may grow to and a failure for a stream cut short: zlib on its
// own would hand back the part it had.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

struct Inflated {
  enum class Fault { none, too_large, cut_short, corrupt, unsupported };
  std::string body;
  Fault fault = Fault::none;
  std::string detail;  // what went wrong, for an error text
};

// `coding`: "gzip" or "x-gzip" (members one after another, as RFC 1952
// allows), "deflate" (zlib, or raw deflate as some servers send it), or
// "identity"/"" (as it is). Anything else is unsupported.
Inflated Inflate(std::string_view coding, std::string_view data, size_t max_bytes);

}  // namespace platform::http
