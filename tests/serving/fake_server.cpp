// A small fake EtlLoadService behind the real serving entry, for end-to-end
// tests with real clients. Behaviour is steered by request values:
//   EtlRunOption.created_by_user: "fail" -> error "boom", "throw" -> exception,
//     "slow" -> waits for the call context, "big" -> a large response,
//     otherwise one option echoing the user.
//   EtlLoad / EtlBatchLoad: since_time.seconds messages are sent (0: none, then
//     wait for the call context to end; -n: n messages, then wait);
//     since_time.nanos == 1 ends with error "stream failed"; == 2 sends one
//     message every 200 ms (a stream that stays open a while).
// TARNWAY_TEST_SHUTDOWN_MS shortens the shutdown deadline.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/log.h"
#include "serving/serve.h"
#include "streamer/service_base.h"

using namespace etl_load::v1;
using etl_loadv1connect::ServerStream;
using platform::Context;
using platform::Error;
using platform::Result;

class FakeService : public etl_loadv1connect::EtlLoadServiceHandler {
 public:
  Result<EtlOptionResponse> EtlRunOption(const Context& ctx, const EtlRunOptionRequest& req) override {
    const std::string& u = req.created_by_user();
    if (u == "fail") return platform::Fail("boom");
    if (u == "throw") throw std::runtime_error("required variable X is missing");
    if (u == "slow") {
      ctx.WaitFor(std::chrono::seconds(20));
      if (ctx.Err()) return platform::Fail(platform::Errorf("waiting: %w", ctx.Err()));
    }
    EtlOptionResponse resp;
    auto* o = resp.add_options();
    o->set_list_name("actions");
    o->set_option_name(u);
    o->set_display_order(7);
    if (u == "big") {
      for (int i = 0; i < 2000; ++i) {
        auto* t = resp.add_tables();
        t->set_table_id(-i);
        t->set_source_table_name("table number " + std::to_string(i));
      }
    }
    return resp;
  }
  Result<EtlRunResponse> EtlRun(const Context&, const EtlRunRequest& req) override {
    EtlRunResponse resp;
    int64_t sum = 0;
    for (int id : req.include_table_ids()) sum += id;
    resp.set_was_started(req.should_refresh_model());
    resp.set_batch_load_id(sum);
    resp.set_error(req.action() + "/" + req.load_scope() + "/" + req.created_by_user());
    return resp;
  }
  Result<EtlCancelResponse> EtlCancel(const Context&, const EtlCancelRequest& req) override {
    EtlCancelResponse resp;
    resp.set_was_cancelled(req.batch_load_id() % 2 == 0);
    if (!resp.was_cancelled()) resp.set_cancel_error_message("odd id 100% refused: é");
    return resp;
  }
  Error EtlLoad(const Context& ctx, const EtlLoadRequest& req, ServerStream<EtlLoadResponse>& s) override {
    return run_stream<EtlLoadResponse>(ctx, req.since_time(), s);
  }
  Result<EtlLoadBetweenResponse> EtlLoadBetween(const Context&, const EtlLoadBetweenRequest& req) override {
    EtlLoadBetweenResponse resp;
    for (int64_t i = 0; i < req.from().seconds() && i < 1000; ++i) resp.add_loads()->set_load_id(i + 1);
    return resp;
  }
  Error EtlBatchLoad(const Context& ctx, const EtlBatchLoadRequest& req,
                     ServerStream<EtlBatchLoadResponse>& s) override {
    return run_stream<EtlBatchLoadResponse>(ctx, req.since_time(), s);
  }
  Result<EtlBatchLoadBetweenResponse> EtlBatchLoadBetween(const Context&, const EtlBatchLoadBetweenRequest&) override {
    return EtlBatchLoadBetweenResponse{};
  }

 private:
  template <class Msg, class Stream>
  Error run_stream(const Context& ctx, const google::protobuf::Timestamp& since, Stream& s) {
    int64_t n = since.seconds();
    bool wait = n <= 0;
    if (n < 0) n = -n;
    for (int64_t i = 1; i <= n; ++i) {
      if (since.nanos() == 2 && i > 1 && ctx.WaitFor(std::chrono::milliseconds(200))) return ctx.Err();
      Msg m;
      m.set_batch_load_id(i);
      if constexpr (std::is_same_v<Msg, EtlLoadResponse>) m.set_source_table(std::string(100, 'x'));
      else m.set_batch_summary(std::string(100, 'x'));
      if (Error e = s.Send(m)) {
        slog::Info("stream ended", {{"error", e}});
        return e;
      }
    }
    if (wait) {
      slog::Info("stream waiting");
      ctx.Wait();
      slog::Info("stream ended", {{"error", ctx.Err()}});
      return ctx.Err();
    }
    if (since.nanos() == 1) return Error::New("stream failed");
    return {};
  }
};

int main() {
  serving::Options opts;
  if (const char* ms = std::getenv("TARNWAY_TEST_SHUTDOWN_MS"))
    opts.shutdown_timeout = std::chrono::milliseconds(std::atoi(ms));
  return serving::Serve(
      std::make_shared<FakeService>(), [] { slog::Info("clean-up done"); }, opts);
}
