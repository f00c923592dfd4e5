/*
 * Decodes a complete in-memory body according to its content coding and reports failure through
 * the result's fault instead of throwing its own errors. Inflate picks the zlib framing, and run
 * drives the decompression loop through a fixed stack buffer, checking the size cap before each
 * append.
 */
#include "platform/http/inflate.h"

#include <zlib.h>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/trim.h"

namespace platform::http {

namespace {

using Fault = Inflated::Fault;

Inflated failed(Fault f, std::string detail) {
  Inflated out;
  out.fault = f;
  out.detail = std::move(detail);
  return out;
}

// One pass of zlib over `data` with the given window bits; gzip members that
// follow one another are read on.
Inflated run(std::string_view data, size_t max_bytes, int window_bits, bool members) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return failed(Fault::corrupt, "cannot start the inflater");
  // Frees zlib's state on every return below; it is declared only after initialisation succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  Inflated out;
  char buf[32768];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Checked before appending, so the body never grows past max_bytes, however far a small input
    // expands.
    if (out.body.size() + got > max_bytes)
      return failed(Fault::too_large, fmt::format("decoded body exceeds {} bytes", max_bytes));
    out.body.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Bytes left after a gzip member must form another member, or the whole body fails. The
      // reset keeps the input position, so decoding resumes right there.
      if (!members || zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) return failed(Fault::corrupt, "cannot restart the inflater");
      continue;
    }
    // Z_BUF_ERROR is not listed: it only means no progress was possible, which the check below
    // recognises. Used-up input with output still produced loops again, since zlib may hold more.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
      return failed(Fault::corrupt, fmt::format("compressed body is corrupt ({})", zs.msg ? zs.msg : "bad data"));
    // Input used up before the stream's end: the body was cut short.
    if (zs.avail_in == 0 && got == 0) return failed(Fault::cut_short, "compressed body cut short");
  }
}

}  // namespace

Inflated Inflate(std::string_view coding, std::string_view data, size_t max_bytes) {
  coding = TrimBlanks(coding);
  if (coding.empty() || EqualFoldAscii(coding, "identity")) {
    if (data.size() > max_bytes) return failed(Fault::too_large, fmt::format("body exceeds {} bytes", max_bytes));
    Inflated out;
    out.body = std::string(data);
    return out;
  }
  // Adding 16 to the window bits makes zlib expect a gzip wrapper; 15 alone expects a zlib one,
  // and a negative value none.
  if (EqualFoldAscii(coding, "gzip") || EqualFoldAscii(coding, "x-gzip")) return run(data, max_bytes, 15 + 16, true);
  if (EqualFoldAscii(coding, "deflate")) {
    Inflated z = run(data, max_bytes, 15, false);
    // Only a corrupt result justifies the raw retry; a body too large or cut short keeps its own
    // fault.
    if (z.fault != Fault::corrupt) return z;
    return run(data, max_bytes, -15, false);  // raw deflate, as some servers send it
  }
  return failed(Fault::unsupported, fmt::format("unsupported content encoding \"{}\"", coding.substr(0, 40)));
}

}  // namespace platform::http
