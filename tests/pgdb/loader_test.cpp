/*
 * Runs the loader against a real PostgreSQL database and reads the outcome back with plain SQL, so
 * both the C++ calls and the database procedures behind them are under test. A load follows a
 * fixed path: open a batch load, open a load in it, copy rows into the staging table
 * q.bc_object_profile, move them to the lake table bc.object_profile, then close the batch load.
 * The fixture holds one loader and two helpers, one that stages rows through rows_source and one
 * that scans a single result row. Failed, timed out and cancelled loads leave that path early, and
 * the later tests check what is recorded then.
 */
#include "sync/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/etl_reset.h"

namespace {

using namespace std::chrono;
using dbw::SysTime;
using dbw::Value;
using platform::Context;
using platform::Error;
using testing::HasSubstr;

// The order here is a contract with rows_source::Values, which fills its 11 values by position.
// Adding or moving a column means changing both places, otherwise values land under the wrong name
// or the copy fails.
const std::vector<std::string> kProfileColumns{"source_uid",      "table_id",    "object_name",    "row_count",
                                               "error_message",   "created_at",  "created_by_uid", "modified_at",
                                               "modified_by_uid", "source_hash", "load_id"};

// The part of a staged row that the tests vary; rows_source fills the other columns with
// constants. An empty uid stands for a row that came without source_uid. The hash decides whether
// a row counts as changed, since name stays "obj" throughout.
struct Staged {
  std::string uid;
  std::string hash;
  int minute;  // modification time: minutes after a fixed start
  // The default, kept last, lets the tests write rows as three values, such as {"a", "h1", 1}.
  std::string name = "obj";
};

// 2024-05-01 08:00 UTC. A fixed time keeps the expected modification times exact: minute 5 is
// 08:05.
const SysTime kT0 = sys_days{2024y / 5 / 1} + 8h;

// Feeds a vector of Staged to CopyFrom one row at a time: Next moves on, Values writes the current
// row. It keeps a reference to the vector, so the rows must outlive the copy.
class rows_source : public dbw::CopyFromSource {
 public:
  rows_source(const std::vector<Staged>& rows, int64_t load_id) : rows_(rows), load_id_(load_id) {}
  Error Err() const override { return {}; }
  // The first call wraps i_ from the largest size_t to 0, which makes row 0 current. With no rows
  // 0 < 0 is false, so Values is not reached.
  bool Next() override { return ++i_ < rows_.size(); }
  Error Values(std::vector<Value>& out) override {
    const auto& r = rows_[i_];
    // Same order as kProfileColumns. Value{} gives error_message no value, while the two user
    // columns get empty strings. Only modified_at moves with the row; created_at stays at kT0.
    out = {r.uid,         int64_t{1}, r.name,  int64_t{10}, Value{}, kT0, std::string(), kT0 + minutes(r.minute),
           std::string(), r.hash,     load_id_};
    return {};
  }

 private:
  const std::vector<Staged>& rows_;
  int64_t load_id_;
  size_t i_ = static_cast<size_t>(-1);
};

// Each test starts from reset tables. Exact expectations such as batch load id 1, two history rows
// or an empty lake depend on that.
class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG();
    std::shared_ptr<dbw::DBW> db = pgtest::New_pgw();
    ASSERT_TRUE(db);
    pgtest::Reset_etl(*db);
    l = loader::New_loader(db);
  }

  // Copies rows into staging under the given load and returns how many went in. A failed copy is
  // reported as a test failure and gives 0, but does not stop the calling test.
  int64_t stage(int64_t load_id, const std::vector<Staged>& rows) {
    rows_source src(rows, load_id);
    auto n = l->Db->CopyFrom(bg, {"q", "bc_object_profile"}, kProfileColumns, src);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(0);
  }

  // Scans one row into dests, in the order of the selected columns. The ASSERT inside leaves only
  // this helper, so the caller carries on with its variables as they were; that is why many
  // counters start at -1, a value no count can have.
  template <class... T>
  void row(const std::string& sql, const dbw::Args& args, T*... dests) {
    Error e = l->Db->QueryRow(bg, sql, args)->Scan({dests...});
    ASSERT_FALSE(e) << e.message();
  }

  std::shared_ptr<loader::Loader> l;
  Context bg = Context::Background();
  // Has no trailing slash, because the tests append "/", "//" or a table path to check how sources
  // are matched.
  const std::string base = "https://api.example/v2.0/tenant/Production/api/co/bc/v1.0/companies(abc)";
};

