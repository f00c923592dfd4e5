// A libpq connection pool of our own, with cancellation through contexts,
// text-format parameters, binary COPY and structured server errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/pg/value.h"

struct pg_conn;
struct pg_result;

namespace platform::pg {

// A PostgreSQL server error, carried as the payload of the Error that reports
// it; find it with err.As<PgError>() also through wraps and joins.
struct PgError : ErrorPayload {
  std::string severity;
  std::string severity_unlocalized;
  std::string code;  // SQLSTATE
  std::string message;
  std::string detail;
  std::string hint;
  int32_t position = 0;
  int32_t internal_position = 0;
  std::string internal_query;
  std::string where;
  std::string schema_name;
  std::string table_name;
  std::string column_name;
  std::string data_type_name;
  std::string constraint_name;
  std::string file;
  int32_t line = 0;
  std::string routine;

  // "<message> (SQLSTATE <code>)"
  std::string Text() const;
};

// The SQLSTATE of the first server error in `err`, or "" when there is none.
std::string Sqlstate(const Error& err);

struct PoolConfig {
  std::string conn_str;
  int32_t min_conns = 0;
  int32_t max_conns = 4;
  // Zero means no limit (see Pool).
  std::chrono::microseconds max_conn_lifetime{0};
  std::chrono::microseconds max_conn_idle_time{0};
  // How often idle connections are checked and the minimum is topped up.
  std::chrono::milliseconds health_check_period{1000};
  // Of max_conns, this many are Slice::Reserved callers' alone: they hold at
  // most these, the others together at most max_conns - reserved_conns, so
  // neither kind of work can keep the other from a connection.
  int32_t reserved_conns = 0;
};

// Which share of a pool's connections a caller takes from. With no reserved
// connections configured, Reserved callers share the General ones.
enum class Slice { General, Reserved };

class Pool;

// One open server connection. Used by one thread at a time, through a Lease.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Outcome {
    std::unique_ptr<pg_result, void (*)(pg_result*)> result{nullptr, nullptr};
    std::string command_tag;
  };
  // Runs one statement; args are bound to $1.. as text (the server infers their types).
  // Without args the text may hold several statements; the last one's result counts.
  Result<Outcome> Exec(const Context& ctx, const std::string& sql, const Args& args);
  // Runs a script of several statements without parameters (simple query protocol).
  Error ExecScript(const Context& ctx, const std::string& sql);
  // COPY ... FROM STDIN (FORMAT binary) of all rows of `src`; one statement.
  Result<int64_t> CopyFrom(const Context& ctx, const std::vector<std::string>& table,
                           const std::vector<std::string>& columns, CopyFromSource& src);

  // False once the connection failed or its state is unknown; it is then closed, not reused.
  bool reusable() const;

 private:
  friend class Pool;
  Conn() = default;
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& values);
  // Waits until the socket is ready for `events` or the context ends. Returns
  // 1 when ready, 0 when the context ended, -1 on a poll failure.
  int wait_socket(const Context& ctx, short events, Clock::time_point limit);
  Result<Outcome> collect(const Context& ctx);
  Error send_cancel();
  Error copy_send_failure(const Context& ctx);
  // True when the idle connection has been closed by the server meanwhile.
  bool closed_while_idle();
  Result<std::vector<unsigned>> column_types(const Context& ctx, const std::string& qualified_table,
                                             const std::string& column_list);

  pg_conn* conn_ = nullptr;
  void* cancel_ = nullptr;  // PGcancel*
  int wake_fd_ = -1;        // eventfd written when the running statement's context ends
  bool broken_ = false;
  Clock::time_point created_at_{};
  Clock::time_point last_used_{};
  std::map<std::string, std::vector<unsigned>> copy_types_;  // per "table|columns"
  std::string buf_;                                          // COPY data buffer, reused
};

// A borrowed connection: returned to its pool when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c, Slice s)
      : pool_(std::move(p)), conn_(std::move(c)), slice_(s) {}
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  Slice slice_ = Slice::General;
};

// Connections are opened on demand up to max_conns; a background thread keeps
// min_conns open and drops idle connections the server has closed, so a
// server restart costs no failed statement once the pool has noticed. A
// caller finding all connections in use waits until one is returned or its
// context ends. Creating the pool opens nothing. Zero lifetime or idle time
// means "no limit": a connection is kept until it fails or the pool closes.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the connection string (the parse error is returned unchanged) and
  // checks the limits; connects nothing.
  static Result<std::shared_ptr<Pool>> New(const Context& ctx, PoolConfig cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> Acquire(const Context& ctx, Slice slice = Slice::General);
  // Closes idle connections, refuses new work, waits for leased connections to come back.
  void Close();

  struct Stats {
    int total = 0;  // open or opening
    int idle = 0;
    int waiting = 0;  // callers waiting for a connection
  };
  Stats stats() const;

 private:
  friend class Lease;
  Pool(PoolConfig cfg, std::vector<std::string> keys, std::vector<std::string> values);
  void give_back(std::unique_ptr<Conn> c, Slice slice);
  void maintain(std::stop_token st);
  bool expired(const Conn& c, Clock::time_point now) const;

  PoolConfig cfg_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any maint_cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int total_ = 0;
  int leased_[2] = {0, 0};  // leased (or opening), by Slice
  int waiting_ = 0;
  bool closed_ = false;
  std::jthread maintainer_;
};

}  // namespace platform::pg
