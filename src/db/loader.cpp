/*
 * Reads etl status rows from PostgreSQL into protobuf messages. A query method joins a shared
 * select list to its own FROM clause and passes it to query_rows, which runs it and hands the rows
 * to read_rows; there a per-type reader turns one row into one message. The static row readers
 * enter at read_rows with a result set the caller already has. Columns are matched to variables by
 * position alone, so a select list and its reader must change together. Set_model_refresh_dates is
 * the one method here that writes, and it does so through a stored procedure.
 */
#include "db/loader.h"

#include <google/protobuf/util/json_util.h>

#include "platform/log.h"

namespace db {

using platform::Fail;

// The 36 columns must stay in the order of the Scan list in read_load. COALESCE replaces NULL
// wherever the destination is a plain number, string or bool; the timestamps and variables are
// left bare because their destinations are optionals that can hold NULL. The closing space
// matters, since callers append "FROM ..." directly.
const char* const kLoad_select =
    "SELECT COALESCE(sync_id, 0), COALESCE(load_id, 0), COALESCE(batch_load_id, 0), COALESCE(extract_id, 0), "
    "COALESCE(source_table, ''), COALESCE(sink_table, ''), COALESCE(load_scope, 0)::int, "
    "COALESCE(execution_result, ''), execution_begin_at, execution_end_at, COALESCE(execution_duration, ''), "
    "expected_complete_at, COALESCE(is_latest, false), COALESCE(is_latest_success, false), "
    "COALESCE(uri_query, ''), prior_modified_at, last_modified_at, COALESCE(rows_staged, 0), "
    "COALESCE(rows_inserted, 0), COALESCE(rows_updated, 0), COALESCE(rows_history, 0), "
    "COALESCE(rows_deleted, 0), COALESCE(rows_reinstated, 0), COALESCE(rows_unchanged, 0), "
    "COALESCE(rows_errored, 0), COALESCE(error_summary, ''), COALESCE(error_detail, ''), "
    "COALESCE(subsequent_no_rows, 0), no_rows_available_at, updated_at, enqueued_at, dequeued_at, "
    "COALESCE(file_path, ''), variables::text, COALESCE(created_by, 0), COALESCE(created_by_user, '') ";

// Pairs by position with the 28 destinations in read_batch. A NULL id array becomes an empty one,
// and perc_success is cast to double precision to suit the double it is scanned into. Here
// load_scope is text with its id in load_scope_id, whereas kLoad_select reads load_scope as an
// integer.
const char* const kBatch_select =
    "SELECT COALESCE(batch_load_id, 0), COALESCE(batch_summary, ''), COALESCE(is_latest, false), "
    "COALESCE(is_latest_success, false), COALESCE(load_scope_id, 0), COALESCE(load_scope, ''), "
    "COALESCE(execution_trigger, ''), COALESCE(sync_method, ''), COALESCE(num_workers, 0), "
    "COALESCE(include_extract_ids, '{}'::int[]), COALESCE(no_change_extract_ids, '{}'::int[]), "
    "COALESCE(incomplete_extract_ids, '{}'::int[]), COALESCE(batch_result, ''), batch_begin_at, batch_end_at, "
    "model_refresh_begin_at, model_refresh_end_at, COALESCE(batch_error_summary, ''), "
    "COALESCE(batch_error_detail, ''), updated_at, COALESCE(created_by, 0), COALESCE(created_by_user, ''), "
    "COALESCE(num_tables, 0), COALESCE(num_success, 0), COALESCE(num_failed, 0), COALESCE(num_retry, 0), "
    "COALESCE(num_incomplete, 0), COALESCE(perc_success, 0)::double precision ";

const char* const kOption_select =
    "SELECT COALESCE(list_name, ''), COALESCE(option_name, ''), COALESCE(option_action, ''), "
    "COALESCE(display_order, 0) ";

// Thirteen columns in the order read_table scans them. The two timestamps stay nullable, so a
// table that has not yet been notified or synced is told apart from one with a real time.
const char* const kTable_select =
    "SELECT COALESCE(table_id, 0), COALESCE(source_table_name, ''), COALESCE(source_table, ''), "
    "COALESCE(sink_table_name, ''), COALESCE(sink_table, ''), COALESCE(num_to_sync, 0), last_notified_at, "
    "last_synced_at, COALESCE(last_sync_rows_modified, 0), COALESCE(last_batch_load_id, 0), "
    "COALESCE(last_load_id, 0), COALESCE(last_error_summary, ''), COALESCE(last_error_detail, '') ";

// A protobuf Timestamp counts nanos forward from the second even before 1970: half a second before
// the epoch is seconds -1 and nanos 500000000. The two platform helpers must split the time that
// way for the result to be valid.
google::protobuf::Timestamp to_proto_timestamp(SysTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(platform::UnixSeconds(t));
  ts.set_nanos(platform::UnixNanos(t));
  return ts;
}

namespace {

using OptTime = std::optional<SysTime>;

// Takes the generated mutable_ accessor as a member pointer, so one helper serves the timestamp
// fields of all the message types.
template <class M, class F>
void put_time(M& msg, const OptTime& t, F mutable_field) {
  // Calling the accessor is what marks the field present, so it must not run for NULL; a reader of
  // the message can then tell "no time" from the epoch.
  if (t) *(msg.*mutable_field)() = to_proto_timestamp(*t);
}

// Reads every row with `read`, closing the rows on every way out.
template <class M, class Read>
Result<std::vector<M>> read_rows(dbw::Rows& rows, Read read) {
  // The guard closes the rows on an early return from a failed read as well as at the normal end.
  // It holds a reference, so the caller's Rows object must outlive this call.
  struct closer {
    dbw::Rows& r;
    ~closer() { r.Close(); }
  } guard{rows};
  std::vector<M> out;
  while (rows.Next()) {
    // A fresh message for each row keeps fields that a reader leaves unset, such as a NULL
    // timestamp, from carrying over from the row before.
    M msg;
    if (Error e = read(rows, msg)) return Fail(e);
    out.push_back(std::move(msg));
  }
  // Next returns false both at the end of the data and after a failure, so Err has to be asked
  // before the list counts as complete. On an error the rows gathered so far are dropped.
  if (Error e = rows.Err()) return Fail(e);
  return out;
}

// Args bind to $1, $2 and so on in the order given. The rows stay owned by the local pointer until
// read_rows has copied everything into messages, so nothing returned refers to the result set.
template <class M, class Read>
Result<std::vector<M>> query_rows(dbw::DBW& db, const Context& ctx, const std::string& sql, const dbw::Args& args,
                                  Read read) {
  auto [rows, err] = db.Query(ctx, sql, args);
  if (err) {
    if (rows) rows->Close();
    return Fail(err);
  }
  return read_rows<M>(*rows, read);
}

// Three outcomes: SQL NULL leaves the field unset, JSON null sets it to an empty Struct, and a
// JSON object is parsed into it. Text that does not parse as a Struct, for example the array [1],
// also leaves the field unset and does not fail the row.
void put_variables(pb::EtlLoadResponse& msg, const std::optional<std::string>& text) {
  if (!text) return;
  google::protobuf::Struct st;
  // Trimming moves only the view, so " null " is recognised below without copying the text. The
  // view points into the optional, which outlives it.
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t == "null") {
    // The call is made for its side effect: it creates the empty submessage and so marks the field
    // present.
    msg.mutable_variables();
    return;
  }
  // Parsing goes into a local Struct first, so a failure halfway cannot leave a partly filled
  // field in the message.
  if (!google::protobuf::util::JsonStringToMessage(std::string(t), &st).ok()) return;
  *msg.mutable_variables() = std::move(st);
}

// Scans into locals first and fills the message only after the whole row has decoded, so a failed
// Scan leaves the message untouched. The locals' types must suit the column types as well as their
// order.
Error read_load(dbw::Rows& rows, pb::EtlLoadResponse& m) {
  int64_t sync_id = 0, load_id = 0, batch_load_id = 0;
  int32_t extract_id = 0, load_scope = 0, rows_staged = 0, ins = 0, upd = 0, hist = 0, del = 0, rein = 0, unch = 0,
          err = 0, subsequent = 0, created_by = 0;
  std::string source_table, sink_table, result, duration, uri_query, summary, detail, file_path, user;
  bool is_latest = false, is_latest_success = false;
  OptTime begin, end, expected, prior, last_mod, no_rows, updated, enqueued, dequeued;
  std::optional<std::string> variables;
  // Two neighbouring columns of the same type, such as rows_inserted and rows_updated, could be
  // swapped here without any error, so check this list against kLoad_select whenever either
  // changes.
  Error e =
      rows.Scan({&sync_id,   &load_id, &batch_load_id, &extract_id,  &source_table, &sink_table, &load_scope,
                 &result,    &begin,   &end,           &duration,    &expected,     &is_latest,  &is_latest_success,
                 &uri_query, &prior,   &last_mod,      &rows_staged, &ins,          &upd,        &hist,
                 &del,       &rein,    &unch,          &err,         &summary,      &detail,     &subsequent,
                 &no_rows,   &updated, &enqueued,      &dequeued,    &file_path,    &variables,  &created_by,
                 &user});
  if (e) return e;
  m.set_sync_id(sync_id);
  m.set_load_id(load_id);
  m.set_batch_load_id(batch_load_id);
  m.set_extract_id(extract_id);
  m.set_source_table(std::move(source_table));
  m.set_sink_table(std::move(sink_table));
  m.set_load_scope(load_scope);
  m.set_execution_result(std::move(result));
  put_time(m, begin, &pb::EtlLoadResponse::mutable_execution_begin_at);
  put_time(m, end, &pb::EtlLoadResponse::mutable_execution_end_at);
  m.set_execution_duration(std::move(duration));
  put_time(m, expected, &pb::EtlLoadResponse::mutable_expected_complete_at);
  m.set_is_latest(is_latest);
  m.set_is_latest_success(is_latest_success);
  m.set_uri_query(std::move(uri_query));
  put_time(m, prior, &pb::EtlLoadResponse::mutable_prior_modified_at);
  put_time(m, last_mod, &pb::EtlLoadResponse::mutable_last_modified_at);
  m.set_rows_staged(rows_staged);
  m.set_rows_inserted(ins);
  m.set_rows_updated(upd);
  m.set_rows_history(hist);
  m.set_rows_deleted(del);
  m.set_rows_reinstated(rein);
  m.set_rows_unchanged(unch);
  m.set_rows_errored(err);
  m.set_error_summary(std::move(summary));
  m.set_error_detail(std::move(detail));
  m.set_subsequent_no_rows(subsequent);
  put_time(m, no_rows, &pb::EtlLoadResponse::mutable_no_rows_available_at);
  put_time(m, updated, &pb::EtlLoadResponse::mutable_updated_at);
  put_time(m, enqueued, &pb::EtlLoadResponse::mutable_enqueued_at);
  put_time(m, dequeued, &pb::EtlLoadResponse::mutable_dequeued_at);
  m.set_file_path(std::move(file_path));
  put_variables(m, variables);
  m.set_created_by(created_by);
  m.set_created_by_user(std::move(user));
  return {};
}

// Works like read_load, but over kBatch_select, with three integer arrays scanned into vectors.
Error read_batch(dbw::Rows& rows, pb::EtlBatchLoadResponse& m) {
  int64_t id = 0, num_tables = 0, num_success = 0, num_failed = 0, num_retry = 0;
  int32_t scope_id = 0, workers = 0, created_by = 0, num_incomplete = 0;
  std::string summary, scope, trigger, method, result, err_summary, err_detail, user;
  bool is_latest = false, is_latest_success = false;
  std::vector<int32_t> include, no_change, incomplete;
  OptTime begin, end, mr_begin, mr_end, updated;
  double perc = 0;
  Error e =
      rows.Scan({&id,     &summary,    &is_latest,   &is_latest_success, &scope_id,   &scope,          &trigger,
                 &method, &workers,    &include,     &no_change,         &incomplete, &result,         &begin,
                 &end,    &mr_begin,   &mr_end,      &err_summary,       &err_detail, &updated,        &created_by,
                 &user,   &num_tables, &num_success, &num_failed,        &num_retry,  &num_incomplete, &perc});
  if (e) return e;
  m.set_batch_load_id(id);
  m.set_batch_summary(std::move(summary));
  m.set_is_latest(is_latest);
  m.set_is_latest_success(is_latest_success);
  m.set_load_scope_id(scope_id);
  m.set_load_scope(std::move(scope));
  m.set_execution_trigger(std::move(trigger));
  m.set_sync_method(std::move(method));
  m.set_num_workers(workers);
  // Add appends to the repeated field, so the ids match the column exactly only because read_rows
  // passes in a new message. An empty array adds nothing.
  m.mutable_include_extract_ids()->Add(include.begin(), include.end());
  m.mutable_no_change_extract_ids()->Add(no_change.begin(), no_change.end());
  m.mutable_incomplete_extract_ids()->Add(incomplete.begin(), incomplete.end());
  m.set_batch_result(std::move(result));
  put_time(m, begin, &pb::EtlBatchLoadResponse::mutable_batch_begin_at);
  put_time(m, end, &pb::EtlBatchLoadResponse::mutable_batch_end_at);
  put_time(m, mr_begin, &pb::EtlBatchLoadResponse::mutable_model_refresh_begin_at);
  put_time(m, mr_end, &pb::EtlBatchLoadResponse::mutable_model_refresh_end_at);
  m.set_batch_error_summary(std::move(err_summary));
  m.set_batch_error_detail(std::move(err_detail));
  put_time(m, updated, &pb::EtlBatchLoadResponse::mutable_updated_at);
  m.set_created_by(created_by);
  m.set_created_by_user(std::move(user));
  m.set_num_tables(num_tables);
  m.set_num_success(num_success);
  m.set_num_failed(num_failed);
  m.set_num_retry(num_retry);
  m.set_num_incomplete(num_incomplete);
  m.set_perc_success(perc);
  return {};
}

// The four destinations follow kOption_select; NULL has already become an empty string or 0 in the
// SQL.
Error read_option(dbw::Rows& rows, pb::EtlOption& m) {
  std::string list, name, action;
  int32_t order = 0;
  if (Error e = rows.Scan({&list, &name, &action, &order})) return e;
  m.set_list_name(std::move(list));
  m.set_option_name(std::move(name));
  m.set_option_action(std::move(action));
  m.set_display_order(order);
  return {};
}

// Follows kTable_select. The last batch and load ids are 64-bit, as in the load messages, while
// table_id and the counts are 32-bit.
Error read_table(dbw::Rows& rows, pb::EtlTable& m) {
  int32_t table_id = 0, num_to_sync = 0, modified = 0;
  std::string source_name, source, sink_name, sink, err_summary, err_detail;
  OptTime notified, synced;
  int64_t last_batch = 0, last_load = 0;
  if (Error e = rows.Scan({&table_id, &source_name, &source, &sink_name, &sink, &num_to_sync, &notified, &synced,
                           &modified, &last_batch, &last_load, &err_summary, &err_detail}))
    return e;
  m.set_table_id(table_id);
  m.set_source_table_name(std::move(source_name));
  m.set_source_table(std::move(source));
  m.set_sink_table_name(std::move(sink_name));
  m.set_sink_table(std::move(sink));
  m.set_num_to_sync(num_to_sync);
  put_time(m, notified, &pb::EtlTable::mutable_last_notified_at);
  put_time(m, synced, &pb::EtlTable::mutable_last_synced_at);
  m.set_last_sync_rows_modified(modified);
  m.set_last_batch_load_id(last_batch);
  m.set_last_load_id(last_load);
  m.set_last_error_summary(std::move(err_summary));
  m.set_last_error_detail(std::move(err_detail));
  return {};
}

// Turns an optional time into a bindable argument; an empty optional becomes a default-constructed
// Value, not some made-up time.
dbw::Value opt_time(const std::optional<SysTime>& t) { return t ? dbw::Value(*t) : dbw::Value(); }

}  // namespace

