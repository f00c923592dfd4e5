#include "sync/copier/pgx_copier.h"

#include <fmt/format.h>

namespace copier {

void Pgx_copier::Track_errors(std::vector<Error> errs) {
  Errors.insert(Errors.end(), std::make_move_iterator(errs.begin()), std::make_move_iterator(errs.end()));
}

Error Pgx_copier::Handle_row_error(const Context& ctx, const Error& err, const std::string& source_uid,
                                   const std::string& json_row_data) {
  auto [summary, detail] = Error_to_string(err);
  static const std::string sql =
      "INSERT INTO etl.row_error\n\t(load_id, source_uid, error_summary, error_detail, row_content)\n\tVALUES ($1, $2, "
      "$3, $4, $5)";
  return Db->Exec(ctx, sql, {Load_id, source_uid, std::move(summary), std::move(detail), json_row_data});
}

std::string PgError_to_string(const Pg_error_fields& e) {
  std::string s;
  auto add = [&](std::string_view label, const std::string& v) {
    if (v.empty()) return;
    s.append(label).append(v).append(", ");
  };
  add("Severity: ", e.Severity);
  if (e.SeverityUnlocalized != e.Severity) add("SeverityUnlocalized: ", e.SeverityUnlocalized);
  add("Code: ", e.Code);
  add("Message: ", e.Message);
  add("Detail: ", e.Detail);
  add("Hint: ", e.Hint);
  if (e.Position != 0) s += fmt::format("Position: {}, ", e.Position);
  if (e.InternalPosition != 0 && e.InternalPosition != e.Position)
    s += fmt::format("InternalPosition: {}, ", e.InternalPosition);
  add("InternalQuery: ", e.InternalQuery);
  add("Where: ", e.Where);
  std::string names = fmt::format("{}.{}.{}", e.SchemaName, e.TableName, e.ColumnName);
  if (names != "..") {
    if (names.back() == '.') {
      names.pop_back();
      add("Table: ", names);
    } else {
      add("Column: ", names);
    }
  }
  add("DataTypeName: ", e.DataTypeName);
  add("ConstraintName: ", e.ConstraintName);
  add("File: ", e.File);
  if (e.Line != 0) s += fmt::format("Line: {}, ", e.Line);
  add("Routine: ", e.Routine);
  if (s.size() >= 2) s.resize(s.size() - 2);
  return s;
}

namespace {
// The server error the error value itself is, ignoring any it wraps.
const Pg_error_fields* own_server_error(const Error& err) {
  if (!err.causes().empty()) return nullptr;
  const auto* p = err.As<Pg_error_payload>();
  return p ? &p->fields : nullptr;
}
}  // namespace

std::pair<std::string, std::string> Error_to_string(const Error& err) {
  std::string summary = err.message();
  if (const auto* pg = own_server_error(err)) return {std::move(summary), PgError_to_string(*pg)};
  std::string detail = summary;
  return {std::move(summary), std::move(detail)};
}

}  // namespace copier
