// Generates the compiled-in table catalogue and the staging/lake migration from
// catalogue/bc_catalogue.tsv, the one place the tables' columns are written down.
//
//   catalogue_gen TSV cpp OUT.h OUT.cpp   the catalogue's C++ (build time)
//   catalogue_gen TSV sql SQL_DIR         the next migration, when the catalogue changed
//   catalogue_gen TSV check-sql SQL_DIR   fails when the migrations lag behind the catalogue
//
// Applied migrations never change, so a catalogue change becomes a migration
// of its own: the generated migrations already in SQL_DIR are replayed into
// the staging tables they make, and only the difference to the catalogue is
// written (columns added or removed; new tables). The first one creates
// everything. Output depends only on the TSV and those files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/catalogue_gen/catalogue_tsv.h"

namespace {

using catalogue_tsv::Column;
using catalogue_tsv::Table;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "catalogue_gen: " << msg << "\n";
  std::exit(1);
}

std::string record_name(const Table& t) {
  if (t.name == "user_1") return "User";
  std::string r = t.name;
  r[0] = static_cast<char>(r[0] - 'a' + 'A');
  return r;
}

struct Field {
  std::string column, key, kind, presence;
};

// Every field of a table's row, in staging order (load_id not included).
std::vector<Field> fields(const Table& t) {
  std::vector<Field> out{{"source_uid", "system_id", "text", "Omit_empty"}};
  for (const auto& c : t.cols) out.push_back({c.name, c.key, c.kind, "Optional"});
  out.push_back({"created_at", "system_created_at", "timestamp", "Always"});
  out.push_back({"created_by_uid", "system_created_by", "text", "Omit_empty"});
  out.push_back({"modified_at", "system_modified_at", "timestamp", "Always"});
  out.push_back({"modified_by_uid", "system_modified_by", "text", "Omit_empty"});
  out.push_back({"source_hash", "@odata.etag", "text", "Always"});
  return out;
}

std::string insert_sql(const Table& t) {
  auto fs = fields(t);
  std::string cols, params;
  for (size_t i = 0; i <= fs.size(); ++i) {
    if (i) cols += ", ", params += ", ";
    cols += i < fs.size() ? fs[i].column : "load_id";
    params += '$';
    params += std::to_string(i + 1);
  }
  std::string sql = "\nINSERT INTO q.bc_";
  sql.append(t.name).append(" (").append(cols).append(") \nVALUES \n(").append(params).append(")");
  return sql;
}

std::string c_string(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '\n') r += "\\n";
    else if (c == '"' || c == '\\') r += '\\', r += c;
    else r += c;
  }
  return r + "\"";
}

std::string kind_enum(const std::string& k) {
  static const std::map<std::string, std::string> m = {
      {"text", "Text"},           {"integer", "Integer"}, {"double", "Double"}, {"boolean", "Boolean"},
      {"timestamp", "Timestamp"}, {"date", "Date"},       {"time", "Time"},     {"bytes", "Bytes"}};
  return "Kind::" + m.at(k);
}

std::string gen_header(const std::vector<Table>& ts) {
  std::ostringstream o;
  o << "// Generated from catalogue/bc_catalogue.tsv by catalogue_gen. Do not edit.\n"
    << "#pragma once\n\n#include <cstddef>\n#include <memory>\n\n#include \"sync/bc/table_copier.h\"\n\n"
    << "namespace bc {\n\ninline constexpr std::size_t Catalogue_size = " << ts.size() << ";\n\n";
  for (const auto& t : ts)
    o << "std::unique_ptr<Table_copier> New_" << t.name << "_copier(std::shared_ptr<dbw::DBW> db);\n";
  o << "\n}  // namespace bc\n";
  return o.str();
}

std::string gen_source(const std::vector<Table>& ts) {
  std::ostringstream o;
  o << "// Generated from catalogue/bc_catalogue.tsv by catalogue_gen. Do not edit.\n"
    << "#include \"sync/bc/copiers.h\"\n#include \"sync/bc/catalogue.h\"\n\nnamespace bc {\nnamespace {\n\n"
    << "constexpr Presence Optional = Presence::Optional, Omit_empty = Presence::Omit_empty, Always = "
       "Presence::Always;\n\n";
  for (const auto& t : ts) {
    o << "constexpr Field_def f_" << t.name << "[] = {\n";
    for (const auto& f : fields(t))
      o << "    {" << c_string(f.column) << ", " << c_string(f.key) << ", " << kind_enum(f.kind) << ", " << f.presence
        << "},\n";
    o << "};\nconstexpr Table_def t_" << t.name << "{" << c_string(t.name) << ", " << t.id << ", " << c_string(t.api)
      << ", " << c_string(record_name(t)) << ", f_" << t.name << ",\n    " << c_string(insert_sql(t)) << "};\n\n";
  }
  o << "constexpr const Table_def* k_defs[] = {\n";
  for (const auto& t : ts) o << "    &t_" << t.name << ",\n";
  o << "};\n\n}  // namespace\n\n"
    << "std::span<const Table_def* const> Catalogue() { return k_defs; }\n\n";
  for (const auto& t : ts)
    o << "std::unique_ptr<Table_copier> New_" << t.name
      << "_copier(std::shared_ptr<dbw::DBW> db) { return std::make_unique<Table_copier>(t_" << t.name
      << ", std::move(db)); }\n";
  o << "\nstd::span<const Copier_constructor> Copier_constructors() {\n"
    << "  static constexpr Copier_constructor k[] = {\n";
  for (const auto& t : ts) o << "      &New_" << t.name << "_copier,\n";
  o << "  };\n  return k;\n}\n\n}  // namespace bc\n";
  return o.str();
}

