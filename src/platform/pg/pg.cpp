/*
 * Runs statements and binary COPY over libpq connections and shares those connections through a
 * bounded pool. Acquire hands out an idle connection or opens one, wrapped in a Lease whose
 * release brings it back through give_back. Statement waits go through wait_socket, which polls
 * the socket together with an eventfd so that an ended context can interrupt them; collect then
 * reads the results. When a connection's protocol state can no longer be relied on, broken_ is set
 * and give_back drops it instead of reusing it. Pool counters are guarded by mu_, which is
 * released while connections are opened or closed; a background thread trims idle connections and
 * tops them up.
 */
#include "platform/pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/pg/codec.h"

namespace platform::pg {

namespace {

// Writes to `fd` (the eventfd a socket wait polls with the socket) when the
// context ends, so that the wait returns.
Registration wake_on_done(const Context& ctx, int fd) {
  // The callback captures the descriptor by value. A write adds to the eventfd's counter, and poll
  // reports it readable until the counter is read back, so a wake-up that comes before the poll
  // starts is not lost.
  return ctx.OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
}

// A null pointer gives an empty string. libpq ends its messages with a newline, so "timeout \n"
// becomes "timeout".
std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// A field that is absent or does not start with a number gives 0, because from_chars leaves n
// untouched when it fails.
int32_t int_field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  int32_t n = 0;
  if (v) std::from_chars(v, v + std::strlen(v), n);
  return n;
}

Error server_error(const PGresult* r) {
  // libpq reports its own failures (a lost connection) as results without server fields.
  if (!PQresultErrorField(r, PG_DIAG_SQLSTATE)) return Error::New(trimmed(PQresultErrorMessage(r)));
  auto e = std::make_shared<PgError>();
  e->severity = field(r, PG_DIAG_SEVERITY);
  e->severity_unlocalized = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  e->code = field(r, PG_DIAG_SQLSTATE);
  e->message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e->detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  e->hint = field(r, PG_DIAG_MESSAGE_HINT);
  e->position = int_field(r, PG_DIAG_STATEMENT_POSITION);
  e->internal_position = int_field(r, PG_DIAG_INTERNAL_POSITION);
  e->internal_query = field(r, PG_DIAG_INTERNAL_QUERY);
  e->where = field(r, PG_DIAG_CONTEXT);
  e->schema_name = field(r, PG_DIAG_SCHEMA_NAME);
  e->table_name = field(r, PG_DIAG_TABLE_NAME);
  e->column_name = field(r, PG_DIAG_COLUMN_NAME);
  e->data_type_name = field(r, PG_DIAG_DATATYPE_NAME);
  e->constraint_name = field(r, PG_DIAG_CONSTRAINT_NAME);
  e->file = field(r, PG_DIAG_SOURCE_FILE);
  e->line = int_field(r, PG_DIAG_SOURCE_LINE);
  e->routine = field(r, PG_DIAG_SOURCE_FUNCTION);
  // A server result without a primary message still gets a readable text, from libpq's full
  // message.
  if (e->message.empty()) e->message = trimmed(PQresultErrorMessage(r));
  // Built before the next line because e is moved there, and the order in which call arguments are
  // evaluated is not fixed.
  std::string text = e->Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

void clear_result(pg_result* r) { PQclear(r); }

using ResultPtr = std::unique_ptr<pg_result, void (*)(pg_result*)>;

// Quotes one identifier part.
std::string quote_ident(const std::string& s) {
  // An embedded quote is doubled, so a"b becomes "a""b". A dot stays inside the quotes as part of
  // the name, which is why schema and table have to be passed separately.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Bounds two waits: the one in collect() after a cancel request, and the clean end of an aborted
// COPY in CopyFrom().
constexpr auto kCancelGrace = std::chrono::seconds(5);

}  // namespace

std::string PgError::Text() const {
  if (code.empty()) return message;
  return message + " (SQLSTATE " + code + ")";
}

// Gives an empty string for errors without a PgError payload, such as a lost connection, so
// comparing the result with a code is simply false for them.
std::string Sqlstate(const Error& err) {
  const PgError* p = err.As<PgError>();
  return p ? p->code : "";
}

// ---------------------------------------------------------------- Conn

Conn::~Conn() {
  // Each member is tested because Open() can fail at any stage and destroy a half-built object.
  if (cancel_) PQfreeCancel(static_cast<PGcancel*>(cancel_));
  if (conn_) PQfinish(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// PQTRANS_IDLE excludes a running command as well as an open or failed transaction. A connection
// returned in the middle of a transaction is therefore closed, not rolled back and kept.
bool Conn::reusable() const {
  return !broken_ && conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

// Returns 1 when the socket has an event, 0 when the context ended or the limit passed, and -1
// when poll failed. Callers that set a limit check ctx.Done() to tell the two meanings of 0 apart.
int Conn::wait_socket(const Context& ctx, short events, Clock::time_point limit) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{PQsocket(conn_), events, 0}, pollfd{wake_fd_, POLLIN, 0}};
    int timeout_ms = -1;
    if (limit != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - MonotonicNow()).count();
      // The cast above rounds down, so 2.7 ms left counts as 2 and the added 1 keeps poll from
      // returning just short of the limit. The cap of 60,000 ms keeps the value within int; a
      // longer limit is reached by going round the loop again.
      timeout_ms = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 60'000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Errors and hang-ups count as ready too, since poll reports them in revents unasked. The
    // libpq call that follows then finds the failure.
    if (fds[0].revents) return 1;
    if (fds[1].revents) {
      // A wake-up left over from an earlier statement's context says nothing about this one.
      uint64_t drain;
      // One read resets the counter to zero; the next fails because the descriptor is
      // non-blocking, and that ends the loop. Without draining, poll would return at once every
      // time.
      while (::read(wake_fd_, &drain, sizeof drain) > 0) {}
    }
    if (ctx.Done()) return 0;
    if (limit != Clock::time_point::max() && MonotonicNow() >= limit) return 0;
  }
}

// Connects step by step without blocking, so that both the context and connect_timeout can end the
// attempt. keys and values must be of equal length. An early return destroys c and with it
// whatever was already created.
Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& values) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::unique_ptr<Conn> c(new Conn());
  c->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) return Fail("failed to create eventfd");
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  // libpq finds the end of both arrays by a null keyword. The pointers refer to the strings in
  // keys and values, so those must not change before the call below.
  k.push_back(nullptr);
  v.push_back(nullptr);
  c->conn_ = PQconnectStartParams(k.data(), v.data(), 0);
  if (!c->conn_) return Fail("failed to connect: out of memory");
  if (PQstatus(c->conn_) == CONNECTION_BAD) return Fail("failed to connect: " + trimmed(PQerrorMessage(c->conn_)));

  Registration reg = wake_on_done(ctx, c->wake_fd_);
  // connect_timeout bounds the whole attempt; libpq enforces it only when connecting blockingly.
  Clock::time_point limit = Clock::time_point::max();
  // A value of 10 gives ten seconds and 1 is raised to 2, while 0, a negative number or text that
  // does not parse leaves the attempt without a limit.
  for (size_t i = 0; i < keys.size(); ++i) {
    int secs = 0;
    if (keys[i] == "connect_timeout" &&
        std::from_chars(values[i].data(), values[i].data() + values[i].size(), secs).ec == std::errc() && secs > 0)
      limit = MonotonicNow() + std::chrono::seconds(std::max(secs, 2));
  }
  // libpq requires the first wait to be for writing, before PQconnectPoll has been called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail("failed to connect: " + trimmed(PQerrorMessage(c->conn_)));
    // The socket is looked up anew for each wait, which matters here because libpq may change
    // sockets between polls, for example when it tries another host.
    int w = c->wait_socket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, limit);
    if (w == 0 && !ctx.Done()) return Fail("failed to connect: timeout expired");
    if (w == 0) return Fail(ctx.Err());
    if (w < 0) return Fail("failed to connect: poll failed");
    st = PQconnectPoll(c->conn_);
  }
  // The registration goes first and the drain follows, so that the connection starts its working
  // life without a wake-up from the connecting context.
  reg.reset();
  uint64_t drain;
  while (::read(c->wake_fd_, &drain, sizeof drain) > 0) {}
  // libpq's default processor prints server notices to stderr; this one discards them.
  PQsetNoticeProcessor(
      c->conn_, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c->conn_, 0) != 0) return Fail("failed to set blocking mode");
  c->cancel_ = PQgetCancel(c->conn_);
  c->created_at_ = c->last_used_ = MonotonicNow();
  return c;
}

