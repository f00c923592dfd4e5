/*
 * Guards the table catalogue that the copiers are built from. One test walks through all the
 * copiers and checks rules that tie names, ids, columns and insert statement together; others pin
 * chosen tables, their field kinds and the JSON keys that differ from the column names. The last
 * shows that separate calls share no mutable state. No database is needed, since copiers are built
 * with a null handle and their definitions are only inspected.
 */
#include "sync/bc/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/log.h"
#include "sync/bc/copiers.h"

namespace {

// These six close the column list in this order. Values are bound by position, so the order
// matters as much as the names.
const std::vector<std::string> kCommonTail = {"created_at",      "created_by_uid", "modified_at",
                                              "modified_by_uid", "source_hash",    "load_id"};

// Counts each "$" followed by a digit, so "$12" is one placeholder, not two. Comparing i + 1 with
// the size keeps empty text from underflowing, and the cast keeps isdigit defined for bytes above
// 127.
size_t placeholders(const std::string& sql) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < sql.size(); ++i)
    if (sql[i] == '$' && isdigit(static_cast<unsigned char>(sql[i + 1]))) ++n;
  return n;
}

// Accepts records of all levels and keeps them, so a test can look at what was logged after the
// call.
struct Capture : slog::Handler {
  std::vector<slog::Record> records;
  bool Enabled(slog::Level) const override { return true; }
  void Handle(const slog::Record& r) override { records.push_back(r); }
};

TEST(Catalogue, EveryEntryHoldsItsInvariants) {
  auto copiers = bc::available_copiers(nullptr);
  // Stops the test on a wrong count, so front() and back() below are never called on an empty
  // list.
  ASSERT_EQ(copiers.size(), 487u);
  ASSERT_EQ(bc::Catalogue_size, 487u);
  std::set<int64_t> ids;
  std::set<std::string> names;
  for (auto& c : copiers) {
    const auto& pc = c->Pgx_copier_get();
    SCOPED_TRACE(pc.Db_table_name);
    EXPECT_GT(pc.Sink_table_id, 0);
    // Source and sink share one number with opposite signs, so a single id identifies the table on
    // both sides.
    EXPECT_EQ(pc.Source_table_id, -pc.Sink_table_id);
    // insert reports false for a value already present, which makes a duplicate id or name fail at
    // the entry that repeats it.
    EXPECT_TRUE(ids.insert(pc.Sink_table_id).second);
    EXPECT_TRUE(names.insert(pc.Db_table_name).second);
    EXPECT_EQ(pc.Schema_table, (std::vector<std::string>{"q", "bc_" + pc.Db_table_name}));
    // The smallest table has source_uid, one column of its own and the six common ones. Asserted
    // because the slice of the last six below needs at least that many.
    ASSERT_GE(pc.Column_names.size(), 8u);
    EXPECT_LE(pc.Column_names.size(), 322u);
    EXPECT_EQ(pc.Column_names.front(), "source_uid");
    EXPECT_EQ(std::vector<std::string>(pc.Column_names.end() - 6, pc.Column_names.end()), kCommonTail);
    // One placeholder for each column: a table of 8 columns must run from $1 to $8.
    EXPECT_EQ(placeholders(pc.Insert_sql), pc.Column_names.size());
    // Rebuilds the column list from Column_names and looks for it in the statement, so a column in
    // a different order fails even when the count is right.
    std::string cols;
    for (const auto& n : pc.Column_names) cols += (cols.empty() ? "" : ", ") + n;
    EXPECT_NE(pc.Insert_sql.find("q.bc_" + pc.Db_table_name + " (" + cols + ") \n"), std::string::npos);
    // From here on the run state is checked: a new copier has no load, no errors and no earlier
    // modification time.
    EXPECT_EQ(pc.Preferred_load_scope, enum_::LOAD_SCOPE_UNSPECIFIED);
    EXPECT_EQ(pc.Load_id, 0);
    EXPECT_TRUE(pc.Errors.empty() && !pc.Prior_modified_at);
    // Two tables have an API name that differs from the table name, "user" for user_1 for example.
    // Their names are checked in the next test.
    if (pc.Db_table_name != "user_1" && pc.Db_table_name != "vlm_purch_rcpt_invoice_archives") {
      EXPECT_EQ(pc.Api_name, pc.Db_table_name);
    }
  }
  // Pins both ends of the list. The order does not follow the ids, as the first entry has 9012 and
  // the last 1541.
  EXPECT_EQ(copiers.front()->Pgx_copier_get().Db_table_name, "aad_application");
  EXPECT_EQ(copiers.front()->Pgx_copier_get().Source_table_id, -9012);
  EXPECT_EQ(copiers.back()->Pgx_copier_get().Db_table_name, "workflow_user_group_member");
  EXPECT_EQ(copiers.back()->Pgx_copier_get().Sink_table_id, 1541);
}

