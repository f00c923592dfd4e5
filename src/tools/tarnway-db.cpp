// tarnway-db: database administration for the service.
//
//   tarnway-db migrate [--conn CONNINFO] [--dir SQL_DIR]
//
// The connection string comes from --conn, else from TARNWAY_DB_CONN, else
// from PG_CONN_STR (plain text). Without --dir the migrations compiled into
// the program are applied.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "dbw/pgw.h"
#include "platform/env.h"

namespace {

// Returns the exit status for a wrong command line, 2, so that main can pass it straight on; work
// that fails ends with 1.
int usage() {
  std::fprintf(stderr, "usage: tarnway-db migrate [--conn CONNINFO] [--dir SQL_DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "migrate") return usage();
  std::string conn, dir;
  // An option without a value after it falls through to usage. When one is repeated, the last
  // value wins.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--conn" && i + 1 < args.size()) conn = args[++i];
    else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
    else return usage();
  }
  // The first variable that is not empty wins. An empty --conn counts as not given and also leads
  // here.
  if (conn.empty())
    for (const char* env : {"TARNWAY_DB_CONN", "PG_CONN_STR"})
      if (std::string v = platform::env::Get(env); !v.empty()) {
        conn = v;
        break;
      }
  if (conn.empty()) {
    std::fprintf(stderr, "tarnway-db: no connection string (--conn, TARNWAY_DB_CONN or PG_CONN_STR)\n");
    return 2;
  }

  // Declared outside the if so that whatever Load_migrations puts in it lives on until Migrate has
  // finished.
  std::vector<std::string> storage;
  std::vector<db::Migration> migrations = db::Embedded_migrations();
  if (!dir.empty()) {
    auto loaded = db::Load_migrations(dir, storage);
    if (!loaded) {
      std::fprintf(stderr, "tarnway-db: %s\n", loaded.error().message().c_str());
      return 1;
    }
    // The folder's list replaces the built-in one; the two are not merged.
    migrations = std::move(*loaded);
  }

  auto ctx = platform::Context::Background();
  auto pool = dbw::New_connection_pool(ctx, dbw::Pool_config{.Conn_str = conn, .Min_conns = 0, .Max_conns = 1});
  if (!pool) {
    std::fprintf(stderr, "tarnway-db: %s\n", pool.error().message().c_str());
    return 1;
  }
  // The 30 minutes cover the whole run, not each migration.
  auto [mctx, cancel] = platform::WithTimeout(ctx, std::chrono::minutes(30));
  platform::CancelOnExit guard{cancel};
  // The pool is closed before the report is looked at, so success and failure both pass through
  // the close.
  auto report = db::Migrate(mctx, **pool, migrations);
  (*pool)->Close();
  if (!report) {
    std::fprintf(stderr, "tarnway-db: %s\n", report.error().message().c_str());
    return 1;
  }
  // Reached only on success: a failed run prints its error and no list of names.
  for (const auto& n : report->applied) std::printf("applied %s\n", n.c_str());
  std::printf("%zu applied, %zu already in place\n", report->applied.size(), report->already.size());
  return 0;
}