std::string sql_type(const std::string& kind) {
  static const std::map<std::string, std::string> m = {{"text", "text"},
                                                       {"integer", "bigint"},
                                                       {"double", "double precision"},
                                                       {"boolean", "boolean"},
                                                       {"timestamp", "timestamptz"},
                                                       {"date", "text"},
                                                       {"time", "text"},
                                                       {"bytes", "bytea"}};
  return m.at(kind);
}

std::string sql_literal(const std::string& s) { return "'" + s + "'"; }  // names are [a-z0-9_] only

void create_table_sql(std::ostream& o, const Table& t) {
  o << "\nCREATE UNLOGGED TABLE IF NOT EXISTS q.bc_" << t.name << " (\n";
  for (const auto& f : fields(t)) o << "  " << f.column << " " << sql_type(f.kind) << ",\n";
  o << "  load_id bigint\n);\n";
  o << "SELECT etl.lake_define(" << sql_literal(t.name) << ", " << t.id << ", " << sql_literal(t.api) << ");\n";
}

const std::string kGenerated =
    "-- Generated from catalogue/bc_catalogue.tsv by catalogue_gen (mode sql). Do not edit:\n";

std::string gen_sql(const std::vector<Table>& ts) {
  std::ostringstream o;
  o << kGenerated << "-- change the catalogue and regenerate (ninja catalogue_sql).\n"
    << "--\n"
    << "-- Per catalogue table: the staging table q.bc_<table> with exactly the columns the\n"
    << "-- copier stages (dates and times as the text received), then the lake tables and\n"
    << "-- the procedure bc.load_<table> made from it by etl.lake_define.\n";
  for (const auto& t : ts) create_table_sql(o, t);
  return o.str();
}

// A staging table as the generated migrations leave it: columns (load_id
// aside) with their SQL types, in the order they were made.
struct Staged {
  long long id = 0;
  std::string api;
  std::vector<std::pair<std::string, std::string>> cols;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == '\r')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Replays one generated migration: it only ever holds the statements written below.
void replay(const std::filesystem::path& file, std::map<std::string, Staged>& staged, std::vector<std::string>& order) {
  std::ifstream in(file);
  std::string line, creating;
  int lineno = 0;
  auto bad = [&](const std::string& why) { die(file.string() + ":" + std::to_string(lineno) + ": " + why); };
  auto quoted = [&](const std::string& s, size_t& at) {
    size_t a = s.find('\'', at), b = a == std::string::npos ? a : s.find('\'', a + 1);
    if (b == std::string::npos) bad("quoted name expected");
    at = b + 1;
    return s.substr(a + 1, b - a - 1);
  };
  auto known = [&](const std::string& t) -> Staged& {
    auto it = staged.find(t);
    if (it == staged.end()) bad("table " + t + " was never created");
    return it->second;
  };
  const std::string kCreate = "CREATE UNLOGGED TABLE IF NOT EXISTS q.bc_", kAlter = "ALTER TABLE q.bc_",
                    kAdd = " ADD COLUMN IF NOT EXISTS ", kDefine = "SELECT etl.lake_define(",
                    kDrop = "SELECT etl.lake_drop_column(";
  while (std::getline(in, line)) {
    ++lineno;
    if (!creating.empty()) {
      std::string c = trim(line);
      if (c == ");") {
        creating.clear();
        continue;
      }
      size_t sp = c.find(' ');
      if (sp == std::string::npos) bad("column definition expected");
      if (c.substr(0, sp) != "load_id") staged[creating].cols.emplace_back(c.substr(0, sp), c.substr(sp + 1));
    } else if (line.starts_with(kCreate)) {
      creating = line.substr(kCreate.size(), line.find(' ', kCreate.size()) - kCreate.size());
      if (staged.count(creating)) bad("table " + creating + " is created twice");
      staged[creating];
      order.push_back(creating);
    } else if (line.starts_with(kAlter) && line.find(kAdd) != std::string::npos) {
      size_t add = line.find(kAdd);
      std::string t = line.substr(kAlter.size(), add - kAlter.size());
      std::string c = trim(line.substr(add + kAdd.size()));
      if (c.ends_with(';')) c.pop_back();
      size_t sp = c.find(' ');
      if (sp == std::string::npos) bad("column definition expected");
      known(t).cols.emplace_back(c.substr(0, sp), c.substr(sp + 1));
    } else if (line.starts_with(kDefine)) {
      size_t at = kDefine.size();
      std::string t = quoted(line, at);
      Staged& s = known(t);
      s.id = std::atoll(line.c_str() + line.find(',', at) + 1);
      s.api = quoted(line, at);
    } else if (line.starts_with(kDrop)) {
      size_t at = kDrop.size();
      std::string t = quoted(line, at), c = quoted(line, at);
      auto& cols = known(t).cols;
      std::erase_if(cols, [&](const auto& p) { return p.first == c; });
    }
  }
  if (!creating.empty()) bad("unterminated CREATE TABLE");
}

