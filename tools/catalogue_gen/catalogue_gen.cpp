// Generates the compiled-in table catalogue and the staging/lake migration from
// catalogue/bc_catalogue.tsv, the one place the tables' columns are written down.
//
//   catalogue_gen TSV cpp OUT.h OUT.cpp   the catalogue's C++ (build time)
//   catalogue_gen TSV sql OUT.sql         the migration
//   catalogue_gen TSV check-sql FILE      fails when FILE differs from the migration
//
// Output depends on nothing but the TSV, so regenerating is deterministic.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Column {
  std::string name, kind, key;
};
struct Table {
  std::string name, api;
  long long id = 0;
  std::vector<Column> cols;
};

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "catalogue_gen: " << msg << "\n";
  std::exit(1);
}

bool is_identifier(const std::string& s) {
  if (s.empty() || s.size() > 63 || !(s[0] == '_' || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

const std::set<std::string> kKinds = {"text", "integer", "double", "boolean", "timestamp", "date", "time", "bytes"};
const std::set<std::string> kCommon = {"source_uid", "created_at",      "created_by_uid", "modified_at",
                                       "modified_by_uid", "source_hash", "load_id"};

std::vector<Table> read_catalogue(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot open " + path);
  std::string line;
  std::getline(in, line);
  if (line != "db_table_name\tsink_table_id\tapi_name\tposition\tcolumn_name\tkind\tjson_key\torigin")
    die("unexpected header in " + path);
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
    if (f.size() != 8) die(where + "expected 8 fields");
    long long id = std::atoll(f[1].c_str());
    if (tables.empty() || tables.back().name != f[0]) {
      if (!names.insert(f[0]).second) die(where + "table " + f[0] + " is not contiguous");
      if (!is_identifier(f[0]) || f[0].size() > 55) die(where + "bad table name " + f[0]);
      if (id <= 0 || !ids.insert(id).second) die(where + "bad or repeated table id " + f[1]);
      if (!apis.insert(f[2]).second) die(where + "repeated api name " + f[2]);
      tables.push_back({f[0], f[2], id, {}});
    }
    Table& t = tables.back();
    if (t.id != id || t.api != f[2]) die(where + "id or api name changes within " + t.name);
    if (std::atoi(f[3].c_str()) != static_cast<int>(t.cols.size()) + 1) die(where + "positions must run 1, 2, ...");
    if (!is_identifier(f[4]) || kCommon.count(f[4])) die(where + "bad column name " + f[4]);
    if (!kKinds.count(f[5])) die(where + "unknown kind " + f[5]);
    if (f[6].empty() || f[6].find_first_of("\"\\") != std::string::npos) die(where + "bad json key");
    for (const auto& c : t.cols)
      if (c.name == f[4] || c.key == f[6]) die(where + "repeated column or key in " + t.name);
    t.cols.push_back({f[4], f[5], f[6]});
  }
  return tables;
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
  static const std::map<std::string, std::string> m = {
      {"text", "text"},           {"integer", "bigint"}, {"double", "double precision"}, {"boolean", "boolean"},
      {"timestamp", "timestamptz"}, {"date", "text"},    {"time", "text"},             {"bytes", "bytea"}};
  return m.at(kind);
}

std::string sql_literal(const std::string& s) { return "'" + s + "'"; }  // names are [a-z0-9_] only

std::string gen_sql(const std::vector<Table>& ts) {
  std::ostringstream o;
  o << "-- Generated from catalogue/bc_catalogue.tsv by catalogue_gen (mode sql). Do not edit:\n"
    << "-- change the catalogue and regenerate (ninja catalogue_sql).\n"
    << "--\n"
    << "-- Per catalogue table: the staging table q.bc_<table> with exactly the columns the\n"
    << "-- copier stages (dates and times as the text received), then the lake tables and\n"
    << "-- the procedure bc.load_<table> made from it by etl.lake_define.\n";
  for (const auto& t : ts) {
    o << "\nCREATE UNLOGGED TABLE IF NOT EXISTS q.bc_" << t.name << " (\n";
    for (const auto& f : fields(t)) o << "  " << f.column << " " << sql_type(f.kind) << ",\n";
    o << "  load_id bigint\n);\n";
    o << "SELECT etl.lake_define(" << sql_literal(t.name) << ", " << t.id << ", " << sql_literal(t.api) << ");\n";
  }
  return o.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: catalogue_gen TSV (cpp OUT.h OUT.cpp | sql OUT.sql | check-sql FILE)");
  auto tables = read_catalogue(argv[1]);
  std::string mode = argv[2];
  if (mode == "cpp" && argc == 5) {
    write_file(argv[3], gen_header(tables));
    write_file(argv[4], gen_source(tables));
  } else if (mode == "sql") {
    write_file(argv[3], gen_sql(tables));
  } else if (mode == "check-sql") {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in || ss.str() != gen_sql(tables)) {
      std::cerr << argv[3] << " is stale: regenerate it with `catalogue_gen " << argv[1] << " sql " << argv[3]
                << "` (or the catalogue_sql build target)\n";
      return 1;
    }
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
