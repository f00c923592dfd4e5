// Service stub of etl_load.v1.EtlLoadService: the handler interface one
// implementation fills in, and the HTTP handler that routes the seven
// procedure paths to it over Connect, gRPC and gRPC-Web.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "etl_load/v1/etl_load.pb.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/handler.h"
#include "platform/rpc/handler.h"

namespace etl_load::v1::etl_loadv1connect {

// Each procedure path below is a slash, this name, a slash and the method name; a rename in the
// .proto has to reach all of them.
inline constexpr std::string_view EtlLoadServiceName = "etl_load.v1.EtlLoadService";

// These paths are the exact keys of the routing table and also the source of the "not implemented"
// texts, which cut off the first character, so the leading slash must stay.
inline constexpr std::string_view EtlLoadServiceEtlRunOptionProcedure = "/etl_load.v1.EtlLoadService/EtlRunOption";
inline constexpr std::string_view EtlLoadServiceEtlRunProcedure = "/etl_load.v1.EtlLoadService/EtlRun";
inline constexpr std::string_view EtlLoadServiceEtlCancelProcedure = "/etl_load.v1.EtlLoadService/EtlCancel";
inline constexpr std::string_view EtlLoadServiceEtlLoadProcedure = "/etl_load.v1.EtlLoadService/EtlLoad";
inline constexpr std::string_view EtlLoadServiceEtlLoadBetweenProcedure = "/etl_load.v1.EtlLoadService/EtlLoadBetween";
inline constexpr std::string_view EtlLoadServiceEtlBatchLoadProcedure = "/etl_load.v1.EtlLoadService/EtlBatchLoad";
inline constexpr std::string_view EtlLoadServiceEtlBatchLoadBetweenProcedure =
    "/etl_load.v1.EtlLoadService/EtlBatchLoadBetween";

// Short name for the typed sender that streaming methods receive; T is the response message type.
template <class T>
using ServerStream = platform::rpc::ServerStream<T>;

// One object serves the calls of all procedures, so state held in its members is shared between
// them. Unary methods return a Result holding the response or an error; streaming methods send
// responses through `stream` and return an Error alone.
class EtlLoadServiceHandler {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~EtlLoadServiceHandler() = default;
  virtual platform::Result<EtlOptionResponse> EtlRunOption(const platform::Context& ctx,
                                                           const EtlRunOptionRequest& req) = 0;
  // `req` may be a temporary copy with created_by_user filled in from the caller's principal, so
  // references into it must not outlive the call.
  virtual platform::Result<EtlRunResponse> EtlRun(const platform::Context& ctx, const EtlRunRequest& req) = 0;
  virtual platform::Result<EtlCancelResponse> EtlCancel(const platform::Context& ctx, const EtlCancelRequest& req) = 0;
  // `stream` is built for this one call and is gone once the method returns.
  virtual platform::Error EtlLoad(const platform::Context& ctx, const EtlLoadRequest& req,
                                  ServerStream<EtlLoadResponse>& stream) = 0;
  // Despite its likeness to EtlLoad this is a unary call, with one response instead of a stream.
  virtual platform::Result<EtlLoadBetweenResponse> EtlLoadBetween(const platform::Context& ctx,
                                                                  const EtlLoadBetweenRequest& req) = 0;
  virtual platform::Error EtlBatchLoad(const platform::Context& ctx, const EtlBatchLoadRequest& req,
                                       ServerStream<EtlBatchLoadResponse>& stream) = 0;
  virtual platform::Result<EtlBatchLoadBetweenResponse> EtlBatchLoadBetween(const platform::Context& ctx,
                                                                            const EtlBatchLoadBetweenRequest& req) = 0;
};

// Answers every procedure with code unimplemented.
class UnimplementedEtlLoadServiceHandler : public EtlLoadServiceHandler {
 public:
  // All pure virtual methods are overridden here, so an implementation can derive from this class
  // and override only the procedures it supports; the others keep answering unimplemented.
  platform::Result<EtlOptionResponse> EtlRunOption(const platform::Context&, const EtlRunOptionRequest&) override;
  platform::Result<EtlRunResponse> EtlRun(const platform::Context&, const EtlRunRequest&) override;
  platform::Result<EtlCancelResponse> EtlCancel(const platform::Context&, const EtlCancelRequest&) override;
  platform::Error EtlLoad(const platform::Context&, const EtlLoadRequest&, ServerStream<EtlLoadResponse>&) override;
  platform::Result<EtlLoadBetweenResponse> EtlLoadBetween(const platform::Context&,
                                                          const EtlLoadBetweenRequest&) override;
  platform::Error EtlBatchLoad(const platform::Context&, const EtlBatchLoadRequest&,
                               ServerStream<EtlBatchLoadResponse>&) override;
  platform::Result<EtlBatchLoadBetweenResponse> EtlBatchLoadBetween(const platform::Context&,
                                                                    const EtlBatchLoadBetweenRequest&) override;
};

// The service path prefix "/etl_load.v1.EtlLoadService/" and its handler:
// the seven procedure paths go to `impl`, any other path under the prefix
// answers 404 "404 page not found".
std::pair<std::string, platform::http::Handler> NewEtlLoadServiceHandler(std::shared_ptr<EtlLoadServiceHandler> impl,
                                                                         platform::rpc::HandlerOptions options = {});

}  // namespace etl_load::v1::etl_loadv1connect
