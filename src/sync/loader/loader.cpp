/*
 * Records the life of batch loads and their table loads in the etl schema, through stored
 * procedures and a few direct queries. New_batch_load yields the batch id that the later batch
 * calls take; New_load_began_earlier yields the load id for progress, the lake procedure and
 * End_load, while New_load_with_error records a load that failed before any data came. Calls that
 * record an end or a "No Change" result mostly run on a fresh context, so a cancelled run can
 * still write them. Further methods pass cancel requests between server instances and close
 * batches whose instance is gone.
 */
#include "sync/loader/loader.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/metrics.h"

namespace loader {

using dbw::Value;
using platform::Fail;

namespace {

// An empty list is sent as the empty Value, not as an array without elements, just as opt_time
// does for a missing time.
Value id_list(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Value{};
  return Value{ids};
}

Value opt_time(const std::optional<SysTime>& t) { return t ? Value{*t} : Value{}; }

// The cast drops any fraction finer than the unit of dbw::Interval.
Value interval(Duration d) { return Value{std::chrono::duration_cast<dbw::Interval>(d)}; }

// The enumerator's number itself goes to the database, so renumbering Load_Scope would change what
// the procedures receive.
Value scope(enum_::Load_Scope s) { return Value{static_cast<int16_t>(s)}; }

}  // namespace

std::string Cancel_msg_for_ctx(const Context& ctx) {
  Error e = ctx.Err();
  // An empty result means "not cancelled": it is given while the context is live and also when it
  // ended with an error that IsCanceled does not accept.
  if (e && platform::IsCanceled(e)) return e.message();
  return "";
}

std::pair<std::string, std::string> Error_summary_and_detail(const Error& err, const std::string& default_summary) {
  std::string detail = err.message();
  std::string summary = default_summary;
  // Sorted by the text, ignoring ASCII case, so the cause is found even inside a longer message:
  // "page 3: Context Deadline Exceeded" gives the timeout summary. The deadline is tested first
  // and wins when both phrases occur. The detail keeps the full text in either case.
  if (platform::ContainsFoldAscii(detail, "context deadline exceeded")) summary = "Load failed due to timeout";
  else if (platform::ContainsFoldAscii(detail, "context canceled")) summary = "Load cancelled";
  return {summary, detail};
}

Result<int64_t> Loader::New_batch_load(const Context& ctx, const std::string& batch_load_prefix,
                                       enum_::Load_Scope load_scope, const std::string& initiator,
                                       const std::vector<int64_t>& source_table_ids,
                                       std::optional<SysTime> batch_begin_at, const std::string& extra_configuration,
                                       int32_t instance_no) {
  int64_t id = 0;
  dbw::Args args{batch_load_prefix,         scope(load_scope),        initiator,
                 id_list(source_table_ids), opt_time(batch_begin_at), dbw::Json{extra_configuration}};
  Error e;
  // Instance number 0 means a batch without an owner. Any other number is appended to the six
  // shared arguments and so becomes $7 of the owned variant.
  if (instance_no == 0) {
    // In a PostgreSQL CALL the NULL holds the place of an output parameter, whose value comes back
    // as a result row. That is why procedures with results go through QueryRow and Scan here and
    // below.
    e = Db->QueryRow(ctx, "CALL etl.batch_load_new($1, $2, $3, $4, $5, $6, NULL)", args)->Scan({&id});
  } else {
    args.emplace_back(instance_no);
    e = Db->QueryRow(ctx, "CALL etl.batch_load_new_owned($1, $2, $3, $4, $5, $6, $7, NULL)", args)->Scan({&id});
  }
  if (e) return Fail(e);
  return id;
}

Error Loader::Start_batch_load(const Context& ctx, int64_t batch_load_id, SysTime batch_begin_at) {
  return Db->Exec(ctx, "CALL etl.batch_load_began($1, $2)", {batch_load_id, batch_begin_at});
}

Error Loader::End_batch_load(int64_t batch_load_id, const std::vector<int64_t>& no_change_table_ids,
                             const std::string& cancel_msg) {
  // No caller context is taken, so the end is written even after the run's context was cancelled
  // or timed out.
  return Db->Exec_fresh_ctx("CALL etl.batch_load_ended($1, $2, $3, NULL, NULL, NULL, NULL)",
                            {batch_load_id, id_list(no_change_table_ids), cancel_msg});
}

Error Loader::Update_batch_load_add_no_change_tables(int64_t batch_load_id, int64_t no_change_table_id) {
  return Db->Exec_fresh_ctx("CALL etl.sync_result_update($1, $2, $3)",
                            {batch_load_id, no_change_table_id, std::string("No Change")});
}

Error Loader::Update_batch_load_add_no_change_tables_all(int64_t batch_load_id, const std::vector<int64_t>& ids) {
  // Nothing to mark is a success and costs no round trip; otherwise one call covers the whole
  // list.
  if (ids.empty()) return {};
  return Db->Exec_fresh_ctx("CALL etl.sync_result_update_all($1, $2, $3)",
                            {batch_load_id, ids, std::string("No Change")});
}

Result<std::optional<SysTime>> Loader::Find_prior_modified_at(const Context& ctx, int64_t sink_table_id,
                                                              std::string uri_base) {
  // The fetcher's base URI ends in "/", but the lookup goes without it: ".../companies(x)/"
  // becomes ".../companies(x)". One slash at most is removed. Find_prior_modified_at_all must trim
  // in the same way, or the two would look up different keys.
  if (!uri_base.empty() && uri_base.back() == '/') uri_base.pop_back();
  std::optional<SysTime> prior;
  Error e =
      Db->QueryRow(ctx, "CALL etl.find_prior_modified_at($1, $2, NULL)", {sink_table_id, uri_base})->Scan({&prior});
  if (e) return Fail(e);
  return prior;
}

Result<std::map<int64_t, std::optional<SysTime>>> Loader::Find_prior_modified_at_all(
    const Context& ctx, const std::vector<int64_t>& sink_table_ids, std::string uri_base) {
  if (!uri_base.empty() && uri_base.back() == '/') uri_base.pop_back();
  // A table for which the query returns no row is absent from the map, while a row with a NULL
  // time gives an entry holding nullopt. Callers must allow for both.
  std::map<int64_t, std::optional<SysTime>> out;
  if (sink_table_ids.empty()) return out;
  auto [rows, e] = Db->Query(ctx, "SELECT sink_table_id, prior_modified_at FROM etl.find_prior_modified_at_all($1, $2)",
                             {sink_table_ids, uri_base});
  if (e) return Fail(e);
  while (rows->Next()) {
    int64_t id = 0;
    std::optional<SysTime> prior;
    if (Error se = rows->Scan({&id, &prior})) return Fail(se);
    out[id] = prior;
  }
  // The loop also stops when reading fails, so Err has to be asked before the map is taken as
  // complete.
  if (Error re = rows->Err()) return Fail(re);
  return out;
}

Result<int64_t> Loader::New_load_began_earlier(const Context& ctx, int64_t batch_load_id, int64_t sink_table_id,
                                               enum_::Load_Scope load_scope, SysTime execution_start_at,
                                               const std::string& fetch_uri, std::optional<SysTime> prior_modified_at) {
  // Scan fills its targets in column order and the prior time stands before the id, so it needs a
  // target although only the id is used.
  std::optional<SysTime> returned_prior;
  int64_t load_id = 0;
  Error e = Db->QueryRow(ctx, "CALL etl.load_began_earlier($1, $2, $3, $4, $5, $6, NULL)",
                         {batch_load_id, sink_table_id, scope(load_scope), execution_start_at, fetch_uri,
                          opt_time(prior_modified_at)})
                ->Scan({&returned_prior, &load_id});
  if (e) return Fail(e);
  return load_id;
}

Result<int64_t> Loader::New_load_with_error(const Context& ctx, int64_t batch_load_id, int64_t sink_table_id,
                                            enum_::Load_Scope load_scope, SysTime execution_start_at,
                                            const std::string& fetch_uri, std::optional<SysTime> prior_modified_at,
                                            Duration duration_fetch, const Error& load_error) {
  // The default summary is replaced when the error text speaks of a timeout or a cancel; the
  // detail is the error's whole text.
  auto [summary, detail] = Error_summary_and_detail(load_error, "Load failed before first data chunk available");
  int64_t load_id = 0;
  Error e = Db->QueryRow(ctx, "CALL etl.load_with_error($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL)",
                         {batch_load_id, sink_table_id, scope(load_scope), execution_start_at, fetch_uri,
                          opt_time(prior_modified_at), interval(duration_fetch), summary, detail})
                ->Scan({&load_id});
  if (e) return Fail(e);
  return load_id;
}

Error Loader::Update_load_progress(const Context& ctx, int64_t load_id, int64_t rows_staged) {
  // Sets the count rather than adding to it, so callers pass the running total and a repeated call
  // does no harm.
  return Db->Exec(ctx, "UPDATE etl.load SET rows_staged = $1, updated_at = NOW() WHERE load_id = $2",
                  {rows_staged, load_id});
}

std::pair<Lake_result, Error> Loader::Load_lake_from_queue(const Context& ctx, const std::string& schema_name,
                                                           const std::string& load_table_name, int64_t batch_load_id,
                                                           int64_t load_id, enum_::Load_Scope load_scope,
                                                           Duration duration_fetch, Duration duration_copy) {
  // A procedure name can't be a bound parameter, so it is joined into the text: schema "bc" and
  // table "item" give "CALL bc.load_item(...)". Each loaded table needs a procedure of that name
  // with this parameter list.
  std::string sql = "CALL " + schema_name + ".load_" + load_table_name + "($1, $2, $3, $4, $5, NULL, NULL)";
  int64_t returned_id = 0;
  Lake_result out;
  Error e = Db->QueryRow(ctx, sql,
                         {scope(load_scope), batch_load_id, interval(duration_fetch), interval(duration_copy), load_id})
                ->Scan({&returned_id, &out.successful, &out.error_summary});
  // Two outcomes go back. The Error tells whether the call itself worked; only without one does
  // the Lake_result hold what the procedure reported, and that may still be a failed load.
  return {std::move(out), e};
}

platform::metrics::Counter& Tables_by_outcome() {
  // A function-local static is built on first use, so the start-up registration below and any
  // earlier caller from another source file get the same ready counter.
  static platform::metrics::Counter c("tarnway_tables_total", "Table loads ended, by outcome.", {"outcome"});
  return c;
}

platform::metrics::Counter& Rows_staged() {
  static platform::metrics::Counter c("tarnway_rows_staged_total", "Source rows staged by ended table loads.");
  return c;
}

namespace {
// Registered at start-up so that /metrics lists them before the first run.
[[maybe_unused]] platform::metrics::Counter& tables_registered = Tables_by_outcome();
[[maybe_unused]] platform::metrics::Counter& rows_registered = Rows_staged();
}  // namespace

Error Loader::Record_unknown_keys(const Context& ctx, int64_t load_id,
                                  const std::map<std::string, int64_t, std::less<>>& keys) {
  if (keys.empty()) return {};
  std::string json = "{";
  for (const auto& [k, n] : keys) {
    // A size above 1 means that an entry already follows the "{", so a comma is due. The map's
    // order makes the text stable: counts Foo 3 and Bar 1 give {"Bar":1,"Foo":3}.
    if (json.size() > 1) json += ',';
    json += platform::JsonQuote(k) + ":" + std::to_string(n);
  }
  json += "}";
  // The || operator keeps the other entries of variables and replaces an earlier unknown_keys.
  // COALESCE is needed because NULL || x is NULL in SQL, which would lose the new entry.
  return Db->Exec(ctx,
                  "UPDATE etl.load SET variables = COALESCE(variables, '{}'::jsonb) || "
                  "jsonb_build_object('unknown_keys', $1::jsonb), updated_at = NOW() WHERE load_id = $2",
                  {json, load_id});
}

Error Loader::End_load(const Context& ctx, int64_t load_id, int64_t rows_staged, const Error& load_error) {
  std::string result = "Success", summary, detail;
  // Without an error the result stays "Success" and both texts stay empty.
  if (load_error) {
    result = platform::IsCanceled(load_error) ? "Cancelled" : "Failed";
    std::tie(summary, detail) = Error_summary_and_detail(load_error, "Load failed");
  }
  // ctx serves only to learn whether the run was cancelled; the write itself uses a fresh context.
  // The message is kept apart from load_error, because a table may fail for its own reason while
  // the run is being cancelled.
  std::string cancel_msg = Cancel_msg_for_ctx(ctx);
  return Db->Exec_fresh_ctx(
      "CALL etl.load_ended($1, $2, NULL, NULL, NULL, $3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, $4, $5, $6)",
      {load_id, result, rows_staged, summary, detail, cancel_msg});
}

Error Loader::Cancelling_batch_load(const Context& ctx, int64_t batch_load_id) {
  // "Cancelling" is the status that Cancel_requests filters out, so a batch marked with it is not
  // reported there again.
  return Db->Exec(ctx, "CALL etl.batch_load_update($1, $2, NULL, NULL)", {batch_load_id, std::string("Cancelling")});
}

Error Loader::Cancel_batch_load(const Context& ctx, int64_t batch_load_id, const std::string& cancel_msg) {
  // The same procedure as in End_batch_load, but with NULL for the list of unchanged tables and
  // bound to the caller's context.
  return Db->Exec(ctx, "CALL etl.batch_load_ended($1, NULL, $2, NULL, NULL, NULL, NULL)", {batch_load_id, cancel_msg});
}

Result<std::pair<bool, bool>> Loader::Batch_load_exists_ended(const Context& ctx, int64_t batch_load_id) {
  auto [rows, err] =
      Db->Query(ctx, "SELECT batch_end_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = $1", {batch_load_id});
  if (err) return platform::Fail(err);
  bool ended = false, exists = false;
  // At most one row matters, so the result is closed by hand instead of being read to its end.
  // With no row the answer is {false, false}; the Err check below keeps a failed read from passing
  // as a batch that does not exist.
  if (rows->Next()) {
    exists = true;
    if (Error e = rows->Scan({&ended})) {
      rows->Close();
      return platform::Fail(e);
    }
  }
  rows->Close();
  if (Error e = rows->Err()) return platform::Fail(e);
  return std::pair{exists, ended};
}

Error Loader::Close_unfinished_batch_loads(const Context& ctx) {
  int64_t num_batches_closed = 0, num_loads_closed = 0;
  Error e = Db->QueryRow(ctx, "CALL etl.close_unfinished_batch_loads(NULL, NULL)")
                ->Scan({&num_batches_closed, &num_loads_closed});
  // Logged only when something was closed, so a start with nothing left over stays quiet.
  if (num_batches_closed > 0 || num_loads_closed > 0)
    slog::Info("Closed unfinished batch loads from previous server instance",
               {{"num_batches_closed", num_batches_closed}, {"num_loads_closed", num_loads_closed}});
  return e;
}

Result<Loader::Cancel_request> Loader::Request_cancel(const Context& ctx, int64_t batch_load_id, int32_t instance_no,
                                                      const std::string& cancel_msg) {
  std::string state;
  std::optional<std::string> owner;
  Error e = Db->QueryRow(ctx, "CALL etl.batch_load_request_cancel($1, $2, $3, NULL, NULL)",
                         {batch_load_id, instance_no, cancel_msg})
                ->Scan({&state, &owner});
  if (e) return platform::Fail(e);
  Cancel_request out;
  // A NULL owner becomes an empty string.
  out.owner = owner.value_or("");
  using S = Cancel_request::State;
  // A word other than these three leaves the state at the default of Cancel_request.
  if (state == "ended") out.state = S::ended;
  else if (state == "sent") out.state = S::sent;
  else if (state == "here") out.state = S::here;
  return out;
}

Result<std::vector<std::pair<int64_t, std::string>>> Loader::Cancel_requests(const Context& ctx, int32_t instance_no) {
  // Picks this instance's running batches that have a cancel message and are not yet being
  // cancelled. As the message is checked for NULL here, it can be scanned into a plain string. A
  // NULL batch_status also drops the row, since NULL <> 'Cancelling' is not true in SQL.
  auto [rows, err] = Db->Query(ctx,
                               "SELECT batch_load_id, cancel_request_msg FROM etl.batch_load"
                               " WHERE instance_no = $1 AND batch_end_at IS NULL AND cancel_request_msg IS NOT NULL"
                               " AND batch_status <> 'Cancelling' ORDER BY batch_load_id",
                               {instance_no});
  if (err) return platform::Fail(err);
  std::vector<std::pair<int64_t, std::string>> out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string msg;
    if (Error e = rows->Scan({&id, &msg})) return platform::Fail(e);
    out.emplace_back(id, std::move(msg));
  }
  if (Error e = rows->Err()) return platform::Fail(e);
  return out;
}