// For callers that ran their own query: the columns must come in kLoad_select order. The rows are
// read to the end and closed on return, even on an error, so they cannot be read again.
Result<std::vector<pb::EtlLoadResponse>> Loader::Etl_load_rows(dbw::Rows& rows) {
  return read_rows<pb::EtlLoadResponse>(rows, read_load);
}
Result<std::vector<pb::EtlBatchLoadResponse>> Loader::Etl_batch_load_rows(dbw::Rows& rows) {
  return read_rows<pb::EtlBatchLoadResponse>(rows, read_batch);
}
Result<std::vector<pb::EtlOption>> Loader::Etl_option_rows(dbw::Rows& rows) {
  return read_rows<pb::EtlOption>(rows, read_option);
}
Result<std::vector<pb::EtlTable>> Loader::Etl_table_sync_status_rows(dbw::Rows& rows) {
  return read_rows<pb::EtlTable>(rows, read_table);
}

// The comparison is strict, so passing the newest updated_at already seen does not return that row
// again, nor another row with exactly the same time. Rows come by load_id, not by update time, so
// the first row need not be the latest change.
Result<std::vector<pb::EtlLoadResponse>> Loader::Etl_load_since(const Context& ctx, SysTime since_time) {
  return query_rows<pb::EtlLoadResponse>(
      *Db, ctx, std::string(kLoad_select) + "FROM etl.v_sync WHERE updated_at > $1 ORDER BY load_id DESC", {since_time},
      read_load);
}

