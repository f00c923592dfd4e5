/*
 * Runs the loader's queries, the batch procedures and the streaming service against a live
 * Postgres connection and checks the rows and messages that come back. The fixture resets the etl
 * tables before a test runs; the test then creates batches with new_batch and loads under them
 * with new_load, changes rows by plain SQL where the helpers can't reach a state, and reads the
 * result through the store. Begin times are fixed around t0, while updated_at follows the
 * database's clock, so tests read it back instead of assuming a value. The two tests at the end
 * move the store into a service and go through that service from then on.
 */
#include "db/loader.h"
#include "sync/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/etl_reset.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "streamer/service.h"

namespace {

using namespace std::chrono;
using dbw::SysTime;
using platform::Context;
using platform::Error;

class StoreTest : public testing::Test {
 protected:
  // The null check has to come before Reset_etl, which dereferences db, and a fatal failure here
  // also keeps the test body from running. The reset is what lets tests expect exact row counts
  // whatever an earlier test left behind.
  void SetUp() override {
    REQUIRE_PG();
    db = pgtest::New_pgw();
    ASSERT_TRUE(db);
    pgtest::Reset_etl(*db);
    store = db::New_loader(db);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, so db can still be null here.
    if (db) db->Close();
  }
  void exec(const std::string& sql, const dbw::Args& args = {}) { pgtest::Must_exec(*db, sql, args); }
  int64_t count(const std::string& sql) {
    // -1 is no possible count, so a query that failed can't pass for an empty table.
    int64_t n = -1;
    Error e = db->QueryRow(bg, sql)->Scan({&n});
    EXPECT_FALSE(e) << e.message();
    return n;
  }
  // The check is EXPECT and not ASSERT because gtest's fatal checks work only in functions that
  // return void. After a failed query the caller therefore goes on, with the default time.
  SysTime time_of(const std::string& sql, const dbw::Args& args = {}) {
    SysTime t;
    Error e = db->QueryRow(bg, sql, args)->Scan({&t});
    EXPECT_FALSE(e) << e.message();
    return t;
  }
  // Creates a batch of one extract, -55001, in scope 1 for user 'ann', and takes the id from the
  // procedure's output row. Without a begin time NULL is passed and the batch stays "Queued". conf
  // carries settings such as the trigger and the sync method as JSON.
  int64_t new_batch(std::optional<SysTime> begin, const std::string& conf = "{}") {
    int64_t id = 0;
    Error e = db->QueryRow(bg, "CALL etl.batch_load_new('b', 1, 'ann', $1, $2, $3, NULL)",
                           {std::vector<int64_t>{-55001}, begin ? dbw::Value(*begin) : dbw::Value(), dbw::Json{conf}})
                  ->Scan({&id});
    EXPECT_FALSE(e) << e.message();
    return id;
  }
  // The table goes in as 55001 and reads back as extract id -55001. Of the two output columns only
  // the id is returned; the first can be NULL, which is why it is scanned into an optional.
  int64_t new_load(int64_t batch, SysTime begin) {
    std::optional<SysTime> prior;
    int64_t id = 0;
    Error e =
        db->QueryRow(bg, "CALL etl.load_began_earlier($1, 55001, 1, $2, 'https://h/base/object_profile', NULL, NULL)",
                     {batch, begin})
            ->Scan({&prior, &id});
    EXPECT_FALSE(e) << e.message();
    return id;
  }

