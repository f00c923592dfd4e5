/*
 * Loads SQL migrations from a directory and applies those the database has not yet recorded.
 * Load_migrations yields names with views into caller-owned texts, and Migrate walks that list in
 * the order given, comparing checksums for recorded entries and running the rest. One leased
 * connection carries the whole run, because the advisory lock and the transactions belong to a
 * session.
 */
#include "db/migrate.h"

#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace db {

using platform::Error;
using platform::Fail;

platform::Result<std::vector<Migration>> Load_migrations(const std::filesystem::path& dir,
                                                         std::vector<std::string>& storage) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".sql") files.push_back(it->path());
  if (ec) return Fail("cannot read migration directory " + dir.string() + ": " + ec.message());
  // Names sort as text, so number prefixes need equal width: 0002 comes before 0010, but 2_ would
  // come after 10_.
  std::sort(files.begin(), files.end());
  storage.clear();
  storage.reserve(files.size());
  std::vector<Migration> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return Fail("cannot read " + f.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    storage.push_back(ss.str());
  }
  // Views are taken once storage is complete, since a growing vector may move its strings. The
  // caller must keep storage alive and unchanged while the migrations are in use.
  for (size_t i = 0; i < files.size(); ++i) out.push_back({files[i].filename().string(), storage[i]});
  return out;
}

platform::Result<Migrate_report> Migrate(const platform::Context& ctx, dbw::Pool& pool,
                                         const std::vector<Migration>& migrations) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto& c = **lease;
  auto q = [&](const std::string& sql, const dbw::Args& args = {}) { return c.Exec(ctx, sql, args); };

  if (Error e = c.ExecScript(ctx,
                             "CREATE SCHEMA IF NOT EXISTS etl;"
                             "CREATE TABLE IF NOT EXISTS etl.schema_migration ("
                             " name text PRIMARY KEY, checksum text NOT NULL,"
                             " applied_at timestamptz NOT NULL DEFAULT clock_timestamp())"))
    return Fail(platform::Errorf("cannot create the migrations table: %w", e));
  if (auto r = q("SELECT pg_advisory_lock(hashtext('tarnway-db migrate'))"); !r) return Fail(r.error());

  Migrate_report report;
  // Failures are kept here and the loop is left by break, so that the unlock below still runs.
  Error failed;
  for (const auto& m : migrations) {
    dbw::Args args{std::string(m.name), std::string(m.sql)};
    // The server computes md5 both here and at the insert, so the two checksums are comparable.
    auto r = q("SELECT checksum = md5($2) FROM etl.schema_migration WHERE name = $1", args);
    if (!r) {
      failed = r.error();
      break;
    }
    if (PQntuples(r->result.get()) > 0) {
      if (std::string(PQgetvalue(r->result.get(), 0, 0)) != "t") {
        failed = Error::New("migration " + m.name + " has changed since it was applied; add a new migration instead");
        break;
      }
      report.already.push_back(m.name);
      continue;
    }
    if (auto b = q("BEGIN"); !b) {
      failed = b.error();
      break;
    }
    // The script and its record share one transaction, so neither persists alone. A script
    // therefore cannot use statements PostgreSQL forbids inside a transaction block.
    Error e = c.ExecScript(ctx, std::string(m.sql));
    if (!e) {
      if (auto ins = q("INSERT INTO etl.schema_migration (name, checksum) VALUES ($1, md5($2))", args); !ins)
        e = ins.error();
    }
    if (!e) {
      if (auto cm = q("COMMIT"); !cm) e = cm.error();
    }
    // If the third of five fails, the first two stay committed and the next run skips them.
    if (e) {
      (void)q("ROLLBACK");
      failed = platform::Errorf("migration " + m.name + " failed: %w", e);
      break;
    }
    report.applied.push_back(m.name);
  }
  (void)q("SELECT pg_advisory_unlock(hashtext('tarnway-db migrate'))");
  if (failed) return Fail(failed);
  return report;
}

}  // namespace db
