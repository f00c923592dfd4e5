/*
 * Answers the gRPC health calls Check and Watch from one database probe. Both handlers share a
 * single Cached_probe, so their callers reuse a recent answer instead of each asking the database.
 * Check replies once; Watch loops for as long as its stream lives and sends a status only when it
 * differs from the last one sent.
 */
#include "serving/health.h"

#include <memory>
#include <mutex>

#include "grpc/health/v1/health.pb.h"
#include "platform/http/mux.h"
#include "platform/rpc/code.h"
#include "platform/rpc/handler.h"

namespace serving {

namespace rpc = platform::rpc;
namespace pb = google::protobuf;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace {

// Passed on through the context, so it limits only a probe that heeds its context.
constexpr auto kProbe_timeout = std::chrono::seconds(3);
constexpr auto kProbe_reuse = std::chrono::seconds(1);

// Names the health service answers for: the server as a whole and the service.
bool Known(const std::string& name) {
  return name.empty() || name == "etl_load.v1.EtlLoadService" || name == "etl_schedule.v1.EtlScheduleService";
}

// The mutex stays locked during the probe: callers arriving meanwhile wait, then normally find the
// fresh answer instead of starting a probe of their own.
class Cached_probe {
 public:
  Cached_probe(Probe p, std::shared_ptr<platform::TimeSource> time) : probe_(std::move(p)), time_(std::move(time)) {}
  bool Ok(const platform::Context& ctx) {
    std::lock_guard lk(mu_);
    auto now = time_->Monotonic();
    // `asked_` keeps the unset `at_` from being used. An answer stored at 10.0 s is reused at 10.9
    // s and asked for again at 11.0 s.
    if (asked_ && now - at_ < kProbe_reuse) return ok_;
    auto [pctx, cancel] = time_->WithTimeout(ctx, kProbe_timeout);
    bool ok = false;
    // A probe that throws counts as no answer, and the cancel below still runs.
    try {
      ok = probe_(pctx);
    } catch (...) {}
    cancel();
    // This tests the caller's context, not `pctx`: a probe that runs into its own three seconds is
    // still stored as a failure.
    if (ctx.Done()) return ok;  // the caller went away: not the database's answer
    ok_ = ok;
    asked_ = true;
    // The clock is read again because the age counts from the answer. After a 2.5 s probe, `now`
    // would already be too old and each waiting caller would probe again.
    at_ = time_->Monotonic();
    return ok_;
  }

 private:
  Probe probe_;
  std::shared_ptr<platform::TimeSource> time_;
  std::mutex mu_;
  bool asked_ = false;
  bool ok_ = false;
  platform::TimeSource::MonoTime at_;
};

HealthCheckResponse::ServingStatus Status(Cached_probe& p, const platform::Context& ctx) {
  return p.Ok(ctx) ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

}  // namespace

HealthHandlers NewHealthHandlers(Probe probe, HealthOptions options) {
  auto cached = std::make_shared<Cached_probe>(std::move(probe), options.time);
  // The path prefix and the methods come from the descriptor of the first service in the proto
  // file.
  const pb::ServiceDescriptor* svc = grpc::health::v1::HealthCheckRequest::descriptor()->file()->service(0);
  auto mux = std::make_shared<platform::http::Mux>();
  std::string prefix = "/" + svc->full_name() + "/";
  mux->Handle(prefix + "Check",
              rpc::NewUnaryHandler(svc->FindMethodByName("Check"),
                                   [cached](const platform::Context& ctx,
                                            const pb::Message& m) -> platform::Result<std::unique_ptr<pb::Message>> {
                                     auto& req = static_cast<const HealthCheckRequest&>(m);
                                     // Check fails for an unknown name, while Watch reports
                                     // SERVICE_UNKNOWN and keeps the stream open.
                                     if (!Known(req.service()))
                                       return platform::Fail(rpc::NewError(rpc::Code::NotFound, "unknown service"));
                                     auto resp = std::make_unique<HealthCheckResponse>();
                                     resp->set_status(Status(*cached, ctx));
                                     return resp;
                                   }));
  mux->Handle(
      prefix + "Watch",
      rpc::NewServerStreamHandler(
          svc->FindMethodByName("Watch"),
          [cached, period = options.watch_period, time = options.time](
              const platform::Context& ctx, const pb::Message& m, rpc::StreamSender& stream) -> platform::Error {
            auto& req = static_cast<const HealthCheckRequest&>(m);
            HealthCheckResponse resp;
            bool known = Known(req.service());
            // No status has the value -1, so the first one is always sent.
            int last = -1;
            for (;;) {
              resp.set_status(known ? Status(*cached, ctx) : HealthCheckResponse::SERVICE_UNKNOWN);
              // Tested after the probe, so a status worked out for a cancelled call is not sent.
              if (ctx.Done()) return ctx.Err();
              if (int(resp.status()) != last) {
                if (platform::Error err = stream.Send(resp)) return err;
                last = int(resp.status());
              }
              if (time->SleepFor(ctx, period)) return ctx.Err();
            }
          }));
  return {prefix, [mux](platform::http::ResponseWriter& w, platform::http::Request& r) { mux->Serve(w, r); }};
}

}  // namespace serving
