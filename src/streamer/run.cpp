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

Result<pb::EtlRunResponse> Etl_load_service::EtlRun(const Context&, const pb::EtlRunRequest& req) {
  std::vector<int32_t> ids(req.include_table_ids().begin(), req.include_table_ids().end());
  slog::Info("EtlRun", {{"action", req.action()},
                        {"load_scope", req.load_scope()},
                        {"execution_trigger", req.execution_trigger()},
                        {"batch_load_prefix", req.batch_load_prefix()},
                        {"created_by_user", req.created_by_user()},
                        {"include_table_ids", ids}});
  if (!queue) return not_started(0, "the run queue is not available");

  // A configuration error ends this request only: the service goes on.
  auto conf = platform::Catch_fatal([] { return system_::Must_load_config(""); });
  if (!conf) return not_started(0, "error loading config: " + conf.error().message());

  system_::Rt_config rt;
  rt.Config = *conf;
  rt.Environment = "";
  rt.Action = req.action();
  rt.Sync_method = enum_::String_to_sync_method(req.action());
  rt.Load_scope = enum_::String_to_load_scope(req.load_scope());
  rt.Execution_trigger =
      enum_::String_to_execution_trigger_with_default(req.execution_trigger(), enum_::EXECUTION_TRIGGER_ON_DEMAND);
  rt.Should_refresh_model = req.should_refresh_model();
  rt.Batch_load_prefix = req.batch_load_prefix();
  rt.Initiator = req.created_by_user();
  rt.Include_table_ids = to_int_slice(req.include_table_ids());

  // Refused before anything is recorded: a run that could do nothing must not
  // be recorded as a successful batch load.
  auto [supported, sm] = conductor::Is_action_supported(req.action());
  if (!supported) return not_started(0, fmt::format("unsupported action \"{}\"", req.action()));
  if (sm != enum_::SYNC_UNSPECIFIED && rt.Load_scope == enum_::LOAD_SCOPE_UNSPECIFIED)
    return not_started(0, fmt::format("unsupported load scope \"{}\"", req.load_scope()));

  auto [run_ctx, cancel] = platform::WithCancel(Context::Background());
  auto made = platform::Catch_fatal(
      [&] { return conductor::New_conductor(run_ctx, rt, std::make_shared<no_close_dbw>(queue->Db)); });
  if (!made) {
    cancel();
    return not_started(0, "error loading config: " + made.error().message());
  }
  std::unique_ptr<conductor::Conductor> c = std::move(*made);
  if (sm != enum_::SYNC_UNSPECIFIED && c->Copiers.empty()) {
    cancel();
    c->Close();
    return not_started(0, rt.Include_table_ids.empty() ? std::string("no table selected")
                                                       : "no table matches the table ids asked for");
  }

  if (Error e = c->Queue_new_batch_load(run_ctx)) {
    cancel();
    int64_t id = c->Batch_load_id;
    c->Close();
    return not_started(id, e.message());
  }
  auto job = std::make_shared<Job>();
  job->Batch_load_id = c->Batch_load_id;
  job->Conductor = std::move(c);
  job->Ctx = run_ctx;
  job->Cancel = cancel;
  job->Config = *conf;
  int64_t id = job->Batch_load_id;
  if (Error e = queue->Enqueue(job)) {
    cancel();
    job->Conductor->Close();
    return not_started(id, e.message());
  }
  slog::Printf("enqueued ETL run batch_load_id={} action={}", id, req.action());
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
