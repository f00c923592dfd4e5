// The suite's ConformanceService served by our protocol layer. Reads a
// size-prefixed ServerCompatRequest on stdin, listens on a free loopback
// port (over TLS with a throwaway self-signed certificate when asked, then
// requiring the runner's client certificate when it sends one), answers with
// a size-prefixed ServerCompatResponse on stdout and serves until SIGTERM.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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
#include "platform/http/tls.h"
#include "platform/rpc/handler.h"

namespace cf = connectrpc::conformance::v1;
namespace pb = google::protobuf;
namespace rpc = platform::rpc;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// A pipe may hand over fewer bytes than asked for, so this goes on until all n have come. An end
// of input or an error before that gives false, with p partly filled; n of 0 succeeds without
// reading.
bool read_full(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// The counterpart of read_full: write may take only part of the text, so the rest is offered again
// from where it stopped.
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

// The length goes first as four bytes, most significant first, the order main reads them in. A
// message of 300 bytes (0x012C) gets the prefix 00 00 01 2C.
std::string size_prefixed(const std::string& msg) {
  uint32_t n = uint32_t(msg.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + msg;
}

// Collects what the server saw of a call, for the handlers to echo in a payload or an error
// detail.
cf::ConformancePayload::RequestInfo request_info(const Context& ctx, const rpc::CallMeta& meta,
                                                 const pb::Message& req) {
  cf::ConformancePayload::RequestInfo info;
  // Maps each lowercased name to its entry in info, so that fields differing only in case are
  // merged: "X-A: 1" and "x-a: 2" become one header x-a with the values 1 and 2. The pointers stay
  // valid as entries are added, because a repeated message field keeps its elements in place.
  std::map<std::string, cf::Header*> by_name;
  for (const auto& [k, v] : meta.request_header.fields()) {
    std::string name = k;
    // tolower is undefined for negative values, which a plain char above 127 may have, hence the
    // cast.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto& h = by_name[name];
    if (!h) {
      h = info.add_request_headers();
      h->set_name(name);
    }
    h->add_value(v);
  }
  // Reports the time still left rather than the timeout as sent, so it may be a little smaller. A
  // deadline passed 5 ms ago gives 0, not -5, and a call without a deadline leaves the field
  // unset.
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - platform::Clock::now());
    info.set_timeout_ms(std::max<int64_t>(left.count(), 0));
  }
  info.add_requests()->PackFrom(req);
  return info;
}

// Each value is added as a field of its own, so a header with several values is repeated and not
// joined.
void add_fields(platform::http::Headers& to, const pb::RepeatedPtrField<cf::Header>& from) {
  for (const auto& h : from)
    for (const auto& v : h.value()) to.Add(h.name(), v);
}

// The details of the definition come first and the request info, if given, last. A null info means
// that it is not to be reported here, as when a stream has already sent it.
Error make_error(const cf::Error& e, const cf::ConformancePayload::RequestInfo* info) {
  std::vector<pb::Any> details(e.details().begin(), e.details().end());
  if (info) details.emplace_back().PackFrom(*info);
  return rpc::NewError(rpc::Code(e.code()), e.message(), std::move(details));
}

// With 0 there is no call to SleepCtx, so the context is not looked at. Otherwise the error of the
// sleep is handed back, and the handlers end the call with it.
Error delay(const Context& ctx, uint32_t ms) {
  if (ms == 0) return {};
  return platform::SleepCtx(ctx, std::chrono::milliseconds(ms));
}

// The cast relies on main binding this handler to the Unary method, whose request type it names.
// Headers and trailers are filled in before the delay and the error check, so that they are in
// meta when the call fails too.
Result<std::unique_ptr<pb::Message>> unary(const Context& ctx, rpc::CallMeta& meta, const pb::Message& m) {
  const auto& req = static_cast<const cf::UnaryRequest&>(m);
  auto info = request_info(ctx, meta, req);
  const auto& def = req.response_definition();
  add_fields(meta.response_header, def.response_headers());
  add_fields(meta.response_trailer, def.response_trailers());
  if (Error e = delay(ctx, def.response_delay_ms())) return platform::Fail(e);
  // A failed call has no payload, so the request info travels as an error detail instead.
  if (def.has_error()) return platform::Fail(make_error(def.error(), &info));
  auto resp = std::make_unique<cf::UnaryResponse>();
  resp->mutable_payload()->set_data(def.response_data());
  *resp->mutable_payload()->mutable_request_info() = std::move(info);
  return resp;
}

