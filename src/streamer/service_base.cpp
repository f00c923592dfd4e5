/*
 * Serves the ETL load service over RPC by turning each procedure path into a type-erased handler
 * around one shared implementation object. A request is looked up by its exact path, its generic
 * protobuf message is cast to the concrete request type, and the matching interface method runs.
 * Unary calls hand back a heap-allocated response or an error, while streaming calls write through
 * a typed wrapper and return only an error. The run procedure has its own handler because it also
 * needs the caller's metadata. The fallback implementation at the end answers with an error built
 * from the same path constants.
 */
#include "streamer/service_base.h"

#include <map>

namespace etl_load::v1::etl_loadv1connect {

namespace pb = google::protobuf;
using platform::Context;
using platform::Error;
using platform::Result;
namespace rpc = platform::rpc;

namespace {

// `name` is the bare method name from the .proto, such as "EtlRun", not the procedure path.
// Protobuf yields nullptr for a name it does not know, so the literals used below must follow the
// .proto.
const pb::MethodDescriptor* method(std::string_view name) {
  // EtlLoadRequest only leads to the file descriptor; any message declared in the same .proto file
  // would do.
  const auto* svc = EtlLoadRequest::descriptor()->file()->FindServiceByName("EtlLoadService");
  return svc->FindMethodByName(std::string(name));
}

// A unary procedure: Req -> Result<Resp> through a member of the interface.
template <class Req, class Resp>
platform::http::Handler unary(std::shared_ptr<EtlLoadServiceHandler> impl, std::string_view name,
                              Result<Resp> (EtlLoadServiceHandler::*fn)(const Context&, const Req&),
                              const rpc::HandlerOptions& opt) {
  return rpc::NewUnaryHandler(
      method(name),
      [impl, fn](const Context& ctx, const pb::Message& req) -> Result<std::unique_ptr<pb::Message>> {
        // The cast is unchecked: it holds only if the method found for `name` takes Req as its
        // input type, so name and member pointer must be changed together.
        auto res = ((*impl).*fn)(ctx, static_cast<const Req&>(req));
        if (!res) return platform::Fail(res.error());
        // The caller deals in the pb::Message base, so the typed response is moved to the heap.
        return std::make_unique<Resp>(std::move(*res));
      },
      opt);
}

// The streaming counterpart of unary: responses leave through the stream, and the returned Error
// is the method's outcome.
template <class Req, class Resp>
platform::http::Handler stream(std::shared_ptr<EtlLoadServiceHandler> impl, std::string_view name,
                               Error (EtlLoadServiceHandler::*fn)(const Context&, const Req&, ServerStream<Resp>&),
                               const rpc::HandlerOptions& opt) {
  return rpc::NewServerStreamHandler(
      method(name),
      [impl, fn](const Context& ctx, const pb::Message& req, rpc::StreamSender& sender) {
        // The wrapper lives on this stack frame, so the implementation must not keep a reference
        // to it after returning.
        ServerStream<Resp> s(sender);
        return ((*impl).*fn)(ctx, static_cast<const Req&>(req), s);
      },
      opt);
}

// substr(1) drops the leading slash, giving "etl_load.v1.EtlLoadService/EtlRun is not
// implemented"; `procedure` must therefore not be empty.
Error unimplemented(std::string_view procedure) {
  return rpc::NewError(rpc::Code::Unimplemented, std::string(procedure.substr(1)) + " is not implemented");
}

}  // namespace

std::pair<std::string, platform::http::Handler> NewEtlLoadServiceHandler(std::shared_ptr<EtlLoadServiceHandler> impl,
                                                                         rpc::HandlerOptions opt) {
  // The map is shared so that copies of the returned closure use one table and keep it alive.
  auto routes = std::make_shared<std::map<std::string, platform::http::Handler, std::less<>>>();
  using H = EtlLoadServiceHandler;
  (*routes)[std::string(EtlLoadServiceEtlRunOptionProcedure)] = unary(impl, "EtlRunOption", &H::EtlRunOption, opt);
  // A run asked for without a user is put down to the caller its token named.
  (*routes)[std::string(EtlLoadServiceEtlRunProcedure)] = rpc::NewUnaryCallHandler(
      method("EtlRun"),
      [impl](const Context& ctx, rpc::CallMeta& meta, const pb::Message& msg) -> Result<std::unique_ptr<pb::Message>> {
        const auto& req = static_cast<const EtlRunRequest&>(msg);
        Result<EtlRunResponse> res;
        // A user named in the request wins; with neither a user nor a principal the request goes
        // through unchanged.
        if (req.created_by_user().empty() && !meta.principal.empty()) {
          // The message is const, so it is copied, and only when the user has to be filled in.
          EtlRunRequest named = req;
          named.set_created_by_user(meta.principal);
          res = impl->EtlRun(ctx, named);
        } else {
          res = impl->EtlRun(ctx, req);
        }
        if (!res) return platform::Fail(res.error());
        return std::make_unique<EtlRunResponse>(std::move(*res));
      },
      opt);
  (*routes)[std::string(EtlLoadServiceEtlCancelProcedure)] = unary(impl, "EtlCancel", &H::EtlCancel, opt);
  (*routes)[std::string(EtlLoadServiceEtlLoadProcedure)] = stream(impl, "EtlLoad", &H::EtlLoad, opt);
  (*routes)[std::string(EtlLoadServiceEtlLoadBetweenProcedure)] =
      unary(impl, "EtlLoadBetween", &H::EtlLoadBetween, opt);
  (*routes)[std::string(EtlLoadServiceEtlBatchLoadProcedure)] = stream(impl, "EtlBatchLoad", &H::EtlBatchLoad, opt);
  (*routes)[std::string(EtlLoadServiceEtlBatchLoadBetweenProcedure)] =
      unary(impl, "EtlBatchLoadBetween", &H::EtlBatchLoadBetween, opt);
  // The match is on the whole path: a trailing slash after "EtlRun" already misses and answers not
  // found.
  return {"/etl_load.v1.EtlLoadService/", [routes](platform::http::ResponseWriter& w, platform::http::Request& r) {
            auto it = routes->find(r.path);
            if (it == routes->end()) return platform::http::NotFound(w, r);
            it->second(w, r);
          }};
}

// Unary methods wrap the error in Fail to form a Result; the streaming ones return it as it is and
// leave the stream untouched.
Result<EtlOptionResponse> UnimplementedEtlLoadServiceHandler::EtlRunOption(const Context&, const EtlRunOptionRequest&) {
  return platform::Fail(unimplemented(EtlLoadServiceEtlRunOptionProcedure));
}
Result<EtlRunResponse> UnimplementedEtlLoadServiceHandler::EtlRun(const Context&, const EtlRunRequest&) {
  return platform::Fail(unimplemented(EtlLoadServiceEtlRunProcedure));
}
Result<EtlCancelResponse> UnimplementedEtlLoadServiceHandler::EtlCancel(const Context&, const EtlCancelRequest&) {
  return platform::Fail(unimplemented(EtlLoadServiceEtlCancelProcedure));
}
Error UnimplementedEtlLoadServiceHandler::EtlLoad(const Context&, const EtlLoadRequest&,
                                                  ServerStream<EtlLoadResponse>&) {
  return unimplemented(EtlLoadServiceEtlLoadProcedure);
}
Result<EtlLoadBetweenResponse> UnimplementedEtlLoadServiceHandler::EtlLoadBetween(const Context&,
                                                                                  const EtlLoadBetweenRequest&) {
  return platform::Fail(unimplemented(EtlLoadServiceEtlLoadBetweenProcedure));
}
Error UnimplementedEtlLoadServiceHandler::EtlBatchLoad(const Context&, const EtlBatchLoadRequest&,
                                                       ServerStream<EtlBatchLoadResponse>&) {
  return unimplemented(EtlLoadServiceEtlBatchLoadProcedure);
}
Result<EtlBatchLoadBetweenResponse> UnimplementedEtlLoadServiceHandler::EtlBatchLoadBetween(
    const Context&, const EtlBatchLoadBetweenRequest&) {
  return platform::Fail(unimplemented(EtlLoadServiceEtlBatchLoadBetweenProcedure));
}

}  // namespace etl_load::v1::etl_loadv1connect
