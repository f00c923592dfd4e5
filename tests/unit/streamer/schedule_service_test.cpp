// The schedule service: the answer made from the scheduler's status, the
// procedure over HTTP, and its place beside the load service in serving.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "serving/serve.h"
#include "streamer/schedule_service.h"
#include "unit/rpc/fake_writer.h"

using streamer::Schedule_status;
using streamer::Scheduler_status;
namespace http = platform::http;

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Micros are added to the seconds, also before 1970: at(-1, 250'001) is -1,000,000 + 250,001 =
// -749,999 microseconds, which reads as 23:59:59.250001 on 1969-12-31.
platform::Time at(int64_t seconds, int64_t micros = 0) {
  return platform::Time{platform::Micros{seconds * 1'000'000 + micros}};
}

constexpr int64_t k20260428T10 = 1777370400;  // 2026-04-28T10:00:00Z

// The default JSON options matter to the expected texts: fields without presence are left out when
// they hold their default, names become lowerCamelCase and 64-bit integers become quoted strings.
// A failed conversion is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::string json_of(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

// Two schedules, one of them past its first due time.
Scheduler_status berlin() {
  // From 10:00Z, 16 hours ahead is 02:00Z on the 29th and 8 hours back is 02:00Z on the 28th. The
  // second schedule leaves its last run unset, so one status covers both present and absent
  // fields.
  return {.enabled = true,
          .time_zone = "Europe/Berlin",
          .instance_id = "web-1:42:2026-04-28T09:00:00Z",
          .schedules = {{.load_scope = "full",
                         .cron = "0 2 * * *",
                         .next_due_at = at(k20260428T10 + 16 * 3600),
                         .last_due_at = at(k20260428T10 - 8 * 3600),
                         .last_outcome = "queued",
                         .last_batch_load_id = 42,
                         .runs_queued = 3,
                         .runs_skipped = 1},
                        {.load_scope = "incremental", .cron = "*/15 * * * *", .next_due_at = at(k20260428T10)}}};
}

// Compared as an exact string, so field order and omissions count as well as values. The second
// schedule shows no lastDueAt, outcome, batch load id or counters, since those are unset, empty or
// zero. Times are written in UTC whatever timeZone says.
const std::string kBerlinJson =
    R"({"enabled":true,"timeZone":"Europe/Berlin","instanceId":"web-1:42:2026-04-28T09:00:00Z","schedules":[)"
    R"({"loadScope":"full","cron":"0 2 * * *","nextDueAt":"2026-04-29T02:00:00Z","lastDueAt":"2026-04-28T02:00:00Z",)"
    R"("lastOutcome":"queued","lastBatchLoadId":"42","runsQueued":"3","runsSkipped":"1"},)"
    R"({"loadScope":"incremental","cron":"*/15 * * * *","nextDueAt":"2026-04-28T10:00:00Z"}]})";

const std::string kGetSchedules(streamer::EtlScheduleServiceGetSchedulesProcedure);

// Calls the handler directly, without a socket. The content type selects how the body is read and
// how the answer is encoded.
rpc_test::FakeWriter post(const http::Handler& h, const std::string& path, const std::string& content_type,
                          const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.path = path;
  r.headers.Set("Content-Type", content_type);
  r.body = body;
  rpc_test::FakeWriter w;
  h(w, r);
  return w;
}

}  // namespace

