// Table copiers against a real, migrated PostgreSQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "dbw/pgw.h"
#include "page_gen.h"
#include "platform/pg/pg.h"
#include "sync/bc/catalogue.h"
#include "sync/bc/copiers.h"

namespace {

using platform::Context;
using platform::Error;

// Copies pages into the staging tables of a real database, in some tests runs the lake procedure
// on them, and reads the tables back. new_load opens a load whose id ties staged rows, row errors
// and the load's record together, so a copier must be given that id before it copies. Schema
// changes are undone through the statements kept in cleanup. The tests alter and truncate real
// tables, so the database must be one whose contents may be lost, and nothing else should use it
// meanwhile.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conn = std::getenv("TARNWAY_TEST_PG");
    // An unset and an empty variable both skip. The skip leaves SetUp with db still null, and
    // TearDown runs all the same.
    if (!conn || !*conn) GTEST_SKIP() << "TARNWAY_TEST_PG not set";
    auto pool = dbw::New_connection_pool(Context::Background(), {.Conn_str = conn, .Min_conns = 0, .Max_conns = 4});
    ASSERT_TRUE(pool) << pool.error().message();
    db = std::shared_ptr<dbw::DBW>(dbw::New_pgw_with_timeout(*pool, 10000));
  }
  void TearDown() override {
    // Undoes the changes in reverse order. After a skip the list is empty, so exec never meets a
    // null db.
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) exec(*it);
    if (db) db->Close();
  }

  void exec(const std::string& sql, const dbw::Args& args = {}) {
    Error e = db->Exec(Context::Background(), sql, args);
    // A failure here returns from exec only: the test is marked as failed, but the caller goes on
    // with its next statement.
    ASSERT_FALSE(e) << e.message();
  }
  int64_t count(const std::string& sql, const dbw::Args& args = {}) {
    // Stays at -1 when the query fails, a value no count can equal, so the caller's comparison
    // fails as well.
    int64_t n = -1;
    Error e = db->QueryRow(Context::Background(), sql, args)->Scan({&n});
    EXPECT_FALSE(e) << e.message();
    return n;
  }
  // Opens a load for one sink table and returns its id. The two NULLs stand in the places of the
  // procedure's outputs, which come back as one row in the order of the Scan list.
  int64_t new_load(int64_t sink_table_id) {
    int64_t id = 0;
    // Optional because the value may be null. It is scanned only because it comes before the id in
    // the row.
    std::optional<dbw::SysTime> prior;
    Error e = db->QueryRow(Context::Background(), "CALL etl.load_began_earlier($1, $2, $3, $4, $5, NULL, NULL)",
                           {int64_t{0}, sink_table_id, int16_t{1}, platform::TimeNow(),
                            std::string("https://api.example/bc/v2.0/x")})
                  ->Scan({&prior, &id});
    EXPECT_FALSE(e) << e.message();
    return id;
  }
  // The flag and the error text are optional so that a null from the procedure stays distinct from
  // false and from an empty text.
  struct Lake_result {
    int64_t load_id = 0;
    std::optional<bool> successful;
    std::optional<std::string> error_summary;
  };
  // The table name is joined into the SQL because a procedure name cannot be a bound parameter, so
  // pass only table names from the catalogue. Three values come back for two NULLs: the load id is
  // both input and output.
  Lake_result load_lake(const std::string& table, int64_t load_id) {
    Lake_result r;
    Error e = db->QueryRow(Context::Background(), "CALL bc.load_" + table + "($1, $2, $3, $4, $5, NULL, NULL)",
                           {int16_t{1}, int64_t{0}, dbw::Interval{1000}, dbw::Interval{2000}, load_id})
                  ->Scan({&r.load_id, &r.successful, &r.error_summary});
    EXPECT_FALSE(e) << e.message();
    return r;
  }

  std::shared_ptr<dbw::DBW> db;
  // Statements that undo schema changes. They use IF EXISTS, so they also work when the change
  // itself failed.
  std::vector<std::string> cleanup;
};

