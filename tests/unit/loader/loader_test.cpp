// What the bookkeeping and the status store send to the database, checked
// against a recording DBW; the behaviour of the procedures is tested against
// PostgreSQL under tests/pgdb.
#include "sync/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/loader.h"
#include "unit/loader/fake_dbw.h"

namespace {

using namespace std::chrono;
using dbw::SysTime;
using dbw::Value;
using platform::Context;
using platform::Error;

// Checks the exact statements that loader::Loader and db::Loader issue: a test calls one method,
// then compares the operation, SQL and arguments that the fake recorded last. Methods that read a
// row back need their answer pushed to `row_answers` first, and answers are used in the order
// pushed. The remaining tests cover helpers that turn contexts, errors and times into stored
// values. This fixed time, 13:00 UTC on 1 May 2024, keeps the expected arguments repeatable.
const SysTime kT = sys_days{2024y / 5 / 1} + 13h;

// GoogleTest builds a new fixture for each test, so recorded calls and unused answers do not leak
// from one test to the next.
class BookkeepingStatements : public testing::Test {
 protected:
  // Must be declared before the loader, which is initialised from it: members are built in
  // declaration order.
  std::shared_ptr<fake::DBW> db = std::make_shared<fake::DBW>();
  loader::Loader l{db};
  Context bg = Context::Background();
  // Needs at least one recorded call. The reference can dangle once another call is recorded, so
  // fetch it anew after each method.
  const fake::Call& last() { return db->calls.back(); }
};

TEST_F(BookkeepingStatements, BatchLoadCalls) {
  // The row that the CALL returns for its output parameter, written as NULL in the SQL; the id 41
  // is scanned from it.
  db->row_answers.push_back({{int64_t{41}}, {}});
  auto id = l.New_batch_load(bg, "pre", enum_::LOAD_SCOPE_INCREMENTAL, "ann", {-3, -18}, std::nullopt, "{\"a\":1}");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 41);
  EXPECT_EQ(last().op, "QueryRow");
  EXPECT_EQ(last().sql, "CALL etl.batch_load_new($1, $2, $3, $4, $5, $6, NULL)");
  // The scope travels as a small integer, 2 for incremental; the absent time becomes NULL, and the
  // JSON text is wrapped in its own type rather than sent as a plain string.
  EXPECT_EQ(last().args, (dbw::Args{std::string("pre"), int16_t{2}, std::string("ann"), std::vector<int64_t>{-3, -18},
                                    Value{}, dbw::Json{"{\"a\":1}"}}));

  // No tables: the list is NULL; a failed scan gives the error and no id.
  db->row_answers.push_back({{}, Error::New("down")});
  auto failed = l.New_batch_load(bg, "", enum_::LOAD_SCOPE_FULL, "", {}, kT, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "down");
  EXPECT_EQ(last().args[3], Value{});
  EXPECT_EQ(last().args[4], Value{kT});

  // Mind the two meanings of the truth test: a returned Error is true when something failed, while
  // a Result, as above, is true when it holds a value.
  ASSERT_FALSE(l.Start_batch_load(bg, 41, kT));
  EXPECT_EQ(last().op, "Exec");
  EXPECT_EQ(last().sql, "CALL etl.batch_load_began($1, $2)");
  EXPECT_EQ(last().args, (dbw::Args{int64_t{41}, kT}));

  ASSERT_FALSE(l.Update_batch_load_add_no_change_tables(41, -3));
  // This route takes no context from the caller, so a batch that was cancelled can still have its
  // results written.
  EXPECT_EQ(last().op, "Exec_fresh_ctx");
  EXPECT_EQ(last().sql, "CALL etl.sync_result_update($1, $2, $3)");
  EXPECT_EQ(last().args, (dbw::Args{int64_t{41}, int64_t{-3}, std::string("No Change")}));