  std::shared_ptr<dbw::Pgw> db;
  std::unique_ptr<db::Loader> store;
  Context bg = Context::Background();
  // Far from the database's present time, so a window around t0 selects rows by their begin time
  // and does not catch them by updated_at as well.
  const SysTime t0 = sys_days{2024y / 6 / 1} + 10h;
};

TEST_F(StoreTest, LoadsSinceAreStrictlyNewerAndNewestFirst) {
  int64_t b = new_batch(t0);
  int64_t l1 = new_load(b, t0);
  int64_t l2 = new_load(b, t0 + 1h);
  // l1 gets a JSON object and l2 a JSON null, to see both kinds converted below. l2 is created and
  // updated after l1, so it is the newer one by either measure.
  exec("UPDATE etl.load SET variables = $1 WHERE load_id = $2", {dbw::Json{R"({"page":3,"tags":["x"]})"}, l1});
  exec("UPDATE etl.load SET variables = 'null' WHERE load_id = $1", {l2});
  SysTime u1 = time_of("SELECT updated_at FROM etl.load WHERE load_id = $1", {l1});

  // SysTime{} is 1970, older than any updated_at written here, so this lists everything.
  auto all = store->Etl_load_since(bg, SysTime{});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].load_id(), l2);
  EXPECT_EQ((*all)[1].load_id(), l1);
  const auto& m = (*all)[1];
  EXPECT_EQ(m.batch_load_id(), b);
  EXPECT_EQ(m.extract_id(), -55001);
  EXPECT_EQ(m.source_table(), "object_profile");
  EXPECT_EQ(m.sink_table(), "bc.object_profile");
  EXPECT_EQ(m.load_scope(), 1);
  EXPECT_EQ(m.execution_result(), "Running");
  // t0 has no fraction of a second, so comparing the seconds part alone is enough.
  EXPECT_EQ(m.execution_begin_at().seconds(), duration_cast<seconds>(t0.time_since_epoch()).count());
  EXPECT_FALSE(m.has_execution_end_at());
  EXPECT_FALSE(m.has_prior_modified_at());
  EXPECT_TRUE(m.has_updated_at());
  // Both loads are of the same table, so l1 stopped being the latest when l2 was created.
  EXPECT_FALSE(m.is_latest());
  EXPECT_TRUE((*all)[0].is_latest());
  ASSERT_TRUE(m.has_variables());
  EXPECT_EQ(m.variables().fields().at("page").number_value(), 3);
  EXPECT_TRUE((*all)[0].has_variables());  // "null" gives an empty Struct
  EXPECT_EQ((*all)[0].variables().fields_size(), 0);

  // Equal is not newer.
  auto since = store->Etl_load_since(bg, u1);
  ASSERT_TRUE(since);
  // Only l1's absence is checked: the bound is l1's own time, which a strict comparison excludes,
  // while l2's time is not read in this test.
  for (const auto& r : *since) EXPECT_NE(r.load_id(), l1);
  // A Postgres timestamp resolves to one microsecond, so this is the closest earlier bound, and it
  // must bring l1 back.
  since = store->Etl_load_since(bg, u1 - 1us);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 2u);
}

// A protobuf Struct can hold only a JSON object, so an array leaves the field unset. The row
// itself must still be listed.
TEST_F(StoreTest, VariablesThatAreNotAnObjectStayAbsent) {
  int64_t l = new_load(new_batch(t0), t0);
  exec("UPDATE etl.load SET variables = '[1, 2]' WHERE load_id = $1", {l});
  auto rows = store->Etl_load_since(bg, SysTime{});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].has_variables());
}

TEST_F(StoreTest, LoadsBetweenMatchBeginOrUpdateInclusive) {
  int64_t b = new_batch(t0);
  int64_t early = new_load(b, t0 - 24h);
  int64_t inside = new_load(b, t0);
  // `early` began before the window but is updated inside it only when the window reaches now.
  auto hit = store->Etl_load_between(bg, t0, t0);
  ASSERT_TRUE(hit) << hit.error().message();
  // A window of one instant finds the load that began at exactly that instant, so both ends count.
  // `early` began a day before it, and its updated_at is now.
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ((*hit)[0].load_id(), inside);
  // The window starts after both begin times, so the rows can match only through updated_at. The
  // extra hour at the end allows for a difference between the test's clock and the database's.
  auto wide = store->Etl_load_between(bg, t0 + 1h, platform::TimeNow() + 1h);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 2u);  // both updated just now
  EXPECT_EQ((*wide)[1].load_id(), early);
  // An end that lies before the start is not an error; nothing falls inside, so the list is empty.
  auto reversed = store->Etl_load_between(bg, t0 + 1h, t0 - 48h);
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->empty());
}

