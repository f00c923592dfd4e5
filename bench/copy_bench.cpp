// CopyFrom against psql's \copy: the same 200,000 rows of 60 mixed columns,
// into the same unlogged table, in the same run.
//
//   bench_copy CONNINFO [ROWS] [REPEATS]
//
// Prints rows/s of each (best of REPEATS) and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dbw/pgw.h"
#include "platform/pg/codec.h"

namespace {

using namespace std::chrono;
using dbw::Value;

// These add up to 60 columns. The table definition, the column names and the row values all go
// through the kinds in this order, and a change to one must be made in all three.
constexpr int kText = 20, kInt = 10, kDouble = 10, kBool = 8, kTime = 6, kDate = 4, kBytes = 2;

std::string ddl() {
  std::string s = "CREATE UNLOGGED TABLE bench_copy (";
  auto add = [&](const char* prefix, int n, const char* type) {
    for (int i = 0; i < n; ++i) s += std::string(prefix) + std::to_string(i) + " " + type + ", ";
  };
  add("t", kText, "text");
  add("i", kInt, "bigint");
  add("d", kDouble, "double precision");
  add("b", kBool, "boolean");
  add("ts", kTime, "timestamptz");
  add("dt", kDate, "text");
  add("by", kBytes, "bytea");
  // Each column was added with a trailing comma and space, and the last pair has to go before the
  // closing bracket.
  s.resize(s.size() - 2);
  return s + ")";
}

// CopyFrom gets these names beside rows that carry no names, so the order must be that of the
// values in make_rows. The psql side names no columns and relies on the table's own order.
std::vector<std::string> columns() {
  std::vector<std::string> c;
  auto add = [&](const char* prefix, int n) {
    for (int i = 0; i < n; ++i) c.push_back(prefix + std::to_string(i));
  };
  add("t", kText);
  add("i", kInt);
  add("d", kDouble);
  add("b", kBool);
  add("ts", kTime);
  add("dt", kDate);
  add("by", kBytes);
  return c;
}

std::vector<std::vector<Value>> make_rows(int n) {
  std::vector<std::vector<Value>> rows(n);
  const auto t0 = sys_days{2024y / 1 / 1};
  for (int r = 0; r < n; ++r) {
    auto& row = rows[r];
    row.reserve(60);
    // Text columns 6 and 13 are NULL in every row, so both sides also handle nulls.
    for (int i = 0; i < kText; ++i)
      row.push_back(i % 7 == 6 ? Value{} : Value{"Item " + std::to_string(r) + " description " + std::to_string(i)});
    for (int i = 0; i < kInt; ++i) row.push_back(int64_t{r} * 1000 + i);
    for (int i = 0; i < kDouble; ++i) row.push_back(r / (i + 3.0));
    for (int i = 0; i < kBool; ++i) row.push_back((r + i) % 2 == 0);
    // Row 1500 starts at 10500 seconds past the base time plus 500 microseconds, so most rows have
    // a fractional second.
    for (int i = 0; i < kTime; ++i) row.push_back(dbw::SysTime(t0 + seconds(r * 7 + i) + microseconds(r % 1000)));
    for (int i = 0; i < kDate; ++i) row.push_back(std::string("2024-0") + std::to_string(1 + i) + "-15");
    for (int i = 0; i < kBytes; ++i) row.push_back(dbw::Bytes{std::string(16, static_cast<char>(r % 251))});
  }
  return rows;
}

// Hands out rows held by the caller, who must keep them alive and unchanged while the source is in
// use. Next has to return true before Values is called.
class source : public dbw::CopyFromSource {
 public:
  explicit source(const std::vector<std::vector<Value>>& rows) : rows_(rows) {}
  platform::Error Err() const override { return {}; }
  bool Next() override { return ++i_ < rows_.size(); }
  platform::Error Values(std::vector<Value>& out) override {
    // This copies the row, strings included, because later repeats need the originals. The copying
    // is part of the time measured for CopyFrom.
    out = rows_[i_];
    return {};
  }