// Wraps rows, given as JSON objects already separated by commas, in the envelope that Load_rows
// reads.
std::string page(const std::string& rows) { return R"({"@odata.context":"c","value":[)" + rows + "]}"; }

TEST_F(Staging, FallbackStagesTheGoodRowsAndRecordsTheRejectedOne) {
  struct Case {
    std::string name;
    bool row_error_fails;
  };
  for (const Case& tc : {Case{"row error recorded", false}, Case{"row error lost too", true}}) {
    SCOPED_TRACE(tc.name);
    // COPY stores all rows or none, so this check on r2 alone makes the whole copy fail and forces
    // the row-by-row inserts.
    exec("ALTER TABLE q.bc_ava_state ADD CONSTRAINT copier_test_reject CHECK (county <> 'reject')");
    cleanup.push_back("ALTER TABLE q.bc_ava_state DROP CONSTRAINT IF EXISTS copier_test_reject");
    if (tc.row_error_fails) {
      // NOT VALID skips the rows already in the table but still checks new ones. The first case
      // leaves a record for r2 behind, and without NOT VALID that record would make this statement
      // fail.
      exec("ALTER TABLE etl.row_error ADD CONSTRAINT copier_test_reject CHECK (source_uid <> 'r2') NOT VALID");
      cleanup.push_back("ALTER TABLE etl.row_error DROP CONSTRAINT IF EXISTS copier_test_reject");
    }
    auto c = bc::New_ava_state_copier(db);
    c->Pgx_copier_get().Load_id = new_load(70004814);
    const int64_t load_id = c->Pgx_copier_get().Load_id;
    // Loading only parses the page, so all three rows count, including the one the database will
    // reject.
    ASSERT_EQ(c->Load_rows(page(R"({"system_id":"r1","county":"A","@odata.etag":"e1"},)"
                                R"({"system_id":"r2","county":"reject","@odata.etag":"e2",)"
                                R"("system_created_at":"2024-05-06T07:08:09.5Z"},)"
                                R"({"system_id":"r3","county":"C","@odata.etag":"e3"})"))
                  .count,
              3);
    auto out = c->Copy_using_pgx_fallback_insert_each(Context::Background());
    EXPECT_EQ(out.rows_queued, 2);
    // The COPY error comes first and the INSERT error last. When the row error cannot be written
    // either, its own error stands between them at index 1, so front() and back() hold for both
    // cases.
    ASSERT_EQ(out.errs.size(), tc.row_error_fails ? 3u : 2u);
    const std::string& copy_err = out.errs.front().message();
    EXPECT_EQ(copy_err.rfind("failed Ava_states Copy_using_pgx: ", 0), 0u) << copy_err;
    EXPECT_NE(copy_err.find("\npgw CopyFrom failed for table: [q bc_ava_state], columns: [source_uid county "
                            "created_at created_by_uid modified_at modified_by_uid source_hash load_id]"),
              std::string::npos)
        << copy_err;
    const Error& insert_err = out.errs.back();
    EXPECT_EQ(insert_err.message().rfind("failed to insert row into q.bc_ava_state: ", 0), 0u);
    // 23514 is PostgreSQL's code for a check violation, so the original cause is still readable
    // through the wrapped error.
    EXPECT_EQ(platform::pg::Sqlstate(insert_err), "23514");
    // The record is written from the parsed row and not from the text received: r2 was sent
    // without a modified time and shows the year 1 here, and its etag has moved to the end.
    const std::string row_json = R"({"system_id":"r2","county":"reject","system_created_at":"2024-05-06T07:08:09.5Z",)"
                                 R"("system_modified_at":"0001-01-01T00:00:00Z","@odata.etag":"e2"})";
    if (tc.row_error_fails) {
      EXPECT_EQ(out.errs[1].message().rfind("ava_state Handle_row_error failed: ", 0), 0u);
      EXPECT_NE(out.errs[1].message().find(", source_uid: r2, j_row_data: " + row_json), std::string::npos);
      // With the record refused as well, the returned errors are the only trace of r2.
      EXPECT_EQ(count("SELECT count(*) FROM etl.row_error WHERE load_id = $1", {load_id}), 0);
    } else {
      std::string summary, detail, content, uid;
      Error e = db->QueryRow(Context::Background(),
                             "SELECT source_uid, error_summary, error_detail, row_content FROM etl.row_error "
                             "WHERE load_id = $1",
                             {load_id})
                    ->Scan({&uid, &summary, &detail, &content});
      ASSERT_FALSE(e) << e.message();
      EXPECT_EQ(uid, "r2");
      EXPECT_EQ(content, row_json);
      // The INSERT error reaches the record inside the wrapper's join: its text twice.
      EXPECT_NE(summary.find("copier_test_reject"), std::string::npos) << summary;
      EXPECT_NE(summary.find("\npgw Exec_count failed for sql: \nINSERT INTO q.bc_ava_state"), std::string::npos);
      EXPECT_EQ(detail, summary);
    }
    EXPECT_EQ(count("SELECT count(*) FROM q.bc_ava_state WHERE load_id = $1 AND source_uid IN ('r1', 'r3')", {load_id}),
              2);
    // The total equals the two rows named above, so r2 was not staged.
    EXPECT_EQ(count("SELECT count(*) FROM q.bc_ava_state WHERE load_id = $1", {load_id}), 2);
    exec("DELETE FROM q.bc_ava_state WHERE load_id = $1", {load_id});
    // Run inside the loop because the next case adds a constraint of the same name. Clearing the
    // list keeps TearDown from running the statements again.
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) exec(*it);
    cleanup.clear();
  }
}