TEST_F(StoreTest, BatchLoadsSinceBetweenAndDefaults) {
  int64_t queued = new_batch(std::nullopt);
  int64_t run =
      new_batch(t0, R"({"execution_trigger":"On demand","should_refresh_model":true,"sync_method":"One at a time"})");
  // NULL instead of an empty array: the message must show it as an empty list all the same.
  exec("UPDATE etl.batch_load SET include_extract_ids = NULL WHERE batch_load_id = $1", {queued});

  auto all = store->Etl_batch_load_since(bg, SysTime{});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].batch_load_id(), run);
  const auto& q = (*all)[1];
  EXPECT_EQ(q.batch_result(), "Queued");
  EXPECT_EQ(q.include_extract_ids_size(), 0);
  EXPECT_EQ(q.no_change_extract_ids_size(), 0);
  EXPECT_EQ(q.num_tables(), 0);
  EXPECT_EQ(q.perc_success(), 0.0);  // NULL without tables
  EXPECT_FALSE(q.has_batch_begin_at());
  const auto& r = (*all)[0];
  EXPECT_EQ(r.load_scope_id(), 1);
  EXPECT_EQ(r.load_scope(), "full");
  EXPECT_EQ(r.sync_method(), "One at a time");
  EXPECT_EQ(r.execution_trigger(), "On demand");
  EXPECT_EQ(r.created_by_user(), "ann");
  EXPECT_EQ(std::vector<int32_t>(r.include_extract_ids().begin(), r.include_extract_ids().end()),
            std::vector<int32_t>{-55001});
  // No load has run for the batch, so its one included extract is also the one incomplete extract.
  EXPECT_EQ(std::vector<int32_t>(r.incomplete_extract_ids().begin(), r.incomplete_extract_ids().end()),
            std::vector<int32_t>{-55001});
  EXPECT_EQ(r.num_incomplete(), 1);
  EXPECT_TRUE(r.is_latest());

  // Only the begin time counts for the window.
  auto between = store->Etl_batch_load_between(bg, t0, t0);
  ASSERT_TRUE(between);
  // The queued batch has no begin time and can't fall into a window, whereas a load would also
  // match by its updated_at.
  ASSERT_EQ(between->size(), 1u);
  EXPECT_EQ((*between)[0].batch_load_id(), run);
}

TEST_F(StoreTest, BatchLoadChangesWithItsLoads) {
  int64_t b = new_batch(t0);
  int64_t l = new_load(b, t0);
  // Read from the view once the load exists, so that `seen` covers both the batch and its load. A
  // time taken earlier could make the quiet check below find the batch.
  SysTime seen = time_of("SELECT updated_at FROM etl.v_batch_load WHERE batch_load_id = $1", {b});
  auto quiet = store->Etl_batch_load_since(bg, seen);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  // Touches etl.load alone. The batch must still count as changed, because the view's updated_at
  // takes in the batch's loads.
  exec("UPDATE etl.load SET rows_staged = $1, updated_at = NOW() WHERE load_id = $2", {int64_t{50}, l});
  auto changed = store->Etl_batch_load_since(bg, seen);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].batch_load_id(), b);
  auto loads = store->Etl_load_since(bg, seen);
  ASSERT_TRUE(loads);
  ASSERT_EQ(loads->size(), 1u);
  EXPECT_EQ((*loads)[0].rows_staged(), 50);
}

TEST_F(StoreTest, CancellationAndModelRefreshUpdateTheBatch) {
  int64_t b = new_batch(t0);
  SysTime before = time_of("SELECT updated_at FROM etl.v_batch_load WHERE batch_load_id = $1", {b});
  // This only marks the batch as "Cancelling"; Cancel_batch_load further down completes it with an
  // end time and the reason.
  ASSERT_FALSE(loader::Loader(db).Cancelling_batch_load(bg, b));
  auto rows = store->Etl_batch_load_since(bg, before);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].batch_result(), "Cancelling");

  // Each call sets one date and passes nullopt for the other, which must mean "leave as it is". If
  // the second call cleared the begin date, the check for t0 + 1h would fail.
  ASSERT_FALSE(store->Set_model_refresh_dates(bg, b, t0 + 1h, std::nullopt));
  ASSERT_FALSE(store->Set_model_refresh_dates(bg, b, std::nullopt, t0 + 2h));
  ASSERT_FALSE(loader::Loader(db).Cancel_batch_load(bg, b, "context canceled"));
  rows = store->Etl_batch_load_since(bg, SysTime{});
  ASSERT_TRUE(rows);
  const auto& m = (*rows)[0];
  EXPECT_EQ(m.batch_result(), "Cancelled");
  EXPECT_THAT(m.batch_error_summary(), testing::HasSubstr("context canceled"));
  EXPECT_TRUE(m.has_batch_end_at());
  EXPECT_EQ(m.model_refresh_begin_at().seconds(), duration_cast<seconds>((t0 + 1h).time_since_epoch()).count());
  EXPECT_EQ(m.model_refresh_end_at().seconds(), duration_cast<seconds>((t0 + 2h).time_since_epoch()).count());
  EXPECT_GT(time_of("SELECT updated_at FROM etl.v_batch_load WHERE batch_load_id = $1", {b}), before);

  // The refresh status procedure keeps one row per refresh and moves the batch's times.
  for (const char* status : {"In Progress", "Completed"})
    exec("CALL etl.model_refresh_sync($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
         {b, std::string("req-1"), std::string("On demand"), std::string(status), t0 + 3h, dbw::Value(), dbw::Value(),
          dbw::Value(), dbw::Value(), dbw::Value(), dbw::Value(), int32_t{1}});
  int64_t n = 0;
  std::string result;
  // max() is there to fetch the text in the same row as the count. Had the second call added a
  // row, n would be 2 and max would give "In Progress", which sorts after "Completed".
  ASSERT_FALSE(
      db->QueryRow(bg, "SELECT count(*), max(model_refresh_result) FROM etl.model_refresh")->Scan({&n, &result}));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(result, "Completed");
}

