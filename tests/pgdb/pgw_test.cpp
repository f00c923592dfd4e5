/*
 * Exercises the dbw wrapper and the platform::pg pool under it, mostly against a real server:
 * error text and fields, value conversion, bulk copy, cancellation, pool limits and lost
 * connections. PgwTest opens a handle and an empty t_pgw schema before each of its tests, and
 * CopyTest adds a table with columns of many kinds. An Error is true when something failed, so
 * EXPECT_FALSE around a call means that it succeeded. Failures from Exec, Query and CopyFrom hold
 * the cause first and then a line naming the call and its statement or table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <thread>

#include "common/pgfixture.h"
#include "dbw/pgw.h"
#include "platform/pg/codec.h"
#include "platform/pg/pg.h"

namespace {

using namespace std::chrono;
using dbw::Value;
using platform::Context;
using platform::Error;
using testing::HasSubstr;
using testing::StartsWith;

class PgwTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG();
    db = pgtest::New_pgw();
    ASSERT_TRUE(db);
    // Cleaning up before the test and not after it also removes what an earlier run left behind
    // when it was interrupted.
    pgtest::Must_exec(*db, "DROP SCHEMA IF EXISTS t_pgw CASCADE");
    pgtest::Must_exec(*db, "CREATE SCHEMA t_pgw");
  }
  void TearDown() override {
    if (db) db->Close();
  }
  std::unique_ptr<dbw::Pgw> db;
  Context bg = Context::Background();
};

// Splits at each newline and keeps empty pieces: "a\nb" gives two entries, "a\n" gives "a" and an
// empty one, and an empty string gives one empty entry. The last piece is added after the loop
// because no newline ends it.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = s.find('\n', start)) != std::string::npos; start = i + 1)
    out.push_back(s.substr(start, i - start));
  out.push_back(s.substr(start));
  return out;
}

TEST_F(PgwTest, ExecErrorJoinsServerErrorAndStatementWithFieldsKept) {
  pgtest::Must_exec(*db, "CREATE TABLE t_pgw.u (id int CONSTRAINT u_pk PRIMARY KEY)");
  pgtest::Must_exec(*db, "INSERT INTO t_pgw.u VALUES (1)");
  const std::string sql = "INSERT INTO t_pgw.u VALUES ($1)";
  Error e = db->Exec(bg, sql, {int32_t{1}});
  ASSERT_TRUE(e);
  auto lines = split_lines(e.message());
  ASSERT_EQ(lines.size(), 2u) << e.message();
  EXPECT_THAT(lines[0], StartsWith("duplicate key value violates unique constraint \"u_pk\""));
  // Nothing follows the last colon because a failed statement has no command tag.
  EXPECT_EQ(lines[1], "pgw Exec failed for sql: " + sql + ", command tag: ");
  EXPECT_EQ(platform::pg::Sqlstate(e), "23505");
  const auto* pe = e.As<platform::pg::PgError>();
  // Must be fatal, as the checks below dereference the pointer.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->severity, "ERROR");
  EXPECT_EQ(pe->schema_name, "t_pgw");
  EXPECT_EQ(pe->table_name, "u");
  EXPECT_EQ(pe->constraint_name, "u_pk");
  EXPECT_THAT(pe->detail, HasSubstr("(id)=(1)"));
  EXPECT_FALSE(pe->routine.empty());
  EXPECT_GT(pe->line, 0);

  // A syntax error reports its position.
  e = db->Exec(bg, "SELEC 1");
  ASSERT_TRUE(e);
  // PostgreSQL counts positions in characters from 1, and the misspelt word opens the statement.
  EXPECT_EQ(e.As<platform::pg::PgError>()->position, 1);
  EXPECT_EQ(platform::pg::Sqlstate(e), "42601");
}

TEST_F(PgwTest, ExecCountReportsRowsFromCommandTag) {
  pgtest::Must_exec(*db, "CREATE TABLE t_pgw.c (id int)");
  pgtest::Must_exec(*db, "INSERT INTO t_pgw.c SELECT generate_series(1, 5)");
  // The table holds 1 to 5, so the condition matches 1, 2 and 3 and the server's tag is UPDATE 3.
  auto n = db->Exec_count(bg, "UPDATE t_pgw.c SET id = id + 10 WHERE id <= $1", {int64_t{3}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // The tag of a CALL carries no row number, and that must read as a count of 0 and not as an
  // error.
  auto c = db->Exec_count(bg, "CALL etl.batch_load_update($1, NULL, NULL, NULL)", {int64_t{-1}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, 0);
  auto bad = db->Exec_count(bg, "UPDATE t_pgw.nope SET x = 1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("\npgw Exec_count failed for sql: UPDATE t_pgw.nope SET x = 1, command tag: "));
}

TEST_F(PgwTest, ExecWithoutArgumentsTakesSeveralStatements) {
  auto n = db->Exec_count(bg, "CREATE TABLE t_pgw.m (v int); INSERT INTO t_pgw.m VALUES (1), (2)");
  ASSERT_TRUE(n) << n.error().message();
  // CREATE TABLE has no row number in its tag, so the 2 comes from the INSERT.
  EXPECT_EQ(*n, 2);
  // A failing statement stops the rest and reports the server's error.
  Error e = db->Exec(bg, "INSERT INTO t_pgw.m VALUES (3); SELECT 1/0; INSERT INTO t_pgw.m VALUES (4)");
  EXPECT_EQ(platform::pg::Sqlstate(e), "22012");
  int64_t count = 0;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT count(*) FROM t_pgw.m")->Scan({&count}));
  // The row with 3 was inserted before the division failed, yet it is gone: PostgreSQL runs
  // several statements sent in one query string as a single transaction unless they contain
  // transaction commands.
  EXPECT_EQ(count, 2);
}

TEST_F(PgwTest, QueryErrorsAndEmptyResults) {
  auto [rows, err] = db->Query(bg, "SELECT * FROM t_pgw.missing");
  // Even a failed Query returns a rows object, so a caller can go through Next and Close without
  // checking for null.
  ASSERT_TRUE(rows);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("\npgw Query failed for sql: SELECT * FROM t_pgw.missing"));
  EXPECT_FALSE(rows->Next());
  rows->Close();

  int64_t x = 0;
  Error e = db->QueryRow(bg, "SELECT 1 WHERE false")->Scan({&x});
  // No rows is a sentinel that callers compare with, so it has to arrive without any statement
  // text around it.
  EXPECT_EQ(e, dbw::Err_no_rows());
  EXPECT_EQ(e.message(), "no rows in result set");
  e = db->QueryRow(bg, "SELECT 1, 2")->Scan({&x});
  EXPECT_THAT(e.message(), HasSubstr("number of field descriptions must equal number of destinations"));
  e = db->QueryRow(bg, "SELECT NULL::int")->Scan({&x});
  EXPECT_THAT(e.message(), HasSubstr("cannot scan NULL"));
  e = db->QueryRow(bg, "SELECT * FROM t_pgw.missing")->Scan({&x});
  EXPECT_EQ(platform::pg::Sqlstate(e), "42P01");
  EXPECT_EQ(split_lines(e.message()).size(), 1u);  // QueryRow adds no message of its own
}

// Every argument kind goes in as a parameter and comes back through every destination kind.
TEST_F(PgwTest, ParametersAndScanRoundTripEveryKind) {
  pgtest::Must_exec(*db,
                    "CREATE TABLE t_pgw.k (b boolean, i2 smallint, i4 integer, i8 bigint, d double precision, "
                    "t text, by bytea, ts timestamptz, iv interval, a4 integer[], a8 bigint[], j jsonb)");
  // The fraction is .123456 seconds, which uses the full microsecond resolution of timestamptz; a
  // coarser conversion would fail the equality check below.
  const dbw::SysTime ts = sys_days{2024y / 5 / 1} + 13h + 45min + 6s + 123456us;
  // The sum is 0.30000000000000004, which needs 17 significant digits, so a shorter text form
  // would not read back as the same double.
  const double d = 0.1 + 0.2;
  const std::string text = "Grüße, \"quotes\", tab\t and newline\n, backslash \\ and {braces}";
  // The explicit length of 5 is needed because the first byte is zero and a plain literal would
  // end there. The backslash and x at the end look like the prefix of bytea's hex form and must
  // come back as data.
  const dbw::Bytes bytes{std::string("\x00\x01\xff\\x", 5)};
  // The integers sit at edges: the smallest smallint, the largest integer, and -(2^53 + 1), which
  // a double cannot represent. The empty bigint array checks that empty and NULL stay distinct.
  dbw::Args args{true,
                 int16_t{-32768},
                 int32_t{2147483647},
                 int64_t{-9007199254740993},
                 d,
                 text,
                 bytes,
                 ts,
                 dbw::Interval{-(26h + 3min + 4s + 5us)},
                 std::vector<int32_t>{-3, 0, 7},
                 std::vector<int64_t>{},
                 dbw::Json{"{\"a\": [1, 2.5, null]}"}};
  pgtest::Must_exec(*db, "INSERT INTO t_pgw.k VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)", args);
  // Round brackets ask for twelve copies of the empty Value, which is sent as NULL, so the second
  // row is NULL throughout.
  pgtest::Must_exec(*db, "INSERT INTO t_pgw.k VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                    dbw::Args(12, Value{}));

  // The sort puts the filled row first and the NULL row second, the order in which the two Next
  // calls below expect them.
  auto [rows, err] =
      db->Query(bg, "SELECT b, i2, i4, i8, d, t, by, ts, iv, a4, a8, j::text FROM t_pgw.k ORDER BY b NULLS LAST");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(rows->Next());
  bool b = false;
  int16_t i2 = 0;
  int32_t i4 = 0;
  int64_t i8 = 0;
  double dd = 0;
  std::string t, j;
  dbw::Bytes by;
  dbw::SysTime got_ts;
  dbw::Interval iv{};
  std::vector<int32_t> a4;
  // Starts with one element, so the check for an empty result proves that Scan clears the vector
  // it is given.
  std::vector<int64_t> a8{1};
  Error e = rows->Scan({&b, &i2, &i4, &i8, &dd, &t, &by, &got_ts, &iv, &a4, &a8, &j});
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(b);
  EXPECT_EQ(i2, -32768);
  EXPECT_EQ(i4, 2147483647);
  EXPECT_EQ(i8, -9007199254740993);
  EXPECT_EQ(dd, d);  // exact
  EXPECT_EQ(t, text);
  EXPECT_EQ(by, bytes);
  EXPECT_EQ(got_ts, ts);
  EXPECT_EQ(iv, dbw::Interval{-(26h + 3min + 4s + 5us)});
  EXPECT_EQ(a4, (std::vector<int32_t>{-3, 0, 7}));
  EXPECT_TRUE(a8.empty());
  EXPECT_EQ(j, "{\"a\": [1, 2.5, null]}");

  ASSERT_TRUE(rows->Next());
  // The optionals start out holding values, so finding them empty later shows that Scan reset
  // them.
  std::optional<bool> ob = true;
  std::optional<int32_t> o4 = 1;
  std::optional<int64_t> o8 = 1;
  std::optional<double> od = 1;
  std::optional<std::string> ot = "x", oj = "x";
  std::optional<dbw::SysTime> ots = ts;
  std::optional<dbw::Interval> oiv = 1s;
  dbw::Bytes nb;
  std::vector<int32_t> n4;
  std::vector<int64_t> n8;
  int16_t n2 = 0;
  // NULL into a plain destination fails, into an optional one reads as absent.
  e = rows->Scan({&ob, &n2, &o4, &o8, &od, &ot, &nb, &ots, &oiv, &n4, &n8, &oj});
  EXPECT_THAT(e.message(), HasSubstr("dest[1]"));
  std::optional<int32_t> o2 = 5;
  // Scans the same row again without another Next, which the failed attempt must not prevent. For
  // NULL the destination's type need not match the column: an optional string stands in for bytea
  // and both arrays, and an optional int32_t for the smallint.
  e = rows->Scan({&ob, &o2, &o4, &o8, &od, &ot, &oj, &ots, &oiv, &oj, &oj, &oj});
  ASSERT_FALSE(e) << e.message();
  EXPECT_FALSE(ob || o2 || o4 || o8 || od || ot || oj || ots || oiv);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  rows->Close();

  // Special doubles and extreme times survive the text form.
  for (double v : {std::numeric_limits<double>::infinity(), -0.0, 1e-308, 5e-324, 1.7976931348623157e308}) {
    double back = 0;
    ASSERT_FALSE(db->QueryRow(bg, "SELECT $1::float8", {v})->Scan({&back}));
    EXPECT_EQ(back, v);
  }
  double nan = 0;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT $1::float8", {std::nan("")})->Scan({&nan}));
  // NaN is unequal even to itself, so the equality used in the loop above would not work here.
  EXPECT_TRUE(std::isnan(nan));
  dbw::SysTime back_ts;
  // Lies before both the 1970 epoch of the system clock and PostgreSQL's own epoch of 2000, so the
  // offset is negative; the extra microsecond would expose wrong rounding of negative values.
  const dbw::SysTime old = sys_days{1900y / 1 / 1} + 1us;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT $1::timestamptz", {old})->Scan({&back_ts}));
  EXPECT_EQ(back_ts, old);
}

TEST_F(PgwTest, TextParametersRejectNulAndInvalidUtf8) {
  pgtest::Must_exec(*db, "CREATE TABLE t_pgw.s (t text)");
  // The length of 3 keeps the zero byte and the b after it; built from the bare literal the string
  // would be just "a".
  Error e = db->Exec(bg, "INSERT INTO t_pgw.s VALUES ($1)", {std::string("a\0b", 3)});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("NUL byte"));
  e = db->Exec(bg, "INSERT INTO t_pgw.s VALUES ($1)", {std::string("bad \xff\xfe here")});
  ASSERT_TRUE(e);
  EXPECT_EQ(platform::pg::Sqlstate(e), "22021");
  int64_t n = -1;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT count(*) FROM t_pgw.s")->Scan({&n}));
  EXPECT_EQ(n, 0);
}

// A row source over a vector of rows that can fail at a given row.
class vec_source : public dbw::CopyFromSource {
 public:
  // fail_at counts rows from zero. The default of -1 matches no row, since Values is called after
  // Next has moved i_ to 0 or beyond.
  explicit vec_source(std::vector<std::vector<Value>> rows, int fail_at = -1)
      : rows_(std::move(rows)), fail_at_(fail_at) {}
  Error Err() const override { return {}; }
  // i_ starts one before the first row, so the first call moves to row 0, and an empty source
  // returns false at once.
  bool Next() override { return ++i_ < static_cast<int>(rows_.size()); }
  Error Values(std::vector<Value>& out) override {
    // The failure is reported by Values alone while Err stays empty, so CopyFrom has to act on
    // what Values returns.
    if (i_ == fail_at_) return Error::New("source broke at row " + std::to_string(i_));
    out = rows_[i_];
    return {};
  }

 private:
  std::vector<std::vector<Value>> rows_;
  int fail_at_;
  int i_ = -1;
};

class CopyTest : public PgwTest {
 protected:
  void SetUp() override {
    PgwTest::SetUp();
    // A skip inside the base SetUp returns only from that function. Without this check the next
    // line would use a db that was not opened.
    if (IsSkipped()) return;
    pgtest::Must_exec(*db,
                      "CREATE TABLE t_pgw.cp (id bigint NOT NULL, i4 integer, d double precision, t text, by bytea, "
                      "ts timestamptz, b boolean, iv interval, a4 integer[], j jsonb)");
  }
  int64_t count() {
    int64_t n = -1;
    EXPECT_FALSE(db->QueryRow(bg, "SELECT count(*) FROM t_pgw.cp")->Scan({&n}));
    return n;
  }
  // The values follow the order of cols, and each row can be told from its index. Row 3 has id 3,
  // i4 6, d 1.0, t "row 3", a time 3 seconds after the epoch, b false, a4 {3, -3} and j {"i":3}.
  std::vector<std::vector<Value>> make_rows(int n) {
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < n; ++i)
      rows.push_back({int64_t{i}, int32_t{i * 2}, i / 3.0, "row " + std::to_string(i), dbw::Bytes{"\x01\x02"},
                      dbw::SysTime{} + seconds(i), i % 2 == 0, dbw::Interval{i}, std::vector<int32_t>{i, -i},
                      dbw::Json{"{\"i\":" + std::to_string(i) + "}"}});
    return rows;
  }
  const std::vector<std::string> table{"t_pgw", "cp"};
  const std::vector<std::string> cols{"id", "i4", "d", "t", "by", "ts", "b", "iv", "a4", "j"};
};

TEST_F(CopyTest, CopiesAllKindsExactly) {
  vec_source src(make_rows(3000));
  auto n = db->CopyFrom(bg, table, cols, src);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3000);
  EXPECT_EQ(count(), 3000);
  double d = 0;
  std::string t;
  dbw::SysTime ts;
  std::vector<int32_t> a;
  std::string j;
  ASSERT_FALSE(
      db->QueryRow(bg, "SELECT d, t, ts, a4, j::text FROM t_pgw.cp WHERE id = 1000")->Scan({&d, &t, &ts, &a, &j}));
  // A third of 1000 has no exact binary form, so equality here shows that no digit was lost on the
  // way in or out.
  EXPECT_EQ(d, 1000 / 3.0);
  EXPECT_EQ(t, "row 1000");
  EXPECT_EQ(ts, dbw::SysTime{} + 1000s);
  EXPECT_EQ(a, (std::vector<int32_t>{1000, -1000}));
  // The source wrote no space after the colon; jsonb stores the parsed value and prints it with
  // one.
  EXPECT_EQ(j, "{\"i\": 1000}");

  vec_source empty({});
  auto z = db->CopyFrom(bg, table, cols, empty);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0);
}

// A source that writes (bigint, text) rows in binary COPY form itself: CopyFrom
// must take its binary rows when it accepts the columns' types, and its Values
// when it declines them; the rows arrive the same either way.
class binary_source : public dbw::CopyFromSource {
 public:
  explicit binary_source(int n) : n_(n) {}
  Error Err() const override { return {}; }
  bool Next() override { return ++i_ < n_; }
  Error Values(std::vector<Value>& out) override {
    // Both row methods count their calls, which lets the test tell afterwards which path CopyFrom
    // took.
    ++value_rows;
    out = {int64_t{i_}, "row " + std::to_string(i_)};
    return {};
  }
  // Accepts just two columns, bigint then text, in the order they are copied. Any other list makes
  // CopyFrom fall back to Values.
  bool WritesBinaryRows(std::span<const unsigned> types) const override {
    namespace oid = platform::pg::oid;
    return types.size() == 2 && types[0] == oid::kInt8 && types[1] == oid::kText;
  }
  // Writes the field count first and then the fields in column order, the layout of a row in
  // PostgreSQL's binary COPY format. For i_ = 5 that is a count of 2, the bigint 5 and the text
  // "row 5". A count that disagrees with the column list would make the server reject the copy.
  Error BinaryRow(std::string& buf) override {
    namespace put = platform::pg::copy_field;
    ++binary_rows;
    put::Count(buf, 2);
    put::Int8(buf, i_);
    put::Bytes(buf, "row " + std::to_string(i_));
    return {};
  }
  int binary_rows = 0, value_rows = 0;

 private:
  int n_;
  int i_ = -1;
};

TEST_F(CopyTest, SourceWritesBinaryRowsOnlyForTypesItAccepts) {
  struct Case {
    const char* name;
    std::vector<std::string> cols;
    bool binary;
  } cases[] = {{"bigint and text", {"id", "t"}, true}, {"integer and text", {"i4", "t"}, false}};
  // The column is NOT NULL, so leaving it out of the copy would otherwise fail on the first row.
  pgtest::Must_exec(*db, "ALTER TABLE t_pgw.cp ALTER COLUMN id SET DEFAULT 0");  // for the case without it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write a row with the text 'row 1234'; left in place, the first case's row has
    // NULL in i4 and could be the one read back.
    pgtest::Must_exec(*db, "TRUNCATE t_pgw.cp");
    binary_source src(2000);
    auto n = db->CopyFrom(bg, table, c.cols, src);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2000);
    EXPECT_EQ(src.binary_rows, c.binary ? 2000 : 0);
    EXPECT_EQ(src.value_rows, c.binary ? 0 : 2000);
    int64_t k = -1;
    std::string t;
    // The cast lets the same int64_t destination read either the bigint or the integer column.
    ASSERT_FALSE(
        db->QueryRow(bg, "SELECT " + c.cols[0] + "::bigint, t FROM t_pgw.cp WHERE t = 'row 1234'")->Scan({&k, &t}));
    EXPECT_EQ(k, 1234);
    EXPECT_EQ(t, "row 1234");
  }
}

TEST_F(CopyTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    // Damages the good rows in place before they are handed to the source.
    std::function<void(std::vector<std::vector<Value>>&)> spoil;
    int fail_at;
    const char* want;  // substring of the error
    const char* sqlstate;
  };
  // Indexes in the lambdas count from zero while messages count from one, so r[7][1] is reported
  // as row 8, column 2. The byte C3 opens a two-byte UTF-8 sequence that 28 cannot finish. 2^40 is
  // 1099511627776, which fits the int64_t but not an integer column whose limit is 2147483647. A
  // zero byte in copied text is refused by the server, whereas a statement parameter gets its own
  // NUL byte message.
  std::vector<Case> cases = {
      {"source error", [](auto&) {}, 2500, "source broke at row 2500", ""},
      {"server error mid-copy", [](auto& r) { r[2500][0] = Value{}; }, -1, "null value in column \"id\"", "23502"},
      {"invalid utf-8", [](auto& r) { r[10][3] = std::string("x\xc3\x28"); }, -1, "invalid byte sequence", "22021"},
      {"nul byte", [](auto& r) { r[10][3] = std::string("a\0b", 3); }, -1, "invalid byte sequence", "22021"},
      {"value of the wrong kind", [](auto& r) { r[7][1] = std::string("seven"); }, -1, "row 8: column 2", ""},
      {"integer out of range", [](auto& r) { r[7][1] = int64_t{1} << 40; }, -1, "out of range for integer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because spoil changes the rows.
    auto rows = make_rows(3000);
    c.spoil(rows);
    vec_source src(rows, c.fail_at);
    auto n = db->CopyFrom(bg, table, cols, src);
    ASSERT_FALSE(n);
    EXPECT_THAT(n.error().message(), HasSubstr(c.want));
    EXPECT_THAT(n.error().message(),
                HasSubstr("\npgw CopyFrom failed for table: [t_pgw cp], columns: [id i4 d t by ts b iv a4 j]"));
    // Only errors sent by the server have an SQLSTATE; failures in the source or in converting a
    // value arise on the client side.
    EXPECT_EQ(platform::pg::Sqlstate(n.error()), c.sqlstate);
    // Holds even where 2500 good rows came first, because a COPY that fails keeps none of its
    // rows.
    EXPECT_EQ(count(), 0);
  }
  // A refused row early in a copy of many chunks reports the server's error.
  auto rows = make_rows(60000);
  // The server can refuse row 10 while the client is still sending the other thousands, and the
  // caller must see that refusal and not merely a broken transfer.
  rows[10][0] = Value{};
  vec_source big(rows);
  auto n = db->CopyFrom(bg, table, cols, big);
  ASSERT_FALSE(n);
  EXPECT_EQ(platform::pg::Sqlstate(n.error()), "23502") << n.error().message();
  EXPECT_EQ(count(), 0);
  // The pool is still sound afterwards.
  vec_source ok(make_rows(2));
  ASSERT_TRUE(db->CopyFrom(bg, table, cols, ok));
  EXPECT_EQ(count(), 2);
}

TEST_F(CopyTest, CancellationDuringCopyWritesNothing) {
  // A source that ends the copy's context part way through, as a cancelled run does.
  class cancelling_source : public vec_source {
   public:
    cancelling_source(std::vector<std::vector<Value>> rows, platform::CancelFunc c)
        : vec_source(std::move(rows)), cancel_(std::move(c)) {}
    Error Values(std::vector<Value>& out) override {
      // Fires on the 20000th of 30000 rows and still returns that row normally, so it is the
      // context and not a source error that has to stop the copy.
      if (++n_ == 20000) cancel_();
      return vec_source::Values(out);
    }

   private:
    platform::CancelFunc cancel_;
    int n_ = 0;
  };
  auto [ctx, cancel] = platform::WithCancel(bg);
  cancelling_source src(make_rows(30000), cancel);
  auto n = db->CopyFrom(ctx, table, cols, src);
  ASSERT_FALSE(n);
  EXPECT_TRUE(platform::IsCanceled(n.error())) << n.error().message();
  EXPECT_EQ(count(), 0);
}

TEST_F(CopyTest, MissingTableNamesTableAndColumns) {
  vec_source src(make_rows(1));
  // The source's row holds ten values for two columns, yet the missing table is what gets
  // reported.
  auto n = db->CopyFrom(bg, {"q", "bc_nope"}, {"a", "b"}, src);
  ASSERT_FALSE(n);
  auto lines = split_lines(n.error().message());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "pgw CopyFrom failed for table: [q bc_nope], columns: [a b]");
  EXPECT_EQ(platform::pg::Sqlstate(n.error()), "42P01");
}

TEST_F(PgwTest, CancellationAndDeadlinesAbandonTheStatement) {
  {
    auto [ctx, cancel] = platform::WithCancel(bg);
    std::jthread canceller([cancel] {
      // Gives the statement time to reach the server, so that the cancellation interrupts a
      // running query.
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    auto start = steady_clock::now();
    Error e = db->Exec(ctx, "SELECT pg_sleep(20)");
    // Well under the 20 seconds of the sleep, so returning in time proves that the call did not
    // wait for the statement to finish.
    EXPECT_LT(steady_clock::now() - start, 5s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(platform::IsCanceled(e)) << e.message();
    EXPECT_THAT(e.message(), StartsWith("context canceled\npgw Exec failed for sql: SELECT pg_sleep(20)"));
  }
  {
    auto [ctx, cancel] = platform::WithTimeout(bg, 150ms);
    platform::CancelOnExit guard{cancel};
    auto [rows, e] = db->Query(ctx, "SELECT pg_sleep(20)");
    ASSERT_TRUE(e);
    // A timeout must stay distinguishable from a cancellation, which the block above checks with
    // IsCanceled.
    EXPECT_TRUE(platform::IsDeadlineExceeded(e)) << e.message();
  }
  {
    // A context that ended before the call never reaches the server.
    auto [ctx, cancel] = platform::WithCancel(bg);
    cancel();
    int64_t x = 0;
    EXPECT_TRUE(platform::IsCanceled(db->QueryRow(ctx, "SELECT 1")->Scan({&x})));
  }
  // The pool carries on.
  int64_t one = 0;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT 1")->Scan({&one}));
  EXPECT_EQ(one, 1);
}

TEST_F(PgwTest, ExhaustedPoolWaitsUntilContextEnds) {
  auto pool = dbw::New_connection_pool(bg, {.Conn_str = pgtest::Conn_str(), .Min_conns = 0, .Max_conns = 1});
  ASSERT_TRUE(pool);
  auto one = dbw::New_pgw_with_timeout(*pool, 200);
  {
    // Takes the only connection there is, so the statements below have to wait for it.
    auto lease = (*pool)->Acquire(bg);
    ASSERT_TRUE(lease);
    auto [ctx, cancel] = platform::WithTimeout(bg, 200ms);
    platform::CancelOnExit guard{cancel};
    Error e = one->Exec(ctx, "SELECT 1");
    EXPECT_TRUE(platform::IsDeadlineExceeded(e)) << e.message();
    // Exec_fresh_ctx waits at most its own timeout.
    e = one->Exec_fresh_ctx("SELECT 1");
    EXPECT_TRUE(platform::IsDeadlineExceeded(e)) << e.message();
    EXPECT_THAT(e.message(), HasSubstr("\npgw Exec_fresh_ctx failed for sql: SELECT 1, command tag: "));

    // A waiter gets the connection as soon as it comes back.
    std::jthread holder([l = std::move(*lease)]() mutable {
      std::this_thread::sleep_for(100ms);
      // Assigning an empty Lease gives up the one held, which returns the connection after 100 ms,
      // long before the 5 seconds of the waiting call run out. The lambda is mutable because it
      // changes its captured lease.
      l = platform::pg::Lease();
    });
    auto [ctx2, cancel2] = platform::WithTimeout(bg, 5s);
    platform::CancelOnExit guard2{cancel2};
    EXPECT_FALSE(one->Exec(ctx2, "SELECT 1"));
  }
  one->Close();
}

TEST_F(PgwTest, ReservedSliceKeepsStatusReadsAndRunsFromStarvingEachOther) {
  platform::pg::PoolConfig cfg;
  cfg.conn_str = pgtest::Conn_str();
  cfg.max_conns = 3;
  // Of the three connections one is set aside for status reads, which leaves two for the runs.
  cfg.reserved_conns = 1;
  auto pool = platform::pg::Pool::New(bg, cfg);
  ASSERT_TRUE(pool);
  auto runs = dbw::New_pgw_with_timeout(*pool, 1000);
  auto status = dbw::New_pgw_with_timeout(*pool, 1000, platform::pg::Slice::Reserved);
  // Runs a trivial statement under its own deadline: no error means a connection was obtained
  // within t, and a deadline error means the call was still waiting.
  auto within = [&](dbw::DBW& d, std::chrono::milliseconds t) {
    auto [ctx, cancel] = platform::WithTimeout(bg, t);
    platform::CancelOnExit guard{cancel};
    return d.Exec(ctx, "SELECT 1");
  };
  {
    // Every connection the runs may have is held: a status read still gets
    // one at once, and a third run waits.
    std::vector<platform::pg::Lease> held;
    for (int i = 0; i < 2; ++i) {
      auto l = (*pool)->Acquire(bg);
      ASSERT_TRUE(l) << l.error().message();
      // Each lease keeps its connection until the vector goes out of scope, so the share stays
      // used up during both checks.
      held.push_back(std::move(*l));
    }
    EXPECT_FALSE(within(*status, 2s));
    EXPECT_TRUE(platform::IsDeadlineExceeded(within(*runs, 200ms)));
  }
  {
    // And the other way: status reads holding their share never take the runs'.
    auto l = (*pool)->Acquire(bg, platform::pg::Slice::Reserved);
    ASSERT_TRUE(l);
    // With the one reserved connection in use, a second status read waits although the runs' two
    // are free.
    EXPECT_TRUE(platform::IsDeadlineExceeded(within(*status, 200ms)));
    EXPECT_FALSE(within(*runs, 2s));
  }
  // A reserved share must leave the runs at least one connection.
  cfg.reserved_conns = 3;
  EXPECT_FALSE(platform::pg::Pool::New(bg, cfg));
  (*pool)->Close();
}

TEST_F(PgwTest, PoolOpensTheMinimumInTheBackgroundAndTrimsIdleAboveIt) {
  platform::pg::PoolConfig cfg;
  cfg.conn_str = pgtest::Conn_str();
  cfg.min_conns = 2;
  cfg.max_conns = 4;
  // Idle connections above the minimum expire after 200 ms and are looked for every 50 ms, which
  // fits easily into the two seconds that wait_for allows.
  cfg.max_conn_idle_time = std::chrono::milliseconds(200);
  cfg.health_check_period = std::chrono::milliseconds(50);
  auto pool = platform::pg::Pool::New(bg, cfg);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->stats().total, 0);  // nothing opened by creation itself
  // Polls up to 100 times, 20 ms apart, so about two seconds, and evaluates the condition once
  // more at the end to give the final answer.
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 100 && !pred(); ++i) std::this_thread::sleep_for(20ms);
    return pred();
  };
  EXPECT_TRUE(wait_for([&] { return (*pool)->stats().idle == 2; }));
  {
    std::vector<platform::pg::Lease> held;
    // Holding four at once makes the pool grow past its minimum of two; one after another, the
    // same connection could be reused.
    for (int i = 0; i < 4; ++i) {
      auto l = (*pool)->Acquire(bg);
      ASSERT_TRUE(l) << l.error().message();
      held.push_back(std::move(*l));
    }
    EXPECT_EQ((*pool)->stats().total, 4);
  }
  // The leases are back by now, and trimming has to stop at the minimum of two and not go on to
  // zero.
  EXPECT_TRUE(wait_for([&] { return (*pool)->stats().total == 2; }));
  (*pool)->Close();
  EXPECT_EQ((*pool)->stats().total, 0);
  // A closed pool hands out nothing more.
  EXPECT_FALSE((*pool)->Acquire(bg));
}

TEST_F(PgwTest, ConcurrentCallersShareAtMostMaxConnections) {
  // The application name marks this pool's sessions, so the query on pg_stat_activity below leaves
  // out those of the fixture's db.
  auto pool = dbw::New_connection_pool(
      bg, {.Conn_str = pgtest::Conn_str() + " application_name=tw_shared", .Min_conns = 0, .Max_conns = 3});
  ASSERT_TRUE(pool);
  auto shared = dbw::New_pgw_with_timeout(*pool, 5000);
  std::atomic<int> failures{0};
  std::atomic<int64_t> peak{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&, w] {
        for (int i = 0; i < 40; ++i) {
          int64_t v = 0;
          // Each call asks for its own number, for example 205 for worker 2 at step 5. Since i
          // stays below 100 no two calls share one, and a reply handed to the wrong caller shows
          // up as a mismatch.
          if (shared->QueryRow(bg, "SELECT $1::bigint FROM pg_sleep(0.001)", {int64_t{w * 100 + i}})->Scan({&v}) ||
              v != w * 100 + i)
            ++failures;
        }
      });
    // Samples the number of sessions through the separate fixture handle while the workers run, so
    // the limit is checked as the server sees it.
    for (int i = 0; i < 20; ++i) {
      int64_t n = 0;
      ASSERT_FALSE(
          db->QueryRow(bg, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tw_shared'")->Scan({&n}));
      peak = std::max<int64_t>(peak, n);
      std::this_thread::sleep_for(5ms);
    }
  }
  // Leaving the block above destroyed the jthreads and so joined them, which makes the counter
  // final.
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 3);
  EXPECT_LE((*pool)->stats().total, 3);
  shared->Close();
}

TEST_F(PgwTest, FreshContextIgnoresCallersCancellation) {
  pgtest::Must_exec(*db, "CREATE TABLE t_pgw.f (v int)");
  auto [ctx, cancel] = platform::WithCancel(bg);
  cancel();
  EXPECT_TRUE(platform::IsCanceled(db->Exec(ctx, "INSERT INTO t_pgw.f VALUES (1)")));
  EXPECT_FALSE(db->Exec_fresh_ctx("INSERT INTO t_pgw.f VALUES ($1)", {int32_t{2}}));
  int64_t v = 0;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT sum(v) FROM t_pgw.f")->Scan({&v}));
  // Only the second insert arrived; had the cancelled one run as well, the sum would be 3.
  EXPECT_EQ(v, 2);

  // The 0 leaves the fresh context no time at all, so the call ends with an expired deadline.
  auto zero = pgtest::New_pgw(2, 0);
  Error e = zero->Exec_fresh_ctx("INSERT INTO t_pgw.f VALUES (3)");
  EXPECT_TRUE(platform::IsDeadlineExceeded(e)) << e.message();
  zero->Close();
}

// Uses no fixture because none of these checks needs a running server.
TEST(PoolConfigTest, BadSettingsAndUnreachableServer) {
  auto bg = Context::Background();
  // The text of a broken connection string may hold a password: never echoed.
  auto bad = dbw::New_connection_pool(bg, {.Conn_str = "host=x password=hunter2 port", .Max_conns = 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid connection string");
  EXPECT_FALSE(dbw::New_connection_pool(bg, {.Conn_str = "host=x", .Max_conns = 0}));

  // Nothing listens there: creating the pool succeeds, the first statement fails clearly.
  auto pool = dbw::New_connection_pool(
      bg, {.Conn_str = "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2", .Min_conns = 1, .Max_conns = 2});
  ASSERT_TRUE(pool) << pool.error().message();
  auto db = dbw::New_pgw_with_timeout(*pool, 1000);
  Error e = db->Exec(bg, "SELECT 1");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("failed to connect"));
  EXPECT_THAT(e.message(), HasSubstr("pgw Exec failed for sql: SELECT 1"));
  db->Close();
}

TEST_F(PgwTest, ConnectionKilledMidStatementFailsThatStatementOnly) {
  Error sleeper;
  std::jthread t([&] { sleeper = db->Exec(bg, "SELECT pg_sleep(5) /* victim */"); });
  int64_t killed = 0;
  // Tries for about two seconds, less than the five the victim sleeps, until its statement has
  // become visible to the server.
  for (int i = 0; i < 100 && killed == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    // Goes over another connection, since the first is busy sleeping. The pid condition keeps this
    // query from ending its own session.
    ASSERT_FALSE(db->QueryRow(bg,
                              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE query LIKE '%/* victim */' AND pid <> pg_backend_pid()")
                     ->Scan({&killed}));
  }
  // sleeper is written by the other thread and may be read only after this join.
  t.join();
  ASSERT_EQ(killed, 1);
  ASSERT_TRUE(sleeper);
  EXPECT_THAT(sleeper.message(), HasSubstr("pgw Exec failed for sql: SELECT pg_sleep(5) /* victim */"));
  // Several statements in a row, so that a dead connection put back into the pool would be likely
  // to turn up.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(db->Exec(bg, "SELECT 1"));
}