// Both ends are inclusive, and either time may match: for 10:00 to 11:00, a load begun at 09:50
// and updated at 10:05 is returned. If from is later than to, no row matches. AND binds tighter
// than OR, so a further condition would need parentheses around this pair.
Result<std::vector<pb::EtlLoadResponse>> Loader::Etl_load_between(const Context& ctx, SysTime from, SysTime to) {
  return query_rows<pb::EtlLoadResponse>(*Db, ctx,
                                         std::string(kLoad_select) +
                                             "FROM etl.v_sync WHERE execution_begin_at BETWEEN $1 AND $2 OR "
                                             "updated_at BETWEEN $1 AND $2 ORDER BY load_id DESC",
                                         {from, to}, read_load);
}

Result<std::vector<pb::EtlBatchLoadResponse>> Loader::Etl_batch_load_since(const Context& ctx, SysTime since_time) {
  return query_rows<pb::EtlBatchLoadResponse>(
      *Db, ctx, std::string(kBatch_select) + "FROM etl.v_batch_load WHERE updated_at > $1 ORDER BY batch_load_id DESC",
      {since_time}, read_batch);
}

// Matches on the begin time alone, unlike Etl_load_between: for 10:00 to 11:00, a batch begun at
// 09:50 is left out even if it was updated at 10:05. A batch with no begin time is not matched.
Result<std::vector<pb::EtlBatchLoadResponse>> Loader::Etl_batch_load_between(const Context& ctx, SysTime from,
                                                                             SysTime to) {
  return query_rows<pb::EtlBatchLoadResponse>(
      *Db, ctx,
      std::string(kBatch_select) +
          "FROM etl.v_batch_load WHERE batch_begin_at BETWEEN $1 AND $2 ORDER BY batch_load_id DESC",
      {from, to}, read_batch);
}