// Sends one response for each data item, waiting before each, then ends with the error of the
// definition, if it has one.
Error server_stream(const Context& ctx, rpc::CallMeta& meta, const pb::Message& m, rpc::StreamSender& out) {
  const auto& req = static_cast<const cf::ServerStreamRequest&>(m);
  auto info = request_info(ctx, meta, req);
  const auto& def = req.response_definition();
  add_fields(meta.response_header, def.response_headers());
  add_fields(meta.response_trailer, def.response_trailers());
  // Headers go out before the first delay, so the client can see them while the first message is
  // pending. They must be complete by this point.
  if (Error e = out.SendHeader()) return e;
  bool sent = false;
  for (const auto& data : def.response_data()) {
    cf::ServerStreamResponse resp;
    resp.mutable_payload()->set_data(data);
    // Only the first message carries the request info.
    if (!sent) *resp.mutable_payload()->mutable_request_info() = info;
    if (Error e = delay(ctx, def.response_delay_ms())) return e;
    if (Error e = out.Send(resp)) return e;
    sent = true;
  }
  // With two data items and an error, the first message has held the info and the error goes
  // without it. With no data items, the error is the one place left for it.
  if (def.has_error()) return make_error(def.error(), sent ? nullptr : &info);
  return {};
}

// Makes an OpenSSL free function part of the deleter's type, so the pointers below store no
// function pointer and release their object on every return path.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;

struct PemPair {
  std::string cert, key;
};

// BIO_get_mem_data points into the buffer of the BIO and adds no terminator, so the text is copied
// by its length while the BIO still lives.
std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// A certificate for 127.0.0.1 and localhost, signed by its own key, made in
// memory for this one server: the runner is told to trust exactly it.
Result<PemPair> self_signed_loopback() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!key || !x) return platform::Fail("making a key and certificate failed");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The same certificate is given as issuer and as subject, because it signs itself.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  // From here on ok gathers the outcome: after a failure the && chains skip the remaining work,
  // and one check at the end reports it. Validity starts an hour back, to allow for clocks that
  // differ slightly, and runs for seven days.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400) && X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0) &&
       X509_set_issuer_name(x.get(), name);
  // Clients match the host they dialled against the subject alternative names, so the loopback
  // address has to be listed there as an IP entry.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
        std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    // X509_add_ext stores a copy, so ext still owns its object and frees it at the end of each
    // round.
    ok = ok && ext && X509_add_ext(x.get(), ext.get(), -1);
  }
  // Signing comes after every field and extension is set, since the signature covers them all.
  // X509_sign returns the signature size, or 0 on failure.
  ok = ok && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  ok = ok && cert_bio && key_bio && PEM_write_bio_X509(cert_bio.get(), x.get()) &&
       PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  if (!ok) return platform::Fail("making a self-signed certificate failed");
  return PemPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace

// Exits with 2 when the request cannot be read or the service is not found, with 1 when the
// certificate, TLS, listening or the answer fails, and with 0 after a stop signal.
int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Done before any thread is started, because new threads inherit the mask. A thread without it
  // could take the signal and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  char prefix[4];
  if (!read_full(0, prefix, 4)) return 2;
  // The uint8_t casts keep a byte above 127 from being sign-extended where char is signed. The
  // bytes 00 00 01 2C give 300.
  uint32_t n = (uint32_t(uint8_t(prefix[0])) << 24) | (uint32_t(uint8_t(prefix[1])) << 16) |
               (uint32_t(uint8_t(prefix[2])) << 8) | uint32_t(uint8_t(prefix[3]));
  std::string buf(n, '\0');
  cf::ServerCompatRequest req;
  if (!read_full(0, buf.data(), n) || !req.ParseFromString(buf)) return 2;
  std::shared_ptr<platform::http::TlsContext> tls;
  std::string pem_cert;
  if (req.use_tls()) {
    auto pems = self_signed_loopback();
    if (!pems) {
      std::cerr << pems.error().message() << "\n";
      return 1;
    }
    // With a client certificate, that certificate (self-signed) is the one
    // authority callers must be signed by.
    auto ctx = platform::http::TlsContext::FromPem(pems->cert, pems->key, req.client_tls_cert());
    if (!ctx) {
      std::cerr << "tls: " << ctx.error().message() << "\n";
      return 1;
    }
    tls = std::move(*ctx);
    pem_cert = std::move(pems->cert);
  }

  rpc::HandlerOptions opt;
  // A limit of 0 means that none was asked for and leaves the default of the options.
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
  sopt.tls = tls;
  // The HTTP limit is kept at least 1024 bytes above the message limit, so that a message slightly
  // too long gets through to the protocol layer and is judged by read_max_bytes there.
  sopt.max_body_bytes = std::max<size_t>(sopt.max_body_bytes, opt.read_max_bytes + 1024);
  // routes is captured by reference and declared before the server, so it outlives it.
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
  resp.set_pem_cert(pem_cert);
  // The port is already bound here, so it can be reported right away without waiting for this
  // thread.
  std::thread serving([&server] { (void)server.Serve(); });
  bool ok = write_full(1, size_prefixed(resp.SerializeAsString()));
  // Serve until the runner sends SIGTERM (blocked in every thread, taken here).
  int sig = 0;
  // Without a delivered answer the runner does not know the port, so there is nothing to wait for
  // and the server closes at once.
  if (ok) sigwait(&stop, &sig);
  // Close has to come before join, since it is what makes Serve return; destroying an unjoined
  // thread would end the process.
  server.Close();
  serving.join();
  return ok ? 0 : 1;
}