// Takes one batch load from Queued through Running to Success. Its two extracts end differently:
// -55001 gets a real load, recorded under table id 55001, and -3 is reported as having no change.
// Two further batch loads then build on that same load, so the order of the blocks matters.
TEST_F(LoaderTest, BatchAndLoadRecordsThroughTheLake) {
  const std::string conf =
      R"({"execution_trigger":"Scheduled","num_workers":4,"should_refresh_model":false,"sync_method":"Concurrent with retry"})";
  auto id = l->New_batch_load(bg, "nightly", enum_::LOAD_SCOPE_INCREMENTAL, "ops", {-55001, -3}, std::nullopt, conf);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 1);
  std::string result, method, trigger;
  int32_t workers = 0;
  row("SELECT batch_result, sync_method, execution_trigger, num_workers FROM etl.v_batch_load WHERE batch_load_id = $1",
      {*id}, &result, &method, &trigger, &workers);
  EXPECT_EQ(result, "Queued");
  EXPECT_EQ(method, "Concurrent with retry");
  EXPECT_EQ(trigger, "Scheduled");
  EXPECT_EQ(workers, 4);

  ASSERT_FALSE(l->Start_batch_load(bg, *id, SysTime(kT0)));
  row("SELECT batch_result FROM etl.v_batch_load WHERE batch_load_id = $1", {*id}, &result);
  EXPECT_EQ(result, "Running");

  // Before the first load this is a successful call with an empty optional, not an error. The
  // outer check is for the call, the inner one for the time.
  auto prior = l->Find_prior_modified_at(bg, 55001, base + "/");
  ASSERT_TRUE(prior) << prior.error().message();
  EXPECT_FALSE(*prior);

  auto load_id = l->New_load_began_earlier(bg, *id, 55001, enum_::LOAD_SCOPE_FULL, kT0,
                                           base + "/object_profile?$filter=x", std::nullopt);
  ASSERT_TRUE(load_id) << load_id.error().message();
  // The newest row, b at minute 5, is deliberately not the last one, so the time found further
  // down must come from a maximum and not from the final row.
  EXPECT_EQ(stage(*load_id, {{"a", "h1", 1}, {"b", "h1", 5}, {"c", "h1", 3}}), 3);
  ASSERT_FALSE(l->Update_load_progress(bg, *load_id, 3));
  // The quotes inside the first key check that names are escaped when they are written as JSON.
  ASSERT_FALSE(l->Record_unknown_keys(bg, *load_id, {{"new \"field\"", 3}, {"other", 1}}));
  auto [lake, err] =
      l->Load_lake_from_queue(bg, "bc", "object_profile", *id, *load_id, enum_::LOAD_SCOPE_FULL, 1500ms, 250ms);
  ASSERT_FALSE(err) << err.message();
  // The lake step adds its own variables next to the unknown keys.
  std::string unknown;
  row("SELECT (variables->'unknown_keys')::text FROM etl.load WHERE load_id = $1", {*load_id}, &unknown);
  // jsonb puts shorter keys first, so "other" comes ahead of the longer key although it was passed
  // second.
  EXPECT_EQ(unknown, R"({"other": 1, "new \"field\"": 3})");
  EXPECT_TRUE(lake.successful);
  EXPECT_FALSE(lake.error_summary);
  // Extract -3 is named here and again when the batch load ends, yet no_change_extract_ids read
  // back below holds it once.
  ASSERT_FALSE(l->Update_batch_load_add_no_change_tables(*id, -3));
  ASSERT_FALSE(l->End_batch_load(*id, {-3}, ""));

  int64_t num_tables = 0, num_success = 0;
  double perc = 0;
  std::vector<int32_t> no_change;
  row("SELECT batch_result, num_tables, num_success, perc_success::float8, no_change_extract_ids "
      "FROM etl.v_batch_load WHERE batch_load_id = $1",
      {*id}, &result, &num_tables, &num_success, &perc, &no_change);
  EXPECT_EQ(result, "Success");
  // One loaded table plus one without changes: both count as tables and as successes, hence 2 of 2
  // and 100 percent.
  EXPECT_EQ(num_tables, 2);
  EXPECT_EQ(num_success, 2);
  EXPECT_EQ(perc, 100.0);
  EXPECT_EQ(no_change, std::vector<int32_t>{-3});

  std::string uri_query;
  dbw::Interval fetch{}, copy{};
  row("SELECT execution_result, uri_query, duration_fetch, duration_copy FROM etl.v_sync WHERE load_id = $1",
      {*load_id}, &result, &uri_query, &fetch, &copy);
  EXPECT_EQ(result, "Success");
  // The view gives only what follows the question mark of the load's address.
  EXPECT_EQ(uri_query, "$filter=x");
  EXPECT_EQ(fetch, 1500ms);
  EXPECT_EQ(copy, 250ms);

  // A later run that finds no rows for the table counts on its latest load.
  int64_t next = *l->New_batch_load(bg, "", enum_::LOAD_SCOPE_INCREMENTAL, "ops", {-55001}, kT0, "{}");
  // Adds no new load for the table. The count goes to its latest load, which belongs to the first
  // batch load, so load_id is still the one to query.
  ASSERT_FALSE(l->Update_batch_load_add_no_change_tables(next, -55001));
  int32_t subsequent = 0;
  std::optional<SysTime> no_rows_at;
  std::string user;
  row("SELECT subsequent_no_rows, no_rows_available_at, created_by_user FROM etl.v_sync WHERE load_id = $1", {*load_id},
      &subsequent, &no_rows_at, &user);
  EXPECT_EQ(subsequent, 1);
  EXPECT_TRUE(no_rows_at);
  EXPECT_EQ(user, "ops");

  // The next incremental read starts where this one stopped, for the same source only;
  // one trailing slash is dropped, a second one stays and matches nothing.
  prior = l->Find_prior_modified_at(bg, 55001, base + "/");
  ASSERT_TRUE(prior);
  ASSERT_TRUE(*prior);
  // 08:00 plus the 5 minutes of row b.
  EXPECT_EQ(**prior, kT0 + 5min);
  prior = l->Find_prior_modified_at(bg, 55001, base + "//");
  ASSERT_TRUE(prior);
  EXPECT_FALSE(*prior);
  prior = l->Find_prior_modified_at(bg, 55001, "https://other.example/companies(abc)");
  ASSERT_TRUE(prior);
  EXPECT_FALSE(*prior);

  // Many tables at once answer as one at a time does, a table never loaded without a time.
  for (const std::string& uri : {base + "/", base + "//", std::string("https://other.example/companies(abc)")}) {
    SCOPED_TRACE(uri);
    // Table 18 has no load, and it must still appear in the map with an empty time rather than be
    // left out.
    auto all = l->Find_prior_modified_at_all(bg, {55001, 18}, uri);
    ASSERT_TRUE(all) << all.error().message();
    auto one = l->Find_prior_modified_at(bg, 55001, uri);
    ASSERT_TRUE(one);
    EXPECT_EQ(*all, (std::map<int64_t, std::optional<SysTime>>{{55001, *one}, {18, std::nullopt}}));
  }

  // "No Change" for several tables in one call records each as the single call does
  // (a table named twice counts twice, as two calls would).
  int64_t third = *l->New_batch_load(bg, "", enum_::LOAD_SCOPE_INCREMENTAL, "ops", {-55001, -18}, kT0, "{}");
  // The repeated -55001 is intended: it raises the counter twice, but must give only one result
  // row and one entry in the id list.
  ASSERT_FALSE(l->Update_batch_load_add_no_change_tables_all(third, {-55001, -18, -55001}));
  std::string results;
  row("SELECT string_agg(extract_id || ' ' || execution_result, ', ' ORDER BY extract_id) FROM etl.sync_result "
      "WHERE batch_load_id = $1",
      {third}, &results);
  EXPECT_EQ(results, "-55001 No Change, -18 No Change");
  row("SELECT no_change_extract_ids FROM etl.batch_load WHERE batch_load_id = $1", {third}, &no_change);
  EXPECT_EQ(no_change, (std::vector<int32_t>{-55001, -18}));
  row("SELECT subsequent_no_rows FROM etl.v_sync WHERE load_id = $1", {*load_id}, &subsequent);
  // 1 from the second batch load plus 2 from the id named twice in the third.
  EXPECT_EQ(subsequent, 3);
}