TEST_F(StoreTest, OptionsAndTableStatus) {
  auto both = store->Etl_run_options(bg);
  ASSERT_TRUE(both) << both.error().message();
  // options and tables are references into `both`, not copies.
  const auto& [options, tables] = *both;
  ASSERT_FALSE(options.empty());
  EXPECT_EQ(options[0].list_name(), "action");
  EXPECT_EQ(options[0].option_action(), "concurrent_with_retry");
  EXPECT_EQ(options[0].display_order(), 1);
  // Found by id, since the order of the tables is not part of what is tested.
  auto profile = std::find_if(tables.begin(), tables.end(), [](const auto& t) { return t.table_id() == -55001; });
  ASSERT_NE(profile, tables.end());
  EXPECT_EQ(profile->source_table(), "object_profile");
  EXPECT_EQ(profile->sink_table(), "bc.object_profile");
  // Before the first load the time is absent, while the load id, a plain number, reads as 0.
  EXPECT_FALSE(profile->has_last_synced_at());
  EXPECT_EQ(profile->last_load_id(), 0);

  int64_t b = new_batch(t0);
  int64_t l = new_load(b, t0);
  // Ends the load as failed, with a summary and a detail text. The table's status must then carry
  // both texts and the ids of the load and its batch.
  exec(
      "CALL etl.load_ended($1, 'Failed', NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'Load failed', "
      "'boom', '')",
      {l});
  auto status = store->Etl_table_sync_status(bg);
  ASSERT_TRUE(status);
  profile = std::find_if(status->begin(), status->end(), [](const auto& t) { return t.table_id() == -55001; });
  ASSERT_NE(profile, status->end());
  EXPECT_EQ(profile->last_load_id(), l);
  EXPECT_EQ(profile->last_batch_load_id(), b);
  EXPECT_EQ(profile->last_error_summary(), "Load failed");
  EXPECT_EQ(profile->last_error_detail(), "boom");
}