// JSON may carry an escaped zero character, but PostgreSQL text cannot hold one. The page
// therefore parses, the COPY fails, and only n1 is lost in the row-by-row inserts.
TEST_F(Staging, TextTheServerCannotStoreGoesToRowErrors) {
  auto c = bc::New_ava_state_copier(db);
  c->Pgx_copier_get().Load_id = new_load(70004814);
  const int64_t load_id = c->Pgx_copier_get().Load_id;
  ASSERT_EQ(c->Load_rows(page(R"({"system_id":"n1","county":"nul\u0000byte"},{"system_id":"n2","county":"ok"})")).count,
            2);
  auto out = c->Copy_using_pgx_fallback_insert_each(Context::Background());
  EXPECT_EQ(out.rows_queued, 1);
  // The COPY error and the failed insert of n1. A third would mean that the row error could not be
  // written either.
  ASSERT_EQ(out.errs.size(), 2u);
  EXPECT_EQ(out.errs[1].message().rfind("failed to insert row into q.bc_ava_state: ", 0), 0u);
  std::string content;
  Error e = db->QueryRow(Context::Background(), "SELECT row_content FROM etl.row_error WHERE load_id = $1", {load_id})
                ->Scan({&content});
  ASSERT_FALSE(e) << e.message();
  // The record keeps the zero character in its escaped form, which is plain text the server can
  // store.
  EXPECT_NE(content.find(R"("county":"nul\u0000byte")"), std::string::npos) << content;
  exec("DELETE FROM q.bc_ava_state WHERE load_id = $1", {load_id});
}

