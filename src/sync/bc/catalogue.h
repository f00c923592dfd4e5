// The compiled-in catalogue of Business Central tables, in catalogue order.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "dbw/dbw.h"
#include "sync/bc/table_copier.h"
#include "sync/bc/table_def.h"
#include "sync/copier/pgx_copier.h"

namespace bc {

using Copier_constructor = std::unique_ptr<Table_copier> (*)(std::shared_ptr<dbw::DBW>);

// Every table's shape, and its New_<table>_copier, in catalogue order (generated).
std::span<const Table_def* const> Catalogue();
std::span<const Copier_constructor> Copier_constructors();

// The table with that staging name (`customer`, `user_1`), or nullptr.
const Table_def* Find_table(std::string_view db_table_name);

// Fresh copiers of every catalogue table, in order, all sharing `db`.
std::vector<std::unique_ptr<copier::Pgx_copier_interface>> available_copiers(std::shared_ptr<dbw::DBW> db);

}  // namespace bc
