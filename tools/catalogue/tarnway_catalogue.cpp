// tarnway-catalogue: compares the table catalogue with what the Business
// Central API says it serves, its OData $metadata document.
//
//   tarnway-catalogue [--catalogue TSV] (--metadata FILE | --from-api [--env FILE]) [--table NAME]... [--write]
//
// Per catalogue table it reports the fields the API has that the catalogue
// lacks (+), the catalogue's fields the API lacks (-), fields whose kinds
// differ (~) and API fields of a type with no catalogue kind (?). --write
// appends the missing fields to the catalogue with their kinds (origin
// "metadata"); regenerating (ninja catalogue_sql) then adds them through a
// new migration. Nothing is ever removed from the catalogue.
//
// --from-api reads the service's own settings (the env file, config/.kryx by
// default) and fetches <API base>/$metadata with its token.
//
// Exit status: 0 when catalogue and API agree (or after --write), 3 when they
// differ, 1 on failure, 2 on a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/xml.h"
#include "sync/bc/metadata.h"
#include "sync/fetcher/fetcher.h"
#include "sync/system/system.h"
#include "tools/catalogue_gen/catalogue_tsv.h"

namespace {

using catalogue_tsv::Table;

// Returns the exit status, so that main can leave with "return usage()". Messages go to stderr,
// which keeps the report on stdout free of them.
int usage() {
  std::fprintf(stderr,
               "usage: tarnway-catalogue [--catalogue TSV] (--metadata FILE | --from-api [--env FILE]) "
               "[--table NAME]... [--write]\n");
  return 2;
}

int failure(const std::string& what) {
  std::fprintf(stderr, "tarnway-catalogue: %s\n", what.c_str());
  return 1;
}

// The same limit holds for the file on disk, the body of the API's answer and the XML reader, so a
// document let in by the first two is not too large for the third.
const platform::xml::Limits kLimits{};

platform::Result<std::string> read_file(const std::string& path) {
  std::error_code ec;
  // The size is asked for before anything is loaded, so a file over the limit is turned away
  // without being read into memory. With the error code given, a missing file is reported here and
  // does not throw.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return platform::Fail("cannot read " + path + ": " + ec.message());
  if (size > kLimits.max_bytes)
    return platform::Fail(path + " is larger than " + std::to_string(kLimits.max_bytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Covers a failed opening. An empty file sets the fail bit on ss, not on in, so it comes back as
  // an empty string and is left to the XML reader to judge.
  if (!in) return platform::Fail("cannot read " + path);
  return ss.str();
}

// The API's service root: the company's base URI without "companies(<id>)/".
std::string metadata_uri(const std::string& company_base_uri) {
  // The last "companies(" is the one cut at, so ".../v2.0/companies(42)/" becomes
  // ".../v2.0/$metadata". A base URI without it is used whole, with a slash added if it has none.
  size_t at = company_base_uri.rfind("companies(");
  std::string root = at == std::string::npos ? company_base_uri : company_base_uri.substr(0, at);
  if (!root.ends_with('/')) root += '/';
  return root + "$metadata";
}

platform::Result<std::string> fetch_metadata(const std::string& env_file) {
  // Must come first, as the client and the fetcher below are built from the settings this loads.
  if (platform::Error e = platform::env::Load_env_file(env_file)) return platform::Fail(e);
  // Bad settings come as a Fatal_error. It is turned into a failed result below, so main reports
  // it like any other failure and exits with 1.
  try {
    system_::Config conf;
    conf.Context_timeout = std::chrono::minutes(5);
    conf.Bc_ms_client = filer::New_ms_client("bc");
    auto f = fetcher::New_bc_fetcher(conf);
    // The document is read whole: no larger than the reader takes.
    auto opts = fetcher::Fetch_client_options(conf.Context_timeout);
    opts.max_body_bytes = kLimits.max_bytes;
    // Takes the place of the client the fetcher was made with, to apply the body limit set above.
    f->client = std::make_shared<platform::http::Client>(opts);
    f->retry_base_delay = std::chrono::milliseconds(1000);
    // Ten minutes bound the fetch as a whole, while the five-minute setting above goes into the
    // client's options.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::minutes(10));
    // Cancels the context on each way out of this block, an exception included.
    platform::CancelOnExit guard{cancel};
    return f->Fetch_data(ctx, metadata_uri(f->Base_uri));
  } catch (const platform::Fatal_error& e) {
    return platform::Fail(e.what());
  }
}

// PostgreSQL's reserved words: the generator writes column names unquoted.
const std::set<std::string> kReserved = {"all",
                                         "analyse",
                                         "analyze",
                                         "and",
                                         "any",
                                         "array",
                                         "as",
                                         "asc",
                                         "asymmetric",
                                         "authorization",
                                         "binary",
                                         "both",
                                         "case",
                                         "cast",
                                         "check",
                                         "collate",
                                         "collation",
                                         "column",
                                         "concurrently",
                                         "constraint",
                                         "create",
                                         "cross",
                                         "current_catalog",
                                         "current_date",
                                         "current_role",
                                         "current_schema",
                                         "current_time",
                                         "current_timestamp",
                                         "current_user",
                                         "default",
                                         "deferrable",
                                         "desc",
                                         "distinct",
                                         "do",
                                         "else",
                                         "end",
                                         "except",
                                         "false",
                                         "fetch",
                                         "for",
                                         "foreign",
                                         "freeze",
                                         "from",
                                         "full",
                                         "grant",
                                         "group",
                                         "having",
                                         "ilike",
                                         "in",
                                         "initially",
                                         "inner",
                                         "intersect",
                                         "into",
                                         "is",
                                         "isnull",
                                         "join",
                                         "lateral",
                                         "leading",
                                         "left",
                                         "like",
                                         "limit",
                                         "localtime",
                                         "localtimestamp",
                                         "natural",
                                         "not",
                                         "notnull",
                                         "null",
                                         "offset",
                                         "on",
                                         "only",
                                         "or",
                                         "order",
                                         "outer",
                                         "overlaps",
                                         "placing",
                                         "primary",
                                         "references",
                                         "returning",
                                         "right",
                                         "select",
                                         "session_user",
                                         "similar",
                                         "some",
                                         "symmetric",
                                         "table",
                                         "tablesample",
                                         "then",
                                         "to",
                                         "trailing",
                                         "true",
                                         "union",
                                         "unique",
                                         "user",
                                         "using",
                                         "variadic",
                                         "verbose",
                                         "when",
                                         "where",
                                         "window",
                                         "with"};

// A staging column name for a new key, made as the catalogue's own names are:
// camel case split, runs of other characters one "_", lower case; a reserved
// word gets "_1" (key "default", column default_1); then free in the table.
std::string column_for(const std::string& key, const Table& t) {
  // "postingDate" becomes posting_date and "No. 2" becomes no_2: the dot adds the underscore, and
  // the blank after it adds no second one.
  std::string c;
  char prev = 0;
  for (char ch : key) {
    const bool upper = ch >= 'A' && ch <= 'Z';
    const char l = upper ? char(ch - 'A' + 'a') : ch;
    // Only ASCII letters and digits pass. The bytes of any other character count as separators, so
    // an accented letter turns into an underscore.
    const bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    // A new word starts at a capital after a small letter or a digit. Capitals in a row stay
    // together, so "VATAmount" becomes vatamount.
    if (upper && ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')) && !c.empty() && c.back() != '_')
      c += '_';
    if (ok) c += l;
    else if (!c.empty() && c.back() != '_') c += '_';
    prev = ch;
  }
  while (!c.empty() && c.back() == '_') c.pop_back();
  // An unquoted SQL name cannot start with a digit, and a key of symbols alone leaves nothing:
  // "2ndAddress" becomes f_2nd_address.
  if (c.empty() || (c[0] >= '0' && c[0] <= '9')) c = "f_" + c;
  // PostgreSQL cuts names at 63 bytes. Stopping at 55 leaves room for the suffixes added below,
  // which would otherwise be cut off and no longer tell names apart.
  if (c.size() > 55) c.resize(55);
  // Looked up after the cut, on the name as it will be used.
  if (kReserved.count(c)) c += "_1";
  auto taken = [&](const std::string& n) {
    // The names in kCommon are refused too, although they need not be among the table's own
    // columns.
    if (catalogue_tsv::kCommon.count(n)) return true;
    for (const auto& col : t.cols)
      if (col.name == n) return true;
    return false;
  };
  std::string name = c;
  // Counts up from the base name until one is free, so a second claim on default_1 gets
  // default_1_1. It ends because a table has only so many names. The caller must add each new
  // column to t before asking for the next, or two keys could be given one name.
  for (int i = 1; taken(name); ++i) name = c + "_" + std::to_string(i);
  return name;
}

bool writable_key(const std::string& key) {
  if (key.empty() || key.size() > 200) return false;
  // Tabs and line breaks fall under 0x20 and would split a field or a line of the TSV. The
  // unsigned type matters: as plain char, the bytes of UTF-8 letters can be negative and would be
  // refused as control characters.
  for (unsigned char ch : key)
    if (ch < 0x20 || ch == '"' || ch == '\\' || ch == 0x7f) return false;
  return true;
}

// Shows at most cap names and counts the rest: 23 names with a cap of 20 end in ", ... (3 more)".
std::string join(const std::vector<std::string>& v, size_t cap) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < cap; ++i) out += (i ? ", " : "") + v[i];
  if (v.size() > cap) out += ", ... (" + std::to_string(v.size() - cap) + " more)";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tsv = "catalogue/bc_catalogue.tsv", metadata_file, env_file = "config/.kryx";
  bool from_api = false, write = false;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. Null means the option was the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--catalogue" || a == "--metadata" || a == "--env" || a == "--table") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--catalogue") tsv = v;
      else if (a == "--metadata") metadata_file = v;
      else if (a == "--env") env_file = v;
      else only.insert(v);
    } else if (a == "--from-api") {
      from_api = true;
    } else if (a == "--write") {
      write = true;
    } else {
      return usage();
    }
  }
  // Exactly one source must be given. The two sides are equal when both --from-api and --metadata
  // are there and also when neither is.
  if (from_api == !metadata_file.empty()) return usage();

  std::vector<Table> tables;
  try {
    // Read before the document is fetched, so a broken catalogue is reported without any call to
    // the API.
    tables = catalogue_tsv::Read(tsv);
  } catch (const catalogue_tsv::Catalogue_error& e) {
    return failure(e.what());
  }
  auto doc = from_api ? fetch_metadata(env_file) : read_file(metadata_file);
  if (!doc) return failure("cannot get the $metadata document: " + doc.error().message());
  auto sets = bc::Read_metadata(*doc, kLimits);
  if (!sets) return failure("cannot read the $metadata document: " + sets.error().message());

  // The map points into *sets, which must stay unchanged for as long as the comparison runs.
  std::map<std::string, const bc::Metadata_entity_set*> by_api;
  for (const auto& s : *sets) by_api[s.name] = &s;

  // New TSV lines after the last line of their table.
  std::map<int, std::vector<std::string>> additions;
  // Totals over all compared tables, for the summary line. The counts of added, lacking and
  // differing fields also decide the exit status.
  size_t compared = 0, added = 0, add_tables = 0, lacking = 0, lack_tables = 0, differ = 0, no_kind = 0;
  std::vector<std::string> no_set;
  std::set<std::string> matched;
  // Not const: new columns are appended to t.cols as they are found, so that column_for sees the
  // names already given out in this run.
  for (auto& t : tables) {
    if (!only.empty() && !only.count(t.name)) continue;
    auto it = by_api.find(t.api);
    if (it == by_api.end()) {
      // A table without an entity set is not compared field by field, but it still makes the exit
      // status 3.
      no_set.push_back(t.name);
      continue;
    }
    matched.insert(t.api);
    ++compared;
    const auto& set = *it->second;
    std::map<std::string, const bc::Metadata_property*> api_fields;
    for (const auto& p : set.properties) api_fields[p.name] = &p;

    std::vector<std::string> lines;
    // Held back until the table is done, because its heading carries the counts and has to be
    // printed first.
    auto say = [&](const std::string& s) { lines.push_back("  " + s); };
    size_t plus = 0, minus = 0;
    for (const auto& p : set.properties) {
      // Keys common to the tables are kept apart from the catalogue's lines, so they are neither
      // missing nor new.
      if (catalogue_tsv::kCommon_keys.count(p.name)) continue;
      // Points into t.cols. The push_back below can move the columns, but it is reached only when
      // this is null.
      const catalogue_tsv::Column* have = nullptr;
      for (const auto& c : t.cols)
        if (c.key == p.name) have = &c;
      // Without a kind there is nothing to compare. A field the catalogue already has passes
      // silently, and only an unknown one is reported.
      if (!p.kind) {
        if (!have) {
          say("? " + p.name + "  " + p.type + ": no catalogue kind, left out");
          ++no_kind;
        }
        continue;
      }
      const std::string kind(bc::Kind_name(*p.kind));
      if (have) {
        // A date or time held in a text column is accepted as a match. The other way round, a date
        // column for an API text, is a difference.
        if (have->kind != kind && !(have->kind == "text" && (kind == "date" || kind == "time"))) {
          say("~ " + have->name + "  catalogue " + have->kind + ", api " + kind + " (" + p.type + ")");
          ++differ;
        }
        continue;
      }
      // Such a key would make a line the catalogue cannot be read back from, so it is reported,
      // cut to 80 bytes, and counted with the fields that have no kind.
      if (!writable_key(p.name)) {
        say("? " + p.name.substr(0, 80) + ": a key the catalogue cannot hold, left out");
        ++no_kind;
        continue;
      }
      std::string col = column_for(p.name, t);
      say("+ " + col + "  " + kind + " (" + p.type + ")" + (col != p.name ? "  key " + p.name : ""));
      ++plus;
      // Added before the line is built, because the line's position field is the new column count:
      // the first new column of a table with 12 gets 13.
      t.cols.push_back({col, kind, p.name, "metadata"});
      // Filed under the table's last line in the old file, so the new lines land right behind the
      // table, in the order the API lists the fields.
      additions[t.last_line].push_back(t.name + "\t" + std::to_string(t.id) + "\t" + t.api + "\t" +
                                       std::to_string(t.cols.size()) + "\t" + col + "\t" + kind + "\t" + p.name +
                                       "\tmetadata");
    }
    // The columns added above are in this list too, but their keys come from the API, so they are
    // never reported as lacking there.
    for (const auto& c : t.cols)
      if (!api_fields.count(c.key)) {
        say("- " + c.name + (c.key != c.name ? "  key " + c.key : ""));
        ++minus;
      }
    if (plus) ++add_tables, added += plus;
    if (minus) ++lack_tables, lacking += minus;
    if (!lines.empty()) {
      std::printf("table %s (api %s): %zu the catalogue lacks, %zu the api lacks\n", t.name.c_str(), t.api.c_str(),
                  plus, minus);
      for (const auto& l : lines) std::printf("%s\n", l.c_str());
    }
  }
  std::vector<std::string> extra_sets;
  // With --table, the sets of the tables passed over would all look unknown, so this list is made
  // only for a full comparison.
  if (only.empty())
    for (const auto& s : *sets)
      if (!matched.count(s.name)) extra_sets.push_back(s.name);
  if (!no_set.empty())
    std::printf("catalogue tables the api does not serve: %zu (%s)\n", no_set.size(), join(no_set, 20).c_str());
  if (!extra_sets.empty())
    std::printf("api entity sets not in the catalogue: %zu (%s)\n", extra_sets.size(), join(extra_sets, 20).c_str());
  std::printf(
      "summary: %zu tables compared; %zu fields the catalogue lacks in %zu tables; %zu fields the api lacks in %zu "
      "tables; %zu kinds differ; %zu fields without a kind\n",
      compared, added, add_tables, lacking, lack_tables, differ, no_kind);

  // With nothing to add the file is left alone even under --write, and the exit status is the one
  // of a plain comparison.
  if (write && added) {
    std::ifstream in(tsv, std::ios::binary);
    std::ostringstream out;
    std::string line;
    // Counts the lines of the old file from 1, as the keys of additions do. Lines put in on the
    // way do not shift the count, so several tables can grow in one pass.
    for (int lineno = 1; std::getline(in, line); ++lineno) {
      // Also gives the last line a line break if it had none, so that an added line cannot run on
      // from it.
      out << line << '\n';
      if (auto it = additions.find(lineno); it != additions.end())
        for (const auto& l : it->second) out << l << '\n';
    }
    // Lies beside the catalogue, so the rename below stays within one folder and the old file is
    // in place until the new one has been written and read back.
    const std::string tmp = tsv + ".tmp";
    {
      // The inner block closes the stream, so the remaining bytes are in the file before it is
      // read back.
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << out.str();
      if (!o) return failure("cannot write " + tmp);
    }
    try {
      // The tables are not used: reading the file applies the catalogue's own checks to it. If
      // they fail, the temporary file is removed and the catalogue stays as it was.
      catalogue_tsv::Read(tmp);
    } catch (const catalogue_tsv::Catalogue_error& e) {
      std::filesystem::remove(tmp);
      return failure(std::string("the written catalogue would not be valid: ") + e.what());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, tsv, ec);
    // Ends with status 1 and the old catalogue still in place.
    if (ec) return failure("cannot replace " + tsv + ": " + ec.message());
    std::printf("wrote %zu columns to %s; now regenerate the migration (ninja catalogue_sql)\n", added, tsv.c_str());
    return 0;
  }
  // The conditions are joined first and then choose between 3 and 0. Fields without a kind and API
  // sets outside the catalogue are printed but do not count as a difference.
  return added || lacking || differ || !no_set.empty() ? 3 : 0;
}
