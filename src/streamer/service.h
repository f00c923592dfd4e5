// The service object: the status procedures over the status store, the run
// and cancel procedures over the run queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "db/loader.h"
#include "dbw/dbw.h"
#include "streamer/hub.h"
#include "streamer/poll_loop.h"
#include "streamer/queue.h"
#include "streamer/service_base.h"

namespace streamer {

namespace pb = etl_load::v1;
using pb::etl_loadv1connect::ServerStream;
using platform::Result;

class Etl_load_service : public pb::etl_loadv1connect::UnimplementedEtlLoadServiceHandler {
 public:
  Etl_load_service(std::shared_ptr<db::Loader> loader, std::shared_ptr<dbw::DBW> dbwrap,
                   std::shared_ptr<Queue> queue = nullptr)
      : loader(std::move(loader)), dbwrap(std::move(dbwrap)), queue(std::move(queue)) {}

  Result<pb::EtlOptionResponse> EtlRunOption(const Context& ctx, const pb::EtlRunOptionRequest& req) override;
  Error EtlLoad(const Context& ctx, const pb::EtlLoadRequest& req, ServerStream<pb::EtlLoadResponse>& stream) override;
  Result<pb::EtlLoadBetweenResponse> EtlLoadBetween(const Context& ctx, const pb::EtlLoadBetweenRequest& req) override;
  Error EtlBatchLoad(const Context& ctx, const pb::EtlBatchLoadRequest& req,
                     ServerStream<pb::EtlBatchLoadResponse>& stream) override;
  Result<pb::EtlBatchLoadBetweenResponse> EtlBatchLoadBetween(const Context& ctx,
                                                              const pb::EtlBatchLoadBetweenRequest& req) override;
  // Never an RPC error: every outcome is told in the response.
  Result<pb::EtlRunResponse> EtlRun(const Context& ctx, const pb::EtlRunRequest& req) override;
  Result<pb::EtlCancelResponse> EtlCancel(const Context& ctx, const pb::EtlCancelRequest& req) override;

  std::shared_ptr<db::Loader> loader;
  std::shared_ptr<dbw::DBW> dbwrap;
  std::shared_ptr<Queue> queue;
  // The status reads (streams' polls, the Between procedures); none: `loader`.
  // Given its own connections, so runs and status never wait for each other.
  std::shared_ptr<db::Loader> status_loader;
  // The streams' clock and intervals; tests replace them. A stream that can
  // be handed over runs on the hub in real time with these intervals; one that
  // cannot (HTTP/1.1) runs its own loop on its handler's thread.
  std::shared_ptr<platform::TimeSource> clock = platform::SystemTimeSource();
  Poll_intervals intervals;

 private:
  // Ends the streams the hub holds and stops it; later streams run on their
  // handler's thread. Called before the server closes its connections.
 public:
  void Stop_streams();

 private:
  Status_hub& hub();
  // Gives the stream to the hub; false when it stays on the handler's thread.
  bool hand_to_hub(int Etl_load_service::*kind, dbw::SysTime since,
                   const std::function<std::shared_ptr<platform::rpc::DetachedStream>()>& detach);
  db::Loader& status() { return status_loader ? *status_loader : *loader; }
  std::mutex hub_mu_;
  bool streams_stopped_ = false;
  std::once_flag hub_once_;
  std::unique_ptr<Status_hub> hub_;
  int load_kind_ = 0;
  int batch_kind_ = 0;
};

std::shared_ptr<Etl_load_service> NewEtlLoadService(std::shared_ptr<db::Loader> loader,
                                                    std::shared_ptr<dbw::DBW> dbwrap,
                                                    std::shared_ptr<Queue> queue = nullptr);

struct Run_started {
  bool started = false;
  int64_t batch_load_id = 0;  // also when not started, once recorded
  std::string error;          // short, for the caller
};
// Reads the configuration anew, builds the run (recorded under the queue's
// instance) and submits it. The request is checked by the caller.
Run_started Start_run(Queue& queue, conductor::Run_config rc);

// An absent timestamp reads as the Unix epoch; one beyond the clock's range
// (before 1678 or after 2261) reads as the nearest time it can hold.
dbw::SysTime Time_or_epoch(bool present, const google::protobuf::Timestamp& ts);

}  // namespace streamer
