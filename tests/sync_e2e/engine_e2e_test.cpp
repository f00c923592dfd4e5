// Runs of the sync engine with the real fetcher against the simulator and the
// real database, reconciled with what the simulator served and changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/engine_records.h"
#include "common/etl_reset.h"
#include "common/pgfixture.h"
#include "common/scripted_source.h"
#include "sync/bc/catalogue.h"
#include "sync/conductor/bc_source.h"
#include "sync/conductor/conductor.h"
#include "tools/sim/sim.h"

namespace {

using namespace std::chrono_literals;
using conductor::Run_config;
using pgtest::Load;
using platform::Context;
using platform::Error;
using testing::HasSubstr;

const std::string kTenant = "11111111-1111-1111-1111-111111111111";
const std::string kClient = "22222222-2222-2222-2222-222222222222";

// Order matters in these tests: start_sim comes first, because clean, fetcher, served and
// model_rows go through simu, and make_db comes before run, because db stays null until then.
// Expected numbers come from the simulator's counters and model, actual ones from the recorded
// loads and the lake tables.
class EngineE2E : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG();
    pool = pgtest::New_pgw(8);
    ASSERT_TRUE(pool);
    pgtest::Reset_etl(*pool);
    logs = std::make_shared<pgtest::Log_capture>();
    logs->Install(logs);
  }
  void TearDown() override {
    // SetUp can return before logs is made, when there is no pool, so the pointer is checked.
    if (logs) logs->Restore();
  }

  void start_sim(sim::Options o) {
    o.quiet = true;
    auto s = sim::Simulator::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    simu = std::move(*s);
  }
  // Empties the staging, lake and history tables of these tables.
  void clean(const std::vector<std::string>& api_names) {
    for (const auto& api : api_names) {
      int t = simu->model().Find(api);
      ASSERT_GE(t, 0) << api;
      std::string name(simu->model().Def(t).db_table_name);
      // The database name can differ from the API name, so it is taken from the model. Rows left
      // by an earlier run could make a full load insert fewer rows than the model holds.
      pgtest::Must_exec(*pool, fmt::format("TRUNCATE bc.{0}, bc_history.{0}, q.bc_{0}", name));
    }
  }

  std::shared_ptr<conductor::Page_source> fetcher() {
    auto f = std::make_shared<fetcher::Bc_fetcher>();
    filer::Ms_client_options mo;
    mo.login_base_url = simu->Base_url();
    f->Ms_client = std::make_shared<filer::Ms_client>(
        filer::Ms_client_config{config::Uid(kTenant), config::Uid(kClient), "sim-secret"}, filer::BC_SCOPE, mo);
    f->Context_timeout = 30s;
    // The page and row counts below rest on this size: 75 customers make five pages, and a load
    // cut off after its first page has 16 rows staged.
    f->Max_fetch_size = 16;
    f->Base_uri = simu->Company_url(kTenant);
    f->client = std::make_shared<platform::http::Client>(fetcher::Fetch_client_options(30s));
    f->retry_base_delay = 5ms;
    return std::make_shared<conductor::Bc_page_source>(f);
  }

  Run_config conf(std::string action, enum_::Load_Scope scope, std::vector<std::string> names,
                  int64_t max_concurrent = 2) {
    Run_config c;
    c.Action = std::move(action);
    c.Load_scope = scope;
    c.Initiator = "e2e";
    c.Copier_names = std::move(names);
    c.Max_concurrent = max_concurrent;
    c.Retry_delay = 20ms;
    return c;
  }

  using Run = pgtest::Engine_run;
  // Passes db, so make_db must have run. The fetcher is new for each call, while the simulator,
  // its counters and the tables carry over between the runs of a test.
  Run run(const Run_config& rc, const Context& ctx = Context::Background()) {
    return pgtest::Run_engine(rc, db, fetcher(), ctx);
  }

  // The simulator's counters add up over its lifetime, so the rows of one run are the difference
  // between a snapshot taken just before it and one taken now. A table missing from a snapshot
  // counts as 0: with no entry before and 75 rows after, the answer is 75.
  int64_t served(const sim::Stats& before, const std::string& api) {
    auto after = simu->Get_stats();
    int64_t b = before.tables.contains(api) ? before.tables.at(api).rows : 0;
    return (after.tables.contains(api) ? after.tables.at(api).rows : 0) - b;
  }
  int64_t model_rows(const std::string& api) {
    return static_cast<int64_t>(simu->model().Row_count(simu->model().Find(api)));
  }
  pgtest::Records rec() { return pgtest::Records{*pool}; }

  Context bg = Context::Background();
  std::shared_ptr<dbw::Pgw> pool;
  std::shared_ptr<dbw::DBW> db = nullptr;
  std::unique_ptr<sim::Simulator> simu;
  std::shared_ptr<pgtest::Log_capture> logs;

  void make_db() { db = pool; }
};

