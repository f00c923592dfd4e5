// The refresh status as stored: mapping, times, hash, request ids, texts.
#include "sync/pbi/pbi.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using pbi::Refresh_status;

// Tests the path of a refresh status from the service's JSON and response headers into a
// Refresh_status, and from there into the model refresh record, its finished flag and its change
// hash. Times stay text in the status and are parsed when the record is made, so malformed text
// must give an empty optional. This helper builds the expected times from seconds and nanoseconds
// since 1970.
pbi::SysTime utc(int64_t secs, int64_t ns = 0) { return pbi::SysTime{seconds(secs) + nanoseconds(ns)}; }

// An offset is subtracted to reach UTC: 10:00 at +01:00 is 09:00 UTC, 3600 seconds less than the
// first case. Surrounding blanks are ignored, but a date without a time or a month of 13 is
// rejected.
TEST(PbiTimes, ParsesZonedUnzonedAndRejectsTheRest) {
  struct Case {
    std::string in;
    std::optional<pbi::SysTime> want;
  } cases[] = {
      {"2024-03-01T10:00:00Z", utc(1709287200)},
      {"2024-03-01T10:00:00.123456789+01:00", utc(1709283600, 123456789)},
      {"  2024-03-01T10:00:00.5  ", utc(1709287200, 500000000)},  // no zone: UTC
      {"2024-03-01T10:00:00", utc(1709287200)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pbi::string_to_timeptr(c.in), c.want) << c.in;
}

TEST(PbiModelRefresh, MapsStatusTriggerTimesAndAttempts) {
  // One object is changed step by step, so the start time and attempts set here also apply to the
  // later conversions.
  Refresh_status s;
  s.Status = "Unknown";
  s.Initiated_by = "Manual";
  s.Start_time = "2024-03-01T10:00:00Z";
  s.Refresh_attempts = {{1, "2024-03-01T10:00:00Z", "2024-03-01T10:00:05Z", "Data"},
                        {2, "2024-03-01T10:00:06Z", "", "Query"},
                        {3, "2024-03-01T10:00:07Z", "2024-03-01T10:00:08Z", "Other"}};
  auto m = pbi::refresh_status_to_model_refresh(s);
  // An empty request id becomes an absent one, not an empty string.
  EXPECT_FALSE(m.Model_refresh_request_id);
  // The service's word "Unknown" means a refresh that is still running.
  EXPECT_EQ(m.Model_refresh_result, "In Progress");
  EXPECT_EQ(m.Execution_trigger, "Manual");  // no refresh type: who started it
  EXPECT_EQ(m.Model_refresh_begin_at, utc(1709287200));
  EXPECT_FALSE(m.Model_refresh_end_at);
  EXPECT_EQ(m.Model_refresh_num_attempts, 2);  // the last Data or Query attempt
  // Data and query attempts fill separate fields: this end is attempt 1's, five seconds after the
  // start, while attempt 2 has begun but has no end yet.
  EXPECT_EQ(m.Model_data_refresh_end_at, utc(1709287205));
  EXPECT_EQ(m.Model_query_refresh_begin_at, utc(1709287206));
  EXPECT_FALSE(m.Model_query_refresh_end_at);

  s.Status = "Cancelled";
  s.Refresh_type = "OnDemand";
  s.Request_id = "abc";
  s.End_time = "2024-03-01T10:01:00Z";
  m = pbi::refresh_status_to_model_refresh(s);
  EXPECT_EQ(m.Model_refresh_request_id, "abc");
  EXPECT_EQ(m.Execution_trigger, "On demand");
  // The status decides where End_time goes: here to the cancelled time, one minute after the
  // start, and for "Completed" to the normal end. The other field stays empty.
  EXPECT_EQ(m.Model_refresh_cancelled_at, utc(1709287260));
  EXPECT_FALSE(m.Model_refresh_end_at);

  s.Status = "Completed";
  m = pbi::refresh_status_to_model_refresh(s);
  EXPECT_EQ(m.Model_refresh_end_at, utc(1709287260));
  EXPECT_FALSE(m.Model_refresh_cancelled_at);
}

TEST(PbiStatus, FinishedWordsAndHash) {
  // The whole word must match in exact case, with both spellings of cancelled accepted.
  // "Completed,Failed" would slip through a search within a joined list of words.
  for (auto [word, done] : std::vector<std::pair<std::string, bool>>{{"Completed", true},
                                                                     {"Failed", true},
                                                                     {"Cancelled", true},
                                                                     {"Canceled", true},
                                                                     {"Unknown", false},
                                                                     {"", false},
                                                                     {"Completed,Failed", false},
                                                                     {"completed", false}}) {
    Refresh_status s;
    s.Status = word;
    EXPECT_EQ(s.Is_finished(), done) << word;
  }
  Refresh_status a;
  a.Status = "Unknown";
  a.Request_id = "r1";
  a.Refresh_attempts = {{1, "t0", "", "Data"}};
  // MD5 of "||||Unknown|r1|1|t0||Data".
  EXPECT_EQ(a.Determine_hash(), "362d82151105df9b7ec2530c99aaed04");
  Refresh_status b = a;
  EXPECT_EQ(b.Determine_hash(), a.Determine_hash());
  // A change inside an attempt alone must alter the hash, or an update to it would go unnoticed.
  b.Refresh_attempts[0].End_time = "t1";
  EXPECT_NE(b.Determine_hash(), a.Determine_hash());
}

// The sources are tried in order: requestid, x-ms-request-id, then the last path segment of
// Location. Header names match in any case, values are trimmed, a blank id falls through to the
// next source, and trailing slashes are dropped.
TEST(PbiHeaders, RequestIdFromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> h;
    std::string want;
  } cases[] = {
      {{{"requestid", " r1 "}, {"x-ms-request-id", "r2"}}, "r1"},
      {{{"X-Ms-Request-Id", "r2"}, {"Location", "http://h/refreshes/r3"}}, "r2"},
      {{{"Location", "http://h/groups/g/datasets/d/refreshes/r3//"}}, "r3"},
      {{{"RequestId", "  "}, {"Location", "r4"}}, "r4"},
      {{{"Content-Type", "application/json"}}, ""},
  };
  for (const auto& c : cases) {
    platform::http::Headers h;
    for (const auto& [k, v] : c.h) h.Add(k, v);
    EXPECT_EQ(pbi::refresh_request_id_from_headers(h), c.want);
  }
}