TEST_F(PgwTest, ServerRestartDoesNotPoisonThePool) {
  std::string conn = pgtest::Conn_str();
  auto host_at = conn.find("host=");
  ASSERT_NE(host_at, std::string::npos);
  // Takes the text between "host=" and the next space. With "host=/tmp/pg/sock port=1" the space
  // is at 17, so 17 - 0 - 5 gives 12 characters, "/tmp/pg/sock", and cutting at the last slash
  // leaves "/tmp/pg" for the script. If host is the last setting, find returns npos and substr
  // stops at the end of the string.
  std::string host = conn.substr(host_at + 5, conn.find(' ', host_at) - host_at - 5);
  std::string dir = host.substr(0, host.rfind('/'));
  // Fill the pool with idle connections.
  std::vector<std::jthread> ts;
  // The four sleeps overlap, so each needs a connection of its own. Clearing the vector joins the
  // threads, after which the connections are idle in the pool.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_FALSE(db->Exec(bg, "SELECT pg_sleep(0.2)")); });
  ts.clear();
  ASSERT_EQ(std::system((std::string(TARNWAY_PGTEST_SH) + " restart " + dir).c_str()), 0);
  // Eight statements against at most four stale connections: the pool has to replace those that
  // the restart cut off without letting one statement fail.
  for (int i = 0; i < 8; ++i) {
    int64_t v = 0;
    Error e = db->QueryRow(bg, "SELECT $1::bigint", {int64_t{i}})->Scan({&v});
    EXPECT_FALSE(e) << "statement " << i << ": " << e.message();
    EXPECT_EQ(v, i);
  }
}

}  // namespace
