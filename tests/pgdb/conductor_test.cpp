// The sync engine against the real database: a scripted page source, the
// catalogue's copiers, the bookkeeping procedures and the lake.
#include "sync/conductor/conductor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/engine_records.h"
#include "common/etl_reset.h"
#include "common/scripted_source.h"
#include "platform/metrics.h"

namespace {

using namespace std::chrono_literals;
using conductor::Run_config;
using pgtest::Hooked_db;
using pgtest::Load;
using pgtest::Make_rows;
using pgtest::Scripted_source;
using pgtest::Src_row;
using platform::Context;
using platform::Error;
using testing::ElementsAre;
using testing::HasSubstr;

const std::vector<std::string> kTables{"payment_terms",   "country_region", "currency",        "location",
                                       "unit_of_measure", "payment_method", "shipment_method", "tax_group",
                                       "item_category",   "dimension",      "object_profile"};

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG();
    pool = pgtest::New_pgw(8);
    ASSERT_TRUE(pool);
    pgtest::Reset_etl(*pool);
    for (const auto& t : kTables) pgtest::Must_exec(*pool, fmt::format("TRUNCATE bc.{0}, bc_history.{0}, q.bc_{0}", t));
    nc = std::make_shared<Hooked_db>(pool);
    db = nc;
    logs = std::make_shared<pgtest::Log_capture>();
    logs->Install(logs);
  }
  void TearDown() override {
    if (logs) logs->Restore();
  }

  Run_config conf(std::string action, enum_::Load_Scope scope, std::vector<std::string> names,
                  int64_t max_concurrent = 2) {
    Run_config c;
    c.Action = std::move(action);
    c.Load_scope = scope;
    c.Execution_trigger = enum_::EXECUTION_TRIGGER_ON_DEMAND;
    c.Initiator = "tester";
    c.Copier_names = std::move(names);
    c.Max_concurrent = max_concurrent;
    c.Retry_delay = 20ms;
    return c;
  }

  using Run = pgtest::Engine_run;
  Run run(const Run_config& rc, const Context& ctx = Context::Background()) {
    return pgtest::Run_engine(rc, db, src, ctx);
  }

  std::vector<Load> loads(int64_t id) { return rec().loads(id); }
  Load load_of(int64_t id, const std::string& table) { return rec().load_of(id, table); }
  std::string text(const std::string& sql, const dbw::Args& args = {}) { return rec().text(sql, args); }
  int64_t live_rows(const std::string& table) { return rec().live_rows(table); }
  std::string no_change(int64_t id) { return rec().no_change(id); }
  std::string batch(int64_t id, const std::string& col) { return rec().batch(id, col); }
  pgtest::Records rec() { return pgtest::Records{*pool}; }
  std::vector<std::string> errors(conductor::Conductor& c, const std::string& api) {
    for (auto& p : c.Copiers)
      if (p->Pgx_copier_get().Api_name == api) {
        std::vector<std::string> out;
        for (auto& e : p->Pgx_copier_get().Errors) out.push_back(e.message());
        return out;
      }
    return {"<not selected>"};
  }

  Context bg = Context::Background();
  std::shared_ptr<dbw::Pgw> pool;
  std::shared_ptr<Hooked_db> nc;
  std::shared_ptr<dbw::DBW> db;
  std::shared_ptr<Scripted_source> src = std::make_shared<Scripted_source>();
  std::shared_ptr<pgtest::Log_capture> logs;
};

