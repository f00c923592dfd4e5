/*
 * Looks up the compiled-in tables by staging name and builds a copier for each registered
 * constructor.
 */
#include "sync/bc/catalogue.h"

#include "platform/log.h"

namespace bc {

const Table_def* Find_table(std::string_view db_table_name) {
  for (const Table_def* t : Catalogue())
    if (t->db_table_name == db_table_name) return t;
  return nullptr;
}

// Each constructor receives its own shared_ptr copy, so the connection object lives as long as the
// last copier.
std::vector<std::unique_ptr<copier::Pgx_copier_interface>> available_copiers(std::shared_ptr<dbw::DBW> db) {
  std::vector<std::unique_ptr<copier::Pgx_copier_interface>> out;
  out.reserve(Copier_constructors().size());
  for (Copier_constructor make : Copier_constructors()) out.push_back(make(db));
  slog::Info("Available copiers", {{"count", static_cast<int64_t>(out.size())}});
  return out;
}

}  // namespace bc
