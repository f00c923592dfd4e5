/*
 * Converts RPC messages, timeouts and errors to and from their wire forms. A received body goes
 * through DecodeEnvelopes, which cuts it into views, and a compressed payload can then go to
 * Gunzip; Gzip and EncodeEnvelope serve the opposite direction. The timeout parsers yield
 * durations that DeadlineAfter can place on the steady clock. An error is rendered from the same
 * code, message and details either as JSON or as protobuf bytes. The functions share no state.
 */
#include "platform/rpc/wire.h"

#include "platform/http/inflate.h"

#include <zlib.h>

#include <fmt/format.h>

namespace platform::rpc {

std::string EncodeEnvelope(uint8_t flags, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  uint32_t n = uint32_t(payload.size());
  out.push_back(char(flags));
  // The shifts put the most significant byte first whatever the host's byte order: a length of 258
  // is written as 00 00 01 02.
  out.push_back(char((n >> 24) & 0xff));
  out.push_back(char((n >> 16) & 0xff));
  out.push_back(char((n >> 8) & 0xff));
  out.push_back(char(n & 0xff));
  out.append(payload);
  return out;
}

// The envelopes hold views into `body`, so the bytes behind it must outlive them. An empty body
// gives an empty list, and an error discards the envelopes already split off.
Result<std::vector<Envelope>> DecodeEnvelopes(std::string_view body, size_t max_bytes) {
  std::vector<Envelope> out;
  while (!body.empty()) {
    // This also keeps the `body.size() - 5` below from wrapping around.
    if (body.size() < 5)
      return Fail(NewError(Code::InvalidArgument,
                           "protocol error: incomplete envelope: " + std::to_string(body.size()) + " byte prefix"));
    // Going through uint8_t stops bytes from 0x80 up being sign-extended where char is signed.
    auto b = [&](size_t i) { return uint32_t(uint8_t(body[i])); };
    uint32_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    // Tested before completeness, so an oversized length is reported as such even when its payload
    // is cut short.
    if (n > max_bytes)
      return Fail(NewError(Code::ResourceExhausted,
                           fmt::format("message size {} is larger than configured max {}", n, max_bytes)));
    if (body.size() - 5 < n)
      return Fail(NewError(Code::InvalidArgument, fmt::format("protocol error: promised {} bytes in enveloped "
                                                              "message, got {} bytes",
                                                              n, body.size() - 5)));
    out.push_back(Envelope{uint8_t(body[0]), body.substr(5, n)});
    body.remove_prefix(5 + n);
  }
  return out;
}

std::optional<std::chrono::milliseconds> ParseConnectTimeout(std::string_view v) {
  // Ten digits reach at most 9,999,999,999, so the sum below cannot overflow.
  if (v.empty() || v.size() > 10) return std::nullopt;
  int64_t ms = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view v) {
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  // All but the last character must be digits; the last is the unit. "100m" gives n = 100 and then
  // 100 milliseconds.
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Clamp the largest values so the nanosecond count cannot overflow.
  constexpr int64_t kMaxHours = 2562047;  // about 292 years in nanoseconds
  switch (v.back()) {
    // Eight digits allow 99,999,999 hours, which is cut to 2,562,047 here; the same number of
    // seconds or smaller units fits without a clamp.
    case 'H': return duration_cast<nanoseconds>(hours(std::min(n, kMaxHours)));
    case 'M': return duration_cast<nanoseconds>(minutes(std::min(n, kMaxHours * 60)));
    case 'S': return duration_cast<nanoseconds>(seconds(n));
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::nanoseconds d) {
  using Tp = std::chrono::steady_clock::time_point;
  auto dd = std::chrono::duration_cast<Tp::duration>(d);
  if (dd.count() < 0) return now;
  // Compares with the room left on the clock, because computing `now + dd` first could overflow.
  if (dd > Tp::max() - now) return std::nullopt;
  return now + dd;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room for
  // the whole stream; the resize below cuts the string to the bytes written.
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> Gunzip(std::string_view data, size_t max_bytes) {
  auto r = http::Inflate("gzip", data, max_bytes);
  switch (r.fault) {
    case http::Inflated::Fault::none: return std::move(r.body);
    case http::Inflated::Fault::too_large:
      return Fail(NewError(Code::ResourceExhausted,
                           fmt::format("message is larger than configured max {} after decompression", max_bytes)));
    default: return Fail(NewError(Code::InvalidArgument, "decompress gzip: invalid or truncated data"));
  }
}

std::string ConnectErrorJson(Code code, std::string_view message, const std::vector<google::protobuf::Any>& details) {
  std::string out = "{\"code\":" + JsonQuote(CodeName(code));
  if (!message.empty()) out += ",\"message\":" + JsonQuote(message);
  if (!details.empty()) {
    out += ",\"details\":[";
    for (size_t i = 0; i < details.size(); ++i) {
      const auto& d = details[i];
      std::string_view type = d.type_url();
      // Keeps what follows the last slash: "host/pkg.Msg" becomes "pkg.Msg", and a URL without a
      // slash is used whole.
      if (auto slash = type.rfind('/'); slash != std::string_view::npos) type.remove_prefix(slash + 1);
      if (i) out += ',';
      out += "{\"type\":" + JsonQuote(type) + ",\"value\":" + JsonQuote(Base64Encode(d.value(), false)) + "}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

namespace {
// Base-128 varint, low seven bits first, with the high bit set on every byte but the last: 300
// becomes AC 02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
void put_bytes(std::string& out, int field, std::string_view data) {
  // The tag is the field number shifted by three, plus wire type 2 for length-delimited data:
  // field 3 gives 0x1A.
  put_varint(out, uint64_t(field) << 3 | 2);
  put_varint(out, data.size());
  out.append(data);
}
}  // namespace

std::string GrpcStatusProto(Code code, std::string_view message, const std::vector<google::protobuf::Any>& details) {
  // google.rpc.Status: 1 code (int32), 2 message (string), 3 details (Any).
  std::string out;
  // Zero and empty fields are left out, as proto3 does for defaults, so Ok with no message or
  // details encodes to an empty string.
  if (code != Code::Ok) {
    put_varint(out, 1 << 3 | 0);
    put_varint(out, uint64_t(code));
  }
  if (!message.empty()) put_bytes(out, 2, message);
  for (const auto& d : details) put_bytes(out, 3, d.SerializeAsString());
  return out;
}

}  // namespace platform::rpc