// The query sets no order, so callers that need one must sort, for example by the display_order
// carried in each message.
Result<std::vector<pb::EtlOption>> Loader::Etl_options(const Context& ctx) {
  return query_rows<pb::EtlOption>(*Db, ctx, std::string(kOption_select) + "FROM etl.v_option", {}, read_option);
}

Result<std::vector<pb::EtlTable>> Loader::Etl_table_sync_status(const Context& ctx) {
  return query_rows<pb::EtlTable>(
      *Db, ctx, std::string(kTable_select) + "FROM etl.table_sync_status ORDER BY source_table_name", {}, read_table);
}

// Runs two separate queries, so a change committed between them may show in the table list and not
// in the options.
Result<std::pair<std::vector<pb::EtlOption>, std::vector<pb::EtlTable>>> Loader::Etl_run_options(const Context& ctx) {
  auto options = Etl_options(ctx);
  if (!options) return Fail(options.error());
  auto tables = Etl_table_sync_status(ctx);
  if (!tables) return Fail(tables.error());
  return std::pair{std::move(*options), std::move(*tables)};
}

// The second procedure argument is passed as a literal NULL, and both times go through opt_time so
// either can be absent. How an absent value is treated is up to the procedure; the error from Exec
// is returned as it is.
Error Loader::Set_model_refresh_dates(const Context& ctx, int64_t batch_load_id,
                                      std::optional<SysTime> model_refresh_begin_at,
                                      std::optional<SysTime> model_refresh_end_at) {
  return Db->Exec(ctx, "CALL etl.batch_load_update($1, NULL, $2, $3)",
                  {batch_load_id, opt_time(model_refresh_begin_at), opt_time(model_refresh_end_at)});
}

}  // namespace db
