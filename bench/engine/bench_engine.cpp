// The sync engine at full scale: every catalogue table from the simulator
// into PostgreSQL on N workers, then an incremental sweep in which every table
// answers with an empty page; or, after such a run, the same rows by hand
// with psql for comparison.
//
//   bench_engine --pg CONNINFO --sim http://127.0.0.1:PORT --conc N [--fetch-size 5000] [--sweeps 5] [--sim-pid PID]
//                [--analyze 1]
//   bench_engine --pg CONNINFO --psql PATH --dir TMPDIR [--rounds 3]       (after a full run)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dbw/pgw.h"
#include "platform/log.h"
#include "sync/bc/catalogue.h"
#include "sync/conductor/bc_source.h"
#include "sync/conductor/conductor.h"
#include "sync/conductor/run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Context;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  std::string pg, sim, psql, dir;
  long sim_pid = 0;
  int64_t conc = 1;
  int64_t fetch_size = 5000;
  int64_t sweeps = 5;
  int64_t rounds = 3;
  bool analyze = false;
};

// Drops INFO lines: thousands of them would time the logger.
struct Quiet : slog::Handler {
  bool Enabled(slog::Level l) const override { return l >= slog::Level::Warn; }
  void Handle(const slog::Record& r) override { std::fprintf(stderr, "%s\n", r.message.c_str()); }
};

std::string must_text(dbw::DBW& db, const std::string& sql, const dbw::Args& args = {}) {
  std::optional<std::string> v;
  if (auto e = db.QueryRow(Context::Background(), sql, args)->Scan({&v})) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), e.message().c_str());
    std::exit(1);
  }
  return v.value_or("");
}

void must_exec(dbw::DBW& db, const std::string& sql) {
  if (auto e = db.Exec(Context::Background(), sql)) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 200).c_str(), e.message().c_str());
    std::exit(1);
  }
}

