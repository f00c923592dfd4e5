// Values bound as statement arguments or COPY cells, destinations of a scan,
// and the source of a COPY's rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/time.h"

namespace platform::pg {

// Raw bytes (bytea).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
// JSON document bytes (json/jsonb parameter).
struct Json {
  std::string data;
  friend bool operator==(const Json&, const Json&) = default;
};
// A duration bound as an interval.
using Interval = std::chrono::microseconds;

// A statement argument or a COPY value. monostate is SQL NULL.
using Value = std::variant<std::monostate, bool, int16_t, int32_t, int64_t, double, std::string, Bytes, Time, Interval,
                           std::vector<int32_t>, std::vector<int64_t>, Json>;
using Args = std::vector<Value>;

// A destination of a scan. Optional destinations take NULL; plain ones fail on NULL.
using Dest = std::variant<bool*, int16_t*, int32_t*, int64_t*, double*, std::string*, Bytes*, Time*,
                          std::vector<int32_t>*, std::vector<int64_t>*, std::optional<bool>*, std::optional<int32_t>*,
                          std::optional<int64_t>*, std::optional<double>*, std::optional<std::string>*,
                          std::optional<Time>*, Interval*, std::optional<Interval>*>;

// Rows for COPY, pulled one at a time.
//
// A source may also write its rows in binary COPY form itself, sparing a
// Value per cell: when WritesBinaryRows accepts the target columns' types,
// CopyFrom calls BinaryRow for every row and never Values.
class CopyFromSource {
 public:
  virtual ~CopyFromSource() = default;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
  // Fills `out` with the current row's values in column order.
  virtual Error Values(std::vector<Value>& out) = 0;

  // Whether BinaryRow can write rows for columns of these type OIDs.
  virtual bool WritesBinaryRows(std::span<const unsigned> /*types*/) const { return false; }
  // Appends the current row (its field count, then the fields; see copy_field in codec.h).
  virtual Error BinaryRow(std::string& /*buf*/) { return Error::New("this COPY source writes no binary rows"); }
};

}  // namespace platform::pg