// Full, incremental and differential runs, each table's staged and lake
// counts reconciled with what the source served and how it changed.
TEST_F(EngineTest, FullIncrementalDifferentialReconcile) {
  src->Put("payment_terms", Make_rows(5));
  src->Put("currency", Make_rows(4));
  const std::vector<std::string> tables{"payment_terms", "currency"};

  auto full = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, tables));
  for (const auto& t : tables) {
    Load l = load_of(full.batch_load_id, t);
    EXPECT_EQ(l.result, "Success") << t << ": " << l.summary;
    EXPECT_EQ(l.scope, 1);
    EXPECT_EQ(l.staged, src->Rows_served(t));
    EXPECT_EQ(l.inserted, static_cast<int64_t>(src->Rows(t).size()));
    EXPECT_EQ(live_rows(t), static_cast<int64_t>(src->Rows(t).size()));
    EXPECT_TRUE(errors(*full.c, t).empty());
  }
  EXPECT_EQ(src->Uris("payment_terms").size(), 3u);  // pages of 2, 2, 1
  EXPECT_EQ(batch(full.batch_load_id, "batch_status"), "Ended");
  EXPECT_EQ(batch(full.batch_load_id, "batch_result"), "Success");

  // Update u1, delete u2, add u6 in one table; the other changes nothing.
  auto rows = src->Rows("payment_terms");
  rows[0] = {"u1", 2, 10};
  rows.erase(rows.begin() + 1);
  rows.push_back({"u6", 1, 11});
  src->Put("payment_terms", rows);
  src->Clear_stats();

  // location was never loaded: the incremental run reads it whole, as a full load.
  src->Put("location", Make_rows(3));
  auto incr =
      run(conf("concurrent_with_retry", enum_::LOAD_SCOPE_INCREMENTAL, {"payment_terms", "currency", "location"}));
  Load loc = load_of(incr.batch_load_id, "location");
  EXPECT_EQ(loc.result, "Success") << loc.summary;
  EXPECT_EQ(loc.scope, 1);
  EXPECT_THAT(loc.uri, testing::Not(HasSubstr("$filter")));
  EXPECT_EQ(loc.inserted, 3);
  Load pt = load_of(incr.batch_load_id, "payment_terms");
  EXPECT_EQ(pt.result, "Success") << pt.summary;
  EXPECT_EQ(pt.scope, 2);
  EXPECT_THAT(pt.uri, HasSubstr("?$filter=system_modified_at%20gt%202024-05-01T08:05:00Z"));
  EXPECT_EQ(pt.staged, 2);
  EXPECT_EQ(src->Rows_served("payment_terms"), 2);
  EXPECT_EQ(pt.inserted, 1);
  EXPECT_EQ(pt.updated, 1);
  EXPECT_EQ(pt.history, 1);
  EXPECT_EQ(pt.deleted, 0);  // an incremental read cannot see deletions
  EXPECT_EQ(live_rows("payment_terms"), 6);
  // Nothing changed in currency: "No Change", no load record.
  EXPECT_EQ(loads(incr.batch_load_id).size(), 2u);
  EXPECT_EQ(no_change(incr.batch_load_id), fmt::format("{}", -4));
  EXPECT_EQ(batch(incr.batch_load_id, "no_change_extract_ids"), "{-4}");

  src->Clear_stats();
  auto diff = run(conf("one_at_a_time", enum_::LOAD_SCOPE_DIFFERENTIAL, {"payment_terms"}));
  pt = load_of(diff.batch_load_id, "payment_terms");
  EXPECT_EQ(pt.result, "Success") << pt.summary;
  EXPECT_EQ(pt.scope, 1);
  EXPECT_EQ(pt.staged, 5);
  EXPECT_EQ(pt.deleted, 1);
  EXPECT_EQ(live_rows("payment_terms"), 5);

  // u2 comes back.
  rows.push_back({"u2", 1, 2});
  src->Put("payment_terms", rows);
  auto back = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"payment_terms"}));
  pt = load_of(back.batch_load_id, "payment_terms");
  EXPECT_EQ(pt.reinstated, 1);
  EXPECT_EQ(pt.staged, 6);
  EXPECT_EQ(live_rows("payment_terms"), 6);
}

// The prior modification time goes from the database to the incremental URI
// whole, also where a nanosecond clock would overflow: the zero time of rows
// without a modified time, and years past 2262.
TEST_F(EngineTest, PriorTimesOfAnyYearReachTheIncrementalUri) {
  src->Put("payment_terms", Make_rows(1));
  auto full = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"payment_terms"}));
  ASSERT_EQ(load_of(full.batch_load_id, "payment_terms").result, "Success");
  for (const char* when : {"0001-01-01 00:00:00+00", "1677-01-01 00:00:00+00", "2262-06-01 12:30:45.5+00",
                           "2263-01-01 00:00:00+00", "9999-12-31 23:59:59.999999+00"}) {
    SCOPED_TRACE(when);
    // The latest successful load of the table is the one asked for.
    pgtest::Must_exec(*pool, fmt::format("UPDATE etl.load SET last_modified_at = '{}' WHERE load_id = (SELECT "
                                         "max(load_id) FROM etl.load l JOIN etl.extract e USING (sink_table_id) WHERE "
                                         "e.api_name = 'payment_terms' AND l.execution_result = 'Success')",
                                         when));
    src->Clear_stats();
    auto incr = run(conf("concurrent", enum_::LOAD_SCOPE_INCREMENTAL, {"payment_terms"}));
    ASSERT_FALSE(src->Uris("payment_terms").empty());
    std::string want = std::string(when).substr(0, 10) + "T" + std::string(when).substr(11, 8) + "Z";
    EXPECT_THAT(src->Uris("payment_terms")[0], testing::EndsWith("system_modified_at%20gt%20" + want));
    (void)incr;
  }
}