 private:
  const std::vector<std::vector<Value>>& rows_;
  // Starts at the largest size_t, so the first Next wraps to 0 and lands on the first row. An
  // empty set ends at once, since 0 is not below 0.
  size_t i_ = static_cast<size_t>(-1);
};

// The same rows in COPY text format, for psql.
void write_text_file(const std::string& path, const std::vector<std::vector<Value>>& rows) {
  // Binary mode keeps line ends as a bare newline on every platform.
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (const auto& row : rows) {
    line.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += '\t';
      // NULL is written as \N and skips the escaping below, which would double its backslash and
      // turn it into ordinary text.
      if (std::holds_alternative<std::monostate>(row[i])) {
        line += "\\N";
        continue;
      }
      std::string v;
      bool is_null = false;
      (void)platform::pg::EncodeText(row[i], v, is_null);
      // Tab separates columns, newline ends a row and backslash starts an escape, so inside a
      // value each is written as an escape: a\b becomes a\\b.
      for (char c : v) {
        if (c == '\\') line += "\\\\";
        else if (c == '\t') line += "\\t";
        else if (c == '\n') line += "\\n";
        else line += c;
      }
    }
    line += '\n';
    out << line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_copy CONNINFO [ROWS] [REPEATS]\n");
    return 2;
  }
  std::string conn = argv[1];
  int n = argc > 2 ? std::atoi(argv[2]) : 200000;
  int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  auto bg = platform::Context::Background();
  auto pool = dbw::New_connection_pool(bg, {.Conn_str = conn, .Min_conns = 0, .Max_conns = 2});
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message().c_str());
    return 1;
  }
  auto db = dbw::New_pgw_with_timeout(*pool, 60000);
  auto must = [&](const std::string& sql) {
    if (auto e = db->Exec(bg, sql)) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      std::exit(1);
    }
  };
  must("DROP TABLE IF EXISTS bench_copy");
  must(ddl());
  // The rows are built once, and both the text file and every CopyFrom run draw on them, so the
  // two sides load equal data.
  auto rows = make_rows(n);
  const std::string file = "/tmp/tarnway_bench_copy.txt";
  write_text_file(file, rows);
  auto cols = columns();

  double best_ours = 0, best_psql = 0;
  for (int r = 0; r < repeats; ++r) {
    // Both copies start from an empty table just after a checkpoint, and neither statement is
    // timed.
    must("TRUNCATE bench_copy");
    must("CHECKPOINT");
    // A source is used up by one copy, as its position is never reset, so each repeat needs a new
    // one.
    source src(rows);
    auto start = steady_clock::now();
    auto copied = db->CopyFrom(bg, {"public", "bench_copy"}, cols, src);
    double secs = duration<double>(steady_clock::now() - start).count();
    // The rate is computed from n, so a copy that reports any other count must not be scored.
    if (!copied || *copied != n) {
      std::fprintf(stderr, "CopyFrom failed: %s\n", copied ? "wrong count" : copied.error().message().c_str());
      return 1;
    }
    // Load from elsewhere on the machine mostly slows a run, so the fastest one is kept.
    best_ours = std::max(best_ours, n / secs);

    must("TRUNCATE bench_copy");
    must("CHECKPOINT");
    std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 \"" + conn + "\" -c \"\\copy bench_copy FROM '" + file + "'\"";
    start = steady_clock::now();
    // The clock also covers the shell, the start of psql and its connection, which weigh more when
    // ROWS is small.
    int rc = std::system(cmd.c_str());
    secs = duration<double>(steady_clock::now() - start).count();
    if (rc != 0) {
      std::fprintf(stderr, "psql failed\n");
      return 1;
    }
    best_psql = std::max(best_psql, n / secs);
    std::printf("run %d: CopyFrom %.0f rows/s, psql \\copy %.0f rows/s\n", r + 1, best_ours, best_psql);
  }
  // A ratio above 1 means CopyFrom was faster. It compares the best run of each side, which may
  // come from different repeats.
  std::printf("rows=%d columns=%zu CopyFrom=%.0f rows/s psql=%.0f rows/s ratio=%.2f\n", n, cols.size(), best_ours,
              best_psql, best_ours / best_psql);
  // The table is dropped before Close because must still runs through db.
  must("DROP TABLE bench_copy");
  db->Close();
  std::remove(file.c_str());
  return 0;
}