// Three loads in a row, each building on the state the one before it left. The full load fills
// empty tables, the incremental one takes in what Mutate inserted and updated, and the
// differential one brings the lake level with the model again.
TEST_F(EngineE2E, FullIncrementalDifferentialReconcile) {
  sim::Options o;
  o.model.distribution = sim::Distribution::Flat;
  o.model.rows = 40;
  o.model.table_rows = {{"customer", 75}};
  start_sim(o);
  make_db();
  const std::vector<std::string> tables{"customer", "vendor", "item"};
  clean(tables);

  auto before = simu->Get_stats();
  auto full = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, tables));
  std::map<std::string, int64_t> live;
  for (const auto& t : tables) {
    SCOPED_TRACE(t);
    Load l = rec().load_of(full.batch_load_id, t);
    EXPECT_EQ(l.result, "Success") << l.summary;
    // Staged rows are held against both what was sent and what the model has, so a page lost or
    // fetched twice shows up.
    EXPECT_EQ(l.staged, served(before, t));
    EXPECT_EQ(l.staged, model_rows(t));
    EXPECT_EQ(l.inserted, model_rows(t));
    live[t] = rec().live_rows(t);
    EXPECT_EQ(live[t], model_rows(t));
  }
  // Four full pages hold 64 rows and the fifth the last 11. The operator[] on before gives zero
  // pages if customer had not been served yet, where at would throw.
  EXPECT_EQ(simu->Get_stats().tables.at("customer").pages - before.tables["customer"].pages, 5);  // 75 rows by 16

  sim::Tick_result tick = simu->Mutate(0.2);
  std::map<std::string, sim::Table_change> changes;
  for (auto& ch : tick.tables) changes[ch.api_name] = ch;
  ASSERT_TRUE(changes.contains("customer"));

  before = simu->Get_stats();
  auto incr = run(conf("concurrent_with_retry", enum_::LOAD_SCOPE_INCREMENTAL, tables));
  for (const auto& t : tables) {
    SCOPED_TRACE(t);
    // A table the tick left alone reads as an empty change here, which makes its expected counts
    // zero.
    const auto& ch = changes[t];
    Load l = rec().load_of(incr.batch_load_id, t);
    EXPECT_EQ(l.result, "Success") << l.summary;
    EXPECT_EQ(l.scope, 2);
    EXPECT_EQ(l.staged, served(before, t));
    EXPECT_EQ(l.inserted, static_cast<int64_t>(ch.inserted.size()));
    EXPECT_EQ(l.updated, static_cast<int64_t>(ch.updated.size()));
    EXPECT_EQ(l.history, static_cast<int64_t>(ch.updated.size()));
    // The incremental load does not notice deletions, so deleted rows stay live for now. With 75
    // rows, 3 inserted and 2 deleted, the live count is 78 here although the model holds 76.
    EXPECT_EQ(l.deleted, 0);
    live[t] += static_cast<int64_t>(ch.inserted.size());
    EXPECT_EQ(rec().live_rows(t), live[t]);
  }

  // The differential load stages the whole table again, and this is when the tick's deletions are
  // counted. In the example above it takes the live rows from 78 to 76.
  before = simu->Get_stats();
  auto diff = run(conf("one_at_a_time", enum_::LOAD_SCOPE_DIFFERENTIAL, tables));
  for (const auto& t : tables) {
    SCOPED_TRACE(t);
    const auto& ch = changes[t];
    Load l = rec().load_of(diff.batch_load_id, t);
    EXPECT_EQ(l.result, "Success") << l.summary;
    EXPECT_EQ(l.scope, 1);
    EXPECT_EQ(l.staged, served(before, t));
    EXPECT_EQ(l.staged, model_rows(t));
    EXPECT_EQ(l.deleted, static_cast<int64_t>(ch.deleted.size()));
    EXPECT_EQ(rec().live_rows(t), model_rows(t));
    std::string db_name(simu->model().Def(simu->model().Find(t)).db_table_name);
    for (const auto& id : ch.deleted)
      EXPECT_NE(rec().text(fmt::format("SELECT etl_deleted_at::text FROM bc.{} WHERE source_uid = $1", db_name), {id}),
                "<null>")
          << id;
  }
}

