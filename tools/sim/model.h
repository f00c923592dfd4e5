// The simulator's source data: every catalogue table as a list of rows that
// are pure functions of (seed, table, key, version), plus a mutation clock
// that inserts, updates and deletes a fraction of rows per tick. Nothing is
// random at run time, so two simulators with the same settings serve the
// same bytes, before and after the same ticks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/bc/table_def.h"

namespace sim {

struct Table_meta;

// How many rows each table starts with.
enum class Distribution : uint8_t {
  Skewed,  // ledgers get `rows`, lines a quarter, masters a twentieth, setups one, the rest few or none
  Flat,    // every table gets `rows`
};

struct Model_options {
  uint64_t seed = 1;
  int64_t rows = 200;
  Distribution distribution = Distribution::Skewed;
  // Per-table row counts (by staging or API name), overriding the distribution.
  std::map<std::string, int64_t, std::less<>> table_rows;
  // Share of a table's rows each tick changes (half updates, a fifth deletes, the rest inserts).
  double mutate_fraction = 0.05;
};

// One served row: its identity, version and times (milliseconds since 1970, UTC).
struct Row {
  uint64_t key = 0;
  uint32_t version = 0;
  int64_t created_ms = 0;
  int64_t modified_ms = 0;
};

struct Table_change {
  std::string api_name;
  std::vector<std::string> inserted, updated, deleted;  // system ids
};

struct Tick_result {
  uint64_t tick = 0;
  std::vector<Table_change> tables;  // only the tables that changed, catalogue order
};

class Model {
 public:
  explicit Model(Model_options o);

  const Model_options& options() const { return opt_; }
  // Catalogue index of a table by API name or staging name; -1 when unknown.
  int Find(std::string_view name) const;
  const bc::Table_def& Def(int table) const;
  size_t Table_count() const;

  // The rows of `table` with key > after_key and, when given, modified
  // strictly after `modified_after_ns` (nanoseconds since 1970), in key
  // order, at most `limit`. `more` tells whether further rows match.
  std::vector<Row> Select(int table, int64_t after_key, std::optional<int64_t> modified_after_ns, size_t limit,
                          bool& more);
  size_t Row_count(int table);

  // Advances the clock once. `fraction` < 0 uses the configured one.
  Tick_result Mutate(double fraction = -1);
  uint64_t Ticks() const;
  // Back to the initial rows (tick 0).
  void Reset();

  // Appends one row as the API serves it.
  void Render_row(std::string& out, int table, const Row& r) const;
  void Append_system_id(std::string& out, int table, uint64_t key) const;

  // Rows a table starts with under these options.
  int64_t Initial_rows(int table) const;

 private:
  struct Table_state {
    std::shared_mutex mu;
    bool built = false;
    uint64_t applied_tick = 0;
    uint64_t next_key = 0;
    std::vector<Row> rows;  // ascending key
  };
  // Builds the table or replays the ticks it has missed; returns with `mu` unlocked.
  void ensure(int table);
  void build_locked(int table, Table_state& st);
  void apply_tick(int table, Table_state& st, uint64_t tick, double fraction, Table_change* change);
  int64_t current_rows(int table) const;

  Model_options opt_;
  std::vector<std::unique_ptr<Table_state>> tables_;
  mutable std::mutex clock_mu_;
  uint64_t ticks_ = 0;
  std::vector<double> tick_fractions_;                    // fraction used by each tick, for replay
  std::map<std::string_view, int, std::less<>> by_name_;  // API and staging names
  int object_profile_ = -1;
  const std::vector<Table_meta>* metas_ = nullptr;
};

// Fast 64-bit mixing (a bijection), the root of every generated value.
inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// "YYYY-MM-DDTHH:MM:SS[.mmm]Z" for milliseconds since 1970.
void Append_time_ms(std::string& out, int64_t ms);

}  // namespace sim
