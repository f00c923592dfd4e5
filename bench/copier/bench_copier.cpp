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

#include "page_gen.h"
#include "sync/bc/catalogue.h"

namespace {

using Clock = std::chrono::steady_clock;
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
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--table") o.table = v;
    else if (k == "--rows") o.rows = std::atoi(v.c_str());
    else if (k == "--pages") o.pages = std::atoi(v.c_str());
    else if (k == "--pg") o.pg = v;
    else if (k == "--psql") o.psql = v;
  }
  const bc::Table_spec* spec = bc::Find_table(o.table);
  if (!spec) {
    fmt::print(stderr, "no table {}\n", o.table);
    return 2;
  }
  std::string page = bench::Make_page(*spec, o.rows);
  double mb = static_cast<double>(page.size()) / 1e6;
  fmt::print("table {} ({} columns), {} rows per page, page {:.2f} MB, {} pages\n", o.table,
             spec->fields.size() + 1, o.rows, mb, o.pages);

  simdjson::dom::parser parser;
  simdjson::padded_string padded(page);
  size_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < o.pages; ++i) sink += parser.parse(padded).get_object().size();
  double bare = seconds_since(t0);

  bc::Table_copier copier(*spec, nullptr);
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
  fmt::print("Load_rows decode:    {:8.1f} MB/s  ({:.0f} rows/s)  ratio {:.2f}\n", mb * o.pages / decode,
             o.rows * o.pages / decode, bare / decode);
  return sink == 0;
}