struct Next {
  std::string name, text;  // text empty: nothing to do
};

Next next_migration(const std::vector<Table>& ts, const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".sql") files.push_back(it->path());
  if (ec) die("cannot read " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());

  int last_number = 0;
  std::map<std::string, Staged> staged;
  std::vector<std::string> order;
  bool any = false;
  for (const auto& f : files) {
    last_number = std::max(last_number, std::atoi(f.filename().string().c_str()));
    std::ifstream in(f);
    std::string first;
    std::getline(in, first);
    if (first + "\n" != kGenerated) continue;
    any = true;
    replay(f, staged, order);
  }
  char number[16];
  std::snprintf(number, sizeof number, "%04d", std::max(last_number + 1, any ? 0 : 100));
  if (!any) return {std::string(number) + "_staging_and_lake.sql", gen_sql(ts)};

  std::ostringstream body;
  std::set<std::string> in_catalogue;
  for (const auto& t : ts) {
    in_catalogue.insert(t.name);
    auto it = staged.find(t.name);
    if (it == staged.end()) {
      body << "\n-- New table " << t.name << ".";
      create_table_sql(body, t);
      continue;
    }
    const Staged& s = it->second;
    if (s.id != t.id)
      die("table " + t.name + " changes its sink table id from " + std::to_string(s.id) + " to " +
          std::to_string(t.id) + ": that needs a hand-written migration");
    std::ostringstream change;
    std::set<std::string> wanted;
    for (const auto& f : fields(t)) {
      wanted.insert(f.column);
      auto c = std::find_if(s.cols.begin(), s.cols.end(), [&](const auto& p) { return p.first == f.column; });
      if (c == s.cols.end())
        change << "ALTER TABLE q.bc_" << t.name << " ADD COLUMN IF NOT EXISTS " << f.column << " " << sql_type(f.kind)
               << ";\n";
      else if (c->second != sql_type(f.kind))
        die("column " + t.name + "." + f.column + " changes its type from " + c->second + " to " + sql_type(f.kind) +
            ": that needs a hand-written migration");
    }
    for (const auto& [col, type] : s.cols)
      if (!wanted.count(col))
        change << "SELECT etl.lake_drop_column(" << sql_literal(t.name) << ", " << sql_literal(col) << ");\n";
    if (!change.str().empty() || s.api != t.api)
      body << "\n"
           << change.str() << "SELECT etl.lake_define(" << sql_literal(t.name) << ", " << t.id << ", "
           << sql_literal(t.api) << ");\n";
  }
  for (const auto& name : order)
    if (!in_catalogue.count(name))
      die("table " + name +
          " is no longer in the catalogue: its lake stays, and removing it needs a hand-written "
          "migration");
  if (body.str().empty()) return {std::string(number) + "_catalogue.sql", ""};
  return {std::string(number) + "_catalogue.sql",
          kGenerated +
              "-- change the catalogue and regenerate (ninja catalogue_sql); a later change gets a migration "
              "of its own.\n"
              "--\n"
              "-- The catalogue's changes since the migrations before this one. Added columns reach the\n"
              "-- staging table here and the lake tables through etl.lake_define; removed ones leave\n"
              "-- staging and lake where the lake holds no value in them (etl.lake_drop_column).\n" +
              body.str()};
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: catalogue_gen TSV (cpp OUT.h OUT.cpp | sql SQL_DIR | check-sql SQL_DIR)");
  std::vector<Table> tables;
  try {
    tables = catalogue_tsv::Read(argv[1]);
  } catch (const catalogue_tsv::Catalogue_error& e) {
    die(e.what());
  }
  std::string mode = argv[2];
  if (mode == "cpp" && argc == 5) {
    write_file(argv[3], gen_header(tables));
    write_file(argv[4], gen_source(tables));
  } else if (mode == "sql" || mode == "check-sql") {
    const std::filesystem::path dir = argv[3];
    auto next = next_migration(tables, dir);
    if (mode == "check-sql") {
      if (!next.text.empty()) {
        std::cerr << dir.string() << " lags behind " << argv[1] << ": regenerate with `catalogue_gen " << argv[1]
                  << " sql " << dir.string() << "` (or the catalogue_sql build target) and commit the new " << next.name
                  << "\n";
        return 1;
      }
    } else if (next.text.empty()) {
      std::cout << "catalogue_gen: the migrations in " << dir.string() << " match the catalogue\n";
    } else {
      write_file((dir / next.name).string(), next.text);
      std::cout << "catalogue_gen: wrote " << (dir / next.name).string() << "\n";
    }
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