// Tables made to fail by the simulator: a passing failure the fetcher rides
// out, one that the serial retry gets past, and one that never goes away.
TEST_F(EngineE2E, RetryStrategyWithFaults) {
  sim::Options o;
  o.model.distribution = sim::Distribution::Flat;
  o.model.rows = 20;
  start_sim(o);
  make_db();
  const std::vector<std::string> tables{"customer", "vendor", "item"};
  clean(tables);
  std::vector<sim::Fault> faults(3);
  // The fetcher's own retries use up the two 503 answers inside one load, so customer has a single
  // record. The one 400 fails vendor's first load and is gone by the serial retry. The 404 has no
  // count set and meets item on both attempts.
  faults[0].target = "customer", faults[0].status = 503, faults[0].count = 2;
  faults[1].target = "vendor", faults[1].status = 400, faults[1].count = 1;
  faults[2].target = "item", faults[2].status = 404;
  simu->Set_faults(faults);

  auto r = run(conf("concurrent_with_retry", enum_::LOAD_SCOPE_FULL, tables));
  int64_t id = r.batch_load_id;
  EXPECT_EQ(r.result.err.message(), "1 copiers still failing after retry: item");
  EXPECT_EQ(r.result.failed, std::vector<std::string>{"item"});
  EXPECT_EQ(r.result.tables_loaded, 2);
  EXPECT_EQ(rec().load_of(id, "customer").result, "Success");
  auto ls = rec().loads(id);
  std::map<std::string, std::vector<std::string>> results;
  for (const auto& l : ls) results[l.table].push_back(l.result);
  EXPECT_EQ(results["customer"], std::vector<std::string>{"Success"});
  EXPECT_EQ(results["vendor"], (std::vector<std::string>{"Failed", "Success"}));
  EXPECT_EQ(results["item"], (std::vector<std::string>{"Failed", "Failed"}));
  EXPECT_EQ(rec().live_rows("vendor"), model_rows("vendor"));
}

// Three of the six tables answer 404, which is enough failures for the conductor to give up on the
// pass. They are listed first and tables run one at a time, so nothing has been loaded by then.
TEST_F(EngineE2E, ThresholdCancelsThePass) {
  sim::Options o;
  o.model.distribution = sim::Distribution::Flat;
  o.model.rows = 5;
  start_sim(o);
  make_db();
  const std::vector<std::string> tables{"customer", "vendor", "item", "currency", "location", "payment_terms"};
  clean(tables);
  std::vector<sim::Fault> faults;
  for (const char* t : {"customer", "vendor", "item"}) {
    sim::Fault f;
    f.target = t;
    f.status = 404;
    faults.push_back(f);
  }
  simu->Set_faults(faults);
  auto r = run(conf("concurrent", enum_::LOAD_SCOPE_FULL, tables, 1));
  EXPECT_EQ(logs->Count("Too many errors, canceling remaining concurrent work"), 1u);
  int failed = static_cast<int>(r.result.failed.size());
  int not_run = static_cast<int>(r.result.not_run.size());
  EXPECT_EQ(r.result.tables_loaded, 0);
  EXPECT_GE(failed, 3);
  // The cancellation can catch a healthy table already under way, so failed may exceed 3 and the
  // sum is what stays fixed. With 4 failed, 2 were not run, and 3 or 4 loads are recorded.
  EXPECT_EQ(failed + not_run, 6);
  // A table cut short by the cancellation before its first page leaves no record.
  int recorded = static_cast<int>(rec().loads(r.batch_load_id).size());
  EXPECT_GE(recorded, 3);
  EXPECT_LE(recorded, 6 - not_run);
}