// One table loaded again and again: every count the lake reports.
TEST_F(LoaderTest, LakeCountsInsertUpdateUnchangedHistoryDeleteReinstate) {
  // One load and what it must report. The steps are filled by position, so the six counts must
  // stay in the order inserted, updated, history, deleted, reinstated, unchanged.
  struct Step {
    const char* name;
    enum_::Load_Scope scope;
    std::vector<Staged> rows;
    int ins, upd, hist, del, rein, unch;
    // Keep these in alphabetical order: they are joined with commas and compared with a list the
    // database sorts by source_uid.
    std::vector<std::string> live;  // lake rows not marked deleted afterwards
    int64_t without_uid = 0;        // rows kept out of the lake as row errors
    bool deletes_skipped = false;
    int64_t duplicates = 0;  // rows of a key read twice, beyond the one kept
  };
  // Each step works on the lake its predecessor left, so steps cannot be moved, dropped or run
  // alone without new counts. In the fifth, c and d come back after being marked deleted: 2
  // reinstated, and 1 history row because only d has a new hash. Rows a and b are the 2 unchanged,
  // and the older b with h0 is the 1 duplicate.
  std::vector<Step> steps = {
      {"first full read",
       enum_::LOAD_SCOPE_FULL,
       {{"a", "h1", 1}, {"b", "h1", 1}, {"c", "h1", 1}},
       3,
       0,
       0,
       0,
       0,
       0,
       {"a", "b", "c"}},
      {"incremental: one changed, one same, one new",
       enum_::LOAD_SCOPE_INCREMENTAL,
       {{"a", "h2", 2}, {"b", "h1", 1}, {"d", "h1", 2}},
       1,
       1,
       1,
       0,
       0,
       1,
       {"a", "b", "c", "d"}},
      {"full read without c and d",
       enum_::LOAD_SCOPE_FULL,
       {{"a", "h2", 2}, {"b", "h1", 1}},
       0,
       0,
       0,
       2,
       0,
       2,
       {"a", "b"}},
      {"incremental never deletes", enum_::LOAD_SCOPE_INCREMENTAL, {{"a", "h2", 2}}, 0, 0, 0, 0, 0, 1, {"a", "b"}},
      {"c returns unchanged, d changed; duplicates keep the latest",
       enum_::LOAD_SCOPE_DIFFERENTIAL,
       {{"a", "h2", 2}, {"b", "h0", 0}, {"b", "h1", 9}, {"c", "h1", 1}, {"d", "h3", 3}},
       0,
       0,
       1,
       0,
       2,
       2,
       {"a", "b", "c", "d"},
       0,
       false,
       1},
      {"a full read that lost a row without source_uid marks nothing deleted",
       enum_::LOAD_SCOPE_FULL,
       {{"a", "h2", 2}, {"", "h5", 5}},
       0,
       0,
       0,
       0,
       0,
       1,
       {"a", "b", "c", "d"},
       1,
       true},
      {"a full read that staged nothing but rows without source_uid",
       enum_::LOAD_SCOPE_FULL,
       {{"", "h5", 5}},
       0,
       0,
       0,
       0,
       0,
       0,
       {"a", "b", "c", "d"},
       1,
       true},
      {"a complete full read marks the rest deleted",
       enum_::LOAD_SCOPE_FULL,
       {{"d", "h3", 3}},
       0,
       0,
       0,
       3,
       0,
       1,
       {"d"}},
      // Loads of keys all new to the lake take the short way, unless a full
      // read still has live rows to mark deleted.
      {"incremental of new keys only, one read twice and one without source_uid",
       enum_::LOAD_SCOPE_INCREMENTAL,
       {{"e", "h1", 4}, {"e", "h4", 5}, {"f", "h1", 4}, {"", "h5", 5}},
       2,
       0,
       0,
       0,
       0,
       0,
       {"d", "e", "f"},
       1,
       false,
       1},
      {"a full read of new keys only marks every earlier row deleted",
       enum_::LOAD_SCOPE_FULL,
       {{"g", "h1", 6}},
       1,
       0,
       0,
       3,
       0,
       0,
       {"g"}},
      {"incremental of new keys, none read twice, one without source_uid",
       enum_::LOAD_SCOPE_INCREMENTAL,
       {{"i", "h1", 7}, {"", "h5", 8}, {"h", "h1", 6}},
       2,
       0,
       0,
       0,
       0,
       0,
       {"g", "h", "i"},
       1},
  };
  // One batch load serves all steps; the scope that matters for deletes is the one given to each
  // load.
  int64_t batch = *l->New_batch_load(bg, "", enum_::LOAD_SCOPE_FULL, "t", {-55001}, kT0, "{}");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto load_id = l->New_load_began_earlier(bg, batch, 55001, s.scope, kT0, base + "/object_profile", std::nullopt);
    ASSERT_TRUE(load_id);
    stage(*load_id, s.rows);
    auto [lake, err] = l->Load_lake_from_queue(bg, "bc", "object_profile", batch, *load_id, s.scope, 1s, 1s);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(lake.successful) << lake.error_summary.value_or("");
    int32_t ins, upd, hist, del, rein, unch;
    row("SELECT rows_inserted, rows_updated, rows_history, rows_deleted, rows_reinstated, rows_unchanged "
        "FROM etl.load WHERE load_id = $1",
        {*load_id}, &ins, &upd, &hist, &del, &rein, &unch);
    EXPECT_EQ(ins, s.ins);
    EXPECT_EQ(upd, s.upd);
    EXPECT_EQ(hist, s.hist);
    EXPECT_EQ(del, s.del);
    EXPECT_EQ(rein, s.rein);
    EXPECT_EQ(unch, s.unch);
    std::string live;
    int64_t staged_left = -1;
    // Deleting only sets etl_deleted_at. The row stays in the table, which is how a later read can
    // reinstate it.
    row("SELECT COALESCE(string_agg(source_uid, ',' ORDER BY source_uid), '') FROM bc.object_profile "
        "WHERE etl_deleted_at IS NULL",
        {}, &live);
    row("SELECT count(*) FROM q.bc_object_profile", {}, &staged_left);
    std::string want;
    for (const auto& u : s.live) want += (want.empty() ? "" : ",") + u;
    EXPECT_EQ(live, want);
    // Staging must be empty after each step, including duplicates and rows without source_uid that
    // never reached the lake.
    EXPECT_EQ(staged_left, 0);
    int64_t read = 0, dup = -1;
    row("SELECT (variables->>'rows_read')::bigint, (variables->>'rows_duplicate')::bigint FROM etl.load "
        "WHERE load_id = $1",
        {*load_id}, &read, &dup);
    // In these steps the rows read equal inserted + updated + unchanged + reinstated + duplicates
    // + rows without source_uid. The step that reads e twice has 4 = 2 + 0 + 0 + 0 + 1 + 1.
    EXPECT_EQ(read, static_cast<int64_t>(s.rows.size()));
    EXPECT_EQ(dup, s.duplicates);
    int64_t without = -1, errors = -1;
    bool skipped = false;
    std::string content;
    // Compares the count stored with the load against the actual row_error records. The hash taken
    // from row_content shows that the rejected row itself was kept, not just counted.
    row("SELECT (variables->>'rows_without_source_uid')::bigint, (variables->>'deletes_skipped')::boolean, "
        "(SELECT count(*) FROM etl.row_error e WHERE e.load_id = l.load_id), "
        "(SELECT COALESCE(min(e.row_content::jsonb->>'source_hash'), '') FROM etl.row_error e "
        "WHERE e.load_id = l.load_id) FROM etl.load l WHERE load_id = $1",
        {*load_id}, &without, &skipped, &errors, &content);
    // What the next incremental read of the table starts from: the newest row kept.
    int latest = -1;
    // Rows without source_uid must not move the starting point, or the next incremental read would
    // skip past them. In the last step i at minute 7 wins although the rejected row has minute 8.
    // If no row has a uid, latest stays -1 and the time must be null.
    for (const auto& r : s.rows)
      if (!r.uid.empty()) latest = std::max(latest, r.minute);
    std::optional<dbw::SysTime> last;
    row("SELECT last_modified_at FROM etl.load WHERE load_id = $1", {*load_id}, &last);
    if (latest < 0) EXPECT_FALSE(last);
    else EXPECT_EQ(last, kT0 + minutes(latest));
    EXPECT_EQ(without, s.without_uid);
    EXPECT_EQ(errors, s.without_uid);
    EXPECT_EQ(skipped, s.deletes_skipped);
    EXPECT_EQ(content, s.without_uid > 0 ? "h5" : "");
  }
  // History holds every replaced version; duplicates kept the later hash.
  int64_t history = 0;
  std::string b_hash, e_hash;
  // Two versions were replaced over all steps: h1 of a in the second and h1 of d in the fifth.
  // Marking deleted and reinstating an unchanged row add nothing.
  row("SELECT count(*) FROM bc_history.object_profile", {}, &history);
  // By now b and e are both marked deleted, so these queries leave out the etl_deleted_at filter.
  // Each was read twice in one load, and the hash with the later modification time must have won:
  // h1 at minute 9 for b, h4 at minute 5 for e.
  row("SELECT source_hash FROM bc.object_profile WHERE source_uid = 'b'", {}, &b_hash);
  row("SELECT source_hash FROM bc.object_profile WHERE source_uid = 'e'", {}, &e_hash);
  EXPECT_EQ(history, 2);
  EXPECT_EQ(b_hash, "h1");
  EXPECT_EQ(e_hash, "h4");
}

