/*
 * Drives the table copiers against a fake database. A page of JSON goes into Load_rows, the copier
 * holds the decoded rows, and Copy_using_pgx or its insert-each fallback sends them on. The
 * results are checked as staged values from Row_values, as text from Row_json, and as the calls
 * and rows recorded by Fake_db. Load_id is set through Pgx_copier_get and has to be there before
 * rows are copied, and a loaded page can be copied successfully only once.
 */
#include "sync/bc/table_copier.h"

#include <gtest/gtest.h>
#include <map>

#include <functional>
#include <set>

#include "fake_db.h"
#include "platform/base64.h"
#include "sync/bc/copiers.h"
#include "sync/bc/row_codec.h"

namespace {

using copier_test::Fake_db;
using dbw::Value;
using platform::Error;

Value text(std::string s) { return Value(std::move(s)); }
// Builds a time from Unix seconds plus nanoseconds, cut to whole microseconds: at(1709622489,
// 120000000) holds 1709622489120000.
Value at(int64_t sec, int64_t nsec = 0) { return Value(dbw::SysTime(platform::Micros{sec * 1'000'000 + nsec / 1000})); }
const Value null{};

// Wraps comma-separated row objects in a response page. Text in extra lands before the value key,
// so it must bring its own trailing comma.
std::string page(const std::string& rows, const std::string& extra = "") {
  return R"({"@odata.context":"https://bc/$metadata#x",)" + extra + R"("value":[)" + rows + "]}";
}

// Holds a value for each field of the table, plus one unknown key whose nested content has to be
// skipped whole. The integer -9007199254740993 has no exact double, so a decoder that went through
// double would return -9007199254740992.
const char* kFullPayRow = R"({
  "@odata.etag": "W/\"JzQ0OzE=\"", "system_id": "6f3e1c2a-0000-0000-0000-000000000001",
  "bank_account_no": "B<1>&", "upload_date_time": "2024-03-05T07:08:09.120Z",
  "last_upload_date": "2024-03-04", "last_upload_time": "13:45:00", "number_of_uploads": 3,
  "number_of_checks": -9007199254740993, "number_of_voids": 0, "check_amount": 1234.5, "void_amount": 1e21,
  "confirmation_number": "", "exported_file": "aGk=", "system_created_at": "2024-01-02T03:04:05Z",
  "system_created_by": "u1", "system_modified_at": "2024-01-02T03:04:06.5+01:00", "system_modified_by": "",
  "not_a_field": {"deep": [1, 2]}
})";

TEST(TableCopier, DecodesEveryKindIntoStagedValuesAndRowJson) {
  auto db = std::make_shared<Fake_db>();
  auto c = bc::New_positive_pay_entry_copier(db);
  auto res = c->Load_rows(page(kFullPayRow, R"("@odata.nextLink":"https://bc/next?$skiptoken=1",)"));
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.count, 1);
  EXPECT_EQ(res.next_link, "https://bc/next?$skiptoken=1");
  // Load_id is read when Row_values runs, not when the page is loaded, so setting it this late
  // still puts 77 in the last column.
  c->Pgx_copier_get().Load_id = 77;
  std::vector<Value> v;
  c->Row_values(0, v);
  // Values come in the table's field order, not the order of the JSON keys: the etag opens the row
  // in the page but stands next to last here. Dates and times of day stay text. Timestamps become
  // UTC instants, so 03:04:06.5+01:00 is staged as 02:04:06.5, which is 1704161046 seconds and a
  // half.
  const std::vector<Value> want = {text("6f3e1c2a-0000-0000-0000-000000000001"),
                                   text("B<1>&"),
                                   at(1709622489, 120000000),
                                   text("2024-03-04"),
                                   text("13:45:00"),
                                   Value(int64_t{3}),
                                   Value(int64_t{-9007199254740993}),
                                   Value(int64_t{0}),
                                   Value(1234.5),
                                   Value(1e21),
                                   text(""),
                                   Value(dbw::Bytes{"hi"}),
                                   at(1704164645),
                                   text("u1"),
                                   at(1704161046, 500000000),
                                   text(""),
                                   text("W/\"JzQ0OzE=\""),
                                   Value(int64_t{77})};
  EXPECT_EQ(v, want);
  // The row JSON keeps the +01:00 offset that the staged value loses. It is written anew from the
  // decoded fields, so .120Z turns into .12Z and 1e21 into 1e+21, and neither the unknown key nor
  // load_id appears. The empty system_modified_by is left out, yet the empty confirmation_number
  // stays.
  EXPECT_EQ(c->Row_json(0),
            R"({"system_id":"6f3e1c2a-0000-0000-0000-000000000001","bank_account_no":"B\u003c1\u003e\u0026",)"
            R"("upload_date_time":"2024-03-05T07:08:09.12Z","last_upload_date":"2024-03-04",)"
            R"("last_upload_time":"13:45:00","number_of_uploads":3,"number_of_checks":-9007199254740993,)"
            R"("number_of_voids":0,"check_amount":1234.5,"void_amount":1e+21,"confirmation_number":"",)"
            R"("exported_file":"aGk=","system_created_at":"2024-01-02T03:04:05Z","system_created_by":"u1",)"
            R"("system_modified_at":"2024-01-02T03:04:06.5+01:00","@odata.etag":"W/\"JzQ0OzE=\""})");
}