// How one table's failures are recorded: before any load record, after one,
// and an empty first page that still links to rows.
TEST_F(EngineTest, TableOutcomesAreRecorded) {
  src->Put("payment_terms", Make_rows(5));  // fetch of page 1 fails
  src->Put("currency", Make_rows(3));       // first fetch fails
  src->Put("location", Make_rows(3));       // not a page
  src->Put("tax_group", Make_rows(3));      // empty first page, then rows
  src->Put("dimension", {});                // empty table
  src->empty_first_page.insert("tax_group");
  src->hook = [](const Context&, const std::string& api, int page) -> Error {
    if (api == "payment_terms" && page == 1) return Error::New("api request failed with status: 400");
    if (api == "currency") return Error::New("failed to execute request after 6 attempts: refused");
    return {};
  };
  auto r = run(conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency", "tax_group", "dimension"}));
  Load pt = load_of(r.batch_load_id, "payment_terms");
  EXPECT_EQ(pt.result, "Failed");
  EXPECT_EQ(pt.staged, 2);  // the first page's rows
  EXPECT_THAT(errors(*r.c, "payment_terms"), ElementsAre("api request failed with status: 400"));
  Load cur = load_of(r.batch_load_id, "currency");
  EXPECT_EQ(cur.result, "Failed");
  EXPECT_EQ(cur.summary, "Load failed before first data chunk available");
  Load tg = load_of(r.batch_load_id, "tax_group");
  EXPECT_EQ(tg.result, "Success") << tg.summary;
  EXPECT_EQ(tg.staged, 3);
  EXPECT_GT(tg.load_id, 0);
  EXPECT_EQ(live_rows("tax_group"), 3);
  // Only the really empty table is "No Change".
  EXPECT_EQ(no_change(r.batch_load_id), "-348");
  EXPECT_TRUE(errors(*r.c, "dimension").empty());
  EXPECT_EQ(r.result.err.message(), "2 of 4 copiers had errors");
  EXPECT_EQ(r.result.failed, (std::vector<std::string>{"payment_terms", "currency"}));
  EXPECT_EQ(r.result.tables_loaded, 1);
  EXPECT_EQ(r.result.tables_no_change, 1);
  EXPECT_EQ(r.result.rows_staged, 2 + 3);
}

TEST_F(EngineTest, UndecodablePageAndUnspecifiedScope) {
  struct Bad : Scripted_source {
    platform::Result<std::string> Fetch_clean_json_data(const Context&, const std::string&) override {
      return std::string("{\"error\":{\"code\":\"x\"}}");
    }
  };
  src = std::make_shared<Bad>();
  auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"location"}));
  Load l = load_of(r.batch_load_id, "location");
  EXPECT_EQ(l.result, "Failed");
  ASSERT_EQ(errors(*r.c, "location").size(), 1u);
  EXPECT_THAT(errors(*r.c, "location")[0], HasSubstr("failed to parse JSON response"));

  // No scope: nothing read, nothing recorded, a success.
  auto none = run(conf("concurrent", enum_::LOAD_SCOPE_UNSPECIFIED, {"location"}));
  EXPECT_TRUE(loads(none.batch_load_id).empty());
  EXPECT_EQ(no_change(none.batch_load_id), "");
  EXPECT_TRUE(errors(*none.c, "location").empty());
}

// Recording a loaded table's unknown keys is a note: its failure is logged
// and never fails rows that are staged and in the lake.
TEST_F(EngineTest, AFailedUnknownKeysNoteLeavesTheTableLoaded) {
  src->Put("payment_terms", Make_rows(3));
  src->with_unknown_key.insert("payment_terms");
  nc->fail_exec = [](const std::string& sql) {
    return sql.find("unknown_keys") != std::string::npos ? Error::New("could not write the note") : Error{};
  };
  auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"payment_terms"}));
  nc->fail_exec = nullptr;
  EXPECT_FALSE(r.result.err) << r.result.err.message();
  EXPECT_EQ(r.result.tables_loaded, 1);
  EXPECT_TRUE(errors(*r.c, "payment_terms").empty());
  EXPECT_EQ(load_of(r.batch_load_id, "payment_terms").result, "Success");
  EXPECT_EQ(live_rows("payment_terms"), 3);
  ASSERT_EQ(logs->Count("Failed to record unknown keys"), 1u);
  EXPECT_EQ(logs->Lines("Failed to record unknown keys")[0].level, slog::Level::Warn);
}

// A lake step that answers "not successful" fails the table, with or without
// a summary. The table's lake procedure is replaced for the test, then made anew.
TEST_F(EngineTest, UnsuccessfulLakeStepFailsTheTable) {
  struct Case {
    const char* summary_sql;
    const char* want;
  };
  const std::string sink = text("SELECT sink_table_id::text FROM etl.extract WHERE db_table_name = 'shipment_method'");
  struct Restore {
    dbw::DBW& db;
    std::string sink;
    ~Restore() { pgtest::Must_exec(db, "SELECT etl.lake_define('shipment_method', " + sink + ", 'shipment_method')"); }
  } restore{*pool, sink};
  for (const Case& tc : {Case{"NULL", "load_lake_from_queue completed with error: the lake load was not successful"},
                         Case{"'duplicate keys'", "load_lake_from_queue completed with error: duplicate keys"}}) {
    SCOPED_TRACE(tc.summary_sql);
    pgtest::Must_exec(*pool,
                      fmt::format("CREATE OR REPLACE PROCEDURE bc.load_shipment_method(p_load_scope integer, "
                                  "p_batch_load_id bigint, p_duration_fetch interval, p_duration_copy interval, "
                                  "INOUT p_load_id bigint, INOUT successful boolean, INOUT error_summary text) "
                                  "LANGUAGE plpgsql AS $$ BEGIN successful := false; error_summary := {}; END $$",
                                  tc.summary_sql));
    src->Put("shipment_method", Make_rows(3));
    auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"shipment_method"}));
    EXPECT_THAT(errors(*r.c, "shipment_method"), ElementsAre(tc.want));
    Load l = load_of(r.batch_load_id, "shipment_method");
    EXPECT_EQ(l.result, "Failed");
    EXPECT_EQ(l.staged, 3);
    EXPECT_EQ(r.result.failed, std::vector<std::string>{"shipment_method"});
  }
}

