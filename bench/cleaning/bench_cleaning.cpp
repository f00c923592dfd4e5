// Page cleaning against simdjson's bare parse of the same bytes. Pages are
// the simulator's rows of a few catalogue tables (texts with _xHHHH_
// encodings and empty strings, decimals, integers beyond 2^53, dates, GUIDs,
// Base64 BLOBs), rendered as one OData page each.
//   bench_cleaning [--rows N] [--repeats N] [--tables a,b,c]
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sync/fetcher/clean.h"
#include "tools/sim/sim.h"

namespace {

// CPU time of this thread: on a shared machine, time spent waiting for a
// core would otherwise count against whichever side was unlucky.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double seconds(auto&& f) {
  double t0 = cpu_now();
  f();
  return cpu_now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 5000;
  int repeats = 30;
  std::vector<std::string> tables = {"gl_entry", "customer", "sales_line", "item", "vat_entry"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::atoll(argv[i + 1]);
    else if (a == "--repeats") repeats = std::atoi(argv[i + 1]);
    else if (a == "--tables") {
      tables.clear();
      std::string v = argv[i + 1];
      for (size_t p = 0; p <= v.size();) {
        size_t c = v.find(',', p);
        if (c == std::string::npos) c = v.size();
        tables.push_back(v.substr(p, c - p));
        p = c + 1;
      }
    }
  }
  sim::Options o;
  o.quiet = true;
  o.model.distribution = sim::Distribution::Flat;
  o.model.rows = rows;
  auto s = sim::Simulator::Start(o);
  if (!s) {
    std::fprintf(stderr, "simulator: %s\n", s.error().message().c_str());
    return 1;
  }

  std::printf("| table | rows | page MiB | simdjson parse MB/s | cleaning MB/s | ratio |\n|---|---|---|---|---|---|\n");
  simdjson::dom::parser parser;
  std::string out;
  double total_bytes = 0, total_parse = 0, total_clean = 0;
  for (const auto& t : tables) {
    std::string page = (*s)->Rows_json(t);
    if (page.empty()) {
      std::fprintf(stderr, "unknown table %s\n", t.c_str());
      return 1;
    }
    simdjson::padded_string padded(page);
    // Alternating runs, so that both see the same load of a shared machine.
    size_t n = 0;
    double parse = 1e30, clean = 1e30;
    for (int r = 0; r < repeats; r++) {
      parse = std::min(parse, seconds([&] {
                         auto doc = parser.parse(padded);
                         if (doc.error()) std::abort();
                         n += doc.is_object();
                       }));
      clean = std::min(clean, seconds([&] {
                         if (auto e = fetcher::Clean_page_into(page, out)) {
                           std::fprintf(stderr, "%s\n", e.message().c_str());
                           std::abort();
                         }
                       }));
    }
    double mb = double(page.size()) / 1e6;
    std::printf("| %s | %lld | %.2f | %.0f | %.0f | %.2f |\n", t.c_str(), (long long)rows,
                double(page.size()) / (1 << 20), mb / parse, mb / clean, parse / clean);
    total_bytes += mb;
    total_parse += parse;
    total_clean += clean;
  }
  std::printf("| all | | %.2f | %.0f | %.0f | %.2f |\n", total_bytes * 1e6 / (1 << 20), total_bytes / total_parse,
              total_bytes / total_clean, total_parse / total_clean);
  return 0;
}