// The column types of a table's staging table, by kind; load_id last.
std::vector<unsigned> staging_types(const bc::Table_def& def) {
  namespace oid = platform::pg::oid;
  std::vector<unsigned> types;
  for (const bc::Field_def& f : def.fields) {
    switch (f.kind) {
      // Dates and times of day are staged as text, so these three kinds share one column type.
      case bc::Kind::Text:
      case bc::Kind::Date:
      case bc::Kind::Time: types.push_back(oid::kText); break;
      case bc::Kind::Integer: types.push_back(oid::kInt8); break;
      case bc::Kind::Double: types.push_back(oid::kFloat8); break;
      case bc::Kind::Boolean: types.push_back(oid::kBool); break;
      case bc::Kind::Timestamp: types.push_back(oid::kTimestamptz); break;
      case bc::Kind::Bytes: types.push_back(oid::kBytea); break;
    }
  }
  types.push_back(oid::kInt8);
  return types;
}

// The copier's own binary rows are used only if the column types suit the kinds of the fields.
// Varchar passes for text and a timestamp without zone for one with a zone. An int4 column,
// load_id included, or a missing column turns the binary path off, and the copy must succeed all
// the same.
TEST(TableCopier, BinaryRowsMatchTheGenericEncoderOrDeferToIt) {
  namespace oid = platform::pg::oid;
  // The second row holds the edge values: fractions finer than a microsecond, a time in the last
  // second of year 9999, a null, an empty file and a negative zero. Its first time is written as
  // 1969, but the -00:30 offset moves it to 1970-01-01T00:29:59.9999999 in UTC. The third row has
  // no keys at all.
  const std::string rows = std::string(kFullPayRow) +
                           R"(,{"system_id":"k2","upload_date_time":"1969-12-31T23:59:59.9999999-00:30",)"
                           R"("system_modified_at":"9999-12-31T23:59:59.000000999Z","number_of_voids":null,)"
                           R"("exported_file":"","check_amount":-0.0},{})";
  // The indexes used by change follow the field order: 1 is bank_account_no, 2 is upload_date_time
  // and 5 is number_of_uploads.
  struct Case {
    std::string name;
    std::function<void(std::vector<unsigned>&)> change;
    bool binary;
  } cases[] = {
      {"staging types", [](auto&) {}, true},
      {"varchar text", [](auto& t) { t[1] = oid::kVarchar; }, true},
      {"timestamp without zone", [](auto& t) { t[2] = oid::kTimestamp; }, true},
      {"int4 column", [](auto& t) { t[5] = oid::kInt4; }, false},
      {"load_id as int4", [](auto& t) { t.back() = oid::kInt4; }, false},
      {"one column short", [](auto& t) { t.pop_back(); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto db = std::make_shared<Fake_db>();
    auto c = bc::New_positive_pay_entry_copier(db);
    db->binary_types = staging_types(c->Def());
    // The types start out matching the copier's own definition, so a false binary_used can come
    // only from the one change made here.
    tc.change(db->binary_types);
    ASSERT_EQ(c->Load_rows(page(rows)).count, 3);
    c->Pgx_copier_get().Load_id = 5;
    ASSERT_TRUE(c->Copy_using_pgx(platform::Context::Background()));
    EXPECT_EQ(db->binary_used, tc.binary);
    if (!tc.binary) continue;
    ASSERT_EQ(db->binary_rows.size(), 3u);
    EXPECT_EQ(db->binary_rows, db->generic_rows);
  }
}

// A null and an absent key end up alike, but the outcome depends on the field. The table's own
// fields become null, whereas system_id, the two user fields and the etag become empty text and
// the two system times become the zero time. Load_id was not set here and is staged as 0.
TEST(TableCopier, MissingAndNullKeysStageEmptyTextZeroTimeAndNull) {
  auto c = bc::New_payment_terms_copier(std::make_shared<Fake_db>());
  auto res = c->Load_rows(page(R"({"code":"14D","discount_percent":null,"calc_pmt_disc_on_cr_memos":false,)"
                               R"("system_created_at":null},{"system_id":"x","unknown":1})"));
  ASSERT_FALSE(res.err) << res.err.message();
  ASSERT_EQ(res.count, 2);
  EXPECT_EQ(res.next_link, "");
  std::vector<Value> v;
  c->Row_values(0, v);
  const Value zero = Value(platform::kZeroTime);
  EXPECT_EQ(v, (std::vector<Value>{text(""), text("14D"), null, null, null, null, Value(false), null, null, null, zero,
                                   text(""), zero, text(""), text(""), Value(int64_t{0})}));
  // Null fields are left out, and so are an empty system_id, system_created_by and
  // system_modified_by. The two system times and the etag are written even when they hold nothing
  // but their defaults.
  EXPECT_EQ(c->Row_json(0), R"({"code":"14D","calc_pmt_disc_on_cr_memos":false,)"
                            R"("system_created_at":"0001-01-01T00:00:00Z","system_modified_at":"0001-01-01T00:00:00Z",)"
                            R"("@odata.etag":""})");
  // The vector still holds the first row; Row_values replaces its content instead of adding to it.
  c->Row_values(1, v);
  EXPECT_EQ(v[0], text("x"));
  EXPECT_EQ(c->Row_json(1), R"({"system_id":"x","system_created_at":"0001-01-01T00:00:00Z",)"
                            R"("system_modified_at":"0001-01-01T00:00:00Z","@odata.etag":""})");
}

TEST(TableCopier, KeysInAnyOrderAndRepeatedKeysLastWins) {
  auto c = bc::New_payment_terms_copier(std::make_shared<Fake_db>());
  auto res = c->Load_rows(page(R"({"sat_payment_term":"s","code":"a","code":"b","description":"d"})"));
  ASSERT_FALSE(res.err);
  std::vector<Value> v;
  c->Row_values(0, v);
  // For a repeated key the later value stands, so code is b and not a. The key sat_payment_term
  // comes first in the JSON yet lands at index 9, its place in the table.
  EXPECT_EQ(v[1], text("b"));
  EXPECT_EQ(v[5], text("d"));
  EXPECT_EQ(v[9], text("s"));
}

// Each body is loaded over a good page of two rows. A failed load reports no rows and no next
// link, and leaves those two rows held.
TEST(TableCopier, BadPagesFailWithTheParseErrorAndKeepTheRowsHeld) {
  struct Case {
    std::string name, body, detail;
  };
  // Rows in the error path count from 0, so the bad time in the second object is reported at
  // value[1]. 9223372036854775808 is one more than the largest 64-bit integer. A null in place of
  // a row is an error, although a null field is not, and malformed JSON fails the page even under
  // a key that is otherwise ignored.
  const Case cases[] = {
      {"double as string", page(R"({"check_amount":"12.5"})"),
       "value[0].check_amount: cannot decode a JSON string as double"},
      {"integer with fraction", page(R"({"number_of_checks":1.5})"),
       "value[0].number_of_checks: number 1.5 is not a 64-bit integer"},
      {"integer too large", page(R"({"number_of_checks":9223372036854775808})"), "is not a 64-bit integer"},
      {"integer as bool", page(R"({"number_of_checks":true})"), "cannot decode a JSON boolean as integer"},
      {"text as number", page(R"({"bank_account_no":5})"),
       "value[0].bank_account_no: cannot decode a JSON number as text"},
      {"date as number", page(R"({"last_upload_date":20240101})"), "cannot decode a JSON number as date"},
      {"bad time", page(R"({},{"upload_date_time":"yesterday"})"),
       "value[1].upload_date_time: \"yesterday\" is not an RFC 3339 time"},
      {"common time wrong", page(R"({"system_created_at":5})"), "cannot decode a JSON number as timestamp"},
      {"common text wrong", page(R"({"system_id":[]})"), "cannot decode a JSON array as text"},
      {"bad base64", page(R"({"exported_file":"aGk"})"), "value[0].exported_file: illegal Base64 data"},
      {"row not object", page(R"(null)"), "value[0]: cannot decode a JSON null as a row object"},
      {"value not list", R"({"value":{}})", "value: cannot decode a JSON object as a list"},
      {"value missing", R"({"@odata.context":"x"})", "the page has no \"value\" list"},
      {"value null", R"({"value":null})", "the page has no \"value\" list"},
      {"next link number", R"({"@odata.nextLink":1,"value":[]})",
       "@odata.nextLink: cannot decode a JSON number as text"},
      {"not an object", R"([])", "page: cannot decode a JSON array as an object"},
      {"malformed", R"({"value":[{"bank_account_no":"x"}])", ""},
      {"bad literal in ignored key", R"({"value":[],"other":tru})", ""},
      {"empty body", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copier = bc::New_positive_pay_entry_copier(std::make_shared<Fake_db>());
    ASSERT_EQ(copier->Load_rows(page("{},{}")).count, 2);
    auto res = copier->Load_rows(c.body);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.count, 0);
    EXPECT_EQ(res.next_link, "");
    // Searching backwards from position 0 can match only at the start, so this demands that the
    // message begin with the prefix.
    EXPECT_EQ(res.err.message().rfind("failed to parse JSON response: ", 0), 0u) << res.err.message();
    // An empty detail is found in every message, so for those cases the prefix above is the only
    // text checked.
    EXPECT_NE(res.err.message().find(c.detail), std::string::npos) << res.err.message();
    EXPECT_EQ(copier->Row_count(), 2u);
  }
}

// Large pages are decoded in two halves at once: every row must come out as
// from a small page, and the first bad row in page order must be the one reported.
TEST(TableCopier, LargePagesDecodeEveryRowAndReportTheFirstBadOne) {
  // An odd count cannot be cut into two equal halves.
  constexpr int kRows = 1001;
  auto row = [](int i, const std::string& bad_key = "") {
    std::string file;
    platform::AppendBase64(file, "file " + std::to_string(i));
    std::string r = R"({"system_id":"r)" + std::to_string(i) + R"(","bank_account_no":"B)" + std::to_string(i) +
                    R"(","number_of_uploads":)" + std::to_string(i) + R"(,"exported_file":")" + file + '"';
    // Every seventh row repeats its account number as null, which must undo the text decoded just
    // before: row 14 stages null and not B14.
    if (i % 7 == 0) r += R"(,"bank_account_no":null)";
    // The text "x" is a decoding error only for a key of another kind, such as the double
    // check_amount used below.
    if (!bad_key.empty()) r += ",\"" + bad_key + R"(":"x")";
    return r + "}";
  };
  auto rows = [&](std::set<int> bad) {
    std::string out;
    for (int i = 0; i < kRows; ++i) out += (i ? "," : "") + row(i, bad.count(i) ? "check_amount" : "");
    return page(out);
  };

  auto c = bc::New_positive_pay_entry_copier(std::make_shared<Fake_db>());
  ASSERT_EQ(c->Load_rows(rows({})).count, kRows);
  c->Pgx_copier_get().Load_id = 3;
  std::vector<Value> v;
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    c->Row_values(i, v);
    ASSERT_EQ(v.size(), 18u);
    EXPECT_EQ(v[0], text("r" + std::to_string(i)));
    EXPECT_EQ(v[1], i % 7 ? text("B" + std::to_string(i)) : null);
    EXPECT_EQ(v[5], Value(int64_t{i}));
    EXPECT_EQ(v[11], Value(dbw::Bytes{"file " + std::to_string(i)}));
  }

  // With rows 499 and 900 both bad, 499 has to be reported even if the other half meets its error
  // sooner.
  struct Case {
    std::string name;
    std::set<int> bad;
    std::string detail;
  } cases[] = {
      {"first half", {3}, "value[3].check_amount"},
      {"second half", {900}, "value[900].check_amount"},
      {"both halves", {900, 499}, "value[499].check_amount"},
      {"last row", {kRows - 1}, "value[1000].check_amount"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c->Load_rows(rows(tc.bad));
    ASSERT_TRUE(res.err);
    EXPECT_NE(res.err.message().find(tc.detail + ": cannot decode a JSON string as double"), std::string::npos)
        << res.err.message();
    // The same copier serves all four cases, so the rows counted here are still those of the good
    // page loaded before the loop.
    EXPECT_EQ(c->Row_count(), size_t{kRows});
  }
}

