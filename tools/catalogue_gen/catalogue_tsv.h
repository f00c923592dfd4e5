// Reading catalogue/bc_catalogue.tsv, shared by the generator and
// tarnway-catalogue: tables in file order with their own columns, checked as
// the generator needs them. A malformed file throws Catalogue_error naming the
// file and line.
#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace catalogue_tsv {

// Parses the tab-separated catalogue into tables, each gathering the columns of one run of
// adjacent rows. Read checks the header, then tests every non-empty row against the fixed sets
// below and against what it has collected so far. The first bad row throws, so a caller gets
// either the complete list or nothing.
struct Catalogue_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Column {
  std::string name, kind, key, origin;
};
struct Table {
  std::string name, api;
  long long id = 0;
  std::vector<Column> cols;
  int last_line = 0;  // 1-based line of its last column
};

// Compared as a whole line, which fixes the cell order that Read's f[0] to f[7] rely on.
inline const char* kHeader = "db_table_name\tsink_table_id\tapi_name\tposition\tcolumn_name\tkind\tjson_key\torigin";
// A kind added here also needs an entry in the generator's kind_enum and sql_type, whose map
// lookups throw on an unknown one.
inline const std::set<std::string> kKinds = {"text",      "integer", "double", "boolean",
                                             "timestamp", "date",    "time",   "bytes"};
// Every table has these; the file lists only own columns.
inline const std::set<std::string> kCommon = {"source_uid",      "created_at",  "created_by_uid", "modified_at",
                                              "modified_by_uid", "source_hash", "load_id"};
// Keys of the common columns in the API's rows.
inline const std::set<std::string> kCommon_keys = {"system_id", "system_created_at", "system_created_by",
                                                   "system_modified_at", "system_modified_by"};

// Accepted names go unquoted into the generated SQL and C++, and sql_literal doesn't escape them,
// so widening this set affects both.
inline bool Is_identifier(const std::string& s) {
  if (s.empty() || s.size() > 63 || !(s[0] == '_' || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

inline std::vector<Table> Read(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Catalogue_error("cannot open " + path);
  std::string line;
  std::getline(in, line);
  if (line != kHeader) throw Catalogue_error("unexpected header in " + path);
  std::vector<Table> tables;
  std::set<std::string> names, apis;
  std::set<long long> ids;
  int lineno = 1;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    auto where = path + ":" + std::to_string(lineno) + ": ";
    auto die = [&](const std::string& why) { throw Catalogue_error(where + why); };
    // getline yields no cell after a final tab, so a row with an empty origin has 7 cells and is
    // rejected.
    if (f.size() != 8) die("expected 8 fields");
    // Text that isn't a number becomes 0, which the id check below refuses.
    long long id = std::atoll(f[1].c_str());
    // A changed name starts a new table; with rows a, b, a the third fails because a is already in
    // names.
    if (tables.empty() || tables.back().name != f[0]) {
      if (!names.insert(f[0]).second) die("table " + f[0] + " is not contiguous");
      if (!Is_identifier(f[0]) || f[0].size() > 55) die("bad table name " + f[0]);
      if (id <= 0 || !ids.insert(id).second) die("bad or repeated table id " + f[1]);
      if (!apis.insert(f[2]).second) die("repeated api name " + f[2]);
      tables.push_back({f[0], f[2], id, {}, 0});
    }
    // Taken after the push_back, which may move the elements.
    Table& t = tables.back();
    if (t.id != id || t.api != f[2]) die("id or api name changes within " + t.name);
    // With two columns stored, the next row must say 3.
    if (std::atoi(f[3].c_str()) != static_cast<int>(t.cols.size()) + 1) die("positions must run 1, 2, ...");
    if (!Is_identifier(f[4]) || kCommon.count(f[4])) die("bad column name " + f[4]);
    if (!kKinds.count(f[5])) die("unknown kind " + f[5]);
    if (f[6].empty() || f[6].find_first_of("\"\\") != std::string::npos || kCommon_keys.count(f[6]))
      die("bad json key");
    for (const auto& c : t.cols)
      if (c.name == f[4] || c.key == f[6]) die("repeated column or key in " + t.name);
    t.cols.push_back({f[4], f[5], f[6], f[7]});
    t.last_line = lineno;
  }
  return tables;
}

}  // namespace catalogue_tsv