// A copier that failed after its load record and is synced again gets a
// load record of its own, and the failed one stays failed.
TEST_F(EngineTest, RetryMakesAFreshLoad) {
  src->Put("payment_terms", Make_rows(5));
  std::atomic<int> page1{0};
  src->hook = [&](const Context&, const std::string& api, int page) -> Error {
    if (api == "payment_terms" && page == 1 && page1++ == 0) return Error::New("api request failed with status: 503");
    return {};
  };
  auto r = run(conf("concurrent_with_retry", enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency"}));
  auto ls = loads(r.batch_load_id);
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].result, "Failed");
  EXPECT_EQ(ls[1].result, "Success");
  EXPECT_NE(ls[0].load_id, ls[1].load_id);
  EXPECT_EQ(ls[1].staged, 5);
  EXPECT_EQ(live_rows("payment_terms"), 5);
  EXPECT_FALSE(r.result.err) << r.result.err.message();
  EXPECT_TRUE(r.result.failed.empty());
  EXPECT_EQ(r.result.tables_loaded, 1);
  EXPECT_EQ(r.result.tables_no_change, 1);  // currency is served empty
}

// Ten tables on one worker, completing in selection order. The table after
// the cancelling failure may already be under way, so it either fails
// (cancelled) or is not run.
struct Threshold_case {
  const char* name;
  std::string failing;  // one letter per table: f fails, . succeeds
  bool cancels;
  int succeeded;  // tables that succeed before any cancellation
};

class ThresholdTest : public EngineTest, public testing::WithParamInterface<Threshold_case> {};