TEST_F(Staging, EveryKindArrivesAsSent) {
  auto c = bc::New_positive_pay_entry_copier(db);
  c->Pgx_copier_get().Load_id = new_load(1231);
  const int64_t load_id = c->Pgx_copier_get().Load_id;
  // k1 fills fields of different kinds; k2 has only its id and shows what absent fields become.
  ASSERT_FALSE(
      c->Load_rows(page(R"({"system_id":"k1","bank_account_no":"B&1","upload_date_time":"2024-03-05T07:08:09.123456Z",)"
                        R"("last_upload_date":"2024-03-04","last_upload_time":"13:45:00","number_of_uploads":-3,)"
                        R"("number_of_checks":9007199254740993,"check_amount":0.1,"void_amount":-1e-7,)"
                        R"("exported_file":"AAEC/w==","system_created_at":"2024-01-02T03:04:05+02:00",)"
                        R"("system_modified_at":"9999-12-31T23:59:59Z","@odata.etag":"e"},)"
                        R"({"system_id":"k2"})"))
          .err);
  // Copies without the fallback, so one rejected row fails the test and is not set aside.
  auto copied = c->Copy_using_pgx(Context::Background());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 2);
  using S = std::optional<std::string>;
  // Optional, so that null and the empty string can be told apart below.
  S uid, bank, upload, date, time, file, created, modified, hash, created_by;
  std::optional<int64_t> uploads, checks, voids;
  std::optional<double> check_amount, void_amount;
  Error e =
      db->QueryRow(Context::Background(),
                   "SELECT source_uid, bank_account_no, upload_date_time::text, last_upload_date, last_upload_time, "
                   "number_of_uploads, number_of_checks, number_of_voids, check_amount, void_amount, "
                   "encode(exported_file, 'hex'), created_at::text, created_by_uid, modified_at::text, source_hash "
                   "FROM q.bc_positive_pay_entry WHERE load_id = $1 AND source_uid = 'k1'",
                   {load_id})
          ->Scan({&uid, &bank, &upload, &date, &time, &uploads, &checks, &voids, &check_amount, &void_amount, &file,
                  &created, &created_by, &modified, &hash});
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(bank, "B&1");
  // PostgreSQL prints these times in the session's time zone, so the +00 here needs a session that
  // runs in UTC.
  EXPECT_EQ(upload, "2024-03-05 07:08:09.123456+00");
  EXPECT_EQ(date, "2024-03-04");
  EXPECT_EQ(time, "13:45:00");
  EXPECT_EQ(uploads, -3);
  // This is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992. Equality
  // shows that the number did not pass through floating point.
  EXPECT_EQ(checks, 9007199254740993);
  // A number that was not sent is stored as null, while the missing creator two checks further
  // down from the file is stored as an empty string.
  EXPECT_EQ(voids, std::nullopt);
  EXPECT_EQ(check_amount, 0.1);
  EXPECT_EQ(void_amount, -1e-7);
  EXPECT_EQ(file, "000102ff");
  // 03:04:05 at an offset of +02:00 is 01:04:05 in UTC.
  EXPECT_EQ(created, "2024-01-02 01:04:05+00");
  EXPECT_EQ(created_by, "");
  EXPECT_EQ(modified, "9999-12-31 23:59:59+00");
  EXPECT_EQ(hash, "e");
  // Reads into the variables that still hold the values of k1, so each check below also shows that
  // Scan replaced the old value.
  e = db->QueryRow(Context::Background(),
                   "SELECT bank_account_no, created_at::text, modified_at::text, source_hash FROM "
                   "q.bc_positive_pay_entry WHERE load_id = $1 AND source_uid = 'k2'",
                   {load_id})
          ->Scan({&bank, &created, &modified, &hash});
  ASSERT_FALSE(e) << e.message();
  // Absent fields do not all end alike: this text becomes null, the two times become the first day
  // of year 1, and the etag becomes an empty string.
  EXPECT_EQ(bank, std::nullopt);
  EXPECT_EQ(created, "0001-01-01 00:00:00+00");
  EXPECT_EQ(modified, "0001-01-01 00:00:00+00");
  EXPECT_EQ(hash, "");
  exec("DELETE FROM q.bc_positive_pay_entry WHERE load_id = $1", {load_id});
}