// The run cancelled while a page is held up by the simulator: the fetch
// ends at once and the load is recorded with the cancellation summary.
TEST_F(EngineE2E, CancelledInTheMiddleOfAPage) {
  sim::Options o;
  o.model.distribution = sim::Distribution::Flat;
  o.model.rows = 40;
  start_sim(o);
  make_db();
  clean({"customer"});
  sim::Fault f;
  f.target = "customer";
  f.kind = sim::Fault_kind::Hang;
  // The first page goes through and the second request hangs, so one page of 16 rows is staged
  // when the run is cancelled.
  f.skip = 1;
  simu->Set_faults({f});
  auto [ctx, cancel] = platform::WithCancel(bg);
  // Waits until the simulator reports the hang, then a little longer, and cancels. If the run ends
  // without reaching the fault, the stop request from the jthread destructor ends the loop;
  // without that check the join would never return.
  std::jthread canceller([&, cancel = cancel](std::stop_token st) {
    while (!st.stop_requested() && simu->Get_stats().faults_hit == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(conf("one_at_a_time", enum_::LOAD_SCOPE_FULL, {"customer"}), ctx);
  // The bound lies below the fetcher's 30 second timeout, so finishing within it shows that the
  // cancellation ended the fetch and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  Load l = rec().load_of(r.batch_load_id, "customer");
  EXPECT_EQ(l.summary, "Load cancelled");
  EXPECT_EQ(l.staged, 16);
  EXPECT_EQ(rec().batch(r.batch_load_id, "cancel_msg"), "context canceled");
  EXPECT_EQ(rec().live_rows("customer"), 0);  // the lake step never ran
}

TEST_F(EngineE2E, ProfileAndMinimalSet) {
  sim::Options o;
  o.model.rows = 40;  // skewed: some tables empty, ledgers the largest
  start_sim(o);
  make_db();
  std::vector<std::string> minimal = conductor::Minimal_copier_names();
  clean(minimal);
  clean({"object_profile"});

  auto p = run(conf("profile", enum_::LOAD_SCOPE_FULL, {}));
  Load pl = rec().load_of(p.batch_load_id, "object_profile");
  EXPECT_EQ(pl.result, "Success") << pl.summary;
  EXPECT_EQ(pl.staged, model_rows("object_profile"));
  EXPECT_EQ(rec().live_rows("object_profile"), model_rows("object_profile"));

  auto before = simu->Get_stats();
  auto m = run(conf("concurrent_minimal", enum_::LOAD_SCOPE_FULL, {}, 4));
  auto ls = rec().loads(m.batch_load_id);
  std::set<std::string> with_load;
  for (const auto& l : ls) {
    SCOPED_TRACE(l.table);
    EXPECT_EQ(l.result, "Success") << l.summary;
    EXPECT_EQ(l.staged, served(before, l.table));
    EXPECT_EQ(l.staged, model_rows(l.table));
    with_load.insert(l.table);
  }
  int empty = 0;
  // The comparison adds 1 for a table without rows. Such a table leaves no load record but one
  // sync_result row, and counts as no change: with 6 empty tables there would be 45 loads and 6 of
  // those rows.
  for (const auto& t : minimal) empty += model_rows(t) == 0;
  EXPECT_EQ(static_cast<int>(with_load.size()), 51 - empty);
  EXPECT_EQ(rec().text("SELECT count(*)::text FROM etl.sync_result WHERE batch_load_id = $1", {m.batch_load_id}),
            std::to_string(empty));
  EXPECT_FALSE(m.result.err) << m.result.err.message();
  EXPECT_EQ(m.result.tables_no_change, empty);
  EXPECT_EQ(m.result.tables_loaded, 51 - empty);
}

}  // namespace