TEST_P(ThresholdTest, PassCancelsAfterTooManyFailures) {
  const auto& tc = GetParam();
  std::vector<std::string> names(kTables.begin(), kTables.begin() + 10);
  std::set<std::string> failing;
  for (size_t i = 0; i < names.size(); ++i) {
    src->Put(names[i], Make_rows(1));
    if (tc.failing[i] == 'f') failing.insert(names[i]);
  }
  const size_t last_failing = tc.failing.rfind('f');
  src->hook = [&](const Context& ctx, const std::string& api, int) -> Error {
    if (failing.contains(api)) return Error::New("api request failed with status: 500");
    // A table started after the cancelling failure is held until the cancellation reaches it.
    size_t at = std::find(names.begin(), names.end(), api) - names.begin();
    if (tc.cancels && at > last_failing && ctx.WaitFor(10s))
      return Error::New("failed to fetch data from uri x: " + ctx.Err().message());
    return {};
  };
  auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, names, 1));
  EXPECT_EQ(logs->Count("Too many errors, canceling remaining concurrent work"), tc.cancels ? 1u : 0u);
  int failed = static_cast<int>(r.result.failed.size());
  int not_run = static_cast<int>(r.result.not_run.size());
  auto ls = loads(r.batch_load_id);
  int ok = 0;
  for (const auto& l : ls) ok += l.result == "Success";
  EXPECT_EQ(ok, tc.succeeded);
  EXPECT_EQ(failed + not_run + ok, 10);
  EXPECT_EQ(static_cast<int>(ls.size()), 10 - not_run);  // a table not run leaves no record
  EXPECT_EQ(r.result.tables_loaded, tc.succeeded);
  if (!tc.cancels) {
    EXPECT_EQ(not_run, 0);
  }
  EXPECT_TRUE(r.result.err);
  // Cancelled by the pass, not by the user: no cancellation message.
  EXPECT_EQ(batch(r.batch_load_id, "cancel_msg"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ThresholdTest,
                         testing::Values(Threshold_case{"three_in_a_row", "..fff.....", true, 2},
                                         Threshold_case{"seven_in_all", "f.ff.ff.ff", true, 3},
                                         Threshold_case{"two_in_a_row_only", "ff.ff.....", false, 6}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(EngineTest, RetryStrategyReportsWhatStillFails) {
  for (const auto& t : {"payment_terms", "currency", "location", "tax_group"}) src->Put(t, Make_rows(2));
  std::atomic<int> currency_calls{0};
  src->hook = [&](const Context&, const std::string& api, int) -> Error {
    if (api == "location") return Error::New("api request failed with status: 404");
    if (api == "currency" && currency_calls++ == 0) return Error::New("api request failed with status: 503");
    return {};
  };
  auto r = run(
      conf("concurrent_with_retry", enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency", "location", "tax_group"}));
  EXPECT_EQ(r.result.err.message(), "1 copiers still failing after retry: location");
  EXPECT_EQ(r.result.failed, std::vector<std::string>{"location"});
  EXPECT_EQ(r.result.tables_loaded, 3);
  EXPECT_THAT(errors(*r.c, "location"), ElementsAre("api request failed with status: 404"));
  EXPECT_EQ(batch(r.batch_load_id, "batch_status"), "Ended");
  EXPECT_EQ(batch(r.batch_load_id, "batch_result"), "Failed");
}

// The serial retry starts only once the pause has passed.
TEST_F(EngineTest, RetryWaitsForTheDelay) {
  src->Put("payment_terms", Make_rows(1));
  std::atomic<int> calls{0};
  src->hook = [&](const Context&, const std::string&, int) -> Error {
    return calls++ == 0 ? Error::New("api request failed with status: 503") : Error{};
  };
  auto rc = conf("concurrent_with_retry", enum_::LOAD_SCOPE_FULL, {"payment_terms"});
  rc.Retry_delay = 5min;
  conductor::Run run(rc, db, src);
  auto clock = std::make_shared<platform::ManualTimeSource>();
  run.Engine().Time = clock;
  ASSERT_FALSE(run.Record_queued(bg));
  ASSERT_TRUE(run.Begin());
  Error result = Error::New("not run");
  std::jthread strategy([&] { result = run.Perform().err; });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(4min);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);  // still waiting
  clock->Advance(1min);
  strategy.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(logs->Lines("Waiting before serial retry of failed copiers")[0].attrs["retry_delay"],
            slog::ValueText(slog::Duration(5min)));
}

// A table's time limit runs on the engine's clock: with a manual one the
// fetch waits however long the test does, and ends when the clock reaches it.
TEST_F(EngineTest, TheTableTimeLimitRunsOnTheEnginesClock) {
  src->Put("payment_terms", Make_rows(1));
  std::atomic<bool> fetching{false};
  src->hook = [&](const Context& tctx, const std::string&, int) -> Error {
    fetching = true;
    tctx.Wait();
    return tctx.Err();
  };
  auto rc = conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, {"payment_terms"});
  rc.Single_process_timeout = 2h;
  conductor::Run run(rc, db, src);
  auto clock = std::make_shared<platform::ManualTimeSource>();
  run.Engine().Time = clock;
  ASSERT_FALSE(run.Record_queued(bg));
  ASSERT_TRUE(run.Begin());
  std::atomic<bool> done{false};
  std::jthread strategy([&] {
    (void)run.Perform();
    done = true;
  });
  for (int i = 0; i < 2000 && !fetching; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fetching);
  clock->Advance(2h - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);  // still fetching
  clock->Advance(1s);
  strategy.join();
  Load l = load_of(run.Batch_load_id(), "payment_terms");
  EXPECT_EQ(l.result, "Failed");
  EXPECT_THAT(errors(run.Engine(), "payment_terms"), ElementsAre("context deadline exceeded"));
}

TEST_F(EngineTest, OneAtATimeCountsFailures) {
  std::vector<std::string> names(kTables.begin(), kTables.begin() + 10);
  for (const auto& t : names) src->Put(t, Make_rows(1));
  src->hook = [&](const Context&, const std::string& api, int) -> Error {
    return api == "currency" || api == "location" || api == "dimension" ? Error::New("status: 500") : Error{};
  };
  auto r = run(conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, names));
  EXPECT_EQ(r.result.err.message(), "3 of 10 copiers had errors");
  EXPECT_EQ(r.result.failed, (std::vector<std::string>{"currency", "location", "dimension"}));
  EXPECT_EQ(r.result.tables_loaded, 7);
  EXPECT_EQ(r.result.tables_selected, 10);
  // The failed tables' names, one to a line, once.
  EXPECT_EQ(logs->Lines("Failed copiers:\n  currency\n  location\n  dimension").size(), 1u);
}

TEST_F(EngineTest, WorkerCountsAndEmptySelection) {
  std::vector<std::string> names(kTables.begin(), kTables.begin() + 10);
  for (const auto& t : names) src->Put(t, Make_rows(1));
  struct Case {
    int64_t max_concurrent;
    std::string workers;
  };
  for (const Case& tc : {Case{4, "4"}, Case{20, "10"}, Case{0, "1"}, Case{-3, "1"}}) {
    SCOPED_TRACE(tc.max_concurrent);
    logs = std::make_shared<pgtest::Log_capture>();
    logs->Install(logs);
    auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, names, tc.max_concurrent));
    auto started = logs->Lines("Started workers for copiers");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].attrs["num_workers"], tc.workers);
    EXPECT_EQ(loads(r.batch_load_id).size(), 10u);
    EXPECT_FALSE(r.result.err) << r.result.err.message();
    EXPECT_EQ(r.result.tables_loaded, 10);
    EXPECT_EQ(logs->Count("Max_concurrent is not positive, running with one worker"), tc.max_concurrent <= 0 ? 1u : 0u);
    logs->Restore();
  }
  logs = std::make_shared<pgtest::Log_capture>();
  logs->Install(logs);
  auto empty = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"no_such_table"}));
  EXPECT_FALSE(empty.result.err);
  EXPECT_EQ(empty.result.tables_selected, 0);
  EXPECT_NE(batch(empty.batch_load_id, "batch_begin_at"), "<null>");
  EXPECT_EQ(batch(empty.batch_load_id, "batch_status"), "Ended");
}