// An empty page is a valid one and still hands on its next link. Load_id is not set in this test,
// and the copy returns no error for that either, because there is nothing to send.
TEST(TableCopier, EmptyPageCopiesNothingAndNeverTouchesTheDatabase) {
  auto db = std::make_shared<Fake_db>();
  auto c = bc::New_customer_copier(db);
  auto res = c->Load_rows(page("", R"("@odata.nextLink":"n",)"));
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.count, 0);
  EXPECT_EQ(res.next_link, "n");
  auto out = c->Copy_using_pgx_fallback_insert_each(platform::Context::Background());
  EXPECT_EQ(out.rows_queued, 0);
  EXPECT_TRUE(out.errs.empty());
  EXPECT_EQ(db->copy_calls, 0);
}

TEST(TableCopier, OneCopyPerPageWithLoadIdLast) {
  auto db = std::make_shared<Fake_db>();
  auto c = bc::New_ava_state_copier(db);
  c->Pgx_copier_get().Load_id = 9;
  ASSERT_EQ(c->Load_rows(page(R"({"system_id":"a","county":"X"},{"system_id":"b"})")).count, 2);
  auto out = c->Copy_using_pgx_fallback_insert_each(platform::Context::Background());
  EXPECT_EQ(out.rows_queued, 2);
  EXPECT_TRUE(out.errs.empty());
  EXPECT_EQ(db->copy_calls, 1);
  // The table name is passed as separate parts, schema first, rather than as one dotted string.
  EXPECT_EQ(db->copy_table, (std::vector<std::string>{"q", "bc_ava_state"}));
  EXPECT_EQ(db->copy_columns, c->Pgx_copier_get().Column_names);
  ASSERT_EQ(db->copied.size(), 2u);
  EXPECT_EQ(db->copied[0][1], text("X"));
  EXPECT_EQ(db->copied[1][1], null);
  EXPECT_EQ(db->copied[1].back(), Value(int64_t{9}));
  EXPECT_TRUE(db->inserts.empty());
  c->Close();
  EXPECT_EQ(c->Row_count(), 0u);
  // Close drops the held rows, and a later copy fails before it reaches the database, so the call
  // count stays at 1.
  EXPECT_FALSE(c->Copy_using_pgx(platform::Context::Background()));
  EXPECT_EQ(db->copy_calls, 1);
}

