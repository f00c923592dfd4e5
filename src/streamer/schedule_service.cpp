/*
 * Answers a single read-only RPC with the scheduler's current state as protobuf. The returned HTTP
 * handler checks the path, then passes the request to a unary RPC handler, whose callback calls
 * `status` and converts the result with Schedules_response. Nothing is kept between requests, so
 * an answer is as fresh as what `status` returns.
 */
#include "streamer/schedule_service.h"

#include <memory>

#include "db/loader.h"
#include "platform/log.h"

namespace streamer {

namespace pb = google::protobuf;
namespace rpc = platform::rpc;

etl_schedule::v1::GetSchedulesResponse Schedules_response(const Scheduler_status& s) {
  etl_schedule::v1::GetSchedulesResponse resp;
  resp.set_enabled(s.enabled);
  resp.set_time_zone(s.time_zone);
  resp.set_instance_id(s.instance_id);
  for (const Schedule_status& st : s.schedules) {
    auto* m = resp.add_schedules();
    m->set_load_scope(st.load_scope);
    m->set_cron(st.cron);
    // An absent time stays unset: a zero timestamp would read as 1970.
    if (st.next_due_at) *m->mutable_next_due_at() = db::to_proto_timestamp(*st.next_due_at);
    if (st.last_due_at) *m->mutable_last_due_at() = db::to_proto_timestamp(*st.last_due_at);
    m->set_last_outcome(st.last_outcome);
    m->set_last_batch_load_id(st.last_batch_load_id);
    m->set_runs_queued(st.runs_queued);
    m->set_runs_skipped(st.runs_skipped);
  }
  return resp;
}

std::pair<std::string, platform::http::Handler> New_schedule_service_handler(std::function<Scheduler_status()> status,
                                                                             rpc::HandlerOptions options) {
  // The descriptor lookups give null when no name matches, so this service name and the method
  // name below have to change together with the proto file.
  const auto* svc =
      etl_schedule::v1::GetSchedulesRequest::descriptor()->file()->FindServiceByName("EtlScheduleService");
  auto get = rpc::NewUnaryHandler(
      svc->FindMethodByName("GetSchedules"),
      [status = std::move(status)](const platform::Context&,
                                   const pb::Message&) -> platform::Result<std::unique_ptr<pb::Message>> {
        slog::Info("GetSchedules");
        // Without a `status` function the answer is a default Scheduler_status, disabled and with
        // no schedules; calling an empty std::function would throw.
        return std::make_unique<etl_schedule::v1::GetSchedulesResponse>(
            Schedules_response(status ? status() : Scheduler_status{}));
      },
      options);
  std::string prefix = "/" + std::string(EtlScheduleServiceName) + "/";
  return {prefix, [get = std::move(get)](platform::http::ResponseWriter& w, platform::http::Request& r) {
            if (r.path != EtlScheduleServiceGetSchedulesProcedure) return platform::http::NotFound(w, r);
            get(w, r);
          }};
}

}  // namespace streamer