TEST_F(EngineTest, RestartAtSkipsEarlierTables) {
  for (const auto& t : {"payment_terms", "currency", "location"}) src->Put(t, Make_rows(1));
  auto rc = conf("concurrent", enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency", "location"});
  rc.Restart_at = "currency";
  auto r = run(rc);
  auto ls = loads(r.batch_load_id);
  std::set<std::string> loaded;
  for (const auto& l : ls) loaded.insert(l.table);
  EXPECT_EQ(loaded, (std::set<std::string>{"currency", "location"}));
}

// Cancellation by the user before the run, between tables, between pages,
// inside a fetch and during the retry pause.
TEST_F(EngineTest, CancelledBeforeTheRun) {
  src->Put("payment_terms", Make_rows(2));
  auto [ctx, cancel] = platform::WithCancel(bg);
  cancel();
  for (const char* action : {"one_at_a_time", "concurrent", "concurrent_with_retry", "profile"}) {
    SCOPED_TRACE(action);
    src->Clear_stats();
    // A run whose context ended before it began never begins; its batch load ends cancelled.
    auto r = run(conf(action, enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency"}), ctx);
    EXPECT_FALSE(r.begun);
    EXPECT_TRUE(src->Uris("payment_terms").empty());
    EXPECT_TRUE(loads(r.batch_load_id).empty());
    EXPECT_EQ(batch(r.batch_load_id, "batch_status"), "Ended");
    EXPECT_EQ(batch(r.batch_load_id, "cancel_msg"), "context canceled");
    EXPECT_EQ(batch(r.batch_load_id, "batch_begin_at"), "<null>");

    // A strategy handed an ended context syncs nothing and reports every table not run.
    auto c = conductor::New_conductor(bg, conf(action, enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency"}), db, src);
    auto out = c->Perform_action(ctx);
    EXPECT_TRUE(platform::IsCanceled(out.err)) << out.err.message();
    EXPECT_EQ(out.tables_loaded, 0);
    EXPECT_EQ(out.not_run.size(), std::string(action) == "profile" ? 1u : 2u);
    EXPECT_TRUE(src->Uris("payment_terms").empty());
  }
}

TEST_F(EngineTest, CancelledBetweenTables) {
  for (const auto& t : {"payment_terms", "currency", "location"}) src->Put(t, Make_rows(3));
  auto [ctx, cancel] = platform::WithCancel(bg);
  logs->on_line = [cancel = cancel](const pgtest::Log_capture::Line& l) {
    if (l.message == "Started sync currency...") cancel();
  };
  auto r = run(conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency", "location"}), ctx);
  logs->on_line = nullptr;
  EXPECT_TRUE(platform::IsCanceled(r.result.err));
  EXPECT_EQ(r.result.err.message(), "1 of 3 copiers not run: context canceled");
  EXPECT_EQ(r.result.not_run, std::vector<std::string>{"location"});
  EXPECT_EQ(r.result.failed, std::vector<std::string>{"currency"});
  EXPECT_EQ(r.result.tables_loaded, 1);
  // The finished table keeps its load; the one cut short before its first page leaves nothing.
  auto ls = loads(r.batch_load_id);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].result, "Success");
  EXPECT_THAT(errors(*r.c, "currency"), ElementsAre("copier currency timed out or was cancelled: context canceled"));
  EXPECT_TRUE(src->Uris("location").empty());
  EXPECT_EQ(batch(r.batch_load_id, "cancel_msg"), "context canceled");
}

TEST_F(EngineTest, CancelledBetweenPagesAndInsideAFetch) {
  src->Put("payment_terms", Make_rows(5));
  {
    // Cancelled once the first page is staged and its progress recorded.
    auto [ctx, cancel] = platform::WithCancel(bg);
    nc->after_exec = [cancel = cancel](const std::string& sql, const dbw::Args&) {
      if (sql.find("rows_staged") != std::string::npos) cancel();
    };
    auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"payment_terms"}), ctx);
    nc->after_exec = nullptr;
    Load l = load_of(r.batch_load_id, "payment_terms");
    EXPECT_EQ(l.result, "Cancelled");
    EXPECT_EQ(l.summary, "Load cancelled");
    EXPECT_EQ(l.staged, 2);
    EXPECT_THAT(errors(*r.c, "payment_terms"),
                ElementsAre("copier payment_terms timed out or was cancelled: context canceled"));
    EXPECT_LE(src->Uris("payment_terms").size(), 2u);  // the third page is never asked for
    EXPECT_EQ(batch(r.batch_load_id, "cancel_msg"), "context canceled");
  }
  {
    // Cancelled while the second page is on its way; the fetcher reports the
    // cause in its text only, so the load fails with the cancellation summary.
    src->Clear_stats();
    auto [ctx, cancel] = platform::WithCancel(bg);
    // The second page is fetched while the first is staged: it waits for that.
    std::atomic<bool> first_staged{false};
    nc->after_exec = [&](const std::string& sql, const dbw::Args&) {
      if (sql.find("rows_staged") != std::string::npos) first_staged = true;
    };
    src->hook = [&, cancel = cancel](const Context& tctx, const std::string&, int page) -> Error {
      if (page != 1) return {};
      for (int i = 0; i < 2000 && !first_staged; ++i) std::this_thread::sleep_for(5ms);
      cancel();
      tctx.Wait();
      return Error::New("failed to fetch data from uri x: " + tctx.Err().message());
    };
    auto r = run(conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, {"payment_terms"}), ctx);
    nc->after_exec = nullptr;
    Load l = load_of(r.batch_load_id, "payment_terms");
    EXPECT_EQ(l.result, "Failed");
    EXPECT_EQ(l.summary, "Load cancelled");
    EXPECT_EQ(l.staged, 2);
    EXPECT_EQ(batch(r.batch_load_id, "cancel_msg"), "context canceled");
  }
}

