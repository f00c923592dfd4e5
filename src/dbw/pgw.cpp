/*
 * Implements the database interface on libpq through a connection pool. A Pgw call leases a
 * connection, runs one statement and returns a result that no longer needs the connection.
 * Failures are joined with the statement or table they concern, and Caller_text reduces such an
 * error to a short text fit for callers. Session differs in keeping one connection leased for its
 * whole life, so session state carries over between its queries.
 */
#include "dbw/pgw.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "platform/no_destructor.h"
#include "platform/pg/codec.h"

namespace dbw {

namespace {

using platform::Fail;
using ResultPtr = std::unique_ptr<pg_result, void (*)(pg_result*)>;

// Formats names for error messages: {"etl", "load"} gives "[etl load]" and an empty list gives
// "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// The column count is checked before any destination is written. A decode failure at column i,
// however, leaves the destinations before i already filled, so callers should not use them after
// an error.
Error scan_row(const pg_result* r, int row, const std::vector<Dest>& dests) {
  int n = PQnfields(r);
  if (static_cast<size_t>(n) != dests.size())
    return Error::New("number of field descriptions must equal number of destinations, got " + std::to_string(n) +
                      " and " + std::to_string(dests.size()));
  for (int i = 0; i < n; ++i) {
    // PQgetvalue returns an empty string for NULL, so NULL is passed on as a null pointer to keep
    // the two apart.
    const char* v = PQgetisnull(r, row, i) ? nullptr : PQgetvalue(r, row, i);
    if (Error e = platform::pg::DecodeText(v, PQgetlength(r, row, i), PQftype(r, i), dests[i]))
      return platform::Errorf("can't scan into dest[" + std::to_string(i) + "] (" + PQfname(r, i) + "): %w", e);
  }
  return {};
}

// The whole result is read before the connection goes back to the pool, so
// rows never hold a connection.
class pg_rows : public Rows {
 public:
  // An empty set for a failed Query: Next returns false at once, and the caller still gets a
  // non-null object.
  pg_rows() = default;
  explicit pg_rows(ResultPtr r) : result_(std::move(r)) {}
  void Close() override { result_.reset(); }
  Error Err() const override { return err_; }
  // row_ starts at -1, so Next must come before the first Scan. With two rows it moves to 0, then
  // 1; the third call reaches 2, frees the result and returns false, after which Scan reports an
  // error.
  bool Next() override {
    if (!result_ || !err_.ok()) return false;
    if (++row_ < PQntuples(result_.get())) return true;
    result_.reset();
    return false;
  }
  Error Scan(const std::vector<Dest>& dests) override {
    if (!result_ || row_ < 0) return Error::New("Scan called without a current row");
    return scan_row(result_.get(), row_, dests);
  }

 private:
  ResultPtr result_{nullptr, PQclear};
  int row_ = -1;
  Error err_;
};

class pg_row : public Row {
 public:
  // QueryRow has no error result of its own, so a failed lease or statement is held here until
  // Scan returns it.
  explicit pg_row(Error e) : err_(std::move(e)) {}
  explicit pg_row(ResultPtr r) : result_(std::move(r)) {}
  // Reads the first row and ignores any others. The result is freed even if decoding fails, so a
  // second Scan gives Err_no_rows.
  Error Scan(const std::vector<Dest>& dests) override {
    if (err_) return err_;
    if (!result_ || PQntuples(result_.get()) == 0) return Err_no_rows();
    Error e = scan_row(result_.get(), 0, dests);
    result_.reset();
    return e;
  }

