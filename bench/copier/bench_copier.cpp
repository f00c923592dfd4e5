// Copier throughput: decoding 5,000-row pages of a wide table against
// simdjson's bare parse of the same bytes, and (with a database) staging them
// with Load_rows + Copy_using_pgx against psql's \copy of the same rows.
//
//   bench_copier [--table sales_line] [--rows 5000] [--pages 20] [--pg CONNINFO --psql PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "dbw/pgw.h"
#include "page_gen.h"
#include "sync/bc/catalogue.h"

namespace {

using Clock = std::chrono::steady_clock;
// Being steady, this clock cannot jump when the system time is set. It measures elapsed time, so
// waiting on the database counts as well.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  std::string table = "sales_line";
  int rows = 5000;
  int pages = 20;
  std::string pg, psql = "psql";
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Flags are read in pairs with their values, so a last flag without a value is never looked at,
  // and an unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--table") o.table = v;
    else if (k == "--rows") o.rows = std::atoi(v.c_str());
    else if (k == "--pages") o.pages = std::atoi(v.c_str());
    else if (k == "--pg") o.pg = v;
    else if (k == "--psql") o.psql = v;
  }
  const bc::Table_def* def = bc::Find_table(o.table);
  if (!def) {
    fmt::print(stderr, "no table {}\n", o.table);
    return 2;
  }
  std::string page = bench::Make_page(*def, o.rows);
  double mb = static_cast<double>(page.size()) / 1e6;
  // The one column added to the catalogue's fields is load_id, which staging tables hold besides
  // them.
  fmt::print("table {} ({} columns), {} rows per page, page {:.2f} MB, {} pages\n", o.table, def->fields.size() + 1,
             o.rows, mb, o.pages);

  simdjson::dom::parser parser;
  // simdjson may read a little past the end of its input, so it gets a padded copy, made before
  // the clock starts.
  simdjson::padded_string padded(page);
  size_t sink = 0;
  auto t0 = Clock::now();
  // Using each result keeps the parse from being optimised away. A page is an object of three
  // keys, so 20 pages add 60 to sink.
  for (int i = 0; i < o.pages; ++i) sink += parser.parse(padded).get_object().size();
  double bare = seconds_since(t0);

  // Only Load_rows is called on this copier, so it is built without a database and the loop times
  // decoding alone.
  bc::Table_copier copier(*def, nullptr);
  t0 = Clock::now();
  for (int i = 0; i < o.pages; ++i) {
    auto r = copier.Load_rows(page);
    if (r.err) {
      fmt::print(stderr, "{}\n", r.err.message());
      return 1;
    }
    sink += static_cast<size_t>(r.count);
  }
  double decode = seconds_since(t0);
  fmt::print("simdjson bare parse: {:8.1f} MB/s\n", mb * o.pages / bare);
  // The ratio divides times, bare over decode: 0.50 means Load_rows needs twice as long as the
  // bare parse.
  fmt::print("Load_rows decode:    {:8.1f} MB/s  ({:.0f} rows/s)  ratio {:.2f}\n", mb * o.pages / decode,
             o.rows * o.pages / decode, bare / decode);
  // Without --pg the run ends here. The exit status is 0 once anything was counted, and 1 when
  // nothing was, as with --pages 0.
  if (o.pg.empty()) return sink == 0;

  // Staging: decode + one COPY per page into the real staging table, then the
  // same rows through psql's \copy from a file, in the same database.
  auto pool =
      dbw::New_connection_pool(platform::Context::Background(), {.Conn_str = o.pg, .Min_conns = 1, .Max_conns = 2});
  if (!pool) {
    fmt::print(stderr, "{}\n", pool.error().message());
    return 1;
  }
  std::shared_ptr<dbw::DBW> db(dbw::New_pgw_with_timeout(*pool, 60000));
  auto ctx = platform::Context::Background();
  const std::string staging = "q.bc_" + o.table;
  auto must = [&](const std::string& sql) {
    if (auto e = db->Exec(ctx, sql)) {
      fmt::print(stderr, "{}\n", e.message());
      std::exit(1);
    }
  };
  // This empties the real staging table, so rows staged there before the run are lost.
  must("TRUNCATE " + staging);
  bc::Table_copier stager(*def, db);
  stager.Pgx_copier_get().Load_id = 1;
  // One untimed page warms the connection and the table.
  stager.Load_rows(page);
  (void)stager.Copy_using_pgx(ctx);
  // The warm-up page has to go, or the file exported below would hold one page more than the timed
  // loop staged.
  must("TRUNCATE " + staging);
  double copy_only = 0;
  t0 = Clock::now();
  for (int i = 0; i < o.pages; ++i) {
    auto r = stager.Load_rows(page);
    auto t1 = Clock::now();
    auto n = stager.Copy_using_pgx(ctx);
    // copy_only sums just the COPY calls, while staged covers the whole loop. Their difference is
    // roughly the decoding.
    copy_only += seconds_since(t1);
    if (r.err || !n) {
      fmt::print(stderr, "{}\n", r.err ? r.err.message() : n.error().message());
      return 1;
    }
  }
  double staged = seconds_since(t0);
  const std::string file = "/tmp/bench_copier_rows.txt";
  auto psql = [&](const std::string& cmd) {
    // The command sits in double quotes for the shell, which leaves single quotes free for the
    // file name inside \copy.
    std::string line = o.psql + " -q -X -v ON_ERROR_STOP=1 -d '" + o.pg + "' -c \"" + cmd + "\"";
    if (std::system(line.c_str()) != 0) {
      fmt::print(stderr, "failed: {}\n", line);
      std::exit(1);
    }
  };
  // The export must come before the TRUNCATE, since the staged rows are its only source. It is not
  // timed.
  psql("\\copy " + staging + " TO '" + file + "'");
  must("TRUNCATE " + staging);
  // The time taken for psql includes starting the process and connecting, whereas the copier used
  // a connection that was already open.
  t0 = Clock::now();
  psql("\\copy " + staging + " FROM '" + file + "'");
  double via_psql = seconds_since(t0);
  must("TRUNCATE " + staging);
  std::remove(file.c_str());
  // Converting to double first keeps the product from overflowing an int.
  double rows = static_cast<double>(o.rows) * o.pages;
  fmt::print("Load_rows + Copy_using_pgx: {:8.0f} rows/s\n", rows / staged);
  fmt::print("  of which COPY alone:       {:8.0f} rows/s\n", rows / copy_only);
  fmt::print("psql \\copy (text file):    {:8.0f} rows/s\n", rows / via_psql);
  fmt::print("ratio copier/psql: {:.2f}\n", via_psql / staged);
  return 0;
}
