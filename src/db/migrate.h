// Versioned schema migrations: sql/NNNN_name.sql, applied in name order, each
// in its own transaction and recorded in etl.schema_migration.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dbw/pgw.h"
#include "platform/context.h"
#include "platform/error.h"

namespace db {

struct Migration {
  std::string name;  // file name, e.g. "0001_etl.sql"; its order is the name order
  std::string_view sql;
};

// The migrations compiled into the program.
const std::vector<Migration>& Embedded_migrations();

// Reads *.sql of a directory, sorted by name. The texts are kept in `storage`.
platform::Result<std::vector<Migration>> Load_migrations(const std::filesystem::path& dir,
                                                         std::vector<std::string>& storage);

struct Migrate_report {
  std::vector<std::string> applied;
  std::vector<std::string> already;
};

// Applies the migrations not yet recorded, one transaction each, holding an
// advisory lock so two migrators never run at once. A recorded migration
// whose text has changed since is an error: migrations are append-only.
platform::Result<Migrate_report> Migrate(const platform::Context& ctx, dbw::Pool& pool,
                                         const std::vector<Migration>& migrations);

}  // namespace db