// Load_rows, then one copy per page, with a Load_id: any other order must
// be refused plainly, touching neither the database nor the held rows.
TEST(TableCopier, CopiesOutOfOrderAreRefused) {
  const std::string good = page(R"({"system_id":"a"},{"system_id":"b"})");
  // The load fails because system_id has to be text.
  const std::string bad = page(R"({"system_id":1})");
  // Steps before the copy: I sets Load_id, L loads `good`, B loads `bad`,
  // C copies (expected to work), F is a COPY the database refuses, X closes.
  struct Case {
    // A COPY refused by the database does not use up the page, so ILF may be followed by another
    // copy while ILC may not. A failed load blocks copying even though older rows are still held,
    // until a good page is loaded, as in ILCBL. Once closed, the copier gives that as the reason
    // even for a page already copied. One Load_id serves several pages.
    std::string name;
    std::string steps;
    std::string why;  // "" when the copy is in order
  } cases[] = {
      {"before any page", "I", "no page loaded yet (Load_rows comes first)"},
      {"after a failed first load", "IB", "the last Load_rows failed"},
      {"after a failed later load", "ILCB", "the last Load_rows failed"},
      {"same page twice", "ILC", "this page was copied already"},
      {"after close", "ILX", "the copier is closed"},
      {"after close of a copied page", "ILCX", "the copier is closed"},
      {"without a Load_id", "L", "Load_id is not set"},
      {"next page", "ILCL", ""},
      {"after a refused COPY", "ILF", ""},
      {"a page after a failed one", "ILCBL", ""},
  };
  for (const auto& tc : cases) {
    // Both ways of copying must refuse with the same text, so every case runs once through each.
    for (bool fallback : {false, true}) {
      SCOPED_TRACE(tc.name + (fallback ? " (fallback)" : ""));
      auto db = std::make_shared<Fake_db>();
      auto c = bc::New_ava_state_copier(db);
      auto ctx = platform::Context::Background();
      for (char step : tc.steps) {
        switch (step) {
          case 'I': c->Pgx_copier_get().Load_id = 4; break;
          case 'L': ASSERT_FALSE(c->Load_rows(good).err); break;
          case 'B': ASSERT_TRUE(c->Load_rows(bad).err); break;
          case 'C': ASSERT_TRUE(c->Copy_using_pgx(ctx)); break;
          case 'F':
            db->copy_error = Error::New("copy rejected");
            ASSERT_FALSE(c->Copy_using_pgx(ctx));
            // Cleared again so that the copy under test can fail only because of its place in the
            // order.
            db->copy_error = {};
            break;
          case 'X': c->Close(); break;
        }
      }
      // Both counts are taken after the steps have run, which keeps the copies made by C and F out
      // of the comparison below.
      const int calls = db->copy_calls;
      const size_t rows_held = c->Row_count();
      Error err;
      if (fallback) {
        auto out = c->Copy_using_pgx_fallback_insert_each(ctx);
        if (!out.errs.empty()) err = out.errs.front();
        // A refusal yields a single error. The fallback must not go on to insert the rows one at a
        // time, as it does when the database rejects the COPY.
        EXPECT_EQ(out.errs.size(), tc.why.empty() ? 0u : 1u);
      } else if (auto copied = c->Copy_using_pgx(ctx); !copied) {
        err = copied.error();
      }
      if (tc.why.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(db->copy_calls, calls + 1);
        continue;
      }
      // The fallback reports the refusal under the name Copy_using_pgx as well.
      EXPECT_EQ(err.message(), "Ava_states Copy_using_pgx called out of order: " + tc.why);
      EXPECT_EQ(db->copy_calls, calls);
      EXPECT_TRUE(db->inserts.empty());
      EXPECT_EQ(c->Row_count(), rows_held);
    }
  }
}