// Separates two kinds of failure: a lake step that ran and failed gives no error but successful is
// false, while a call that could not be made gives an error. Callers have to check both.
TEST_F(LoaderTest, LakeFailuresComeBackAsResultsNotRaises) {
  int64_t batch = *l->New_batch_load(bg, "", enum_::LOAD_SCOPE_FULL, "t", {}, kT0, "");
  // A load id without a record: the procedure answers, it does not raise.
  auto [lake, err] = l->Load_lake_from_queue(bg, "bc", "object_profile", batch, 424242, enum_::LOAD_SCOPE_FULL, 0s, 0s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(lake.successful);
  ASSERT_TRUE(lake.error_summary);
  EXPECT_THAT(*lake.error_summary, HasSubstr("424242"));

  // Fewer rows in staging than the load recorded as staged (a server crash
  // empties staging): the load fails and the lake is left as it was.
  int64_t load_id =
      *l->New_load_began_earlier(bg, batch, 55001, enum_::LOAD_SCOPE_FULL, kT0, base + "/object_profile", std::nullopt);
  const std::vector<Staged> one{{"a", "h1", 1}};
  rows_source src(one, load_id);
  ASSERT_TRUE(l->Db->CopyFrom(bg, {"q", "bc_object_profile"}, kProfileColumns, src));
  // Records 3 staged rows although the copy above put in 1, which imitates staging that lost rows.
  ASSERT_FALSE(l->Update_load_progress(bg, load_id, 3));
  auto [lost, err3] =
      l->Load_lake_from_queue(bg, "bc", "object_profile", batch, load_id, enum_::LOAD_SCOPE_FULL, 0s, 0s);
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_FALSE(lost.successful);
  EXPECT_THAT(lost.error_summary.value_or(""), HasSubstr("staged 3 rows but 1 are in staging"));
  int64_t in_lake = -1;
  row("SELECT count(*) FROM bc.object_profile", {}, &in_lake);
  // Without the count check this full read would have put its single row in the lake and could
  // mark missing rows deleted.
  EXPECT_EQ(in_lake, 0);
  std::string result;
  row("SELECT execution_result FROM etl.load WHERE load_id = $1", {load_id}, &result);
  EXPECT_EQ(result, "Failed");

  // A table without a lake procedure is an error of the call.
  auto [none, err2] = l->Load_lake_from_queue(bg, "bc", "no_such_table", batch, 1, enum_::LOAD_SCOPE_FULL, 0s, 0s);
  ASSERT_TRUE(err2);
  // 42883 is PostgreSQL's code for an undefined function. The code survives in the returned error,
  // so a caller can tell this case from others.
  EXPECT_EQ(platform::pg::Sqlstate(err2), "42883");
  EXPECT_FALSE(none.successful);
}

// Ends one load per case and checks how the error turns into a result, a summary and a detail.
// Both contexts have already ended, one by cancel and one by a zero timeout, so their Err() values
// are real ones.
TEST_F(LoaderTest, EndLoadRecordsResultSummaryAndDetail) {
  int64_t batch = *l->New_batch_load(bg, "", enum_::LOAD_SCOPE_FULL, "t", {-55001}, kT0, "{}");
  auto [cctx, cancel] = platform::WithCancel(bg);
  cancel();
  auto [dctx, dcancel] = platform::WithTimeout(bg, 0s);
  platform::CancelOnExit guard{dcancel};
  struct Case {
    const char* name;
    Error err;
    const char* result;
    const char* summary;
  };
  // Result and summary are decided separately. A cancellation wrapped with %w gives Cancelled, but
  // the last case only mentions one in its text: the result stays Failed, while the summary still
  // says cancelled, whatever the letter case. A deadline counts as Failed, not Cancelled.
  std::vector<Case> cases = {
      {"success", Error(), "Success", ""},
      {"wrapped cancellation", platform::Errorf("copier x timed out or was cancelled: %w", cctx.Err()), "Cancelled",
       "Load cancelled"},
      {"deadline", platform::Errorf("copier x timed out or was cancelled: %w", dctx.Err()), "Failed",
       "Load failed due to timeout"},
      {"other", Error::New("boom"), "Failed", "Load failed"},
      {"cancellation only in words", Error::New("upstream said CONTEXT CANCELED"), "Failed", "Load cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto load_id = l->New_load_began_earlier(bg, batch, 55001, enum_::LOAD_SCOPE_FULL, kT0, base + "/x", kT0);
    ASSERT_TRUE(load_id);
    stage(*load_id, {{"a", "h", 1}});
    // Passes 7 although one row was staged: rows_staged takes the number handed in and does not
    // count staging.
    ASSERT_FALSE(l->End_load(bg, *load_id, 7, c.err));
    std::string result, summary, detail;
    int32_t staged = 0;
    int64_t left = -1;
    row("SELECT execution_result, error_summary, error_detail, rows_staged FROM etl.load WHERE load_id = $1",
        {*load_id}, &result, &summary, &detail, &staged);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(summary, c.summary);
    EXPECT_EQ(detail, c.err.message());
    EXPECT_EQ(staged, 7);
    // A load that never reached the lake leaves nothing staged.
    row("SELECT count(*) FROM q.bc_object_profile WHERE load_id = $1", {*load_id}, &left);
    // After a success the row has to remain, since the lake step still needs it. In the other
    // cases ending the load removes it, and the filter on load_id keeps the cases apart.
    EXPECT_EQ(left, std::string(c.result) == "Success" ? 1 : 0);
  }
  // The cancellation message comes from the context handed in.
  auto load_id = l->New_load_began_earlier(bg, batch, 55001, enum_::LOAD_SCOPE_FULL, kT0, base + "/x", std::nullopt);
  // The context is already cancelled when it is handed in, and the record must be written all the
  // same.
  ASSERT_FALSE(l->End_load(cctx, *load_id, 0, cctx.Err()));
  std::string cancel_msg;
  row("SELECT cancel_msg FROM etl.load WHERE load_id = $1", {*load_id}, &cancel_msg);
  EXPECT_EQ(cancel_msg, "context canceled");
}

// A batch load with one table that failed before it delivered data and one that never started,
// then cancelled. It checks that the two are told apart.
TEST_F(LoaderTest, LoadWithErrorAndCancelledBatch) {
  auto [cctx, cancel] = platform::WithCancel(bg);
  int64_t batch = *l->New_batch_load(bg, "", enum_::LOAD_SCOPE_INCREMENTAL, "t", {-55001, -18}, std::nullopt, "{}");
  // Creates the record already finished as failed, in one call; there is no staging and no
  // End_load for it.
  auto id = l->New_load_with_error(bg, batch, 18, enum_::LOAD_SCOPE_INCREMENTAL, kT0, base + "/customer", std::nullopt,
                                   2s, Error::New("fetch failed: 503"));
  ASSERT_TRUE(id) << id.error().message();
  std::string result, summary, detail;
  dbw::Interval fetch{};
  row("SELECT execution_result, error_summary, error_detail, duration_fetch FROM etl.load WHERE load_id = $1", {*id},
      &result, &summary, &detail, &fetch);
  EXPECT_EQ(result, "Failed");
  EXPECT_EQ(summary, "Load failed before first data chunk available");
  EXPECT_EQ(detail, "fetch failed: 503");
  EXPECT_EQ(fetch, 2s);

  // A run cancelled by the user records the cancellation even though its context has ended.
  cancel();
  // Takes no context, only the message drawn from the cancelled one, so the closing write does not
  // depend on a context that has ended.
  ASSERT_FALSE(l->End_batch_load(batch, {}, loader::Cancel_msg_for_ctx(cctx)));
  std::string batch_result, cancel_msg;
  std::vector<int32_t> incomplete;
  int64_t failed = 0;
  // The COALESCE turns a null list into an empty one, which a plain vector can receive.
  row("SELECT batch_result, cancel_msg, num_failed, COALESCE(incomplete_extract_ids, '{}') FROM etl.v_batch_load "
      "WHERE batch_load_id = $1",
      {batch}, &batch_result, &cancel_msg, &failed, &incomplete);
  EXPECT_EQ(batch_result, "Cancelled");
  EXPECT_EQ(cancel_msg, "context canceled");
  EXPECT_EQ(failed, 1);
  // Table 18 has a failed load and so counts in num_failed. Extract -55001 has no result at all,
  // which makes it the incomplete one.
  EXPECT_EQ(incomplete, std::vector<int32_t>{-55001});
}

}  // namespace
