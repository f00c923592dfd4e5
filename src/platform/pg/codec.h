// Conversions between values and PostgreSQL's wire formats: text
// parameters, binary COPY rows and text result values.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/pg/value.h"

namespace platform::pg {

// Type OIDs we encode or decode.
namespace oid {
inline constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
                          kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
                          kTimestamp = 1114, kTimestamptz = 1184, kInterval = 1186, kNumeric = 1700, kJsonb = 3802,
                          kInt2Array = 1005, kInt4Array = 1007, kInt8Array = 1016, kName = 19;
}

// Parameters in text format; NULL for monostate. The strings live as long as the buffer.
class ParamBuffer {
 public:
  Error Encode(const Args& args);
  const char* const* values() const { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> ptrs_;
};

// Text form of one value as a parameter; false for NULL.
Error EncodeText(const Value& v, std::string& out, bool& is_null);

// Rows of a binary COPY, for columns of the given types.
class CopyEncoder {
 public:
  explicit CopyEncoder(std::vector<unsigned> types) : types_(std::move(types)) {}
  static void Header(std::string& buf);
  static void Trailer(std::string& buf);
  // Appends one row; on error the buffer is left as it was.
  Error Row(std::string& buf, const std::vector<Value>& row) const;

 private:
  Error field(std::string& buf, unsigned type, const Value& v) const;
  std::vector<unsigned> types_;
};

// Writers of binary COPY rows and fields.
namespace copy_field {
inline void put_be(std::string& buf, std::unsigned_integral auto v) {
  if constexpr (sizeof v > 1) v = std::byteswap(v);
  buf.append(reinterpret_cast<const char*>(&v), sizeof v);
}
inline void Count(std::string& buf, size_t n) { put_be(buf, static_cast<uint16_t>(n)); }
inline void Null(std::string& buf) { put_be(buf, uint32_t{0xFFFFFFFF}); }
inline void Bytes(std::string& buf, std::string_view s) {  // text, varchar, bytea
  put_be(buf, static_cast<uint32_t>(s.size()));
  buf.append(s);
}
inline void Int8(std::string& buf, int64_t v) {
  put_be(buf, uint32_t{8});
  put_be(buf, static_cast<uint64_t>(v));
}
inline void Float8(std::string& buf, double v) {
  put_be(buf, uint32_t{8});
  put_be(buf, std::bit_cast<uint64_t>(v));
}
inline void Bool(std::string& buf, bool v) {
  put_be(buf, uint32_t{1});
  buf += static_cast<char>(v ? 1 : 0);
}
// timestamp and timestamptz: microseconds since 2000-01-01T00:00:00Z.
inline void Timestamp(std::string& buf, int64_t micros_since_2000) { Int8(buf, micros_since_2000); }
inline constexpr int64_t kEpochUnixSeconds = 946684800;
}  // namespace copy_field

// Decodes one text-format result value of type `type` into `dest`.
// `value` is null for SQL NULL.
Error DecodeText(const char* value, int len, unsigned type, const Dest& dest);

// Parsers of PostgreSQL's text output (session: ISO dates, UTC, postgres intervals).
Result<Time> ParseTimestamp(std::string_view s);
Result<Interval> ParseInterval(std::string_view s);

}  // namespace platform::pg