TEST_F(EngineTest, CancelledDuringTheRetryWait) {
  src->Put("payment_terms", Make_rows(1));
  src->hook = [](const Context&, const std::string&, int) { return Error::New("status: 500"); };
  auto rc = conf("concurrent_with_retry", enum_::LOAD_SCOPE_FULL, {"payment_terms"});
  rc.Retry_delay = 10min;
  auto [ctx, cancel] = platform::WithCancel(bg);
  logs->on_line = [cancel = cancel](const pgtest::Log_capture::Line& l) {
    if (l.message == "Waiting before serial retry of failed copiers") cancel();
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(rc, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  logs->on_line = nullptr;
  EXPECT_EQ(logs->Count("Retry wait cancelled"), 1u);
  EXPECT_TRUE(platform::IsCanceled(r.result.err)) << r.result.err.message();
  EXPECT_EQ(r.result.failed, std::vector<std::string>{"payment_terms"});
  EXPECT_EQ(src->Uris("payment_terms").size(), 1u);  // nothing retried
  EXPECT_EQ(loads(r.batch_load_id).size(), 1u);
  EXPECT_EQ(batch(r.batch_load_id, "cancel_msg"), "context canceled");
}

// The run's background work (workers, page fetches, the "No Change" writer)
// runs on one executor of the run's own: when the run is gone, so are its
// threads, whether the run succeeded, gave up on failures or was cancelled.
TEST_F(EngineTest, ARunLeavesNoThreadBehind) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  std::vector<std::string> names(kTables.begin(), kTables.begin() + 10);
  for (const auto& t : names) src->Put(t, Make_rows(5));
  (void)run(conf("concurrent", enum_::LOAD_SCOPE_FULL, names, 4));  // the pool's connections, the timers
  const size_t before = threads();
  struct Case {
    const char* name;
    bool fail;
    bool cancel;
  };
  for (const Case& tc : {Case{"success", false, false}, Case{"too many failures", true, false},
                         Case{"cancelled by the user", false, true}}) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = platform::WithCancel(bg);
    src->hook = [&, cancel = cancel](const Context&, const std::string& api, int page) -> Error {
      if (tc.fail) return Error::New("api request failed with status: 500");
      if (tc.cancel && api == names[3] && page == 1) cancel();
      return {};
    };
    {
      auto r = run(conf("concurrent_with_retry", enum_::LOAD_SCOPE_FULL, names, 4), ctx);
      EXPECT_EQ(!r.result.err, !tc.fail && !tc.cancel) << r.result.err.message();
    }
    EXPECT_EQ(threads(), before);
  }
}

// An exception inside a table's sync becomes that table's error.
TEST_F(EngineTest, ExceptionBecomesTheTablesError) {
  src->Put("payment_terms", Make_rows(1));
  src->Put("currency", Make_rows(1));
  src->hook = [](const Context&, const std::string& api, int) -> Error {
    if (api == "currency") throw std::runtime_error("boom");
    return {};
  };
  auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, {"payment_terms", "currency"}));
  EXPECT_THAT(errors(*r.c, "currency"), ElementsAre("sync of currency stopped by an internal error: boom"));
  EXPECT_EQ(load_of(r.batch_load_id, "currency").result, "Failed");
  EXPECT_EQ(load_of(r.batch_load_id, "payment_terms").result, "Success");
}

