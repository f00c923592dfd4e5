// The status store: reads loads, batch loads, run options and table sync
// status from the etl views into protocol messages, and records a batch
// load's model-refresh times. Batch loads and loads are written by the
// bookkeeping store (sync/loader) alone.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dbw/dbw.h"
#include "etl_load/v1/etl_load.pb.h"

namespace db {

using dbw::SysTime;
using platform::Context;
using platform::Error;
using platform::Result;

namespace pb = etl_load::v1;

class Loader {
 public:
  explicit Loader(std::shared_ptr<dbw::DBW> db) : Db(std::move(db)) {}

  Result<std::vector<pb::EtlLoadResponse>> Etl_load_since(const Context& ctx, SysTime since_time);
  Result<std::vector<pb::EtlLoadResponse>> Etl_load_between(const Context& ctx, SysTime from, SysTime to);
  Result<std::vector<pb::EtlBatchLoadResponse>> Etl_batch_load_since(const Context& ctx, SysTime since_time);
  Result<std::vector<pb::EtlBatchLoadResponse>> Etl_batch_load_between(const Context& ctx, SysTime from, SysTime to);
  Result<std::vector<pb::EtlOption>> Etl_options(const Context& ctx);
  Result<std::vector<pb::EtlTable>> Etl_table_sync_status(const Context& ctx);
  // Both lists, or the first error (the table query is not run when the option query fails).
  Result<std::pair<std::vector<pb::EtlOption>, std::vector<pb::EtlTable>>> Etl_run_options(const Context& ctx);

  Error Set_model_refresh_dates(const Context& ctx, int64_t batch_load_id,
                                std::optional<SysTime> model_refresh_begin_at,
                                std::optional<SysTime> model_refresh_end_at);

  // Row readers over a result set of the matching select list.
  static Result<std::vector<pb::EtlLoadResponse>> Etl_load_rows(dbw::Rows& rows);
  static Result<std::vector<pb::EtlBatchLoadResponse>> Etl_batch_load_rows(dbw::Rows& rows);
  static Result<std::vector<pb::EtlOption>> Etl_option_rows(dbw::Rows& rows);
  static Result<std::vector<pb::EtlTable>> Etl_table_sync_status_rows(dbw::Rows& rows);

  std::shared_ptr<dbw::DBW> Db;
};

inline std::unique_ptr<Loader> New_loader(std::shared_ptr<dbw::DBW> db) {
  return std::make_unique<Loader>(std::move(db));
}

// Seconds and nanoseconds since the Unix epoch.
google::protobuf::Timestamp to_proto_timestamp(SysTime t);

// The select lists, shared by the "since" and "between" reads.
extern const char* const kLoad_select;
extern const char* const kBatch_select;
extern const char* const kOption_select;
extern const char* const kTable_select;

}  // namespace db
