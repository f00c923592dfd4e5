// What the sync engine recorded, read back for the tests: loads, batch loads,
// "No Change" results and lake rows; and a handle that reports each Exec.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbw/dbw.h"
#include "sync/conductor/conductor.h"
#include "sync/conductor/run.h"

namespace pgtest {

using platform::Context;
using platform::Error;

// The test's pool with a hook after each Exec.
class Hooked_db : public dbw::DBW {
 public:
  explicit Hooked_db(std::shared_ptr<dbw::DBW> db) : db_(std::move(db)) {}
  // Closes the wrapped pool itself, which others may share.
  void Close() override { db_->Close(); }
  dbw::Result<int64_t> CopyFrom(const Context& ctx, const std::vector<std::string>& t,
                                const std::vector<std::string>& c, dbw::CopyFromSource& s) override {
    return db_->CopyFrom(ctx, t, c, s);
  }
  // fail_exec is asked first; an error from it is returned without running the statement or
  // calling after_exec. Otherwise after_exec is called once the statement has ended, even if it
  // failed, and is not told of the error.
  Error Exec(const Context& ctx, const std::string& sql, const dbw::Args& a) override {
    if (fail_exec)
      if (Error f = fail_exec(sql)) return f;
    Error e = db_->Exec(ctx, sql, a);
    if (after_exec) after_exec(sql, a);
    return e;
  }
  // Runs on the thread that called Exec, before Exec returns. Both hooks are read without a lock,
  // so they should be set before the handle is used from other threads.
  std::function<void(const std::string&, const dbw::Args&)> after_exec;
  // An error in place of the statement, when it gives one.
  std::function<Error(const std::string&)> fail_exec;
  // This and the calls below go straight to the pool, so statements sent through them neither
  // reach after_exec nor can be failed by fail_exec.
  dbw::Result<int64_t> Exec_count(const Context& ctx, const std::string& sql, const dbw::Args& a) override {
    return db_->Exec_count(ctx, sql, a);
  }
  Error Exec_fresh_ctx(const std::string& sql, const dbw::Args& a) override { return db_->Exec_fresh_ctx(sql, a); }
  std::pair<std::unique_ptr<dbw::Rows>, Error> Query(const Context& ctx, const std::string& sql,
                                                     const dbw::Args& a) override {
    return db_->Query(ctx, sql, a);
  }
  std::unique_ptr<dbw::Row> QueryRow(const Context& ctx, const std::string& sql, const dbw::Args& a) override {
    return db_->QueryRow(ctx, sql, a);
  }

 private:
  std::shared_ptr<dbw::DBW> db_;
};

// One row of etl.load. The table is the api_name of the extract joined to it, and row counts that
// are NULL in the database read as 0.
struct Load {
  int64_t load_id = 0;
  std::string table, result, summary, uri;
  int64_t scope = 0, staged = 0, inserted = 0, updated = 0, history = 0, deleted = 0, reinstated = 0;
};

struct Records {
  // Held by reference, so the handle must outlive this object.
  dbw::DBW& db;

  std::vector<Load> loads(int64_t batch_load_id) {
    // The casts to bigint match the int64_t fields that Scan fills, and the column order must stay
    // that of the Scan list below. Ordering by load_id gives the loads in the order of their ids.
    auto [rows, err] = db.Query(
        Context::Background(),
        "SELECT l.load_id, e.api_name, l.execution_result, l.error_summary, l.uri, l.load_scope::bigint, "
        "COALESCE(l.rows_staged,0)::bigint, COALESCE(l.rows_inserted,0)::bigint, COALESCE(l.rows_updated,0)::bigint, "
        "COALESCE(l.rows_history,0)::bigint, COALESCE(l.rows_deleted,0)::bigint, "
        "COALESCE(l.rows_reinstated,0)::bigint FROM etl.load l JOIN etl.extract e ON e.sink_table_id = "
        "l.sink_table_id WHERE l.batch_load_id = $1 ORDER BY l.load_id",
        {batch_load_id});
    EXPECT_FALSE(err) << err.message();
    std::vector<Load> out;
    while (rows->Next()) {
      Load l;
      Error e = rows->Scan({&l.load_id, &l.table, &l.result, &l.summary, &l.uri, &l.scope, &l.staged, &l.inserted,
                            &l.updated, &l.history, &l.deleted, &l.reinstated});
      EXPECT_FALSE(e) << e.message();
      out.push_back(l);
    }
    rows->Close();
    return out;
  }
  // Gives the load with the lowest id when a table has several. When there is none, the test is
  // marked as failed but goes on with an empty Load.
  Load load_of(int64_t batch_load_id, const std::string& table) {
    for (auto& l : loads(batch_load_id))
      if (l.table == table) return l;
    ADD_FAILURE() << "no load of " << table;
    return {};
  }
  // The query must give a single text column, hence the ::text casts in the callers. NULL comes
  // back as "<null>", which keeps it apart from an empty text.
  std::string text(const std::string& sql, const dbw::Args& args = {}) {
    std::optional<std::string> v;
    Error e = db.QueryRow(Context::Background(), sql, args)->Scan({&v});
    EXPECT_FALSE(e) << e.message() << " in " << sql;
    return v.value_or("<null>");
  }
  int64_t live_rows(const std::string& table) {
    // A table name cannot be a bound parameter, so it is put into the statement as it is. Rows
    // with etl_deleted_at set are still in the table but are not counted.
    return std::stoll(text(fmt::format("SELECT count(*)::text FROM bc.{} WHERE etl_deleted_at IS NULL", table)));
  }
  // The extract ids as one text in ascending order: results for extracts 7 and 3 give "3,7", and
  // no results give an empty text rather than "<null>".
  std::string no_change(int64_t batch_load_id) {
    return text(
        "SELECT COALESCE(string_agg(extract_id::text, ',' ORDER BY extract_id), '') FROM etl.sync_result WHERE "
        "batch_load_id = $1 AND execution_result = 'No Change'",
        {batch_load_id});
  }
  // The column name is put into the statement, while the id is bound as $1.
  std::string batch(int64_t id, const std::string& col) {
    return text(fmt::format("SELECT {}::text FROM etl.batch_load WHERE batch_load_id = $1", col), {id});
  }
};

// A run queued and performed, as the run queue does it; one whose context
// ended before it began is skipped and ends its batch load.
struct Engine_run {
  std::shared_ptr<conductor::Run> run;
  // Points into the object that run owns, so it is valid only while run is held.
  conductor::Conductor* c = nullptr;
  int64_t batch_load_id = 0;
  bool begun = false;
  conductor::Run_result result;
};
// Performs the whole run on the calling thread, so its records can be read as soon as this
// returns.
inline Engine_run Run_engine(const conductor::Run_config& rc, std::shared_ptr<dbw::DBW> db,
                             std::shared_ptr<conductor::Page_source> source,
                             const Context& ctx = Context::Background()) {
  Engine_run r;
  r.run = std::make_shared<conductor::Run>(rc, db, std::move(source), ctx);
  r.c = &r.run->Engine();
  // Recording uses a fresh context rather than ctx, so a run whose own context has already ended
  // still gets its batch load.
  Error e = r.run->Record_queued(Context::Background());
  EXPECT_FALSE(e) << e.message();
  r.batch_load_id = r.run->Batch_load_id();
  r.begun = r.run->Begin();
  // Perform may follow only a Begin that gave true. Otherwise End_unbegun closes the batch load,
  // and result keeps its default value.
  if (r.begun) r.result = r.run->Perform();
  else EXPECT_FALSE(r.run->End_unbegun());
  return r;
}

}  // namespace pgtest
