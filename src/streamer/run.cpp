// The run and cancel procedures: a request becomes a conductor with its
// batch load recorded as queued, and a job on the run queue.
#include <fmt/format.h>

#include "platform/fatal.h"
#include "platform/log.h"
#include "streamer/service.h"

namespace streamer {

namespace {

std::vector<int64_t> to_int_slice(const google::protobuf::RepeatedField<int32_t>& ids) {
  return std::vector<int64_t>(ids.begin(), ids.end());
}

pb::EtlRunResponse not_started(int64_t batch_load_id, std::string error) {
  pb::EtlRunResponse resp;
  resp.set_was_started(false);
  resp.set_batch_load_id(batch_load_id);
  resp.set_error(std::move(error));
  return resp;
}

}  // namespace

Run_started Start_run(Queue& queue, conductor::Run_config rc) {
  auto no = [](int64_t id, std::string error) { return Run_started{false, id, std::move(error)}; };
  // A configuration error ends this request only: the service goes on.
  auto conf = platform::Catch_fatal([] { return system_::Must_load_config(""); });
  if (!conf) return no(0, "error loading config: " + conf.error().message());
  conductor::Apply_settings(rc, *conf);
  rc.Instance_no = queue.Instance_no();

  auto made = platform::Catch_fatal(
      [&] { return std::make_shared<conductor::Run>(std::move(rc), queue.Db, conductor::New_page_source(**conf)); });
  if (!made) return no(0, "error loading config: " + made.error().message());
  std::shared_ptr<conductor::Run> run = std::move(*made);
  if (!run->Plan().profile && run->Tables_selected() == 0)
    return no(0, run->Request().Include_table_ids.empty() ? std::string("no table selected")
                                                          : "no table matches the table ids asked for");

  if (Error e = queue.Submit(run)) {
    const int64_t id = run->Batch_load_id();
    if (id == 0) {
      slog::Error("failed to record the batch load", {{"error", e}});
      return no(0, "could not record the batch load: " + dbw::Caller_text(e));
    }
    return no(id, e.message());
  }
  return Run_started{true, run->Batch_load_id(), ""};
}

// The request read once into what the run is asked to do.
static conductor::Run_config Run_request(const pb::EtlRunRequest& req) {
  conductor::Run_config rc;
  rc.Action = req.action();
  rc.Plan = conductor::Parse_action(req.action());
  rc.Load_scope = enum_::String_to_load_scope(req.load_scope());
  rc.Execution_trigger =
      enum_::String_to_execution_trigger_with_default(req.execution_trigger(), enum_::EXECUTION_TRIGGER_ON_DEMAND);
  rc.Should_refresh_model = req.should_refresh_model();
  rc.Batch_load_prefix = req.batch_load_prefix();
  rc.Initiator = req.created_by_user();
  rc.Include_table_ids = to_int_slice(req.include_table_ids());
  return rc;
}

Result<pb::EtlRunResponse> Etl_load_service::EtlRun(const Context&, const pb::EtlRunRequest& req) {
  // Callers' texts are clipped like every other caller field; a long id list
  // is logged by its head and its length.
  constexpr int kIds_logged = 64;
  const auto& all_ids = req.include_table_ids();
  std::vector<int32_t> ids(all_ids.begin(), all_ids.begin() + std::min(all_ids.size(), kIds_logged));
  std::vector<slog::Attr> attrs{{"action", slog::Clip(req.action())},
                                {"load_scope", slog::Clip(req.load_scope())},
                                {"execution_trigger", slog::Clip(req.execution_trigger())},
                                {"batch_load_prefix", slog::Clip(req.batch_load_prefix())},
                                {"created_by_user", slog::Clip(req.created_by_user())},
                                {"include_table_ids", ids}};
  if (all_ids.size() > kIds_logged) attrs.emplace_back("num_include_table_ids", static_cast<int64_t>(all_ids.size()));
  slog::Info("EtlRun", std::move(attrs));
  if (!queue) return not_started(0, "the run queue is not available");

  conductor::Run_config rc = Run_request(req);
  // Refused before anything is recorded: a run that could do nothing must not
  // be recorded as a successful batch load.
  if (!rc.Plan->supported)
    return not_started(0, fmt::format("unsupported action \"{}\"", slog::Clip(req.action(), 64)));
  if (!rc.Plan->profile && rc.Load_scope == enum_::LOAD_SCOPE_UNSPECIFIED)
    return not_started(0, fmt::format("unsupported load scope \"{}\"", slog::Clip(req.load_scope(), 64)));

  Run_started r = Start_run(*queue, std::move(rc));
  if (!r.started) return not_started(r.batch_load_id, std::move(r.error));
  const int64_t id = r.batch_load_id;
  slog::Printf("enqueued ETL run batch_load_id={} action={}", id, slog::Clip(req.action()));
  pb::EtlRunResponse resp;
  resp.set_was_started(true);
  resp.set_batch_load_id(id);
  return resp;
}

Result<pb::EtlCancelResponse> Etl_load_service::EtlCancel(const Context&, const pb::EtlCancelRequest& req) {
  slog::Info("EtlCancel", {{"batch_load_id", req.batch_load_id()}});
  pb::EtlCancelResponse resp;
  if (!queue) {
    resp.set_cancel_error_message("the run queue is not available");
    return resp;
  }
  auto [cancelled, msg] = queue->Cancel_job(req.batch_load_id());
  resp.set_was_cancelled(cancelled);
  resp.set_cancel_error_message(msg);
  return resp;
}

}  // namespace streamer