TEST(Catalogue, NamedEntriesMatchTheirStatedShape) {
  struct Case {
    std::string name;
    int64_t id;
    std::string api;
    // Zero means that the width is not checked for this table.
    size_t columns;
  };
  const Case cases[] = {
      // Known fields only: the rest of their stated widths (133, 322, 322) are extension fields
      // whose names the API's $metadata gives (tarnway-catalogue).
      {"dimension_value", 349, "dimension_value", 22},
      {"user_personalization", 2000000073, "user_personalization", 25},
      {"gen_journal_line", 81, "gen_journal_line", 238},
      {"sales_header", 36, "sales_header", 224},
      {"ava_state", 70004814, "ava_state", 8},
      {"bssi_stripe_currency_new", 23065662, "bssi_stripe_currency_new", 8},
      {"vlm_generator", 51005, "vlm_generator", 8},
      {"object_profile", 55001, "object_profile", 11},
      {"positive_pay_entry", 1231, "positive_pay_entry", 18},
      {"payment_terms", 3, "payment_terms", 16},
      {"user_1", 2000000120, "user", 19},
      {"vlm_purch_rcpt_invoice_archives", 51006, "vlm_purch_rcpt_invoice_archive", 0},
      {"currency", 4, "currency", 0},
      {"value_entry", 5802, "value_entry", 0},
  };
  std::map<std::string, const bc::Table_def*> by_name;
  for (const auto* t : bc::Catalogue()) by_name[std::string(t->db_table_name)] = t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the lookup by index, which would otherwise add a null pointer for an
    // unknown name that the next line dereferences.
    ASSERT_TRUE(by_name.count(c.name));
    bc::Table_copier copier(*by_name[c.name], nullptr);
    const auto& pc = copier.Pgx_copier_get();
    EXPECT_EQ(pc.Sink_table_id, c.id);
    EXPECT_EQ(pc.Api_name, c.api);
    if (c.columns) {
      EXPECT_EQ(pc.Column_names.size(), c.columns);
    }
  }
  // Compared in full, including line breaks and spaces, as the pattern that the statements of the
  // other tables follow.
  EXPECT_EQ(bc::New_ava_state_copier(nullptr)->Pgx_copier_get().Insert_sql,
            "\nINSERT INTO q.bc_ava_state (source_uid, county, created_at, created_by_uid, modified_at, "
            "modified_by_uid, source_hash, load_id) \nVALUES \n($1, $2, $3, $4, $5, $6, $7, $8)");
  auto profile = bc::New_object_profile_copier(nullptr);
  EXPECT_EQ(
      profile->Pgx_copier_get().Column_names,
      (std::vector<std::string>{"source_uid", "table_id", "object_name", "row_count", "error_message", "created_at",
                                "created_by_uid", "modified_at", "modified_by_uid", "source_hash", "load_id"}));
  // The record name comes without the suffix that the table name carries, and begins with a
  // capital letter.
  EXPECT_EQ(bc::New_user_1_copier(nullptr)->Def().record_name, "User");
  EXPECT_EQ(bc::New_sales_line_copier(nullptr)->Def().record_name, "Sales_line");
}

