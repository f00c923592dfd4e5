// The one database interface every module talks to PostgreSQL through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/pg/value.h"
#include "platform/time.h"

namespace dbw {

using platform::Context;
using platform::Error;
// Database times: UTC microseconds, 0001-01-01 to 9999-12-31 and beyond.
using SysTime = platform::Time;

// Values, scan destinations and the COPY source live with the PostgreSQL client.
using platform::pg::Args;
using platform::pg::Bytes;
using platform::pg::CopyFromSource;
using platform::pg::Dest;
using platform::pg::Interval;
using platform::pg::Json;
using platform::pg::Value;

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

// What a caller is told of a database error: a short text without the
// server's address, the statement or the driver's wording; the log keeps those.
std::string Caller_text(const Error& err);

}  // namespace dbw
