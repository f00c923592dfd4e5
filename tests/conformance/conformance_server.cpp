// The suite's ConformanceService served by our protocol layer. Reads a
// size-prefixed ServerCompatRequest on stdin, listens on a free loopback
// port, answers with a size-prefixed ServerCompatResponse on stdout and
// serves until SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "connectrpc/conformance/v1/server_compat.pb.h"
#include "connectrpc/conformance/v1/service.pb.h"
#include "platform/http/server.h"
#include "platform/rpc/handler.h"

namespace cf = connectrpc::conformance::v1;
namespace pb = google::protobuf;
namespace rpc = platform::rpc;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

bool read_full(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool write_full(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

std::string size_prefixed(const std::string& msg) {
  uint32_t n = uint32_t(msg.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + msg;
}

cf::ConformancePayload::RequestInfo request_info(const Context& ctx, const rpc::CallMeta& meta,
                                                 const pb::Message& req) {
  cf::ConformancePayload::RequestInfo info;
  std::map<std::string, cf::Header*> by_name;
  for (const auto& [k, v] : meta.request_header.fields()) {
    std::string name = k;
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto& h = by_name[name];
    if (!h) {
      h = info.add_request_headers();
      h->set_name(name);
    }
    h->add_value(v);
  }
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - platform::Clock::now());
    info.set_timeout_ms(std::max<int64_t>(left.count(), 0));
  }
  info.add_requests()->PackFrom(req);
  return info;
}

void add_fields(platform::http::Headers& to, const pb::RepeatedPtrField<cf::Header>& from) {
  for (const auto& h : from)
    for (const auto& v : h.value()) to.Add(h.name(), v);
}

Error make_error(const cf::Error& e, const cf::ConformancePayload::RequestInfo* info) {
  std::vector<pb::Any> details(e.details().begin(), e.details().end());
  if (info) details.emplace_back().PackFrom(*info);
  return rpc::NewError(rpc::Code(e.code()), e.message(), std::move(details));
}

Error delay(const Context& ctx, uint32_t ms) {
  if (ms == 0) return {};
  return platform::SleepCtx(ctx, std::chrono::milliseconds(ms));
}

Result<std::unique_ptr<pb::Message>> unary(const Context& ctx, rpc::CallMeta& meta, const pb::Message& m) {
  const auto& req = static_cast<const cf::UnaryRequest&>(m);
  auto info = request_info(ctx, meta, req);
  const auto& def = req.response_definition();
  add_fields(meta.response_header, def.response_headers());
  add_fields(meta.response_trailer, def.response_trailers());
  if (Error e = delay(ctx, def.response_delay_ms())) return platform::Fail(e);
  if (def.has_error()) return platform::Fail(make_error(def.error(), &info));
  auto resp = std::make_unique<cf::UnaryResponse>();
  resp->mutable_payload()->set_data(def.response_data());
  *resp->mutable_payload()->mutable_request_info() = std::move(info);
  return resp;
}

Error server_stream(const Context& ctx, rpc::CallMeta& meta, const pb::Message& m, rpc::StreamSender& out) {
  const auto& req = static_cast<const cf::ServerStreamRequest&>(m);
  auto info = request_info(ctx, meta, req);
  const auto& def = req.response_definition();
  add_fields(meta.response_header, def.response_headers());
  add_fields(meta.response_trailer, def.response_trailers());
  if (Error e = out.SendHeader()) return e;
  bool sent = false;
  for (const auto& data : def.response_data()) {
    cf::ServerStreamResponse resp;
    resp.mutable_payload()->set_data(data);
    if (!sent) *resp.mutable_payload()->mutable_request_info() = info;
    if (Error e = delay(ctx, def.response_delay_ms())) return e;
    if (Error e = out.Send(resp)) return e;
    sent = true;
  }
  if (def.has_error()) return make_error(def.error(), sent ? nullptr : &info);
  return {};
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  char prefix[4];
  if (!read_full(0, prefix, 4)) return 2;
  uint32_t n = (uint32_t(uint8_t(prefix[0])) << 24) | (uint32_t(uint8_t(prefix[1])) << 16) |
               (uint32_t(uint8_t(prefix[2])) << 8) | uint32_t(uint8_t(prefix[3]));
  std::string buf(n, '\0');
  cf::ServerCompatRequest req;
  if (!read_full(0, buf.data(), n) || !req.ParseFromString(buf)) return 2;
  if (req.use_tls()) {
    std::cerr << "TLS is not supported\n";
    return 2;
  }

  rpc::HandlerOptions opt;
  if (req.message_receive_limit() > 0) opt.read_max_bytes = req.message_receive_limit();
  const auto* svc =
      pb::DescriptorPool::generated_pool()->FindServiceByName("connectrpc.conformance.v1.ConformanceService");
  if (!svc) return 2;
  const std::string prefix_path = "/" + svc->full_name() + "/";
  std::map<std::string, platform::http::Handler, std::less<>> routes;
  routes[prefix_path + "Unary"] = rpc::NewUnaryCallHandler(svc->FindMethodByName("Unary"), unary, opt);
  routes[prefix_path + "ServerStream"] =
      rpc::NewServerStreamCallHandler(svc->FindMethodByName("ServerStream"), server_stream, opt);
  routes[prefix_path + "Unimplemented"] = rpc::NewUnaryHandler(
      svc->FindMethodByName("Unimplemented"),
      [](const Context&, const pb::Message&) -> Result<std::unique_ptr<pb::Message>> {
        return platform::Fail(rpc::NewError(
            rpc::Code::Unimplemented, "connectrpc.conformance.v1.ConformanceService.Unimplemented is not implemented"));
      },
      opt);

  platform::http::ServerOptions sopt;
  sopt.max_body_bytes = std::max<size_t>(sopt.max_body_bytes, opt.read_max_bytes + 1024);
  platform::http::Server server(
      [&routes](platform::http::ResponseWriter& w, platform::http::Request& r) {
        auto it = routes.find(r.path);
        if (it == routes.end()) return platform::http::NotFound(w, r);
        it->second(w, r);
      },
      sopt);
  if (Error e = server.Listen("127.0.0.1:0")) {
    std::cerr << "listen: " << e.message() << "\n";
    return 1;
  }
  std::string addr = server.Addr();
  cf::ServerCompatResponse resp;
  resp.set_host("127.0.0.1");
  resp.set_port(uint32_t(std::stoul(addr.substr(addr.rfind(':') + 1))));
  std::thread serving([&server] { (void)server.Serve(); });
  bool ok = write_full(1, size_prefixed(resp.SerializeAsString()));
  // Serve until the runner sends SIGTERM (blocked in every thread, taken here).
  int sig = 0;
  if (ok) sigwait(&stop, &sig);
  server.Close();
  serving.join();
  return ok ? 0 : 1;
}