TEST(Catalogue, PaymentTermsAndPositivePayEntryHaveTheirKindsAndKeys) {
  using bc::Kind;
  // Keeps the fields in their defined order, so the comparison below covers order as well as kind.
  auto kinds = [](const bc::Table_def& t) {
    std::vector<std::pair<std::string, Kind>> v;
    for (const auto& f : t.fields) v.emplace_back(std::string(f.column), f.kind);
    return v;
  };
  auto pt = bc::New_payment_terms_copier(nullptr);
  // The definition lists 15 fields, yet the copier has 16 columns: load_id is not a field of the
  // source record and is added by the copier.
  EXPECT_EQ(kinds(pt->Def()), (std::vector<std::pair<std::string, Kind>>{{"source_uid", Kind::Text},
                                                                         {"code", Kind::Text},
                                                                         {"due_date_calculation", Kind::Text},
                                                                         {"discount_date_calculation", Kind::Text},
                                                                         {"discount_percent", Kind::Double},
                                                                         {"description", Kind::Text},
                                                                         {"calc_pmt_disc_on_cr_memos", Kind::Boolean},
                                                                         {"last_modified_date_time", Kind::Timestamp},
                                                                         {"coupled_to_crm", Kind::Boolean},
                                                                         {"sat_payment_term", Kind::Text},
                                                                         {"created_at", Kind::Timestamp},
                                                                         {"created_by_uid", Kind::Text},
                                                                         {"modified_at", Kind::Timestamp},
                                                                         {"modified_by_uid", Kind::Text},
                                                                         {"source_hash", Kind::Text}}));
  // Keeps just the fields whose JSON key differs from the column, so an unexpected renaming shows
  // up as an extra entry.
  auto keys = [](const bc::Table_def& t) {
    std::map<std::string, std::string> m;
    for (const auto& f : t.fields)
      if (f.column != f.json_key) m[std::string(f.column)] = std::string(f.json_key);
    return m;
  };
  const std::map<std::string, std::string> common = {{"source_uid", "system_id"},
                                                     {"created_at", "system_created_at"},
                                                     {"created_by_uid", "system_created_by"},
                                                     {"modified_at", "system_modified_at"},
                                                     {"modified_by_uid", "system_modified_by"},
                                                     {"source_hash", "@odata.etag"}};
  EXPECT_EQ(keys(pt->Def()), common);
  struct Exception {
    std::string table, column, key;
  };
  // Three of these keys are shortened to 30 characters, such as chances_of_success_percent_fil. In
  // the others a suffix stands on one side only: the column area reads area_1, while the column
  // user_1 reads user.
  const Exception exceptions[] = {
      {"dimension_value", "bssi_posted_service_invoice_nos", "bssi_posted_service_invoice_n1"},
      {"bssi_memsystem_setup", "bssi_discount_entity_from_header_ar", "bssi_discount_entity_from_hea1"},
      {"sales_line", "area", "area_1"},
      {"document_sending_profile", "default_1", "default"},
      {"document_attachment", "user_1", "user"},
      {"nav_app_tenant_add_in", "version_1", "version"},
      {"contact", "chances_of_success_percent_filter", "chances_of_success_percent_fil"},
  };
  for (const auto& e : exceptions) {
    SCOPED_TRACE(e.table + "." + e.column);
    const auto* t = bc::Find_table(e.table);
    ASSERT_NE(t, nullptr);
    // A column without a renamed key gives an empty string here, so it fails the comparison
    // instead of passing unseen.
    EXPECT_EQ(keys(*t)[e.column], e.key);
  }
}

TEST(Catalogue, EachCallBuildsFreshCopiersAndLogsTheCount) {
  auto capture = std::make_shared<Capture>();
  // The default logger is shared by the whole process. It is put back before the first assertion,
  // because a failed one leaves the test at once and would keep the capture installed for later
  // tests.
  auto previous = slog::Default();
  slog::SetDefault(capture);
  auto a = bc::available_copiers(nullptr);
  auto b = bc::available_copiers(nullptr);
  slog::SetDefault(previous);
  ASSERT_EQ(a.size(), b.size());
  // Changing a copier from the first list must leave its counterpart in the second untouched,
  // since each run writes its own load id.
  a[5]->Pgx_copier_get().Load_id = 42;
  EXPECT_NE(&a[5]->Pgx_copier_get(), &b[5]->Pgx_copier_get());
  EXPECT_EQ(b[5]->Pgx_copier_get().Load_id, 0);
  EXPECT_EQ(a[7]->Pgx_copier_get().Column_names, b[7]->Pgx_copier_get().Column_names);
  // One record for each of the two calls.
  ASSERT_EQ(capture->records.size(), 2u);
  EXPECT_EQ(capture->records[0].message, "Available copiers");
  ASSERT_EQ(capture->records[0].attrs.size(), 1u);
  EXPECT_EQ(capture->records[0].attrs[0].key, "count");
  EXPECT_EQ(slog::ValueText(capture->records[0].attrs[0].value), "487");
}

}  // namespace
