/*
 * Checks how a copier collects errors, turns them into text and records a failed row. Server
 * errors carry structured fields, which one function lists as text and another uses to build a
 * short message and a detailed one. Those two texts are what the row-error record stores, as the
 * last test shows with a scripted database that keeps the statements it receives.
 */
#include "sync/copier/pgx_copier.h"

#include <gtest/gtest.h>

#include "fake_db.h"

namespace {

using Pg_error_fields = platform::pg::PgError;
using platform::Error;

TEST(PgxCopier, TrackErrorsAppendsInOrder) {
  copier::Pgx_copier pc;
  // An empty list is accepted and changes nothing, both before and between real errors.
  pc.Track_errors({});
  EXPECT_TRUE(pc.Errors.empty());
  Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  pc.Track_errors({a, b});
  pc.Track_errors({});
  pc.Track_errors({c});
  EXPECT_EQ(pc.Errors, (std::vector<Error>{a, b, c}));
}

TEST(PgxCopier, PgErrorToStringListsTheSetFieldsInOrder) {
  struct Case {
    std::string name;
    Pg_error_fields f;
    std::string want;
  };
  // Severity is set twice to the same word and must be printed once. Schema and table are joined
  // into a single entry, "Table: q.bc_customer".
  Pg_error_fields constraint;
  constraint.severity = constraint.severity_unlocalized = "ERROR";
  constraint.code = "23505";
  constraint.message = "duplicate key";
  constraint.schema_name = "q";
  constraint.table_name = "bc_customer";
  constraint.constraint_name = "bc_customer_pkey";
  Pg_error_fields column;
  // With a column name present, all three parts go into one Column entry and no Table entry is
  // written.
  column.schema_name = "q", column.table_name = "t", column.column_name = "c";
  Pg_error_fields positions;
  // An internal position equal to the main one is left out, so 12 appears once. Alone, or with a
  // different number, it is printed.
  positions.position = 12, positions.internal_position = 12;
  Pg_error_fields internal;
  internal.internal_position = 7;
  Pg_error_fields all;
  // Differs from the first case in that the two severities disagree, so both are listed. The
  // column name stays empty, which keeps the Table entry.
  all.severity = "FATAL", all.severity_unlocalized = "ERREUR", all.code = "XX000", all.message = "m";
  all.detail = "d", all.hint = "h", all.position = 3, all.internal_position = 4, all.internal_query = "iq";
  all.where = "w", all.schema_name = "s", all.table_name = "t", all.data_type_name = "int4";
  all.constraint_name = "k", all.file = "f.c", all.line = 99, all.routine = "r";
  const Case cases[] = {
      {"constraint", constraint,
       "Severity: ERROR, Code: 23505, Message: duplicate key, Table: q.bc_customer, ConstraintName: bc_customer_pkey"},
      {"column", column, "Column: q.t.c"},
      {"same positions", positions, "Position: 12"},
      {"internal only", internal, "InternalPosition: 7"},
      {"nothing", Pg_error_fields{}, ""},
      {"everything", all,
       "Severity: FATAL, SeverityUnlocalized: ERREUR, Code: XX000, Message: m, Detail: d, Hint: h, Position: 3, "
       "InternalPosition: 4, InternalQuery: iq, Where: w, Table: s.t, DataTypeName: int4, ConstraintName: k, "
       "File: f.c, Line: 99, Routine: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(copier::PgError_to_string(c.f), c.want) << c.name;
}

TEST(PgxCopier, ErrorToStringDetailsOnlyABareServerError) {
  Pg_error_fields f;
  f.severity = "ERROR", f.code = "22P02", f.message = "invalid input";
  // The payload carries the structured fields next to the message. Without it there would be
  // nothing to build the details from.
  Error server = Error::WithPayload("ERROR: invalid input (SQLSTATE 22P02)", std::make_shared<Pg_error_fields>(f));
  auto [s1, d1] = copier::Error_to_string(server);
  EXPECT_EQ(s1, "ERROR: invalid input (SQLSTATE 22P02)");
  EXPECT_EQ(d1, "Severity: ERROR, Code: 22P02, Message: invalid input");

  // Joining wraps the server error, and the fields are then no longer expanded: details and
  // message are the same text, with the parts on separate lines.
  Error joined = Error::Join({server, Error::New("pgw Exec_count failed for sql: x, command tag: ")});
  auto [s2, d2] = copier::Error_to_string(joined);
  EXPECT_EQ(s2, "ERROR: invalid input (SQLSTATE 22P02)\npgw Exec_count failed for sql: x, command tag: ");
  EXPECT_EQ(d2, s2);

  auto [s3, d3] = copier::Error_to_string(Error::New("plain"));
  EXPECT_EQ(s3, "plain");
  EXPECT_EQ(d3, "plain");
}

TEST(PgxCopier, HandleRowErrorReturnsTheInsertErrorUnchanged) {
  auto db = std::make_shared<copier_test::Fake_db>();
  copier::Pgx_copier pc;
  pc.Db = db;
  pc.Load_id = 3;
  // An empty error converts to false, so this means that the record was written.
  EXPECT_FALSE(pc.Handle_row_error(platform::Context::Background(), Error::New("e"), "uid", "{}"));
  db->row_error_failure = Error::New("down");
  // What comes back is the failure to write the record, not the row's own error "e" that was
  // passed in.
  EXPECT_EQ(pc.Handle_row_error(platform::Context::Background(), Error::New("e"), "uid", "{}"), db->row_error_failure);
  ASSERT_EQ(db->execs.size(), 2u);
  // The order is load id, row uid, message, details and the row's JSON. A plain error has no
  // fields to list, so message and details are both "e".
  EXPECT_EQ(db->execs[1].second, (dbw::Args{dbw::Value(int64_t{3}), std::string("uid"), std::string("e"),
                                            std::string("e"), std::string("{}")}));
}

}  // namespace