// Checks the mapping alone, without HTTP. An empty optional time must leave its field out, while a
// present one must appear even at zero: 30 February never comes, so that case has no nextDueAt,
// yet at(0) still gives 1970-01-01T00:00:00Z.
TEST(SchedulesResponse, CarriesTheStatus) {
  struct Case {
    std::string name;
    Scheduler_status in;
    std::string json;
  } cases[] = {
      {"off", {}, "{}"},
      {"off, still naming the instance",
       {.time_zone = "UTC", .instance_id = "h:1:t"},
       R"({"timeZone":"UTC","instanceId":"h:1:t"})"},
      {"on without schedules", {.enabled = true, .time_zone = "UTC"}, R"({"enabled":true,"timeZone":"UTC"})"},
      {"two schedules, in their order", berlin(), kBerlinJson},
      {"never due again: no next time",
       {.enabled = true,
        .schedules = {{.load_scope = "full",
                       .cron = "0 0 30 2 *",
                       .last_due_at = at(k20260428T10),
                       .last_outcome = "skipped: a run is active"}}},
       R"({"enabled":true,"schedules":[{"loadScope":"full","cron":"0 0 30 2 *",)"
       R"("lastDueAt":"2026-04-28T10:00:00Z","lastOutcome":"skipped: a run is active"}]})"},
      // A present time is set even where it counts zero, and keeps its fraction.
      {"times at 1970, before it and with microseconds",
       {.enabled = true,
        .schedules = {{.load_scope = "incremental",
                       .cron = "* * * * *",
                       .next_due_at = at(k20260428T10, 500'000),
                       .last_due_at = at(0),
                       .last_outcome = "failed: no database"},
                      {.load_scope = "full", .cron = "* * * * *", .next_due_at = at(-1, 250'001)}}},
       R"({"enabled":true,"schedules":[{"loadScope":"incremental","cron":"* * * * *",)"
       R"("nextDueAt":"2026-04-28T10:00:00.500Z","lastDueAt":"1970-01-01T00:00:00Z","lastOutcome":"failed: no database"},)"
       R"({"loadScope":"full","cron":"* * * * *","nextDueAt":"1969-12-31T23:59:59.250001Z"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(streamer::Schedules_response(c.in)), c.json) << c.name;

  // Presence is also checked on the message itself, where reading an unset time would give a
  // default value that looks like 1970.
  auto r = streamer::Schedules_response(berlin());
  EXPECT_TRUE(r.schedules(0).has_last_due_at());
  EXPECT_FALSE(r.schedules(1).has_last_due_at());
}

TEST(ScheduleService, AnswersGetSchedulesAsTheStatusStandsAtTheCall) {
  Scheduler_status now = berlin();
  // The lambda captures the status by reference and the handler asks it at each request. The edits
  // to `now` further down must therefore show in the next answer from this same handler.
  auto [prefix, handler] = streamer::New_schedule_service_handler([&now] { return now; });
  EXPECT_EQ(prefix, "/etl_schedule.v1.EtlScheduleService/");

  auto w = post(handler, kGetSchedules, "application/json", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, kBerlinJson);

  now.schedules[1].last_outcome = "queued";
  now.schedules[1].last_batch_load_id = 43;
  // An empty body is a valid binary encoding of a message with no fields set, whereas JSON needs
  // at least an empty object.
  w = post(handler, kGetSchedules, "application/proto", "");
  EXPECT_EQ(w.status, 200);
  etl_schedule::v1::GetSchedulesResponse resp;
  ASSERT_TRUE(resp.ParseFromString(w.body));
  // Stops the test here on a wrong count, because schedules(1) below would be out of range.
  ASSERT_EQ(resp.schedules_size(), 2);
  EXPECT_EQ(resp.schedules(1).last_outcome(), "queued");
  EXPECT_EQ(resp.schedules(1).last_batch_load_id(), 43);

  // Near misses under the right prefix: one letter too many, no procedure name, and a procedure of
  // the other service. Matching the prefix alone must not get an answer.
  for (std::string path : {kGetSchedules + "X", std::string("/etl_schedule.v1.EtlScheduleService/"),
                           std::string("/etl_schedule.v1.EtlScheduleService/EtlRun")}) {
    w = post(handler, path, "application/json", "{}");
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }

  // A null status function is accepted and answers like a default status, with everything off and
  // so an empty object.
  auto off = streamer::New_schedule_service_handler(nullptr).second;
  w = post(off, kGetSchedules, "application/json", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{}");
}

TEST(ScheduleService, ServedBesideTheLoadService) {
  // This implementation answers its procedures with the "unimplemented" error, which travels as
  // HTTP 501. That tells a request routed to the load service from one that matched no route,
  // which would get 404.
  auto impl = std::make_shared<etl_load::v1::etl_loadv1connect::UnimplementedEtlLoadServiceHandler>();
  auto on = serving::Build_handler(impl, "", {}, {}, [] { return berlin(); });
  auto w = post(on, kGetSchedules, "application/json", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kBerlinJson);

  // Without a scheduler the procedure is there and says the schedules are off.
  auto off = serving::Build_handler(impl, "");
  w = post(off, kGetSchedules, "application/json", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{}");
  // The load service is still routed as before.
  w = post(off, "/etl_load.v1.EtlLoadService/EtlRun", "application/json", "{}");
  EXPECT_EQ(w.status, 501);

  // The procedure's body is read before it is answered; an unknown one is not.
  struct Case {
    std::string path;
    // True only for the path that names no procedure: GetSchedule lacks the final "s". Both real
    // procedures, one from each service, need their body read first.
    bool without_body;
  } cases[] = {
      {kGetSchedules, false},
      {"/etl_schedule.v1.EtlScheduleService/GetSchedule", true},
      {"/etl_load.v1.EtlLoadService/EtlRun", false},
  };
  for (const auto& c : cases) {
    // Only the method and path are set, so the decision has to come from these, before any body is
    // there.
    http::Request r;
    r.method = "POST";
    r.path = c.path;
    EXPECT_EQ(serving::Answers_without_body(r), c.without_body) << c.path;
  }
}