// PQcancel opens a separate connection to the server and blocks until the request is delivered.
// Success says nothing about the statement: its outcome still has to be read with collect().
Error Conn::send_cancel() {
  if (!cancel_) return Error::New("no cancel handle");
  char err[256] = {0};
  if (!PQcancel(static_cast<PGcancel*>(cancel_), err, sizeof err)) return Error::New(trimmed(err));
  return {};
}

bool Conn::closed_while_idle() {
  if (broken_ || !conn_ || PQstatus(conn_) != CONNECTION_OK) return true;
  // An idle session has nothing to say unless the server is ending it (a
  // FATAL message, then end of file): anything readable means drop it.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // The timeout of 0 makes this a check without waiting. Both an event (1) and a failed poll (-1)
  // count as closed.
  return ::poll(&p, 1, 0) != 0;
}

// Reads results until libpq has no more, which it requires before the next command can be sent.
// With several statements the last successful result is kept, but the first error wins over any
// result.
Result<Conn::Outcome> Conn::collect(const Context& ctx) {
  Registration reg = wake_on_done(ctx, wake_fd_);
  bool cancel_sent = false;
  Clock::time_point limit = Clock::time_point::max();
  Outcome out;
  Error first_err;
  for (;;) {
    // PQgetResult would block out of the context's reach while libpq is still busy, so input is
    // awaited here first.
    while (PQisBusy(conn_)) {
      int w = wait_socket(ctx, POLLIN, limit);
      if (w < 0) {
        broken_ = true;
        return Fail("poll failed while waiting for the server");
      }
      if (w == 0) {
        if (cancel_sent) {
          // The server did not answer the cancel in time: give the connection up.
          broken_ = true;
          return Fail(ctx.Err());
        }
        // The limit is still unset at this point, so this first 0 means that the context ended.
        // The loop then goes on reading with a limit of five seconds, and a further 0 takes the
        // branch above.
        cancel_sent = true;
        // A late cancel request could hit a later statement: never reuse this connection.
        broken_ = true;
        (void)send_cancel();
        limit = MonotonicNow() + kCancelGrace;
        continue;
      }
      if (!PQconsumeInput(conn_)) {
        broken_ = true;
        if (cancel_sent && ctx.Done()) return Fail(ctx.Err());
        return Fail(trimmed(PQerrorMessage(conn_)));
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    ResultPtr res(r, clear_result);
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
        if (!first_err) first_err = server_error(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      // PQgetResult keeps reporting the COPY state until the COPY is ended, so staying in the loop
      // would never reach the null result.
      case PGRES_COPY_BOTH: broken_ = true; return Fail("COPY is not supported through Exec");
      default: out.command_tag = PQcmdStatus(r); out.result = std::move(res);
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  // SQLSTATE 57014 also comes from the server's own statement timeout, hence the test of the
  // context as well. Once a cancel was sent, the context's error is returned even if the statement
  // finished before the request arrived.
  if (ctx.Done() && (cancel_sent || Sqlstate(first_err) == "57014")) return Fail(ctx.Err());
  if (first_err) return Fail(first_err);
  // Covers a connection that was lost without leaving any error result behind.
  if (!out.result && broken_) return Fail(trimmed(PQerrorMessage(conn_)));
  return out;
}

Result<Conn::Outcome> Conn::Exec(const Context& ctx, const std::string& sql, const Args& args) {
  if (ctx.Done()) return Fail(ctx.Err());
  ParamBuffer params;
  // Encoding comes before anything is sent, so an argument that cannot be encoded leaves the
  // connection usable. params has to stay alive through the send, as libpq is given pointers into
  // it.
  if (Error e = params.Encode(args)) return Fail(e);
  last_used_ = MonotonicNow();
  // Without arguments the simple protocol runs it, which also takes several statements at once.
  int ok = args.empty() ? PQsendQuery(conn_, sql.c_str())
                        : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(args.size()), nullptr, params.values(),
                                            nullptr, nullptr, 0);
  if (!ok) {
    broken_ = true;
    return Fail(trimmed(PQerrorMessage(conn_)));
  }
  return collect(ctx);
}

Error Conn::ExecScript(const Context& ctx, const std::string& sql) {
  if (ctx.Done()) return ctx.Err();
  // c_str() would end at the NUL, and the server would run just the part before it.
  if (sql.find('\0') != std::string::npos) return Error::New("script contains a NUL byte");
  last_used_ = MonotonicNow();
  if (!PQsendQuery(conn_, sql.c_str())) {
    broken_ = true;
    return Error::New(trimmed(PQerrorMessage(conn_)));
  }
  auto r = collect(ctx);
  return r ? Error() : r.error();
}

// Both strings are pasted into the SQL, so they must already be quoted. WHERE false returns no
// rows but still describes the columns, giving one type OID per column in list order. The answer
// is cached per connection, and CopyFrom() erases it when a COPY fails at its end.
Result<std::vector<unsigned>> Conn::column_types(const Context& ctx, const std::string& qualified_table,
                                                 const std::string& column_list) {
  std::string key = qualified_table + "|" + column_list;
  if (auto it = copy_types_.find(key); it != copy_types_.end()) return it->second;
  auto out = Exec(ctx, "SELECT " + column_list + " FROM " + qualified_table + " WHERE false", {});
  if (!out) return Fail(out.error());
  std::vector<unsigned> types;
  int n = PQnfields(out->result.get());
  for (int i = 0; i < n; ++i) types.push_back(PQftype(out->result.get(), i));
  copy_types_[key] = types;
  return types;
}

Error Conn::copy_send_failure(const Context& ctx) {
  // The server may have refused a row already: libpq then ends the COPY on
  // its side and the server's error is waiting to be read.
  std::string libpq_msg = trimmed(PQerrorMessage(conn_));
  buf_.clear();
  if (PQstatus(conn_) == CONNECTION_OK) {
    // A server error found here explains the failure better than libpq's message, which was saved
    // beforehand because further calls may overwrite it. If no error turns up, that saved message
    // is returned and the connection is given up.
    auto r = collect(ctx);
    if (!r) return r.error();
  }
  broken_ = true;
  return Error::New(libpq_msg);
}

Result<int64_t> Conn::CopyFrom(const Context& ctx, const std::vector<std::string>& table,
                               const std::vector<std::string>& columns, CopyFromSource& src) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string qualified;
  // The parts {"public", "t"} become "public"."t"; the same quoted text also serves as the cache
  // key in column_types().
  for (size_t i = 0; i < table.size(); ++i) qualified += (i ? "." : "") + quote_ident(table[i]);
  std::string cols;
  for (size_t i = 0; i < columns.size(); ++i) cols += (i ? ", " : "") + quote_ident(columns[i]);
  auto types = column_types(ctx, qualified, cols);
  if (!types) return Fail(types.error());

  CopyEncoder enc(*types);
  std::string sql = "COPY " + qualified + " (" + cols + ") FROM STDIN (FORMAT binary)";
  if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    broken_ = true;
    return Fail(trimmed(PQerrorMessage(conn_)));
  }
  // Wait for the server to enter COPY IN (or refuse the statement).
  {
    Registration reg = wake_on_done(ctx, wake_fd_);
    while (PQisBusy(conn_)) {
      int w = wait_socket(ctx, POLLIN, Clock::time_point::max());
      if (w <= 0) break;  // collect() below sends the cancel
      if (!PQconsumeInput(conn_)) break;
    }
  }
  // The wait above may have stopped early, and PQgetResult would then block. A null first leaves
  // the rest to collect(), which waits again and cancels if the context has ended.
  PGresult* first = PQisBusy(conn_) ? nullptr : PQgetResult(conn_);
  if (!first || PQresultStatus(first) != PGRES_COPY_IN) {
    Error e;
    if (first && PQresultStatus(first) == PGRES_FATAL_ERROR) e = server_error(first);
    if (first) PQclear(first);
    auto rest = collect(ctx);
    // An ended context outranks the server's error, which may be no more than the effect of the
    // cancel.
    if (ctx.Done()) return Fail(ctx.Err());
    if (e) return Fail(e);
    if (!rest) return Fail(rest.error());
    broken_ = true;
    return Fail("COPY did not start");
  }
  PQclear(first);

  // While rows are encoded the socket does not block: libpq queues what the
  // server has not read yet, so the encoding runs while the server stores the
  // rows before. The queue is held to kMaxQueued chunks (libpq keeps its
  // buffer at that size for the connection's life).
  if (PQsetnonblocking(conn_, 1) != 0) {
    broken_ = true;
    return Fail(trimmed(PQerrorMessage(conn_)));
  }
  Registration wake = wake_on_done(ctx, wake_fd_);
  // Decided once for the whole COPY: either the source writes encoded rows straight into buf_, or
  // it supplies values that enc encodes by column type.
  const bool binary = src.WritesBinaryRows(*types);
  buf_.clear();
  enc.Header(buf_);
  std::vector<Value> row;
  row.reserve(columns.size());
  Error abort_err;
  int64_t n = 0;
  // 256 << 10 is 262,144 bytes, so four queued chunks hold about 1 MiB, plus what the last row of
  // each adds past the threshold.
  constexpr size_t kChunk = 256 << 10;
  constexpr int kMaxQueued = 4;
  int queued = 0;  // chunks handed to libpq since its queue was last empty
  enum class Sent { ok, ctx_ended, failed };
  // Hands buf_ to libpq and pushes out what the socket takes. With all false, up to three unsent
  // chunks may stay queued; the fourth waits until the queue is empty, because queued drops
  // straight to 0 and is not counted down. With all true it waits for an empty queue in any case.
  auto flush = [&](bool all) -> Sent {
    if (!buf_.empty()) {
      if (PQputCopyData(conn_, buf_.data(), static_cast<int>(buf_.size())) != 1) return Sent::failed;
      buf_.clear();
      ++queued;
    }
    for (;;) {
      int left = PQflush(conn_);
      if (left < 0) return Sent::failed;
      if (left == 0) {
        queued = 0;
        return Sent::ok;
      }
      if (!all && queued < kMaxQueued) return Sent::ok;
      int w = wait_socket(ctx, POLLOUT, Clock::time_point::max());
      if (w == 0) return Sent::ctx_ended;
      if (w < 0) return Sent::failed;
    }
  };
  bool send_failed = false;
  while (src.Next()) {
    Error e;
    // A row that fails midway may already have appended some bytes; the mark lets them be cut off.
    size_t mark = buf_.size();
    if (binary) {
      e = src.BinaryRow(buf_);
    } else {
      row.clear();
      if (Error v = src.Values(row)) {
        abort_err = v;
        break;
      }
      e = enc.Row(buf_, row);
    }
    if (e) {
      buf_.resize(mark);
      // n counts the finished rows, so a failure after two good rows is reported as row 3. An
      // error from src.Values() is passed on as it is, without a row number.
      abort_err = Errorf("row " + std::to_string(n + 1) + ": %w", e);
      break;
    }
    ++n;
    if (buf_.size() >= kChunk) {
      // Inside the loop the context is looked at once per full chunk; a source smaller than one
      // chunk meets its first check after the loop.
      Sent st = ctx.Done() ? Sent::ctx_ended : flush(false);
      if (st == Sent::ctx_ended) {
        abort_err = ctx.Err();
        break;
      }
      if (st == Sent::failed) {
        send_failed = true;
        break;
      }
    }
  }
  if (!abort_err && !send_failed) {
    // Next() returns false at the end of the rows and also on a failure, so Err() must be asked
    // before the COPY may be completed.
    if (Error e = src.Err()) abort_err = e;
  }
  if (!abort_err && !send_failed && ctx.Done()) abort_err = ctx.Err();
  if (send_failed) return Fail(copy_send_failure(ctx));
  // Sends what is queued and returns to blocking mode, which the rest of the
  // connection's work expects.
  auto finish_sending = [&](const Context& c) {
    // Drops the wake-up of the old context before registering the given one, which is a fresh
    // five-second context when the COPY is being aborted.
    wake.reset();
    Registration w = wake_on_done(c, wake_fd_);
    for (;;) {
      int left = PQflush(conn_);
      if (left == 0) return PQsetnonblocking(conn_, 0) == 0;
      if (left < 0 || wait_socket(c, POLLOUT, Clock::time_point::max()) <= 0) return false;
    }
  };
  if (abort_err) {
    // The server discards everything sent so far: nothing is half-written.
    buf_.clear();
    std::string why = abort_err.message();
    // An ended context should not wait for the server to store the queued
    // rows first: cancel the statement, then end the data.
    if (ctx.Done()) (void)send_cancel();
    // The grace period hangs on a background context because ctx may have ended already, and waits
    // bound to it would give up at once.
    auto [grace, cancel] = WithTimeout(Context::Background(), kCancelGrace);
    CancelOnExit guard{cancel};
    // A non-null message makes the server fail the COPY. collect() then reads that expected
    // failure, which is dropped in favour of abort_err.
    if (PQputCopyEnd(conn_, why.c_str()) != 1 || !finish_sending(grace)) broken_ = true;
    else (void)collect(grace);
    // Up to 1 MiB of capacity is kept for the next COPY. clear() would not release anything
    // larger, so the string is swapped for an empty one.
    if (buf_.capacity() > 4 * kChunk) std::string().swap(buf_);
    return Fail(abort_err);
  }
  // The order is fixed by the protocol: trailer, remaining data, end of COPY, and then the
  // server's result, read in blocking mode again.
  enc.Trailer(buf_);
  Sent last = flush(true);
  if (last == Sent::ok && PQputCopyEnd(conn_, nullptr) != 1) last = Sent::failed;
  if (last == Sent::ok && !finish_sending(ctx)) last = ctx.Done() ? Sent::ctx_ended : Sent::failed;
  if (buf_.capacity() > 4 * kChunk) std::string().swap(buf_);
  if (last == Sent::failed) return Fail(copy_send_failure(ctx));
  if (last == Sent::ctx_ended) {
    // The end of the data may be on its way: have the server abandon the
    // statement and drop the connection, whose state is now unknown.
    (void)send_cancel();
    broken_ = true;
    return Fail(ctx.Err());
  }
  auto done = collect(ctx);
  if (!done) {
    // The cached types may be the cause, for instance after a column was altered, so the next COPY
    // asks the server again.
    copy_types_.erase(qualified + "|" + cols);
    return Fail(done.error());
  }
  const char* tuples = done->result ? PQcmdTuples(done->result.get()) : "";
  // The server's own count is preferred; n stands in when the command tag holds no number.
  int64_t copied = n;
  if (tuples && *tuples) std::from_chars(tuples, tuples + std::strlen(tuples), copied);
  return copied;
}

// ---------------------------------------------------------------- Lease

Lease& Lease::operator=(Lease&& o) noexcept {
  // Without this test, assigning a lease to itself would give its connection back. The old
  // connection is released before the new one is taken over, and o is left with nothing to return.
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    slice_ = o.slice_;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  // pool_ is cleared after the hand-over because it may be the last reference keeping the pool
  // alive. A second call finds it empty and does nothing.
  if (pool_ && conn_) pool_->give_back(std::move(conn_), slice_);
  pool_.reset();
}

// ---------------------------------------------------------------- Pool

Pool::Pool(PoolConfig cfg, std::vector<std::string> keys, std::vector<std::string> values)
    : cfg_(std::move(cfg)), keys_(std::move(keys)), values_(std::move(values)) {}

Result<std::shared_ptr<Pool>> Pool::New(const Context&, PoolConfig cfg) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conn_str.c_str(), &errmsg);
  if (!opts) {
    // libpq's message quotes the text around the fault, which may hold the
    // password (or, under a wrong key, the garbage of a failed decryption).
    if (errmsg) PQfreemem(errmsg);
    return Fail("invalid connection string");
  }
  std::vector<std::string> keys, values;
  std::string options;
  // The array ends at a null keyword. Options absent from the string have a null value and are
  // skipped, which leaves them to libpq's defaults.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string(o->keyword) == "options") {
      options = o->val;
      continue;
    }
    if (std::string(o->keyword) == "client_encoding") continue;
    keys.emplace_back(o->keyword);
    values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  // Values are parsed and printed by us: fix the session's formats.
  keys.emplace_back("options");
  // The server lets the last setting of a name win, so a TimeZone in the caller's options is
  // overridden by UTC. ParseTimestamp() and ParseInterval() depend on these formats.
  values.push_back((options.empty() ? "" : options + " ") +
                   "-c TimeZone=UTC -c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3");
  keys.emplace_back("client_encoding");
  values.emplace_back("UTF8");

  if (cfg.max_conns < 1) return Fail("max_conns must be at least 1");
  if (cfg.min_conns < 0) return Fail("min_conns must not be negative");
  if (cfg.min_conns > cfg.max_conns) return Fail("min_conns must not exceed max_conns");
  // Keeping the reserve below max_conns leaves at least one connection for the general slice: 10
  // with 2 reserved gives 8.
  if (cfg.reserved_conns < 0 || cfg.reserved_conns >= cfg.max_conns)
    return Fail("reserved_conns must be from 0 to max_conns - 1");

  std::shared_ptr<Pool> p(new Pool(std::move(cfg), std::move(keys), std::move(values)));
  // The thread gets a raw pointer, so it does not keep the pool alive; Close() has to stop it
  // before the members go away. New() opens no connection itself, so an unreachable server does
  // not make it fail.
  p->maintainer_ = std::jthread([raw = p.get()](std::stop_token st) { raw->maintain(st); });
  return p;
}

