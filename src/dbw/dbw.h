// The one database interface every module talks to PostgreSQL through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/time.h"

namespace dbw {

using platform::Context;
using platform::Error;
// Database times: UTC microseconds, 0001-01-01 to 9999-12-31 and beyond.
using SysTime = platform::Time;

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
using Value = std::variant<std::monostate, bool, int16_t, int32_t, int64_t, double, std::string, Bytes, SysTime,
                           Interval, std::vector<int32_t>, std::vector<int64_t>, Json>;
using Args = std::vector<Value>;

// A destination of Scan. Optional destinations take NULL; plain ones fail on NULL.
using Dest = std::variant<bool*, int16_t*, int32_t*, int64_t*, double*, std::string*, Bytes*, SysTime*,
                          std::vector<int32_t>*, std::vector<int64_t>*, std::optional<bool>*,
                          std::optional<int32_t>*, std::optional<int64_t>*, std::optional<double>*,
                          std::optional<std::string>*, std::optional<SysTime>*, Interval*, std::optional<Interval>*>;

class Rows {
 public:
  virtual ~Rows() = default;
  virtual void Close() = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
  virtual Error Scan(const std::vector<Dest>& dests) = 0;
};

class Row {
 public:
  virtual ~Row() = default;
  virtual Error Scan(const std::vector<Dest>& dests) = 0;
};

// Rows for COPY, pulled one at a time.
class CopyFromSource {
 public:
  virtual ~CopyFromSource() = default;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
  // Fills `out` with the current row's values in column order.
  virtual Error Values(std::vector<Value>& out) = 0;
};

template <class T>
using Result = platform::Result<T>;

class DBW {
 public:
  virtual ~DBW() = default;
  virtual void Close() = 0;
  virtual Result<int64_t> CopyFrom(const Context& ctx, const std::vector<std::string>& table,
                                   const std::vector<std::string>& columns, CopyFromSource& src) = 0;
  virtual Error Exec(const Context& ctx, const std::string& sql, const Args& args = {}) = 0;
  virtual Result<int64_t> Exec_count(const Context& ctx, const std::string& sql, const Args& args = {}) = 0;
  virtual Error Exec_fresh_ctx(const std::string& sql, const Args& args = {}) = 0;
  // Never null; on failure the rows are empty and the error is returned.
  virtual std::pair<std::unique_ptr<Rows>, Error> Query(const Context& ctx, const std::string& sql,
                                                        const Args& args = {}) = 0;
  virtual std::unique_ptr<Row> QueryRow(const Context& ctx, const std::string& sql, const Args& args = {}) = 0;
};

}  // namespace dbw