 private:
  Error err_;
  ResultPtr result_{nullptr, PQclear};
};

}  // namespace

// The order of the tests decides the text: an error that is both a timeout and a server error is
// reported as a timeout. Whatever matches none of them falls through to the last line.
std::string Caller_text(const Error& err) {
  if (!err) return "";
  if (platform::IsDeadlineExceeded(err)) return "the database did not answer in time";
  if (platform::IsCanceled(err)) return "cancelled";
  if (err.As<platform::pg::PgError>()) return "the database refused the request";
  return "database unavailable";
}

const Error& Err_no_rows() {
  // Built on the first call, which C++ makes thread-safe, and then shared by reference.
  static const platform::NoDestructor<Error> e(Error::New("no rows in result set"));
  return *e;
}

Result<std::shared_ptr<Pool>> New_connection_pool(const Context& ctx, const Pool_config& cfg) {
  platform::pg::PoolConfig pc;
  pc.conn_str = cfg.Conn_str;
  pc.min_conns = cfg.Min_conns;
  pc.max_conns = cfg.Max_conns;
  pc.reserved_conns = cfg.Reserved_conns;
  pc.max_conn_lifetime = std::chrono::duration_cast<std::chrono::microseconds>(cfg.Max_conn_lifetime);
  pc.max_conn_idle_time = std::chrono::duration_cast<std::chrono::microseconds>(cfg.Max_conn_idle_time);
  return Pool::New(ctx, std::move(pc));
}

std::unique_ptr<Pgw> New_pgw_with_timeout(std::shared_ptr<Pool> pool, int64_t db_update_timeout_ms,
                                          platform::pg::Slice slice) {
  return std::make_unique<Pgw>(std::move(pool), std::chrono::milliseconds(db_update_timeout_ms), slice);
}

void Pgw::Close() {
  if (db) db->Close();
}

// Common path of Exec, Exec_count and Exec_fresh_ctx. The lease is local, so it is given up on
// each return.
Pgw::exec_outcome Pgw::exec(const Context& ctx, const std::string& sql, const Args& args) {
  exec_outcome out;
  auto lease = db->Acquire(ctx, slice);
  if (!lease) {
    out.err = lease.error();
    return out;
  }
  auto r = (*lease)->Exec(ctx, sql, args);
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.command_tag = r->command_tag;
  if (r->result) {
    // libpq reports the count as text: "3" for an UPDATE of three rows, but an empty string for a
    // statement such as CREATE TABLE, which leaves rows_affected at its initial value.
    const char* n = PQcmdTuples(r->result.get());
    if (n && *n) std::from_chars(n, n + std::strlen(n), out.rows_affected);
  }
  return out;
}

Error Pgw::Exec(const Context& ctx, const std::string& sql, const Args& args) {
  auto o = exec(ctx, sql, args);
  if (!o.err) return {};
  // The joined error contains the SQL text, so it suits the log; use Caller_text for what goes to
  // a caller.
  return Error::Join({o.err, Error::New("pgw Exec failed for sql: " + sql + ", command tag: " + o.command_tag)});
}

Result<int64_t> Pgw::Exec_count(const Context& ctx, const std::string& sql, const Args& args) {
  auto o = exec(ctx, sql, args);
  if (!o.err) return o.rows_affected;
  return Fail(
      Error::Join({o.err, Error::New("pgw Exec_count failed for sql: " + sql + ", command tag: " + o.command_tag)}));
}

// Starts from a background context, so the statement can still run after the caller's own context
// has been cancelled. The timeout covers waiting for a connection as well as running the
// statement.
Error Pgw::Exec_fresh_ctx(const std::string& sql, const Args& args) {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), db_update_timeout);
  platform::CancelOnExit guard{cancel};
  auto o = exec(ctx, sql, args);
  if (!o.err) return {};
  return Error::Join(
      {o.err, Error::New("pgw Exec_fresh_ctx failed for sql: " + sql + ", command tag: " + o.command_tag)});
}

std::pair<std::unique_ptr<Rows>, Error> Pgw::Query(const Context& ctx, const std::string& sql, const Args& args) {
  auto fail = [&](const Error& e) {
    return std::pair<std::unique_ptr<Rows>, Error>{std::make_unique<pg_rows>(),
                                                   Error::Join({e, Error::New("pgw Query failed for sql: " + sql)})};
  };
  auto lease = db->Acquire(ctx, slice);
  if (!lease) return fail(lease.error());
  auto r = (*lease)->Exec(ctx, sql, args);
  if (!r) return fail(r.error());
  // The result moves into the rows object before the lease ends, so reading rows does not occupy a
  // connection.
  return {std::make_unique<pg_rows>(std::move(r->result)), Error()};
}

std::unique_ptr<Row> Pgw::QueryRow(const Context& ctx, const std::string& sql, const Args& args) {
  auto lease = db->Acquire(ctx, slice);
  if (!lease) return std::make_unique<pg_row>(lease.error());
  auto r = (*lease)->Exec(ctx, sql, args);
  if (!r) return std::make_unique<pg_row>(r.error());
  return std::make_unique<pg_row>(std::move(r->result));
}

Result<int64_t> Pgw::CopyFrom(const Context& ctx, const std::vector<std::string>& table,
                              const std::vector<std::string>& columns, CopyFromSource& src) {
  auto fail = [&](const Error& e) {
    return Fail(Error::Join(
        {e, Error::New("pgw CopyFrom failed for table: " + list_text(table) + ", columns: " + list_text(columns))}));
  };
  auto lease = db->Acquire(ctx, slice);
  if (!lease) return fail(lease.error());
  auto n = (*lease)->CopyFrom(ctx, table, columns, src);
  if (!n) return fail(n.error());
  return *n;
}

// Builds a private pool of at most one connection and keeps it leased, so consecutive queries
// share one server session and things like temporary tables persist between them.
Result<std::unique_ptr<Session>> Session::Open(const Context& ctx, const std::string& conn_str) {
  platform::pg::PoolConfig pc;
  pc.conn_str = conn_str;
  pc.max_conns = 1;
  auto pool = Pool::New(ctx, std::move(pc));
  if (!pool) return Fail(pool.error());
  auto lease = (*pool)->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  std::unique_ptr<Session> s(new Session());
  s->pool_ = std::move(*pool);
  s->lease_ = std::move(*lease);
  s->open_ = true;
  return s;
}

Session::~Session() {
  // The lease is dropped before the pool is closed, so the connection is back with its pool by
  // then.
  lease_ = platform::pg::Lease();
  if (pool_) pool_->Close();
}

std::unique_ptr<Row> Session::QueryRow(const Context& ctx, const std::string& sql, const Args& args) {
  if (Broken()) return std::make_unique<pg_row>(Error::New("the database session is closed"));
  auto r = lease_->Exec(ctx, sql, args);
  if (!r) return std::make_unique<pg_row>(r.error());
  return std::make_unique<pg_row>(std::move(r->result));
}

// open_ is tested first, so the lease is not touched in a session that was never opened. Once the
// connection is no longer reusable, QueryRow returns an error instead of reconnecting, since a new
// connection would lack the old session state.
bool Session::Broken() const { return !open_ || !lease_->reusable(); }

}  // namespace dbw