Pool::~Pool() { Close(); }

bool Pool::expired(const Conn& c, Clock::time_point now) const {
  // A lifetime of zero or less means no limit.
  return cfg_.max_conn_lifetime.count() > 0 && now - c.created_at_ >= cfg_.max_conn_lifetime;
}

Result<Lease> Pool::Acquire(const Context& ctx, Slice slice) {
  // Taking mu_ before notifying keeps the wake-up from falling between a waiter's check of
  // ctx.Done() and its wait. The registration is made before this function locks mu_, because the
  // callback needs that lock itself.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  if (cfg_.reserved_conns == 0) slice = Slice::General;
  int& leased = leased_[int(slice)];
  // With max_conns 10 and reserved_conns 2, general callers hold at most 8 and reserved callers at
  // most 2, even while other connections sit idle.
  const int cap = slice == Slice::Reserved ? cfg_.reserved_conns : cfg_.max_conns - cfg_.reserved_conns;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail("closed pool");
    if (ctx.Done()) return Fail(ctx.Err());
    bool may = leased < cap;
    if (may && !idle_.empty()) {
      // The most recently returned connection is taken first, so surplus ones age at the front
      // until maintain() drops them.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      ++leased;
      lock.unlock();
      if (c->closed_while_idle() || expired(*c, MonotonicNow())) {
        c.reset();
        lock.lock();
        --total_;
        --leased;
        maint_cv_.notify_all();
        continue;
      }
      return Lease(shared_from_this(), std::move(c), slice);
    }
    if (may && total_ < cfg_.max_conns) {
      // The place is counted before the lock is released; otherwise several callers could open
      // connections at once and exceed max_conns. A failed open gives it back and wakes the
      // waiters.
      ++total_;
      ++leased;
      lock.unlock();
      auto c = Conn::Open(ctx, keys_, values_);
      if (!c) {
        lock.lock();
        --total_;
        --leased;
        cv_.notify_all();
        return Fail(c.error());
      }
      return Lease(shared_from_this(), std::move(*c), slice);
    }
    ++waiting_;
    // Needs no predicate, since each wake-up goes back to the top and checks everything again.
    cv_.wait(lock);
    --waiting_;
  }
}