TEST(TableCopier, FallbackInsertsEachRowAndRecordsTheFailedOnes) {
  struct Case {
    std::string name;
    bool row_error_fails;
    std::vector<std::string> errors;
  };
  const std::string copy_err = "failed Positive_pay_entrys Copy_using_pgx: copy rejected";
  const std::string insert_err = "failed to insert row into q.bc_positive_pay_entry: insert 1 rejected";
  const std::string row_json = R"({"system_id":"r2","number_of_checks":2,"system_created_at":"0001-01-01T00:00:00Z",)"
                               R"("system_modified_at":"0001-01-01T00:00:00Z","@odata.etag":"e2"})";
  // Errors come in the order they arise, starting with the COPY. If the row_error record cannot be
  // written, that failure stands before the insert error and carries the row's JSON, so the
  // content of the row is still reported.
  const Case cases[] = {
      {"row error recorded", false, {copy_err, insert_err}},
      {"row error lost too",
       true,
       {copy_err, "positive_pay_entry Handle_row_error failed: row_error down, source_uid: r2, j_row_data: " + row_json,
        insert_err}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto db = std::make_shared<Fake_db>();
    db->copy_error = Error::New("copy rejected");
    // Inserts are numbered from 0, so this rejects the second row, r2.
    db->failing_inserts = {1};
    if (tc.row_error_fails) db->row_error_failure = Error::New("row_error down");
    auto c = bc::New_positive_pay_entry_copier(db);
    c->Pgx_copier_get().Load_id = 5;
    ASSERT_EQ(c->Load_rows(page(R"({"system_id":"r1","@odata.etag":"e1"},)"
                                R"({"system_id":"r2","@odata.etag":"e2","number_of_checks":2},)"
                                R"({"system_id":"r3","@odata.etag":"e3"})"))
                  .count,
              3);
    auto out = c->Copy_using_pgx_fallback_insert_each(platform::Context::Background());
    EXPECT_EQ(out.rows_queued, 2);
    std::vector<std::string> texts;
    for (const auto& e : out.errs) texts.push_back(e.message());
    EXPECT_EQ(texts, tc.errors);
    // The error adds its own text around the database error, and Is still finds the original
    // underneath.
    EXPECT_TRUE(out.errs.front().Is(db->copy_error));
    // The rejected insert is recorded too, hence three entries for two rows queued.
    ASSERT_EQ(db->inserts.size(), 3u);
    EXPECT_EQ(db->inserts[0].first, c->Pgx_copier_get().Insert_sql);
    EXPECT_EQ(db->inserts[2].second.front(), text("r3"));
    EXPECT_EQ(db->inserts[2].second.back(), Value(int64_t{5}));
    // The attempt to record the row is made once, whether or not it succeeds.
    ASSERT_EQ(db->execs.size(), 1u);
    EXPECT_EQ(db->execs[0].first,
              "INSERT INTO etl.row_error\n\t(load_id, source_uid, error_summary, error_detail, row_content)\n\t"
              "VALUES ($1, $2, $3, $4, $5)");
    // The system_id serves as source_uid. Summary and detail both hold the bare database message,
    // without the "failed to insert row" text that the returned error has.
    EXPECT_EQ(db->execs[0].second, (dbw::Args{Value(int64_t{5}), text("r2"), text("insert 1 rejected"),
                                              text("insert 1 rejected"), text(row_json)}));
  }
}

TEST(TableCopier, FallbackStopsAtAnEndedContext) {
  struct Case {
    std::string name;
    size_t cancel_before;  // the insert call the context ends before
    int64_t rows;
    size_t inserts;
  };
  // With cancel_before at 2 the context ends as the second insert begins. That insert still
  // completes and counts, and the loop stops ahead of the third row, giving 2 rows and 2 inserts.
  const Case cases[] = {{"before the first row", 0, 0, 0}, {"between rows", 2, 2, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    auto db = std::make_shared<Fake_db>();
    db->copy_error = Error::New("copy rejected");
    if (tc.cancel_before == 0) cancel();
    else
      db->before_insert = [&, n = tc.cancel_before](size_t i) {
        // The hook receives a number counted from 0, whereas n counts from 1.
        if (i + 1 == n) cancel();
      };
    auto c = bc::New_user_1_copier(db);
    c->Pgx_copier_get().Load_id = 7;
    ASSERT_EQ(c->Load_rows(page("{},{},{},{}")).count, 4);
    auto out = c->Copy_using_pgx_fallback_insert_each(ctx);
    EXPECT_EQ(out.rows_queued, tc.rows);
    EXPECT_EQ(db->inserts.size(), tc.inserts);
    // An ended context adds one error in total, not one for each row left over. The COPY error
    // still comes first, even when the context was canceled before the call.
    ASSERT_EQ(out.errs.size(), 2u);
    EXPECT_EQ(out.errs[0].message(), "failed Users Copy_using_pgx: copy rejected");
    EXPECT_EQ(out.errs[1].message(), "context canceled");
    EXPECT_TRUE(platform::IsCanceled(out.errs[1]));
  }
}

// This table goes by several names, and each text uses a particular one: user as the API name,
// bc_user_1 for the staging table, and user_1 in the message about a lost row error.
TEST(TableCopier, UserTableUsesItsOwnTexts) {
  auto db = std::make_shared<Fake_db>();
  db->copy_error = Error::New("no");
  db->failing_inserts = {0};
  db->row_error_failure = Error::New("down");
  auto c = bc::New_user_1_copier(db);
  EXPECT_EQ(c->Pgx_copier_get().Api_name, "user");
  EXPECT_EQ(c->Pgx_copier_get().Schema_table, (std::vector<std::string>{"q", "bc_user_1"}));
  c->Pgx_copier_get().Load_id = 7;
  ASSERT_EQ(c->Load_rows(page(R"({"system_id":"u"})")).count, 1);
  auto out = c->Copy_using_pgx_fallback_insert_each(platform::Context::Background());
  ASSERT_EQ(out.errs.size(), 3u);
  EXPECT_EQ(out.errs[1].message().rfind("user_1 Handle_row_error failed: down, source_uid: u, j_row_data: {", 0), 0u);
  EXPECT_EQ(out.errs[2].message(), "failed to insert row into q.bc_user_1: insert 0 rejected");
}

}  // namespace

TEST(TableCopier, UnknownKeysAreCountedPerLoadAcrossPagesAndBothHalves) {
  auto c = bc::New_payment_terms_copier(std::make_shared<Fake_db>());
  // Annotations are not fields; a failed page counts nothing.
  ASSERT_FALSE(
      c->Load_rows(page(R"({"code":"a","@odata.etag":"e","new_field":1},{"code":"b","new_field":2,"other":null})"))
          .err);
  // The body breaks off inside its second row, after late has been read in the first. That key
  // must be missing from the counts below.
  ASSERT_TRUE(c->Load_rows(page(R"({"code":"a","late":1},{"code":)")).err);
  // Large enough to be decoded by two threads: the second half's keys count too.
  std::string rows;
  // Rows 0 to 499 carry new_field and rows 500 to 999 carry tail_only.
  for (int i = 0; i < 1000; ++i)
    rows += std::string(i ? "," : "") + (i >= 500 ? R"({"tail_only":1})" : R"({"new_field":1})");
  ASSERT_EQ(c->Load_rows(page(rows)).count, 1000);
  // new_field is 2 from the first page plus 500 from the large one. The key other counts although
  // its value is null.
  std::map<std::string, int64_t, std::less<>> want{{"new_field", 502}, {"other", 1}, {"tail_only", 500}};
  EXPECT_EQ(c->Pgx_copier_get().Unknown_keys, want);
}
