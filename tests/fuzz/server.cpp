// Fuzz targets for the serving side: the fuzzer's bytes go to the real server
// over loopback as one client's whole connection (HTTP/1.1, or HTTP/2 after
// the preface), or straight to the procedure handlers as a request body with
// protocol, procedure and timeout header chosen by the first bytes. The
// service behind them answers at once, so every path of the transport and of
// the Connect / gRPC / gRPC-Web decoding is reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/server.h"
#include "streamer/service_base.h"

using namespace etl_load::v1;
using namespace etl_load::v1::etl_loadv1connect;
using platform::Context;
using platform::Error;
using platform::Result;
namespace http = platform::http;

namespace {

// Answers every procedure from its request alone.
struct Impl : UnimplementedEtlLoadServiceHandler {
  Result<EtlRunResponse> EtlRun(const Context&, const EtlRunRequest& req) override {
    EtlRunResponse r;
    r.set_batch_load_id(req.include_table_ids_size());
    r.set_error(req.created_by_user());
    return r;
  }
  Result<EtlCancelResponse> EtlCancel(const Context&, const EtlCancelRequest& req) override {
    if (req.batch_load_id() < 0) return platform::Fail("no such batch load");
    return EtlCancelResponse{};
  }
  Result<EtlOptionResponse> EtlRunOption(const Context&, const EtlRunOptionRequest&) override {
    EtlOptionResponse r;
    r.add_options()->set_option_name("full");
    return r;
  }
  Error EtlLoad(const Context&, const EtlLoadRequest& req, ServerStream<EtlLoadResponse>& s) override {
    for (int i = 0; i < (req.since_time().seconds() & 3); ++i) {
      EtlLoadResponse m;
      m.set_load_id(i);
      if (Error e = s.Send(m)) return e;
    }
    return {};
  }
};

http::Handler service_handler() {
  auto [prefix, handler] = NewEtlLoadServiceHandler(std::make_shared<Impl>());
  return handler;
}

struct Writer : http::ResponseWriter {
  http::Headers h, t;
  std::string body;
  http::Headers& Header() override { return h; }
  http::Headers& Trailer() override { return t; }
  void WriteHeader(int) override {}
  Error Write(std::string_view d) override {
    body += d;
    return {};
  }
  Error Flush() override { return {}; }
  int ProtoMajor() const override { return 2; }
};

// Byte 0: protocol and codec; byte 1: procedure; byte 2: timeout header form;
// the rest is the body.
[[maybe_unused]] void fuzz_rpc(std::string_view in) {
  static const http::Handler handler = service_handler();
  if (in.size() < 3) return;
  static const char* const kTypes[] = {"application/proto",
                                       "application/json",
                                       "application/connect+proto",
                                       "application/connect+json",
                                       "application/grpc",
                                       "application/grpc+json",
                                       "application/grpc-web+proto",
                                       "application/grpc-web-text",
                                       "application/json; charset=utf-8",
                                       "text/plain"};
  static const char* const kProcs[] = {"EtlRunOption",   "EtlRun",       "EtlCancel",           "EtlLoad",
                                       "EtlLoadBetween", "EtlBatchLoad", "EtlBatchLoadBetween", "Nope"};
  static const char* const kTimeouts[] = {"", "1000", "0", "-1", "99999999999999999999", "5S", "1n", "20m", "x"};
  uint8_t a = in[0], b = in[1], c = in[2];
  http::Request r;
  r.method = (b & 0x80) ? "GET" : "POST";
  r.path = std::string("/etl_load.v1.EtlLoadService/") + kProcs[b % std::size(kProcs)];
  r.proto_major = 2;
  std::string ct = kTypes[a % std::size(kTypes)];
  r.headers.Set("Content-Type", ct);
  if (a & 0x80) r.headers.Set(ct.starts_with("application/grpc") ? "Grpc-Encoding" : "Content-Encoding", "gzip");
  if (a & 0x40) r.headers.Set("Connect-Protocol-Version", "1");
  const char* t = kTimeouts[c % std::size(kTimeouts)];
  if (*t) r.headers.Set((c & 0x80) ? "Grpc-Timeout" : "Connect-Timeout-Ms", t);
  r.body = std::string(in.substr(3));
  Writer w;
  handler(w, r);
}

// One server for the whole fuzzing process.
struct Loopback {
  Loopback() : srv(service_handler(), options()) {
    if (srv.Listen("127.0.0.1:0")) __builtin_trap();
    std::string a = srv.Addr();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    thread = std::thread([this] { (void)srv.Serve(); });
  }
  static http::ServerOptions options() {
    http::ServerOptions o;
    o.max_body_bytes = 64 * 1024;
    return o;
  }
  ~Loopback() {
    srv.Close();
    thread.join();
  }
  // Sends `bytes` as the whole of one connection and reads what comes back
  // until the server closes it; a server that keeps a half-closed connection
  // open past the limit is a hang.
  void exchange(std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) __builtin_trap();
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) __builtin_trap();  // no close after the client's EOF
      break;
    }
    ::close(fd);
  }
  http::Server srv;
  int port = 0;
  std::thread thread;
};

[[maybe_unused]] void fuzz_http1(std::string_view in) {
  static Loopback lb;
  lb.exchange(in);
}

// The preface and an empty SETTINGS frame come first, so that every input
// reaches the frame layer.
[[maybe_unused]] void fuzz_http2(std::string_view in) {
  static Loopback lb;
  std::string bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33);
  bytes.append(in);
  lb.exchange(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_TARGET(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