TEST_F(Staging, WidePageGoesThroughStagingIntoTheLake) {
  const bc::Table_def* def = bc::Find_table("sales_line");
  ASSERT_NE(def, nullptr);
  // Made once and used by both passes, so the second load brings exactly the rows the first one
  // stored.
  const std::string body = bench::Make_page(*def, 300);
  // Other suites load sales_line into the lake too: start from an empty one.
  exec("TRUNCATE bc.sales_line, bc_history.sales_line");
  struct Pass {
    const char* name;
    const char* counted;
  };
  // The first pass meets an empty lake and counts 300 inserted rows. The second finds the same
  // rows there and counts 300 unchanged, although its load id is new.
  for (const Pass& pass : {Pass{"first load inserts", "rows_inserted"}, Pass{"same rows again", "rows_unchanged"}}) {
    SCOPED_TRACE(pass.name);
    auto c = bc::New_sales_line_copier(db);
    c->Pgx_copier_get().Load_id = new_load(37);
    const int64_t load_id = c->Pgx_copier_get().Load_id;
    auto loaded = c->Load_rows(body);
    ASSERT_FALSE(loaded.err) << loaded.err.message();
    EXPECT_EQ(loaded.count, 300);
    auto out = c->Copy_using_pgx_fallback_insert_each(Context::Background());
    ASSERT_TRUE(out.errs.empty()) << out.errs.front().message();
    EXPECT_EQ(out.rows_queued, 300);
    auto lake = load_lake("sales_line", load_id);
    EXPECT_EQ(lake.successful, true) << lake.error_summary.value_or("");
    // The lake procedure takes the rows of its load out of staging, so none may be left.
    EXPECT_EQ(count("SELECT count(*) FROM q.bc_sales_line WHERE load_id = $1", {load_id}), 0);
    // A column name cannot be a bound parameter, so it is joined in from the fixed list above. The
    // cast matches the 64-bit integer that count() scans into.
    EXPECT_EQ(count(std::string("SELECT ") + pass.counted + "::bigint FROM etl.load WHERE load_id = $1", {load_id}),
              300);
  }
  // Still 300 after two loads, so the second pass added no duplicates. The two columns must also
  // have arrived filled.
  EXPECT_EQ(count("SELECT count(*) FROM bc.sales_line WHERE line_amount IS NOT NULL AND area IS NOT NULL"), 300);
  exec("TRUNCATE bc.sales_line, bc_history.sales_line");
}

// Every catalogue table: one row of every field through COPY and its lake procedure.
TEST_F(Staging, EveryCatalogueTableStagesAndLoadsItsLake) {
  for (const bc::Table_def* def : bc::Catalogue()) {
    SCOPED_TRACE(std::string(def->db_table_name));
    std::string t(def->db_table_name);
    // Other suites load these tables too, and load ids start again when they reset the bookkeeping.
    exec("TRUNCATE bc." + t + ", bc_history." + t + ", q.bc_" + t);
    // Built straight from the definition, so a new catalogue entry is tested without a line of its
    // own here.
    bc::Table_copier c(*def, db);
    c.Pgx_copier_get().Load_id = new_load(def->sink_table_id);
    ASSERT_EQ(c.Load_rows(bench::Make_page(*def, 2)).count, 2);
    // No fallback here either: a column that does not fit its generated value fails the table at
    // once.
    auto copied = c.Copy_using_pgx(Context::Background());
    ASSERT_TRUE(copied) << copied.error().message();
    auto lake = load_lake(std::string(def->db_table_name), c.Pgx_copier_get().Load_id);
    EXPECT_EQ(lake.successful, true) << lake.error_summary.value_or("");
    // The lake table must be this table's own, not another table's history.
    EXPECT_EQ(count("SELECT count(*) FROM bc." + t + " WHERE etl_load_id = $1", {c.Pgx_copier_get().Load_id}), 2);
    // A column named etl_history_id marks a history table. The name clash arises when one table is
    // called like another plus "_history", the eight characters cut off in the message.
    // to_regclass gives null for an unknown name, which would also count 0, but the check before
    // has already read from the table.
    EXPECT_EQ(count("SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass($1) AND attname = 'etl_history_id'",
                    {"bc." + t}),
              0)
        << "bc." << t << " is also the history table of bc." << t.substr(0, t.size() - 8);
    // Emptied again so that suites which load the same tables later do not find these rows.
    exec("TRUNCATE bc." + t + ", bc_history." + t + ", q.bc_" + t);
  }
}

}  // namespace