void Pool::give_back(std::unique_ptr<Conn> c, Slice slice) {
  std::unique_lock lock(mu_);
  --leased_[int(slice)];
  if (closed_ || !c->reusable() || expired(*c, MonotonicNow())) {
    --total_;
    cv_.notify_all();
    lock.unlock();
    // Closed after unlocking because PQfinish may touch the network, which would hold up all other
    // users of the pool.
    c.reset();
    return;
  }
  c->last_used_ = MonotonicNow();
  idle_.push_back(std::move(c));
  // Wakes every waiter, because a single one chosen might belong to a slice that is already at its
  // cap.
  cv_.notify_all();
}

void Pool::maintain(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested() && !closed_) {
    // Drop idle connections that died, outlived their time or sit idle above the minimum.
    auto now = MonotonicNow();
    std::vector<std::unique_ptr<Conn>> dead;
    std::deque<std::unique_ptr<Conn>> keep;
    while (!idle_.empty()) {
      auto c = std::move(idle_.front());
      idle_.pop_front();
      // Counts those already marked in this pass: with total_ 5 and min_conns 3, two are dropped
      // for idleness and the third stays, as 5 - 2 is not above 3. Leased connections count
      // towards the minimum.
      bool too_idle = cfg_.max_conn_idle_time.count() > 0 && now - c->last_used_ >= cfg_.max_conn_idle_time &&
                      total_ - static_cast<int>(dead.size()) > cfg_.min_conns;
      if (c->closed_while_idle() || expired(*c, now) || too_idle) dead.push_back(std::move(c));
      else keep.push_back(std::move(c));
    }
    idle_ = std::move(keep);
    total_ -= static_cast<int>(dead.size());
    if (!dead.empty()) cv_.notify_all();
    lock.unlock();
    dead.clear();
    lock.lock();
    // Top up to the minimum, one connection at a time.
    while (!st.stop_requested() && !closed_ && total_ < cfg_.min_conns) {
      ++total_;
      lock.unlock();
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      CancelOnExit guard{cancel};
      // A stop request cancels the attempt in progress, so Close() need not wait out the ten
      // seconds when it joins this thread.
      std::stop_callback stop_cb(st, [cancel] { cancel(); });
      auto c = Conn::Open(ctx, keys_, values_);
      lock.lock();
      if (!c) {
        --total_;
        cv_.notify_all();
        lock.unlock();
        slog::Debug("Failed to open a pooled connection", {{"error", c.error()}});
        lock.lock();
        break;  // try again at the next check
      }
      // Close() has emptied idle_ by now, so a connection added to it would keep total_ above zero
      // and Close() waiting.
      if (closed_) {
        --total_;
        lock.unlock();
        c->reset();
        lock.lock();
        break;
      }
      idle_.push_back(std::move(*c));
      cv_.notify_all();
    }
    // The predicate is constantly false, so the wait ends when the period is over or a stop is
    // requested.
    maint_cv_.wait_for(lock, st, cfg_.health_check_period, [] { return false; });
  }
}

// Blocks until total_ is zero, that is, until every lease has been returned; a thread that still
// holds one must not call it. Calling it again is harmless, and the destructor does so.
void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  idle.clear();
  if (maintainer_.joinable()) {
    maintainer_.request_stop();
    // Joined without holding mu_, which maintain() needs in order to finish. A thread cannot join
    // itself, hence the comparison of ids.
    if (maintainer_.get_id() != std::this_thread::get_id()) maintainer_.join();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return total_ <= 0; });
}

Pool::Stats Pool::stats() const {
  std::lock_guard l(mu_);
  return Stats{total_, static_cast<int>(idle_.size()), waiting_};
}

}  // namespace platform::pg
