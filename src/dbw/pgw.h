// Pgw: the DBW over our PostgreSQL connection pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dbw/dbw.h"
#include "platform/pg/pg.h"

namespace dbw {

using Pool = platform::pg::Pool;

struct Pool_config {
  std::string Conn_str;
  int64_t Db_update_timeout_ms = 0;
  int32_t Min_conns = 0;
  int32_t Max_conns = 0;
  // Of Max_conns, kept for a Pgw made with Slice::Reserved (status reads).
  int32_t Reserved_conns = 0;
  // Zero means no limit. The start-up passes zero for both, and we read it
  // as "keep connections until they fail" rather than "expire at once":
  // closing every connection on return would cost a connect per statement
  // for no benefit, and the system relies only on at most Max_conns
  // connections being open at once.
  std::chrono::nanoseconds Max_conn_lifetime{0};
  std::chrono::nanoseconds Max_conn_idle_time{0};
};

// Parses the connection string (its error is returned unchanged) and makes
// the pool; connects nothing: an unreachable server shows at the first statement.
Result<std::shared_ptr<Pool>> New_connection_pool(const Context& ctx, const Pool_config& cfg);

class Pgw : public DBW {
 public:
  Pgw(std::shared_ptr<Pool> db, std::chrono::milliseconds db_update_timeout,
      platform::pg::Slice slice = platform::pg::Slice::General)
      : db(std::move(db)), db_update_timeout(db_update_timeout), slice(slice) {}
  ~Pgw() override = default;

  void Close() override;
  Result<int64_t> CopyFrom(const Context& ctx, const std::vector<std::string>& table,
                           const std::vector<std::string>& columns, CopyFromSource& src) override;
  Error Exec(const Context& ctx, const std::string& sql, const Args& args = {}) override;
  Result<int64_t> Exec_count(const Context& ctx, const std::string& sql, const Args& args = {}) override;
  Error Exec_fresh_ctx(const std::string& sql, const Args& args = {}) override;
  std::pair<std::unique_ptr<Rows>, Error> Query(const Context& ctx, const std::string& sql,
                                                const Args& args = {}) override;
  std::unique_ptr<Row> QueryRow(const Context& ctx, const std::string& sql, const Args& args = {}) override;

 private:
  struct exec_outcome {
    std::string command_tag;
    int64_t rows_affected = 0;
    Error err;
  };
  exec_outcome exec(const Context& ctx, const std::string& sql, const Args& args);

  std::shared_ptr<Pool> db;
  std::chrono::milliseconds db_update_timeout;
  platform::pg::Slice slice;
};

// `slice`: which of the pool's connections its statements may take.
std::unique_ptr<Pgw> New_pgw_with_timeout(std::shared_ptr<Pool> pool, int64_t db_update_timeout_ms,
                                          platform::pg::Slice slice = platform::pg::Slice::General);

// One connection held for the session's whole life, for what PostgreSQL
// keeps per session (advisory locks): a pool would hand the connection to
// other callers, or swap it for a new one, and the state would go with it.
class Session {
 public:
  // Connects now.
  static Result<std::unique_ptr<Session>> Open(const Context& ctx, const std::string& conn_str);
  ~Session();
  std::unique_ptr<Row> QueryRow(const Context& ctx, const std::string& sql, const Args& args = {});
  // The connection failed: what the session held on the server is gone.
  bool Broken() const;

 private:
  Session() = default;
  std::shared_ptr<Pool> pool_;
  platform::pg::Lease lease_;
  bool open_ = false;
};

// The error QueryRow's Scan returns when the query gave no row.
const Error& Err_no_rows();

}  // namespace dbw
