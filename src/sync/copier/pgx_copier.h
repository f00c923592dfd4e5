// The record and interface every table copier shares, and the row-error
// handling of the per-row fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbw/dbw.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/pg/pg.h"
#include "sync/enum/enum.h"

namespace copier {

using platform::Context;
using platform::Error;
using SysTime = dbw::SysTime;

using enum_::Load_Scope;

// Runs work beside the caller on the run's bounded executor; false when it
// cannot, and the caller then does the work itself.
using Spawn = std::function<bool(std::function<void()>)>;

// State common to all table copiers: identity, staging target, current sync.
struct Pgx_copier {
  int64_t Source_table_id = 0;
  int64_t Sink_table_id = 0;
  std::string Db_table_name;
  std::string Api_name;
  std::vector<std::string> Schema_table;  // {"q", "bc_<table>"}
  std::vector<std::string> Column_names;  // COPY order, load_id last
  // Shared by every copier of a run; never closed by a copier.
  std::shared_ptr<dbw::DBW> Db;
  std::string Insert_sql;
  // Kept across the attempts of one run: looked up once.
  std::optional<SysTime> Prior_modified_at;
  // The load the next copy stages under; the sync sets it once the load is recorded.
  int64_t Load_id = 0;
  Load_Scope Preferred_load_scope;  // unspecified until the conductor fills it in
  std::vector<Error> Errors;
  // Keys of this load's rows that match no column, with how many rows had
  // each: dropped from the rows, kept here for the load's record.
  std::map<std::string, int64_t, std::less<>> Unknown_keys;
  // Where a large page's second half is decoded; none: on the caller's thread.
  Spawn Background;

  // Appends `errs` in order.
  void Track_errors(std::vector<Error> errs);
  // Records one failed row in etl.row_error; returns the INSERT's own error.
  Error Handle_row_error(const Context& ctx, const Error& err, const std::string& source_uid,
                         const std::string& json_row_data);
};

// What Load_rows reports: rows decoded, the page's next link, and the error.
struct Load_result {
  int64_t count = 0;
  std::string next_link;
  Error err;
};

// What the COPY-with-fallback reports: rows written and the page's errors.
struct Copy_result {
  int64_t rows_queued = 0;
  std::vector<Error> errs;
};

// How the sync engine drives a table copier without knowing its table: per
// page Load_rows, then one Copy_using_pgx (or the fallback), with the state's
// Load_id set first. A copy out of that order fails with an error.
class Pgx_copier_interface {
 public:
  virtual ~Pgx_copier_interface() = default;
  virtual void Close() = 0;
  virtual platform::Result<int64_t> Copy_using_pgx(const Context& ctx) = 0;
  virtual Copy_result Copy_using_pgx_fallback_insert_each(const Context& ctx) = 0;
  virtual Load_result Load_rows(std::string_view bs) = 0;
  virtual Pgx_copier& Pgx_copier_get() = 0;
  virtual void Track_errors(std::vector<Error> errs) = 0;
};

// One line of the fields that are set, in a fixed order.
std::string PgError_to_string(const platform::pg::PgError& e);

// (summary, detail): the error's text twice, unless the error is itself a
// server error, whose detail is then its field list. `err` must be set.
std::pair<std::string, std::string> Error_to_string(const Error& err);

}  // namespace copier