TEST(PbiTexts, DurationsEscapesAndParsing) {
  // Once a larger unit appears, the smaller ones follow even when zero; below a second the unit
  // itself changes.
  EXPECT_EQ(pbi::Duration_text(hours(1)), "1h0m0s");
  EXPECT_EQ(pbi::Duration_text(seconds(90)), "1m30s");
  EXPECT_EQ(pbi::Duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(pbi::Duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(pbi::Duration_text(nanoseconds(0)), "0s");
  // The slash is escaped too, so the value stays a single path segment, and a space becomes %20
  // rather than a plus.
  EXPECT_EQ(pbi::Path_escape("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");

  auto s = pbi::Parse_refresh_status(
      R"({"RequestId":"folded","requestId":"exact","STATUS":"Completed","refreshAttempts":[{"attemptId":7,"type":"Data"}],"extra":1})");
  ASSERT_TRUE(s) << s.error().message();
  // Keys match in any case, but an exact match wins even when a differently cased one came first.
  // Unknown keys are ignored.
  EXPECT_EQ(s->Request_id, "exact");
  EXPECT_EQ(s->Status, "Completed");
  ASSERT_EQ(s->Refresh_attempts.size(), 1u);
  EXPECT_EQ(s->Refresh_attempts[0].Attempt_id, 7);
  // A top level that is not an object, a status of the wrong type and cut-off JSON each give an
  // error, not a partly filled status.
  EXPECT_FALSE(pbi::Parse_refresh_status("[1]"));
  EXPECT_FALSE(pbi::Parse_refresh_status(R"({"status":5})"));
  EXPECT_FALSE(pbi::Parse_refresh_status("{"));
}

}  // namespace