// Sets up one queued and one running batch, one open load and one staged row. That gives the 2
// batches and 1 load in the log record, and the staging table must end up empty.
TEST_F(StoreTest, CloseUnfinishedBatchLoads) {
  new_batch(std::nullopt);
  int64_t running = new_batch(t0);
  int64_t load = new_load(running, t0);
  exec("INSERT INTO q.bc_object_profile (source_uid, source_hash, load_id) VALUES ('a', 'h', $1)", {load});
  // Keeps every record it is handed; Enabled accepts all levels so that none is filtered out
  // before it gets here.
  struct capture : slog::Handler {
    std::vector<slog::Record> records;
    bool Enabled(slog::Level) const override { return true; }
    void Handle(const slog::Record& r) override { records.push_back(r); }
  };
  auto logs = std::make_shared<capture>();
  auto previous = slog::Default();
  slog::SetDefault(logs);
  Error e = loader::Loader(db).Close_unfinished_batch_loads(bg);
  // The default logger is shared by the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns from the test and would leave the capture in place for later
  // tests.
  slog::SetDefault(previous);
  ASSERT_FALSE(e) << e.message();
  ASSERT_EQ(logs->records.size(), 1u);
  EXPECT_EQ(logs->records[0].message, "Closed unfinished batch loads from previous server instance");
  ASSERT_EQ(logs->records[0].attrs.size(), 2u);
  EXPECT_EQ(logs->records[0].attrs[0].key, "num_batches_closed");
  EXPECT_EQ(slog::ValueText(logs->records[0].attrs[0].value), "2");
  EXPECT_EQ(logs->records[0].attrs[1].key, "num_loads_closed");
  EXPECT_EQ(slog::ValueText(logs->records[0].attrs[1].value), "1");
  EXPECT_EQ(count("SELECT count(*) FROM q.bc_object_profile"), 0);  // nothing half-loaded stays staged
  int64_t open_batches = -1, open_loads = -1;
  ASSERT_FALSE(db->QueryRow(bg,
                            "SELECT (SELECT count(*) FROM etl.batch_load WHERE batch_end_at IS NULL), "
                            "(SELECT count(*) FROM etl.load WHERE execution_end_at IS NULL)")
                   ->Scan({&open_batches, &open_loads}));
  EXPECT_EQ(open_batches, 0);
  EXPECT_EQ(open_loads, 0);
  ASSERT_FALSE(loader::Loader(db).Close_unfinished_batch_loads(bg));  // nothing left: no error either

  // A failing call reports its error.
  auto [ctx, cancel] = platform::WithCancel(bg);
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  EXPECT_TRUE(platform::IsCanceled(loader::Loader(db).Close_unfinished_batch_loads(ctx)));
}

// Nothing found and a failed query must stay distinct: the first gives a result holding an empty
// list, the second gives no result but an error.
TEST_F(StoreTest, EmptyViewsGiveEmptyLists) {
  auto loads = store->Etl_load_since(bg, SysTime{});
  ASSERT_TRUE(loads);
  EXPECT_TRUE(loads->empty());
  auto batches = store->Etl_batch_load_between(bg, t0 - 1h, t0 + 1h);
  ASSERT_TRUE(batches);
  EXPECT_TRUE(batches->empty());
  // A failed query gives no list.
  auto [ctx, cancel] = platform::WithCancel(bg);
  cancel();
  auto failed = store->Etl_load_since(ctx, SysTime{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(platform::IsCanceled(failed.error()));
}

}  // namespace

namespace {

// Collects what a stream sends.
class Collect final : public platform::rpc::StreamSender {
 public:
  // Records only the type name, which is enough to count messages. The empty Error tells the
  // stream that sending succeeded.
  Error Send(const google::protobuf::Message& m) override {
    sent.emplace_back(m.GetTypeName());
    return {};
  }
  std::vector<std::string> sent;
};

// Sets both parts as given, without normalising, so tests can also build times that protobuf does
// not allow, such as nanos of -999999999.
google::protobuf::Timestamp proto_time(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

}  // namespace

// Stored times over the whole range of the database and the protocol: written,
// read back through the views and the between procedures, and sent back as
// request times, they stay the same instant.
TEST_F(StoreTest, TimesRoundTripOverTheWholeRange) {
  struct Case {
    const char* name;
    SysTime t;
  };
  // The 1677 and 2262 cases lie just outside what a signed 64-bit count of nanoseconds since 1970
  // can hold, so a conversion that passes through such a count would overflow.
  const Case cases[] = {
      {"year 1 (the zero time)", platform::kZeroTime},
      {"year 1677", sys_days{1677y / 9 / 21} + 12min + 43s + 145224us},
      {"year 2262", sys_days{2262y / 4 / 12} + 1us},
      {"year 9999", platform::kMaxTime},
  };
  // store is null after the move; the test reaches the loader through service->loader from here
  // on.
  auto service = streamer::NewEtlLoadService(std::shared_ptr<db::Loader>(std::move(store)), db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's rows, so that a window of one instant finds exactly one row.
    pgtest::Reset_etl(*db);
    const int64_t load = new_load(new_batch(c.t), c.t);
    exec("UPDATE etl.load SET prior_modified_at = $1 WHERE load_id = $2", {c.t, load});
    // Checks storage and the view alone, before any conversion to protobuf comes in.
    EXPECT_EQ(time_of("SELECT prior_modified_at FROM etl.v_sync WHERE load_id = $1", {load}), c.t);

    auto rows = service->loader->Etl_load_between(bg, c.t, c.t);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    const auto& got = (*rows)[0];
    // Protobuf counts nanos forwards even before 1970: the 1677 case is -9223372037 seconds plus
    // 145224000 nanos.
    EXPECT_EQ(got.prior_modified_at().seconds(), platform::UnixSeconds(c.t));
    EXPECT_EQ(got.prior_modified_at().nanos(), platform::UnixNanos(c.t));
    EXPECT_EQ(got.execution_begin_at().seconds(), platform::UnixSeconds(c.t));

    // What went out comes back in as a request time and finds the same rows.
    streamer::pb::EtlLoadBetweenRequest between;
    *between.mutable_from() = got.prior_modified_at();
    *between.mutable_to() = got.execution_begin_at();
    auto again = service->EtlLoadBetween(bg, between);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->loads_size(), 1);
    EXPECT_EQ(again->loads(0).load_id(), load);
    // Batches match a window by begin time alone, so both ends take the begin time that came back.
    streamer::pb::EtlBatchLoadBetweenRequest batches;
    *batches.mutable_from() = got.execution_begin_at();
    *batches.mutable_to() = got.execution_begin_at();
    auto b = service->EtlBatchLoadBetween(bg, batches);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->batch_loads_size(), 1);
  }
}

