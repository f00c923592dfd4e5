/*
 * Collects a copier's errors, stores failed rows and turns errors into a summary and a detail.
 * Error_to_string is the shared step: Handle_row_error uses it for the row's record and sync_table
 * for its log lines. PgError_to_string expands a server error into labelled fields, while an error
 * that wraps another keeps its own message as both texts.
 */
#include "sync/copier/pgx_copier.h"

#include <fmt/format.h>

namespace copier {

void Pgx_copier::Track_errors(std::vector<Error> errs) {
  Errors.insert(Errors.end(), std::make_move_iterator(errs.begin()), std::make_move_iterator(errs.end()));
}

Error Pgx_copier::Handle_row_error(const Context& ctx, const Error& err, const std::string& source_uid,
                                   const std::string& json_row_data) {
  // Load_id ties the row to its load and must be set by now: sync_table holds it at 0 until the
  // load is recorded.
  auto [summary, detail] = Error_to_string(err);
  static const std::string sql =
      "INSERT INTO etl.row_error\n\t(load_id, source_uid, error_summary, error_detail, row_content)\n\tVALUES ($1, $2, "
      "$3, $4, $5)";
  return Db->Exec(ctx, sql, {Load_id, source_uid, std::move(summary), std::move(detail), json_row_data});
}

std::string PgError_to_string(const platform::pg::PgError& e) {
  std::string s;
  auto add = [&](std::string_view label, const std::string& v) {
    if (v.empty()) return;
    s.append(label).append(v).append(", ");
  };
  add("Severity: ", e.severity);
  if (e.severity_unlocalized != e.severity) add("SeverityUnlocalized: ", e.severity_unlocalized);
  add("Code: ", e.code);
  add("Message: ", e.message);
  add("Detail: ", e.detail);
  add("Hint: ", e.hint);
  if (e.position != 0) s += fmt::format("Position: {}, ", e.position);
  if (e.internal_position != 0 && e.internal_position != e.position)
    s += fmt::format("InternalPosition: {}, ", e.internal_position);
  add("InternalQuery: ", e.internal_query);
  add("Where: ", e.where);
  // Three empty names leave just "..". Without a column the text ends in a dot, so "bc.item." is
  // cut to "bc.item" and labelled Table, while "bc.item.no" is labelled Column.
  std::string names = fmt::format("{}.{}.{}", e.schema_name, e.table_name, e.column_name);
  if (names != "..") {
    if (names.back() == '.') {
      names.pop_back();
      add("Table: ", names);
    } else {
      add("Column: ", names);
    }
  }
  add("DataTypeName: ", e.data_type_name);
  add("ConstraintName: ", e.constraint_name);
  add("File: ", e.file);
  if (e.line != 0) s += fmt::format("Line: {}, ", e.line);
  add("Routine: ", e.routine);
  // Each field ends in a comma and a space, so the last two characters go: "Code: 23505, " becomes
  // "Code: 23505".
  if (s.size() >= 2) s.resize(s.size() - 2);
  return s;
}

namespace {
// The server error the error value itself is, ignoring any it wraps.
const platform::pg::PgError* own_server_error(const Error& err) {
  if (!err.causes().empty()) return nullptr;
  return err.As<platform::pg::PgError>();
}
}  // namespace

std::pair<std::string, std::string> Error_to_string(const Error& err) {
  std::string summary = err.message();
  if (const auto* pg = own_server_error(err)) return {std::move(summary), PgError_to_string(*pg)};
  // Copied first, because the return moves summary away.
  std::string detail = summary;
  return {std::move(summary), std::move(detail)};
}

}  // namespace copier
