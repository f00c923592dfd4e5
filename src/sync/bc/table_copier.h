// The one table copier: decodes an OData page of any catalogue table by its
// Table_def, stages it with one COPY, and falls back to one INSERT per row.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbw/dbw.h"
#include "sync/bc/table_def.h"
#include "sync/copier/pgx_copier.h"

namespace bc {

struct Page;  // the decoded rows of one page

// Driven as Load_rows, then Copy_using_pgx (or the fallback), page by page,
// with Pgx_copier_get().Load_id set before the first copy. A copy out of that
// order (before any page, after a failed Load_rows, a second copy of the same
// page, after Close, or without a Load_id) copies nothing and returns an error.
class Table_copier final : public copier::Pgx_copier_interface {
 public:
  Table_copier(const Table_def& def, std::shared_ptr<dbw::DBW> db);
  ~Table_copier() override;

  void Close() override;
  platform::Result<int64_t> Copy_using_pgx(const copier::Context& ctx) override;
  copier::Copy_result Copy_using_pgx_fallback_insert_each(const copier::Context& ctx) override;
  copier::Load_result Load_rows(std::string_view bs) override;
  copier::Pgx_copier& Pgx_copier_get() override { return pc_; }
  void Track_errors(std::vector<platform::Error> errs) override { pc_.Track_errors(std::move(errs)); }

  const Table_def& Def() const { return def_; }
  // Rows held from the last successful Load_rows (0 after Close).
  size_t Row_count() const;
  // Row `i` of the held page as it is staged: the fields in order, then Load_id.
  // `out` is left empty when there is no such row.
  void Row_values(size_t i, std::vector<dbw::Value>& out) const;
  // Row `i` of the held page as the JSON recorded with a failed row ("" when there is no such row).
  std::string Row_json(size_t i) const;

 private:
  enum class Step { nothing_loaded, loaded, load_failed, copied, closed };
  platform::Error decode(std::string_view bs, Page& page, std::string& next_link);
  // Whether a copy may run now; the misuse as an error otherwise.
  platform::Error may_copy() const;

  copier::Pgx_copier pc_;
  const Table_def& def_;
  std::unordered_map<std::string_view, int> key_index_;
  std::unique_ptr<Page> rows_;
  Step step_ = Step::nothing_loaded;
};

}  // namespace bc