TEST_F(EngineTest, ProfileLoadsTheObjectProfile) {
  src->Put("object_profile", Make_rows(3));
  auto r = run(conf("profile", enum_::LOAD_SCOPE_INCREMENTAL, {}));
  EXPECT_TRUE(r.c->Copiers.empty());
  Load l = load_of(r.batch_load_id, "object_profile");
  EXPECT_EQ(l.result, "Success") << l.summary;
  EXPECT_EQ(l.scope, 1);
  EXPECT_EQ(l.staged, 3);
  EXPECT_EQ(live_rows("object_profile"), 3);
  EXPECT_NE(batch(r.batch_load_id, "batch_begin_at"), "<null>");
  EXPECT_EQ(batch(r.batch_load_id, "include_extract_ids"), "<null>");
  EXPECT_FALSE(r.result.err);
  EXPECT_EQ(r.result.tables_loaded, 1);
  EXPECT_EQ(r.result.rows_staged, 3);

  src->Put("object_profile", {});
  auto empty = run(conf("profile", enum_::LOAD_SCOPE_FULL, {}));
  EXPECT_TRUE(loads(empty.batch_load_id).empty());
  EXPECT_EQ(no_change(empty.batch_load_id), "-55001");
}

// The samples of the counters /metrics serves about tables, by series.
std::map<std::string, double> table_metrics() {
  std::map<std::string, double> out;
  std::istringstream in(platform::metrics::Render());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("tarnway_tables_total") && !line.starts_with("tarnway_rows_staged_total")) continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Every outcome is counted where it is decided, so /metrics agrees with the
// records: loaded, failed before and after its load record, without rows,
// cancelled between pages, and not run at all.
TEST_F(EngineTest, MetricsAgreeWithTheRecords) {
  const std::vector<std::string> names{"payment_terms", "currency",  "location",
                                       "dimension",     "tax_group", "unit_of_measure"};
  src->Put("payment_terms", Make_rows(5));
  src->Put("currency", Make_rows(3));  // page 2 fails
  src->Put("location", Make_rows(3));  // the first fetch fails
  src->Put("dimension", {});
  src->Put("tax_group", Make_rows(4));  // cancelled once its first page is in
  src->Put("unit_of_measure", Make_rows(1));
  auto [ctx, cancel] = platform::WithCancel(bg);
  std::atomic<bool> in_tax_group{false};
  src->hook = [&](const Context&, const std::string& api, int page) -> Error {
    if (api == "currency" && page == 1) return Error::New("api request failed with status: 500");
    if (api == "location") return Error::New("api request failed with status: 503");
    if (api == "tax_group") in_tax_group = true;
    return {};
  };
  nc->after_exec = [&, cancel = cancel](const std::string& sql, const dbw::Args&) {
    if (in_tax_group && sql.find("rows_staged") != std::string::npos) cancel();
  };
  auto before = table_metrics();
  auto r = run(conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, names), ctx);
  nc->after_exec = nullptr;
  auto after = table_metrics();
  auto delta = [&](const std::string& series) { return after[series] - before[series]; };

  std::map<std::string, double> recorded;
  double staged = 0;
  for (const auto& l : loads(r.batch_load_id)) {
    recorded[l.result] += 1;
    staged += static_cast<double>(l.staged);
  }
  EXPECT_EQ(recorded, (std::map<std::string, double>{{"Success", 1}, {"Failed", 2}, {"Cancelled", 1}}));
  EXPECT_EQ(no_change(r.batch_load_id), "-348");
  for (const char* outcome : {"Success", "Failed", "Cancelled"})
    EXPECT_EQ(delta(fmt::format("tarnway_tables_total{{outcome=\"{}\"}}", outcome)), recorded[outcome]) << outcome;
  EXPECT_EQ(delta("tarnway_tables_total{outcome=\"NoChange\"}"), 1);
  EXPECT_EQ(delta("tarnway_rows_staged_total"), staged);
  EXPECT_EQ(staged, 5 + 2 + 2);
  EXPECT_EQ(r.result.rows_staged, 5 + 2 + 2);
  EXPECT_EQ(r.result.not_run, std::vector<std::string>{"unit_of_measure"});
}

TEST_F(EngineTest, MinimalSetRunsInListOrder) {
  auto c = conductor::New_conductor(bg, conf("CONCURRENT_MINIMAL", enum_::LOAD_SCOPE_FULL, {}), db, src);
  ASSERT_EQ(c->Copiers.size(), 51u);
  for (size_t i = 0; i < 51; ++i)
    EXPECT_EQ(c->Copiers[i]->Pgx_copier_get().Api_name, conductor::Minimal_copier_names()[i]);
  // Every minimal table is served empty: the run records "No Change" for each.
  auto r = run(conf("CONCURRENT_MINIMAL", enum_::LOAD_SCOPE_FULL, {}));
  EXPECT_EQ(text("SELECT count(*)::text FROM etl.sync_result WHERE batch_load_id = $1", {r.batch_load_id}), "51");
  EXPECT_FALSE(r.result.err);
  EXPECT_EQ(r.result.tables_no_change, 51);
}

}  // namespace
