// The service object: the status procedures over the status store; the run
// and cancel procedures answer unimplemented until the run queue exists.
#pragma once

#include <memory>

#include "db/loader.h"
#include "dbw/dbw.h"
#include "gen/etl_load/v1/etl_loadv1connect/etl_load.connect.h"
#include "streamer/poll_loop.h"

namespace streamer {

namespace pb = etl_load::v1;
using pb::etl_loadv1connect::ServerStream;
using platform::Result;

class Etl_load_service : public pb::etl_loadv1connect::UnimplementedEtlLoadServiceHandler {
 public:
  Etl_load_service(std::shared_ptr<db::Loader> loader, std::shared_ptr<dbw::DBW> dbwrap)
      : loader(std::move(loader)), dbwrap(std::move(dbwrap)) {}

  Result<pb::EtlOptionResponse> EtlRunOption(const Context& ctx, const pb::EtlRunOptionRequest& req) override;
  Error EtlLoad(const Context& ctx, const pb::EtlLoadRequest& req, ServerStream<pb::EtlLoadResponse>& stream) override;
  Result<pb::EtlLoadBetweenResponse> EtlLoadBetween(const Context& ctx, const pb::EtlLoadBetweenRequest& req) override;
  Error EtlBatchLoad(const Context& ctx, const pb::EtlBatchLoadRequest& req,
                     ServerStream<pb::EtlBatchLoadResponse>& stream) override;
  Result<pb::EtlBatchLoadBetweenResponse> EtlBatchLoadBetween(const Context& ctx,
                                                              const pb::EtlBatchLoadBetweenRequest& req) override;

  std::shared_ptr<db::Loader> loader;
  std::shared_ptr<dbw::DBW> dbwrap;
  // The streams' clock and intervals; tests replace them.
  std::shared_ptr<platform::TimeSource> clock = platform::SystemTimeSource();
  Poll_intervals intervals;
};

std::shared_ptr<Etl_load_service> NewEtlLoadService(std::shared_ptr<db::Loader> loader,
                                                    std::shared_ptr<dbw::DBW> dbwrap);

// An absent timestamp reads as the Unix epoch.
dbw::SysTime Time_or_epoch(bool present, const google::protobuf::Timestamp& ts);

}  // namespace streamer