// Request times far outside the stored range saturate at its ends: nothing
// overflows, "since year 3000" sends nothing and "since the far past" everything.
TEST_F(StoreTest, RequestTimesOutsideTheRangeSaturate) {
  // One batch with one load, so each stream and each window gives either 0 or 1.
  new_load(new_batch(t0), t0);
  auto service = streamer::NewEtlLoadService(std::shared_ptr<db::Loader>(std::move(store)), db);
  service->clock = std::make_shared<platform::ManualTimeSource>(platform::TimeSource::WallTime{},
                                                                platform::ManualTimeSource::Mode::Jump);
  service->intervals = {1ms, 1ms, 1ms, 1h, 1h, 2ms};  // a few polls, then the quiet stop

  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    google::protobuf::Timestamp t;
    size_t rows_since;  // rows a stream from `t` sends (one load, one batch)
  };
  // 253402300800 is the first second after year 9999. -kHuge - 1 is the smallest int64, written
  // this way because its positive counterpart does not fit the type. -1 is an ordinary time in
  // 1969.
  const Case cases[] = {
      {"year 3000", proto_time(32503680000, 0), 0},
      {"year 10000", proto_time(253402300800, 0), 0},
      {"huge seconds", proto_time(kHuge, 999999999), 0},
      {"negative seconds", proto_time(-1, 0), 1},
      {"huge negative seconds", proto_time(-kHuge - 1, -999999999), 1},
      {"year 1", proto_time(platform::kMinTimeSeconds, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamer::pb::EtlLoadRequest load_req;
    *load_req.mutable_since_time() = c.t;
    Collect loads;
    streamer::ServerStream<streamer::pb::EtlLoadResponse> ls(loads);
    // The call runs on this thread and returns only when the stream has ended, so it depends on
    // the intervals above to stop. A quiet end is no error.
    EXPECT_FALSE(service->EtlLoad(bg, load_req, ls));
    EXPECT_EQ(loads.sent.size(), c.rows_since);

    streamer::pb::EtlBatchLoadRequest batch_req;
    *batch_req.mutable_since_time() = c.t;
    Collect batches;
    streamer::ServerStream<streamer::pb::EtlBatchLoadResponse> bs(batches);
    EXPECT_FALSE(service->EtlBatchLoad(bg, batch_req, bs));
    EXPECT_EQ(batches.sent.size(), c.rows_since);

    // As the lower end of a window up to the far future: the same rows.
    streamer::pb::EtlLoadBetweenRequest between;
    *between.mutable_from() = c.t;
    *between.mutable_to() = proto_time(kHuge, 0);
    // The huge upper end must saturate and not wrap round. From year 3000 on, the window starts
    // after both the begin time and updated_at, hence no row.
    auto r = service->EtlLoadBetween(bg, between);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(static_cast<size_t>(r->loads_size()), c.rows_since);
  }
}