  // Several at once, in one call.
  ASSERT_FALSE(l.Update_batch_load_add_no_change_tables_all(41, {-3, -18}));
  EXPECT_EQ(last().op, "Exec_fresh_ctx");
  EXPECT_EQ(last().sql, "CALL etl.sync_result_update_all($1, $2, $3)");
  EXPECT_EQ(last().args, (dbw::Args{int64_t{41}, std::vector<int64_t>{-3, -18}, std::string("No Change")}));
}

TEST_F(BookkeepingStatements, BatchLoadEndsAndCancellations) {
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    // A Value rather than a vector, because the expected argument is either an array or NULL.
    Value want_ids;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{{"tables without rows", {-3}, Value{std::vector<int64_t>{-3}}, ""},
                                         {"cancelled by the user", {}, Value{}, "Cancelled by user at x"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(l.End_batch_load(7, c.ids, c.msg));
    EXPECT_EQ(last().op, "Exec_fresh_ctx");
    EXPECT_EQ(last().sql, "CALL etl.batch_load_ended($1, $2, $3, NULL, NULL, NULL, NULL)");
    // Empty inputs are treated differently: an empty id list is sent as NULL, but an empty message
    // stays an empty string.
    EXPECT_EQ(last().args, (dbw::Args{int64_t{7}, c.want_ids, c.msg}));
  }
  ASSERT_FALSE(l.Cancelling_batch_load(bg, 5));
  // Marks the batch as being cancelled without ending it; the two NULLs are the refresh dates that
  // Set_model_refresh_dates fills through the same procedure.
  EXPECT_EQ(last().sql, "CALL etl.batch_load_update($1, $2, NULL, NULL)");
  EXPECT_EQ(last().args, (dbw::Args{int64_t{5}, std::string("Cancelling")}));
  ASSERT_FALSE(l.Cancel_batch_load(bg, 5, "context canceled"));
  // Cancelling ends the batch through the same procedure as End_batch_load, with the table ids
  // fixed as NULL in the SQL, so the message moves to $2.
  EXPECT_EQ(last().sql, "CALL etl.batch_load_ended($1, NULL, $2, NULL, NULL, NULL, NULL)");
  EXPECT_EQ(last().args, (dbw::Args{int64_t{5}, std::string("context canceled")}));
  // Two output columns, matching the two NULLs in the CALL.
  db->row_answers.push_back({{int64_t{2}, int64_t{3}}, {}});
  ASSERT_FALSE(l.Close_unfinished_batch_loads(bg));
  EXPECT_EQ(last().op, "QueryRow");
  EXPECT_EQ(last().sql, "CALL etl.close_unfinished_batch_loads(NULL, NULL)");
}

TEST_F(BookkeepingStatements, FindPriorModifiedAtDropsOneTrailingSlash) {
  struct Case {
    std::string in, sent;
    Value answer;
    std::optional<SysTime> want;
  };
  // Only one slash goes, so "base//" is sent as "base/", and an address without a trailing slash
  // is sent unchanged.
  for (const auto& c : std::vector<Case>{{"https://h/base/", "https://h/base", Value{kT}, kT},
                                         {"https://h/base//", "https://h/base/", Value{}, std::nullopt},
                                         {"https://h/base", "https://h/base", Value{}, std::nullopt}}) {
    SCOPED_TRACE(c.in);
    db->row_answers.push_back({{c.answer}, {}});
    auto got = l.Find_prior_modified_at(bg, 18, c.in);
    // Finding no earlier time is a success that holds an empty optional, which differs from the
    // failed Result checked after the loop.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(last().sql, "CALL etl.find_prior_modified_at($1, $2, NULL)");
    EXPECT_EQ(last().args, (dbw::Args{int64_t{18}, c.sent}));
  }
  db->row_answers.push_back({{}, Error::New("gone")});
  auto failed = l.Find_prior_modified_at(bg, 18, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "gone");
}

TEST_F(BookkeepingStatements, LoadCalls) {
  // The id is read from the second column, giving 9. The first is NULL, so its destination must be
  // one that accepts NULL or the scan would fail.
  db->row_answers.push_back({{Value{}, int64_t{9}}, {}});
  auto id = l.New_load_began_earlier(bg, 4, 18, enum_::LOAD_SCOPE_FULL, kT, "https://h/base/customer", std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 9);
  EXPECT_EQ(last().sql, "CALL etl.load_began_earlier($1, $2, $3, $4, $5, $6, NULL)");
  EXPECT_EQ(last().args,
            (dbw::Args{int64_t{4}, int64_t{18}, int16_t{1}, kT, std::string("https://h/base/customer"), Value{}}));

  db->row_answers.push_back({{int64_t{10}}, {}});
  id = l.New_load_with_error(bg, 4, 18, enum_::LOAD_SCOPE_INCREMENTAL, kT, "u", kT - 1h, 1500ms,
                             Error::New("fetch failed"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 10);
  EXPECT_EQ(last().sql, "CALL etl.load_with_error($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL)");
  // The summary is a fixed text for loads that fail before any data arrives, and the error's own
  // message follows as the detail. The 1500ms duration is sent as an interval.
  EXPECT_EQ(last().args,
            (dbw::Args{int64_t{4}, int64_t{18}, int16_t{2}, kT, std::string("u"), kT - 1h, dbw::Interval{1500ms},
                       std::string("Load failed before first data chunk available"), std::string("fetch failed")}));

  ASSERT_FALSE(l.Update_load_progress(bg, 9, 1234));
  EXPECT_EQ(last().op, "Exec");
  EXPECT_EQ(last().sql, "UPDATE etl.load SET rows_staged = $1, updated_at = NOW() WHERE load_id = $2");
  // The row count binds to $1 and the load id to $2, the reverse of the method's parameter order.
  EXPECT_EQ(last().args, (dbw::Args{int64_t{1234}, int64_t{9}}));
}

TEST_F(BookkeepingStatements, LakeCallIsBuiltFromSchemaAndTable) {
  struct Case {
    std::vector<Value> answer;
    bool successful;
    // Keeps a NULL summary apart from an empty one: the last two cases differ only in this.
    std::optional<std::string> summary;
  };
  for (const auto& c : std::vector<Case>{{{int64_t{9}, true, Value{}}, true, std::nullopt},
                                         {{int64_t{9}, false, Value{}}, false, std::nullopt},
                                         {{int64_t{9}, false, std::string()}, false, std::string()}}) {
    db->row_answers.push_back({c.answer, {}});
    auto [res, err] = l.Load_lake_from_queue(bg, "bc", "customer", 4, 9, enum_::LOAD_SCOPE_FULL, 2s, 3ms);
    // A procedure that reports failure is not an error of the call: `err` stays empty while
    // `successful` is false.
    ASSERT_FALSE(err);
    EXPECT_EQ(res.successful, c.successful);
    EXPECT_EQ(res.error_summary, c.summary);
    // Schema and table form the procedure's name, which cannot be a bound parameter: "bc" and
    // "customer" give bc.load_customer. The load id 9 is passed last, after the scope, batch id
    // and the two intervals.
    EXPECT_EQ(last().sql, "CALL bc.load_customer($1, $2, $3, $4, $5, NULL, NULL)");
    EXPECT_EQ(last().args, (dbw::Args{int16_t{1}, int64_t{4}, dbw::Interval{2s}, dbw::Interval{3ms}, int64_t{9}}));
  }
}

TEST_F(BookkeepingStatements, EndLoadResults) {
  auto [cctx, cancel] = platform::WithCancel(bg);
  cancel();
  // A timeout of zero has expired at once, so Err() gives the deadline error without any waiting.
  auto [dctx, dcancel] = platform::WithTimeout(bg, 0s);
  platform::CancelOnExit guard{dcancel};
  // Both wrapped errors share a text that mentions timing out and cancelling, so only the cause
  // kept by %w can tell them apart.
  Error wrapped_cancel = platform::Errorf("copier x timed out or was cancelled: %w", cctx.Err());
  Error wrapped_deadline = platform::Errorf("copier x timed out or was cancelled: %w", dctx.Err());
  struct Case {
    const char* name;
    Error err;
    std::string result, summary;
  };
  // The result follows the error's cause, even inside a join, while the summary also follows its
  // wording in any letter case. That is why the last case is "Failed" yet summarised as "Load
  // cancelled": its text has the phrase but no cancelled context is wrapped in it.
  std::vector<Case> cases = {
      {"none", Error(), "Success", ""},
      {"wrapped cancellation", wrapped_cancel, "Cancelled", "Load cancelled"},
      {"joined cancellation", Error::Join({Error::New("a"), wrapped_cancel}), "Cancelled", "Load cancelled"},
      {"deadline", wrapped_deadline, "Failed", "Load failed due to timeout"},
      {"other", Error::New("x"), "Failed", "Load failed"},
      {"phrase in capitals only", Error::New("CONTEXT CANCELED by peer"), "Failed", "Load cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context passed here is live in all cases, so the outcome can come only from the error
    // argument.
    ASSERT_FALSE(l.End_load(bg, 9, 120, c.err));
    EXPECT_EQ(last().op, "Exec_fresh_ctx");
    EXPECT_EQ(
        last().sql,
        "CALL etl.load_ended($1, $2, NULL, NULL, NULL, $3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, $4, $5, $6)");
    EXPECT_EQ(last().args, (dbw::Args{int64_t{9}, c.result, int64_t{120}, c.summary, c.err.message(), std::string()}));
  }
}

TEST(BookkeepingTexts, CancelMsgForCtx) {
  auto bg = Context::Background();
  auto [cctx, cancel] = platform::WithCancel(bg);
  auto [dctx, dcancel] = platform::WithTimeout(bg, 0s);
  platform::CancelOnExit guard{dcancel};
  EXPECT_EQ(loader::Cancel_msg_for_ctx(cctx), "");
  cancel();
  EXPECT_EQ(loader::Cancel_msg_for_ctx(cctx), "context canceled");
  // An expired deadline gives no message; only an explicit cancel does.
  EXPECT_EQ(loader::Cancel_msg_for_ctx(dctx), "");
  EXPECT_EQ(loader::Cancel_msg_for_ctx(bg), "");
}

TEST(BookkeepingTexts, ErrorSummaryAndDetail) {
  struct Case {
    std::string text, summary;
  };
  // The phrase may stand anywhere in the text and in any case; without one, the caller's default
  // is the summary. The detail keeps the full text, line breaks included.
  for (const auto& c : std::vector<Case>{{"x: context deadline exceeded", "Load failed due to timeout"},
                                         {"Context Canceled while copying", "Load cancelled"},
                                         {"line one\nline two", "dflt"}}) {
    auto [summary, detail] = loader::Error_summary_and_detail(Error::New(c.text), "dflt");
    EXPECT_EQ(summary, c.summary);
    EXPECT_EQ(detail, c.text);
  }
}

TEST(BookkeepingClose, LeavesTheDbwOpen) {
  // The pool is the process's: the store only borrows it.
  auto db = std::make_shared<fake::DBW>();
  { loader::Loader l{db}; }
  // The test's own pointer keeps the fake alive after the loader is destroyed, so the flag can
  // still be read.
  EXPECT_FALSE(db->closed);
}

class StoreStatements : public testing::Test {
 protected:
  std::shared_ptr<fake::DBW> db = std::make_shared<fake::DBW>();
  db::Loader store{db};
  Context bg = Context::Background();
};

TEST_F(StoreStatements, ReadsUseTheSelectListsAndClauses) {
  // The fake returns no rows, so a successful Result here holds an empty list; only the statement
  // is being tested.
  ASSERT_TRUE(store.Etl_load_since(bg, kT));
  EXPECT_EQ(db->calls.back().sql,
            std::string(db::kLoad_select) + "FROM etl.v_sync WHERE updated_at > $1 ORDER BY load_id DESC");
  EXPECT_EQ(db->calls.back().args, dbw::Args{kT});
  ASSERT_TRUE(store.Etl_load_between(bg, kT, kT + 1h));
  // Two values serve four places in the SQL, as $1 and $2 are used twice. Each BETWEEN takes its
  // own AND, so the OR joins two whole ranges without brackets.
  EXPECT_EQ(db->calls.back().sql, std::string(db::kLoad_select) +
                                      "FROM etl.v_sync WHERE execution_begin_at BETWEEN $1 AND $2 OR updated_at "
                                      "BETWEEN $1 AND $2 ORDER BY load_id DESC");
  EXPECT_EQ(db->calls.back().args, (dbw::Args{kT, kT + 1h}));
  ASSERT_TRUE(store.Etl_batch_load_since(bg, kT));
  EXPECT_EQ(db->calls.back().sql,
            std::string(db::kBatch_select) + "FROM etl.v_batch_load WHERE updated_at > $1 ORDER BY batch_load_id DESC");
  ASSERT_TRUE(store.Etl_batch_load_between(bg, kT, kT));
  EXPECT_EQ(db->calls.back().sql,
            std::string(db::kBatch_select) +
                "FROM etl.v_batch_load WHERE batch_begin_at BETWEEN $1 AND $2 ORDER BY batch_load_id DESC");
  EXPECT_THAT(std::string(db::kLoad_select),
              testing::StartsWith("SELECT COALESCE(sync_id, 0), COALESCE(load_id, 0), COALESCE(batch_load_id, 0)"));
  // The trailing space is part of the contract: "FROM ..." is appended directly to this text.
  EXPECT_THAT(std::string(db::kBatch_select),
              testing::EndsWith("COALESCE(num_incomplete, 0), COALESCE(perc_success, 0)::double precision "));
}

TEST_F(StoreStatements, RunOptionsStopAtTheFirstFailure) {
  // Fails just the option query, so any statement issued afterwards would succeed and be recorded.
  db->fail_query = [](const std::string& sql) {
    return sql.find("etl.v_option") != std::string::npos ? Error::New("options down") : Error();
  };
  auto r = store.Etl_run_options(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "options down");
  // One recorded call proves that the options are read first and that nothing is queried after the
  // failure.
  ASSERT_EQ(db->calls.size(), 1u);
  EXPECT_EQ(db->calls[0].sql, std::string(db::kOption_select) + "FROM etl.v_option");
}

TEST_F(StoreStatements, RefreshDatesUseTheirProcedure) {
  ASSERT_FALSE(store.Set_model_refresh_dates(bg, 5, std::nullopt, kT));
  EXPECT_EQ(db->calls.back().sql, "CALL etl.batch_load_update($1, NULL, $2, $3)");
  // The missing first date is sent as NULL, while the given one keeps its place as $3.
  EXPECT_EQ(db->calls.back().args, (dbw::Args{int64_t{5}, Value{}, kT}));
}

TEST(StoreTimestamps, ToProtoTimestamp) {
  auto ts = db::to_proto_timestamp(SysTime{} - 1500ms);
  // Seconds round down, not towards zero, because a protobuf timestamp needs non-negative nanos:
  // -1.5 s becomes -2 s plus 500,000,000 ns.
  EXPECT_EQ(ts.seconds(), -2);
  EXPECT_EQ(ts.nanos(), 500'000'000);
  ts = db::to_proto_timestamp(kT + 123456us);
  EXPECT_EQ(ts.seconds(), duration_cast<seconds>(kT.time_since_epoch()).count());
  EXPECT_EQ(ts.nanos(), 123456000);
  // The ends of the stored range, which nanosecond clocks cannot hold.
  ts = db::to_proto_timestamp(platform::kZeroTime);
  // Midnight at the start of year 1. A 64-bit count of nanoseconds reaches only about 292 years
  // either side of 1970, so the conversion must not pass through one.
  EXPECT_EQ(ts.seconds(), -62135596800);
  EXPECT_EQ(ts.nanos(), 0);
  ts = db::to_proto_timestamp(platform::kMaxTime);
  EXPECT_EQ(ts.seconds(), 253402300799);
  // The last microsecond of year 9999, hence three zeros at the end of the nanos.
  EXPECT_EQ(ts.nanos(), 999999000);
}

}  // namespace