// CPU seconds (user + system) of a process from /proc; with children, also
// those of its children that have ended (the postmaster's backends).
double proc_cpu_s(long pid, bool children = false) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;  // from field 3 (state) on
  for (size_t i = close + 2; i < stat.size();) {
    size_t j = stat.find(' ', i);
    if (j == std::string::npos) j = stat.size();
    fields.push_back(stat.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 15) return 0;
  // utime, stime, cutime, cstime are fields 14 to 17.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  if (children) ticks += std::stod(fields[13]) + std::stod(fields[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds used so far by the cluster: every live server process, and the
// ended ones through the postmaster's account of its children.
double pg_cpu_s(dbw::DBW& db) {
  std::string pids =
      must_text(db,
                "SELECT string_agg(pid::text, ' ') || ' ' || (SELECT (pg_read_file('postmaster.pid', 0, 16)::text)) "
                "FROM pg_stat_activity");
  std::istringstream in(pids);
  std::vector<long> ps{std::istream_iterator<long>(in), std::istream_iterator<long>()};
  if (ps.empty()) return 0;
  double s = proc_cpu_s(ps.back(), true);  // the postmaster, read from its pid file
  ps.pop_back();
  for (long p : ps) s += proc_cpu_s(p);
  return s;
}

double self_cpu_s(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Autovacuum works through the tables a run changed for several seconds
// after it; a measurement started then shares the cores with it.
void wait_for_autovacuum(dbw::DBW& db) {
  for (int i = 0; i < 600; ++i) {
    if (must_text(db, "SELECT count(*)::text FROM pg_stat_activity WHERE backend_type = 'autovacuum worker'") == "0")
      return;
    std::this_thread::sleep_for(100ms);
  }
}

// Every catalogue table's staging (and, with lake, its lake and history) emptied.
void truncate_all(dbw::DBW& db, bool lake) {
  std::string sql = "TRUNCATE ";
  bool first = true;
  for (const bc::Table_def* t : bc::Catalogue()) {
    if (!first) sql += ", ";
    first = false;
    sql += fmt::format("q.bc_{}", t->db_table_name);
    if (lake) sql += fmt::format(", bc.{0}, bc_history.{0}", t->db_table_name);
  }
  must_exec(db, sql);
}

std::shared_ptr<conductor::Bc_page_source> make_fetcher(const Options& o) {
  const std::string tenant = "11111111-1111-1111-1111-111111111111";
  auto f = std::make_shared<fetcher::Bc_fetcher>();
  filer::Ms_client_options mo;
  mo.login_base_url = o.sim;
  f->Ms_client = std::make_shared<filer::Ms_client>(
      filer::Ms_client_config{config::Uid(tenant), config::Uid("22222222-2222-2222-2222-222222222222"), "sim-secret"},
      filer::BC_SCOPE, mo);
  f->Context_timeout = 120s;
  f->Max_fetch_size = o.fetch_size;
  f->Base_uri = fetcher::Make_base_uri(o.sim, tenant, "production", "00000000-0000-0000-0000-000000000001");
  f->client = std::make_shared<platform::http::Client>(fetcher::Fetch_client_options(120s));
  return std::make_shared<conductor::Bc_page_source>(f);
}

// One run over all tables; returns the batch load id.
int64_t run(std::shared_ptr<dbw::DBW> db, std::shared_ptr<conductor::Page_source> src, enum_::Load_Scope scope,
            int64_t conc) {
  conductor::Run_config rc;
  rc.Action = "concurrent";
  rc.Load_scope = scope;
  rc.Max_concurrent = conc;
  conductor::Run r(rc, db, src);
  if (auto e = r.Record_queued(Context::Background())) {
    std::fprintf(stderr, "queue: %s\n", e.message().c_str());
    std::exit(1);
  }
  if (!r.Begin()) std::exit(1);
  r.Perform();
  return r.Batch_load_id();
}

// What a load leaves for autovacuum to do later, done now and timed: the
// staged rows it removed are dead until a VACUUM of the staging tables. (The
// lake tables' first ANALYZE is the same whichever way the rows came, and is
// timed on its own, after the engine's full run, when asked.) run.sh turns
// autovacuum off, so that no timing catches a part of its work.
// PostgreSQL CPU seconds of one `command` ("VACUUM", "ANALYZE") over every
// catalogue table of `schema_prefix` ("q.bc_" staging, "bc." the lake).
double every_table_cpu_s(dbw::DBW& db, std::string_view command, std::string_view schema_prefix) {
  std::string sql(command);
  bool first = true;
  for (const bc::Table_def* t : bc::Catalogue()) {
    sql += fmt::format("{}{}{}", first ? " " : ", ", schema_prefix, t->db_table_name);
    first = false;
  }
  const double pg0 = pg_cpu_s(db);
  must_exec(db, sql);
  return pg_cpu_s(db) - pg0;
}

double vacuum_staging_cpu_s(dbw::DBW& db) { return every_table_cpu_s(db, "VACUUM", "q.bc_"); }
double analyze_lake_cpu_s(dbw::DBW& db) { return every_table_cpu_s(db, "ANALYZE", "bc."); }

// Tables spread over n scripts with about the same bytes each.
std::vector<std::vector<size_t>> split_tables(const std::vector<int64_t>& bytes, int n) {
  std::vector<size_t> order(bytes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  std::vector<std::vector<size_t>> out(static_cast<size_t>(n));
  std::vector<int64_t> load(static_cast<size_t>(n), 0);
  for (size_t i : order) {
    size_t k = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    out[k].push_back(i);
    load[k] += bytes[i];
  }
  return out;
}

int64_t staged_rows(dbw::DBW& db) {
  std::string sql = "SELECT (0";
  for (const bc::Table_def* t : bc::Catalogue())
    sql += fmt::format(" + (SELECT count(*) FROM q.bc_{})", t->db_table_name);
  return std::stoll(must_text(db, sql + ")::text"));
}

int64_t live_lake_rows(dbw::DBW& db) {
  std::string sql = "SELECT (0";
  for (const bc::Table_def* t : bc::Catalogue())
    sql += fmt::format(" + (SELECT count(*) FROM bc.{} WHERE etl_deleted_at IS NULL)", t->db_table_name);
  return std::stoll(must_text(db, sql + ")::text"));
}

// The same rows by hand: psql's \copy into staging alone (what a bare COPY
// costs), and \copy followed by each table's lake step (the limit of this
// design: the engine asks nothing more of the database than this), each in
// one and in two sessions, a few rounds.
int psql_compare(const Options& o, dbw::DBW& db) {
  const auto& cat = bc::Catalogue();
  // One load record per table, made once and before any timing: the lake step
  // ends a recorded load. The rows are exported with that load's id.
  int64_t batch_id = 0;
  if (auto e = db.QueryRow(Context::Background(),
                           "CALL etl.batch_load_new('bench', 1, 'bench', NULL::integer[], now(), '{}', NULL)")
                   ->Scan({&batch_id})) {
    std::fprintf(stderr, "batch load record: %s\n", e.message().c_str());
    return 1;
  }
  const std::string batch = std::to_string(batch_id);
  std::vector<int64_t> bytes;
  std::vector<std::string> copy_lines, lake_lines;
  int64_t rows = 0;
  for (const bc::Table_def* t : cat) {
    std::optional<platform::Time> prior;
    std::optional<int64_t> load_id_num;
    if (auto e = db.QueryRow(Context::Background(),
                             fmt::format("CALL etl.load_began_earlier({}, {}, 1, now(), 'bench', NULL, NULL)", batch,
                                         t->sink_table_id))
                     ->Scan({&prior, &load_id_num})) {
      std::fprintf(stderr, "load record: %s\n", e.message().c_str());
      return 1;
    }
    const std::string load_id = std::to_string(load_id_num.value_or(0));
    std::string cols;
    for (const auto& f : t->fields) cols += std::string(f.column) + ", ";
    std::string file = fmt::format("{}/{}.copy", o.dir, t->db_table_name);
    std::string out = fmt::format(
        "{} -q -X -v ON_ERROR_STOP=1 -d '{}' -c \"\\copy (SELECT {}{}::bigint AS load_id FROM bc.{} "
        "WHERE etl_deleted_at IS NULL) TO '{}'\"",
        o.psql, o.pg, cols, load_id, t->db_table_name, file);
    if (std::system(out.c_str()) != 0) return 1;
    std::ifstream f(file, std::ios::ate | std::ios::binary);
    bytes.push_back(static_cast<int64_t>(f.tellg()));
    copy_lines.push_back(fmt::format("\\copy q.bc_{} ({}load_id) FROM '{}'\n", t->db_table_name, cols, file));
    lake_lines.push_back(copy_lines.back() + fmt::format("CALL bc.load_{}(1, {}, NULL, NULL, {}, NULL, NULL);\n",
                                                         t->db_table_name, batch, load_id));
    rows += std::stoll(
        must_text(db, fmt::format("SELECT count(*)::text FROM bc.{} WHERE etl_deleted_at IS NULL", t->db_table_name)));
  }
  const int64_t want_live = live_lake_rows(db);
  for (int64_t round = 1; round <= o.rounds; ++round) {
    for (bool lake : {false, true}) {
      for (int sessions : {1, 2}) {
        std::string cmd;
        auto parts = split_tables(bytes, sessions);
        for (size_t k = 0; k < parts.size(); ++k) {
          std::string script = "\\o /dev/null\n";
          for (size_t i : parts[k]) script += lake ? lake_lines[i] : copy_lines[i];
          std::string script_file = fmt::format("{}/load-{}-{}.psql", o.dir, lake ? "lake" : "stage", k);
          std::ofstream(script_file) << script;
          cmd += fmt::format("{} -q -X -v ON_ERROR_STOP=1 -d '{}' -f '{}' & ", o.psql, o.pg, script_file);
        }
        cmd = "sh -c \"" + cmd + "wait\"";
        // psql's scripts quote with single quotes only; the outer shell gets double ones.
        truncate_all(db, lake);
        must_exec(db, "CHECKPOINT");
        wait_for_autovacuum(db);
        const double pg0 = pg_cpu_s(db), psql0 = self_cpu_s(RUSAGE_CHILDREN);
        auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        double secs = seconds_since(t0);
        // psql's server process ends a moment after psql; its time counts once the postmaster has reaped it.
        std::this_thread::sleep_for(300ms);
        const double pg_cpu = pg_cpu_s(db) - pg0, psql_cpu = self_cpu_s(RUSAGE_CHILDREN) - psql0;
        // What came through: staged rows (staging alone), or the lake as the engine left it.
        const int64_t got = lake ? live_lake_rows(db) : staged_rows(db);
        const int64_t want = lake ? want_live : rows;
        const double vacuum = lake ? vacuum_staging_cpu_s(db) : 0;
        std::printf(
            "psql %s sessions=%d round=%lld rows=%lld seconds=%.2f rows_per_s=%.0f cpu_s: pg=%.2f (+ staging vacuum "
            "%.2f) psql=%.2f%s\n",
            lake ? "copy+lake" : "copy", sessions, static_cast<long long>(round), static_cast<long long>(rows), secs,
            static_cast<double>(rows) / secs, pg_cpu, vacuum, psql_cpu,
            got == want ? "" : fmt::format(" MISMATCH got={} want={}", got, want).c_str());
        std::fflush(stdout);
      }
    }
  }
  truncate_all(db, false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--pg") o.pg = v;
    else if (k == "--sim") o.sim = v;
    else if (k == "--psql") o.psql = v;
    else if (k == "--dir") o.dir = v;
    else if (k == "--conc") o.conc = std::atoll(v.c_str());
    else if (k == "--fetch-size") o.fetch_size = std::atoll(v.c_str());
    else if (k == "--sim-pid") o.sim_pid = std::atol(v.c_str());
    else if (k == "--analyze") o.analyze = v == "1";
    else if (k == "--rounds") o.rounds = std::max<int64_t>(1, std::atoll(v.c_str()));
    else if (k == "--sweeps") o.sweeps = std::max<int64_t>(1, std::atoll(v.c_str()));
  }
  slog::SetDefault(std::make_shared<Quiet>());
  auto pool = dbw::New_connection_pool(
      Context::Background(),
      dbw::Pool_config{.Conn_str = o.pg, .Min_conns = 0, .Max_conns = static_cast<int32_t>(2 * o.conc + 4)});
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    return 1;
  }
  std::shared_ptr<dbw::DBW> pgw = dbw::New_pgw_with_timeout(*pool, 30000);
  std::shared_ptr<dbw::DBW> db = pgw;
  if (!o.psql.empty()) return psql_compare(o, *pgw);

  auto src = make_fetcher(o);
  truncate_all(*pgw, true);
  must_exec(*pgw, "CHECKPOINT");
  wait_for_autovacuum(*pgw);

  // Where the cores went during the full run, by process.
  const double pg0 = pg_cpu_s(*pgw), engine0 = self_cpu_s(RUSAGE_SELF), sim0 = o.sim_pid ? proc_cpu_s(o.sim_pid) : 0;
  auto t0 = Clock::now();
  int64_t full = run(db, src, enum_::LOAD_SCOPE_FULL, o.conc);
  double full_s = seconds_since(t0);
  const double cpu_pg = pg_cpu_s(*pgw) - pg0, cpu_engine = self_cpu_s(RUSAGE_SELF) - engine0,
               cpu_sim = o.sim_pid ? proc_cpu_s(o.sim_pid) - sim0 : 0;
  const double cpu_vacuum = vacuum_staging_cpu_s(*pgw);
  const double cpu_analyze = o.analyze ? analyze_lake_cpu_s(*pgw) : -1;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long rss_full_kib = ru.ru_maxrss;
  std::string rows =
      must_text(*pgw, "SELECT COALESCE(sum(rows_staged),0)::text FROM etl.load WHERE batch_load_id = $1", {full});
  std::string bad = must_text(
      *pgw, "SELECT count(*)::text FROM etl.load WHERE batch_load_id = $1 AND execution_result <> 'Success'", {full});

  // Where the time went, summed over tables (they overlap when conc > 1).
  std::string split =
      must_text(*pgw,
                "SELECT format('fetch=%s copy=%s lake=%s', round(extract(epoch FROM sum(duration_fetch))::numeric, 2), "
                "round(extract(epoch FROM sum(duration_copy))::numeric, 2), round(extract(epoch FROM "
                "sum(duration_lake))::numeric, 2)) FROM etl.load WHERE batch_load_id = $1",
                {full});
  // The source keeps modification times to the millisecond and the incremental
  // filter drops the fraction, so the newest row of each table would come again:
  // the last load's time moves up to the next second, and every table of the
  // sweep answers with an empty page.
  must_exec(*pgw, fmt::format("UPDATE etl.load SET last_modified_at = date_trunc('second', last_modified_at) + "
                              "interval '1 second' WHERE batch_load_id = {}",
                              full));

  // One empty page's round trip, as a table of the sweep sees it.
  std::vector<double> rtts;
  std::string empty_uri =
      src->Uri_incremental("customer", platform::ToTime(std::chrono::system_clock::now() + 24h * 3650));
  for (int i = 0; i < 30; ++i) {
    auto r0 = Clock::now();
    auto page = src->Fetch_clean_json_data(Context::Background(), empty_uri);
    rtts.push_back(seconds_since(r0));
    if (!page) {
      std::fprintf(stderr, "rtt: %s\n", page.error().message().c_str());
      return 1;
    }
  }
  std::sort(rtts.begin(), rtts.end());
  double rtt = rtts[rtts.size() / 2];
  // And one database round trip: the second yardstick counts two per table,
  // what a table without rows would cost if it asked for its prior time and
  // wrote its "No Change" note itself (the run does both for many at once).
  std::vector<double> db_rtts;
  for (int i = 0; i < 30; ++i) {
    auto r0 = Clock::now();
    must_text(*pgw, "SELECT '1'");
    db_rtts.push_back(seconds_since(r0));
  }
  std::sort(db_rtts.begin(), db_rtts.end());
  double db_rtt = db_rtts[db_rtts.size() / 2];

  // Every table's own empty page, one after another: the round trips alone.
  double pages_s = 0;
  {
    auto far = platform::ToTime(std::chrono::system_clock::now() + 24h * 3650);
    auto p0 = Clock::now();
    for (const bc::Table_def* t : bc::Catalogue()) {
      auto page = src->Fetch_clean_json_data(Context::Background(), src->Uri_incremental(t->api_name, far));
      if (!page) {
        std::fprintf(stderr, "page of %s: %s\n", std::string(t->api_name).c_str(), page.error().message().c_str());
        return 1;
      }
    }
    pages_s = seconds_since(p0);
  }

  // A sweep takes a tenth of a second or so, which a neighbour's burst of work
  // easily doubles: several, and the median and the fastest are reported.
  std::vector<double> sweeps;
  int64_t sweep = 0;
  wait_for_autovacuum(*pgw);
  for (int64_t i = 0; i < o.sweeps; ++i) {
    t0 = Clock::now();
    sweep = run(db, src, enum_::LOAD_SCOPE_INCREMENTAL, o.conc);
    sweeps.push_back(seconds_since(t0));
  }
  std::sort(sweeps.begin(), sweeps.end());
  const double sweep_s = sweeps[sweeps.size() / 2], sweep_min_s = sweeps.front();
  std::string no_change =
      must_text(*pgw, "SELECT count(*)::text FROM etl.sync_result WHERE batch_load_id = $1", {sweep});
  std::string sweep_loads = must_text(*pgw, "SELECT count(*)::text FROM etl.load WHERE batch_load_id = $1", {sweep});
  const double tables = static_cast<double>(bc::Catalogue().size());
  const double bound = tables * rtt / static_cast<double>(o.conc);
  const double bound_db = tables * (rtt + 2 * db_rtt) / static_cast<double>(o.conc);

  std::printf(
      "conc=%lld rows=%s failed_tables=%s full_s=%.2f rows_per_s=%.0f peak_rss_mib=%.1f (%s) cpu_s: pg=%.2f (+ staging "
      "vacuum %.2f, lake analyze %.2f) engine=%.2f sim=%.2f | sweep_s=%.3f "
      "sweep_min_s=%.3f sweep_min_over_bound=%.2f no_change=%s loads=%s page_rtt_ms=%.3f db_rtt_ms=%.3f bound_s=%.3f "
      "sweep_over_bound=%.2f "
      "bound_with_db_s=%.3f sweep_over_bound_with_db=%.2f pages_one_by_one_s=%.3f sweep_over_pages=%.2f\n",
      static_cast<long long>(o.conc), rows.c_str(), bad.c_str(), full_s, std::stod(rows) / full_s,
      rss_full_kib / 1024.0, split.c_str(), cpu_pg, cpu_vacuum, cpu_analyze, cpu_engine, cpu_sim, sweep_s, sweep_min_s,
      sweep_min_s / bound, no_change.c_str(), sweep_loads.c_str(), rtt * 1000, db_rtt * 1000, bound, sweep_s / bound,
      bound_db, sweep_s / bound_db, pages_s, sweep_s / (pages_s / static_cast<double>(o.conc)));
  return 0;
}