Result<std::vector<int64_t>> Loader::Orphaned_batch_loads(const Context& ctx) {
  // Batches without an instance number are left out, as there is no owner whose life could be
  // checked. The ids are gathered first, so that each can then go to Close_orphaned_batch_load.
  auto [rows, err] = Db->Query(ctx,
                               "SELECT batch_load_id FROM etl.batch_load WHERE batch_end_at IS NULL"
                               " AND instance_no IS NOT NULL AND NOT etl.instance_alive(instance_no)"
                               " ORDER BY batch_load_id");
  if (err) return platform::Fail(err);
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (Error e = rows->Scan({&id})) return platform::Fail(e);
    out.push_back(id);
  }
  if (Error e = rows->Err()) return platform::Fail(e);
  return out;
}

Result<bool> Loader::Close_orphaned_batch_load(const Context& ctx, int64_t batch_load_id) {
  bool closed = false;
  Error e = Db->QueryRow(ctx, "CALL etl.close_orphaned_batch_load($1, NULL)", {batch_load_id})->Scan({&closed});
  if (e) return platform::Fail(e);
  // False without an error means that the procedure did not report the batch as closed.
  return closed;
}

Result<std::string> Loader::Batch_load_status(const Context& ctx, int64_t batch_load_id) {
  auto [rows, err] =
      Db->Query(ctx, "SELECT batch_status FROM etl.batch_load WHERE batch_load_id = $1", {batch_load_id});
  if (err) return platform::Fail(err);
  std::string status;
  // An unknown id is no error: the status stays empty. Use Batch_load_exists_ended to learn
  // whether the batch exists.
  if (rows->Next())
    if (Error e = rows->Scan({&status})) return platform::Fail(e);
  if (Error e = rows->Err()) return platform::Fail(e);
  return status;
}

}  // namespace loader
