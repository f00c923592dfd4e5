/*
 * Answers status queries about loads and batch loads, either once for a time range or as a stream
 * of changes. One-off procedures make a single read and move the rows into the response. A stream
 * is first offered to the shared Status_hub through hand_to_hub; if that declines, the handler's
 * own thread polls with Change_hooks and Run_poll_loop. Both ways use the same queries and start
 * from the request's since time. hub_mu_ orders the handovers against Stop_streams, after which no
 * stream reaches the hub.
 */
#include "streamer/service.h"

#include "platform/log.h"
#include "platform/rpc/code.h"

namespace streamer {

namespace {

using dbw::SysTime;

// Sends every row that changed since `since_time` and moves it forward to the
// greatest updated_at sent.
template <class Msg, class Fetch>
Poll_hooks Change_hooks(SysTime& since_time, Fetch fetch, ServerStream<Msg>& stream) {
  Poll_hooks h;
  // since_time and stream are captured by reference, so the hooks must not outlive the caller's
  // frame. EtlLoad and EtlBatchLoad keep to this by running the loop before they return.
  h.poll = [&since_time, fetch, &stream](const Context& ctx) -> std::pair<Poll_outcome, Error> {
    auto rows = fetch(ctx, since_time);
    // A failed fetch travels inside Poll_outcome and a failed send in the second member, so the
    // loop can tell a database error from a broken stream.
    if (!rows) return {Poll_outcome{rows.error(), 0}, {}};
    for (const Msg& row : *rows) {
      if (Error e = stream.Send(row)) return {Poll_outcome{{}, rows->size()}, e};
      if (row.has_updated_at()) {
        SysTime t = Time_or_epoch(true, row.updated_at());
        // Moves after a successful send and never backwards, so the order of rows does not matter:
        // from 10:00, rows stamped 10:05 and 10:02 leave it at 10:05. A row without updated_at is
        // sent but does not move it.
        if (t > since_time) since_time = t;
      }
    }
    return {Poll_outcome{{}, rows->size()}, {}};
  };
  return h;
}

// What a caller sees of a failed status read: the code and a short message.
// The error itself (SQL text, server detail) goes to the log only.
Error caller_error(std::string_view procedure, const Error& err) {
  slog::Error(std::string(procedure) + " failed", {{"error", err}});
  const auto code = platform::rpc::CodeOf(err);
  // The two context errors take their text from the platform's own error values, not from err,
  // which may carry more detail.
  if (platform::IsDeadlineExceeded(err)) return platform::rpc::NewError(code, platform::DeadlineExceeded().message());
  if (platform::IsCanceled(err)) return platform::rpc::NewError(code, platform::Canceled().message());
  return platform::rpc::NewError(code, "status query failed");
}

void log_load_query_error(const Error& e) { slog::Printf("etl_load query error: {}", e.message()); }
// Logged as information because the query was cut short by the end of its stream. The load streams
// set this hook; the batch load streams do not.
void log_load_query_error_after_end(const Error& e) {
  slog::Info("Etl_load query error due to context cancellation, ending stream", {{"error", e}});
}
void log_batch_load_query_error(const Error& e) { slog::Printf("etl_batch_load query error: {}", e.message()); }

}  // namespace

dbw::SysTime Time_or_epoch(bool present, const google::protobuf::Timestamp& ts) {
  if (!present) return SysTime{};
  // Saturated: no stored time lies outside 0001..9999, so a request time past
  // either end compares with every row as that end does.
  return platform::TimeFromUnixSaturated(ts.seconds(), ts.nanos());
}

std::shared_ptr<Etl_load_service> NewEtlLoadService(std::shared_ptr<db::Loader> loader,
                                                    std::shared_ptr<dbw::DBW> dbwrap, std::shared_ptr<Queue> queue) {
  return std::make_shared<Etl_load_service>(std::move(loader), std::move(dbwrap), std::move(queue));
}

Result<pb::EtlOptionResponse> Etl_load_service::EtlRunOption(const Context& ctx, const pb::EtlRunOptionRequest& req) {
  slog::Info("EtlRunOption", {{"created_by_user", slog::Clip(req.created_by_user())}});
  auto both = loader->Etl_run_options(ctx);
  // The original error stops here: caller_error logs it and hands back the reduced one, as in the
  // other one-off reads.
  if (!both) return platform::Fail(caller_error("EtlRunOption", both.error()));
  pb::EtlOptionResponse resp;
  for (auto& o : both->first) *resp.add_options() = std::move(o);
  for (auto& t : both->second) *resp.add_tables() = std::move(t);
  return resp;
}

Result<pb::EtlLoadBetweenResponse> Etl_load_service::EtlLoadBetween(const Context& ctx,
                                                                    const pb::EtlLoadBetweenRequest& req) {
  SysTime from = Time_or_epoch(req.has_from(), req.from());
  // A missing `to` becomes the epoch, not the present, so a caller who wants rows up to now has to
  // send it.
  SysTime to = Time_or_epoch(req.has_to(), req.to());
  slog::Info("EtlLoadBetween", {{"from", platform::FormatRfc3339(from)}, {"to", platform::FormatRfc3339(to)}});
  auto rows = status().Etl_load_between(ctx, from, to);
  if (!rows) return platform::Fail(caller_error("EtlLoadBetween", rows.error()));
  pb::EtlLoadBetweenResponse resp;
  resp.mutable_loads()->Reserve(static_cast<int>(rows->size()));
  for (auto& r : *rows) *resp.add_loads() = std::move(r);
  return resp;
}

Result<pb::EtlBatchLoadBetweenResponse> Etl_load_service::EtlBatchLoadBetween(
    const Context& ctx, const pb::EtlBatchLoadBetweenRequest& req) {
  SysTime from = Time_or_epoch(req.has_from(), req.from());
  SysTime to = Time_or_epoch(req.has_to(), req.to());
  slog::Info("EtlBatchLoadBetween", {{"from", platform::FormatRfc3339(from)}, {"to", platform::FormatRfc3339(to)}});
  auto rows = status().Etl_batch_load_between(ctx, from, to);
  if (!rows) return platform::Fail(caller_error("EtlBatchLoadBetween", rows.error()));
  pb::EtlBatchLoadBetweenResponse resp;
  resp.mutable_batch_loads()->Reserve(static_cast<int>(rows->size()));
  for (auto& r : *rows) *resp.add_batch_loads() = std::move(r);
  return resp;
}

template <class Msg, class Fetch>
Hub_fetch Hub_rows(Fetch fetch) {
  // Wraps a typed fetch in the one signature the hub knows, so loads and batch loads go through
  // the same hub code.
  return [fetch](const Context& ctx, SysTime since) -> Result<std::vector<Hub_row>> {
    auto rows = fetch(ctx, since);
    if (!rows) return platform::Fail(rows.error());
    std::vector<Hub_row> out;
    out.reserve(rows->size());
    for (Msg& r : *rows) {
      // Time and id are read before the row is moved into the shared message below, as the braces
      // evaluate the move first.
      SysTime at = Time_or_epoch(r.has_updated_at(), r.updated_at());
      int64_t id;
      // Chosen at compile time, so a message type needs just the id accessor of its own branch.
      if constexpr (std::is_same_v<Msg, pb::EtlLoadResponse>) id = r.load_id();
      else id = r.batch_load_id();
      out.push_back(Hub_row{std::make_shared<const Msg>(std::move(r)), at, id});
    }
    return out;
  };
}

// kind is a pointer to the member, not its value, because the first call to hub() is what assigns
// the kind numbers. A value taken by the caller would still be the initial 0 then.
bool Etl_load_service::hand_to_hub(int Etl_load_service::*kind, SysTime since,
                                   const std::function<std::shared_ptr<platform::rpc::DetachedStream>()>& detach) {
  // Tests with a clock of their own keep the stream on their thread.
  if (clock != platform::SystemTimeSource()) return false;
  std::lock_guard lk(hub_mu_);
  // Has to come before hub(): after Stop_streams hub_ is null, and the once flag keeps it from
  // being built again. The lock is held until Add returns, so the hub cannot be taken away in
  // between.
  if (streams_stopped_) return false;
  Status_hub& h = hub();  // sets the kinds on first use
  // Detaching comes after the other checks because a stream that stays here must still be attached
  // to its handler. Null means it cannot be detached.
  auto d = detach();
  if (!d) return false;
  h.Add(this->*kind, since, std::move(d));
  return true;
}

Status_hub& Etl_load_service::hub() {
  std::call_once(hub_once_, [this] {
    hub_ = std::make_unique<Status_hub>(intervals);
    Hub_kind loads;
    // The lambdas keep `this`, so the hub must go before the loaders they read from. Member order
    // sees to that, as hub_ is declared after them and so destroyed earlier.
    loads.fetch = Hub_rows<pb::EtlLoadResponse>(
        [this](const Context& c, SysTime since) { return status().Etl_load_since(c, since); });
    loads.on_query_error = log_load_query_error;
    loads.on_query_error_after_end = log_load_query_error_after_end;
    load_kind_ = hub_->Add_kind(std::move(loads));
    Hub_kind batches;
    batches.fetch = Hub_rows<pb::EtlBatchLoadResponse>(
        [this](const Context& c, SysTime since) { return status().Etl_batch_load_since(c, since); });
    batches.on_query_error = log_batch_load_query_error;
    batch_kind_ = hub_->Add_kind(std::move(batches));
  });
  return *hub_;
}

void Etl_load_service::Stop_streams() {
  std::unique_ptr<Status_hub> h;
  {
    std::lock_guard lk(hub_mu_);
    streams_stopped_ = true;
    // Moved out under the lock but destroyed after it, so handlers waiting for hub_mu_ are not
    // held up by the join. A second call finds null and does nothing.
    h = std::move(hub_);
  }
  h.reset();  // ends the open streams and joins the hub's thread
}

Error Etl_load_service::EtlLoad(const Context& ctx, const pb::EtlLoadRequest& req,
                                ServerStream<pb::EtlLoadResponse>& stream) {
  SysTime since_time = Time_or_epoch(req.has_since_time(), req.since_time());
  slog::Info("EtlLoad", {{"since_time", platform::FormatRfc3339(since_time)}});
  // Success here means the hub has taken the stream: the handler returns at once while rows are
  // still to be sent.
  if (hand_to_hub(&Etl_load_service::load_kind_, since_time, [&] { return stream.Detach(); })) return {};
  auto hooks = Change_hooks<pb::EtlLoadResponse>(
      since_time, [this](const Context& c, SysTime since) { return status().Etl_load_since(c, since); }, stream);
  hooks.on_query_error = log_load_query_error;
  hooks.on_query_error_after_end = log_load_query_error_after_end;
  // Blocks this thread for the life of the stream, with since_time in this frame as the position
  // that the poll hook advances.
  return Run_poll_loop(ctx, hooks, *clock, intervals);
}

Error Etl_load_service::EtlBatchLoad(const Context& ctx, const pb::EtlBatchLoadRequest& req,
                                     ServerStream<pb::EtlBatchLoadResponse>& stream) {
  SysTime since_time = Time_or_epoch(req.has_since_time(), req.since_time());
  slog::Info("EtlBatchLoad", {{"since_time", platform::FormatRfc3339(since_time)}});
  // Same path as EtlLoad but with the batch kind, which has a query and an error log of its own.
  if (hand_to_hub(&Etl_load_service::batch_kind_, since_time, [&] { return stream.Detach(); })) return {};
  auto hooks = Change_hooks<pb::EtlBatchLoadResponse>(
      since_time, [this](const Context& c, SysTime since) { return status().Etl_batch_load_since(c, since); }, stream);
  hooks.on_query_error = log_batch_load_query_error;
  return Run_poll_loop(ctx, hooks, *clock, intervals);
}

}  // namespace streamer
