// The server behind TLS: requests served over both ALPN protocols with the
// peer's own address, client certificates, handshakes held to their time
// limit and counted as connections, a certificate read again while a
// connection stays open, and the files' checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/http/server.h"
#include "platform/http/tls.h"

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Each call makes a fresh P-256 pair, so a key from one call never fits a certificate built on
// another; the mismatch case in the file checks depends on that.
Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// A certificate for `cn`, signed by `issuer` (itself when null).
Cert new_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  Cert c(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Validity starts a minute in the past, so a certificate used in the second it was made is not
  // rejected as not yet valid. It ends an hour ahead, far longer than a test runs.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  // Extensions are built against this context. A self-signed certificate is its own issuer, so `c`
  // stands in both places when `issuer` is null.
  X509V3_set_ctx(&v3, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  // The client checks the host name "localhost" against the DNS entry here, so a server
  // certificate without it would fail verification even under a trusted CA.
  if (!ca) add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last because the signature covers every field and extension set above; a change
  // after it would make the certificate invalid.
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

std::string pem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* p = nullptr;
  // The pointer leads into memory owned by the BIO, so the bytes are copied into the returned
  // string before `b` is freed.
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(n));
}
std::string pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase are given, so the PEM text holds the key unencrypted and can be
  // loaded without a prompt.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(n));
}

// A CA with a server and a client certificate under it.
struct Pki {
  // Members are initialised in declaration order: the keys must stay ahead of the certificates and
  // `ca` ahead of the two it signs. Serials 1, 2 and 3 tell the certificates apart; the reload
  // test expects 2 from `server`.
  Key ca_key = new_key(), server_key = new_key(), client_key = new_key();
  Cert ca = new_cert("test ca", ca_key.get(), nullptr, nullptr, true, 1);
  Cert server = new_cert("localhost", server_key.get(), ca.get(), ca_key.get(), false, 2);
  Cert client = new_cert("client", client_key.get(), ca.get(), ca_key.get(), false, 3);
};

// A refused client's handshake writes to a closed socket.
const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value itself carries nothing; initialising the constant is what runs the lambda and sets
  // the signal disposition for the whole process.
  return true;
}();

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking TLS client trusting `ca`.
class TlsClient {
 public:
  // The whole handshake runs in the constructor and its outcome is kept for ok(). `alpn` is in
  // wire form, each name behind a length byte: "\x08http/1.1" is 8 followed by eight characters.
  // An empty string offers no protocol.
  TlsClient(int port, X509* ca, const char* alpn = "\x08http/1.1", X509* cert = nullptr, EVP_PKEY* key = nullptr)
      : ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (cert) {
      SSL_CTX_use_certificate(ctx_.get(), cert);
      SSL_CTX_use_PrivateKey(ctx_.get(), key);
    }
    fd_ = connect_to(port);
    ssl_ = SSL_new(ctx_.get());
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn), unsigned(std::strlen(alpn)));
    // Set before the handshake, so a server that never answers fails the test after three seconds
    // without a byte instead of hanging it.
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = SSL_connect(ssl_) == 1;
    // Some tests expect the handshake to fail. OpenSSL's error queue belongs to the thread, so
    // entries left here could be taken for the failure of a later call.
    ERR_clear_error();
  }
  ~TlsClient() {
    // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves the socket
    // open and it is closed separately.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  long peer_serial() const {
    // This getter adds a reference, which X509_free below gives back; X509_free also accepts the
    // null returned when the peer sent no certificate.
    X509* c = SSL_get1_peer_certificate(ssl_);
    long s = c ? ASN1_INTEGER_get(X509_get_serialNumber(c)) : -1;
    X509_free(c);
    return s;
  }
  // Sends `data` and returns what comes back until the server closes or goes quiet.
  std::string exchange(const std::string& data) {
    if (SSL_write(ssl_, data.data(), int(data.size())) <= 0) return "";
    // Replaces the three seconds of the constructor. A kept-alive connection does not close after
    // its answer, so the read loop ends once half a second passes without data.
    timeval tv{0, 500000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (int got; (got = SSL_read(ssl_, buf, sizeof buf)) > 0;) out.append(buf, size_t(got));
    return out;
  }
  // One HTTP/1.1 exchange; the response with a Content-Length body, or what
  // came before the connection failed.
  std::string get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(ssl_, req.data(), int(req.size())) <= 0) return "";
    std::string out;
    char buf[4096];
    for (;;) {
      size_t head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. Without the header the body counts as empty.
        size_t n = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        // With the blank line at offset 100 and a length of 20, the response is complete at 124
        // bytes. Returning then, without waiting for a close, lets the next get() use the same
        // connection.
        if (out.size() >= head + 4 + n) return out;
      }
      int got = SSL_read(ssl_, buf, sizeof buf);
      if (got <= 0) return out;
      out.append(buf, size_t(got));
    }
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

struct TlsServer {
  TlsServer(std::shared_ptr<TlsContext> tls, ServerOptions o = {}) {
    o.tls = std::move(tls);
    srv = std::make_unique<Server>(
        [](ResponseWriter& w, Request& r) {
          w.Header().Set("Content-Type", "text/plain");
          (void)w.Write(r.path + " from " + r.remote_addr + " over " + std::to_string(r.proto_major));
        },
        o);
    // Port 0 lets the system pick a free one, so the real port can be read from Addr() only after
    // Listen. The serving thread starts last, once `port` is set.
    EXPECT_FALSE(srv->Listen("127.0.0.1:0"));
    port = std::stoi(srv->Addr().substr(srv->Addr().rfind(':') + 1));
    thread = std::thread([this] { (void)srv->Serve(); });
  }
  ~TlsServer() {
    // Close must precede the join, which waits for Serve to return.
    srv->Close();
    thread.join();
  }
  // Polls for up to three seconds, 150 times 20 ms. It tests for equality, so it serves equally to
  // wait for the count to rise to `n`.
  bool count_drops_to(size_t n) {
    for (int i = 0; i < 150; ++i) {
      if (srv->ConnectionCount() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::unique_ptr<Server> srv;
  int port = 0;
  std::thread thread;
};

// A failed result records its message as a test failure and yields null; the calling test is not
// stopped.
std::shared_ptr<TlsContext> must(Result<std::shared_ptr<TlsContext>> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

}  // namespace

TEST(ServerTls, ServesHttp1WithThePeersAddressAndOffersH2) {
  Pki p;
  TlsServer s(must(TlsContext::FromPem(pem(p.server.get()), pem(p.server_key.get()))));
  TlsClient h1(s.port, p.ca.get());
  ASSERT_TRUE(h1.ok());
  EXPECT_EQ(h1.alpn(), "http/1.1");
  std::string r = h1.get("/a");
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  // The address is the client's, not the inner socket pair's.
  EXPECT_NE(r.find("/a from 127.0.0.1:"), std::string::npos) << r;
  // Kept alive behind the relay.
  EXPECT_NE(h1.get("/b").find("/b from 127.0.0.1:"), std::string::npos);

  TlsClient h2(s.port, p.ca.get(), "\x02h2\x08http/1.1");
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2.alpn(), "h2");  // the server's preference
}

// Over TLS the protocol is the one ALPN chose: no preface sniffing, no h2c.
TEST(ServerTls, AlpnDecidesTheProtocol) {
  Pki p;
  TlsServer s(must(TlsContext::FromPem(pem(p.server.get()), pem(p.server_key.get()))));
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string upgrade =
      "GET /u HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n";
  struct Case {
    const char* name;
    const char* alpn;
    std::string send;
    // A std::string because the HTTP/2 expectation contains NUL bytes. Those two zeros are the
    // high bytes of the 24-bit frame length, so the first frame's payload must be under 256 bytes.
    std::string expect;  // the answer starts with it
  } cases[] = {
      // An HTTP/2 server speaks first with its SETTINGS frame (type 4),
      // then a GOAWAY for a request that is not HTTP/2.
      {"h2 chosen, HTTP/1.1 sent", "\x02h2", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::string("\0\0", 2)},
      {"http/1.1 chosen, preface sent", "\x08http/1.1", preface, "HTTP/1.1 400"},
      {"http/1.1 chosen, h2c asked", "\x08http/1.1", upgrade, "HTTP/1.1 200"},
      {"nothing chosen, h2c asked", "", upgrade, "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    TlsClient cl(s.port, p.ca.get(), c.alpn);
    ASSERT_TRUE(cl.ok()) << c.name;
    std::string got = cl.exchange(c.send);
    EXPECT_TRUE(got.starts_with(c.expect)) << c.name << ": " << got.substr(0, 40);
    if (std::string_view(c.alpn) == "\x02h2") {
      // An HTTP/2 frame header is nine bytes: three of length, then the type at index 3.
      ASSERT_GE(got.size(), 9u);
      EXPECT_EQ(got[3], 4) << "first frame is SETTINGS";
    }
  }
}

TEST(ServerTls, ClientCertificatesWhenAsked) {
  Pki p;
  // This second CA has the same name and serials as the first, so its client certificate can be
  // told apart only by key and signature.
  Pki stranger;
  TlsServer s(must(TlsContext::FromPem(pem(p.server.get()), pem(p.server_key.get()), pem(p.ca.get()))));
  struct Case {
    const char* name;
    X509* cert;
    EVP_PKEY* key;
    bool served;
  } cases[] = {
      {"signed by the CA", p.client.get(), p.client_key.get(), true},
      {"none", nullptr, nullptr, false},
      {"signed by another CA", stranger.client.get(), stranger.client_key.get(), false},
  };
  for (const auto& c : cases) {
    TlsClient cl(s.port, p.ca.get(), "\x08http/1.1", c.cert, c.key);
    // TLS 1.3 clients finish their handshake before the server has looked
    // at their certificate: the refusal shows on the first exchange.
    bool served = cl.ok() && cl.get("/x").find("200") != std::string::npos;
    EXPECT_EQ(served, c.served) << c.name;
  }
}

TEST(ServerTls, HandshakesHaveATimeLimitAndCountAsConnections) {
  Pki p;
  ServerOptions o;
  o.max_connections = 1;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tarnway-tls-limit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "c.pem") << pem(p.server.get());
  std::ofstream(dir / "k.pem") << pem(p.server_key.get());
  // Load refuses a key that group or others can read, so the mode is narrowed whatever the umask
  // gave the new file.
  fs::permissions(dir / "k.pem", fs::perms::owner_read | fs::perms::owner_write);
  TlsSettings ts{(dir / "c.pem").string(), (dir / "k.pem").string(), "", 300ms};
  TlsServer s(must(TlsContext::Load(ts)), o);
  int silent = connect_to(s.port);  // says nothing: holds the one slot
  ASSERT_GE(silent, 0);
  // connect() can succeed before the server has accepted. Waiting for the count ensures the silent
  // connection holds the slot before the next client tries.
  ASSERT_TRUE(s.count_drops_to(1));
  TlsClient refused(s.port, p.ca.get());
  EXPECT_FALSE(refused.ok());
  // The silent one goes at the limit and frees the slot.
  ASSERT_TRUE(s.count_drops_to(0));
  pollfd pf{silent, POLLIN, 0};
  // `silent` has no receive timeout, so poll bounds the wait. The recv of 0 then shows an orderly
  // close, with no bytes sent first.
  EXPECT_EQ(::poll(&pf, 1, 2000), 1);
  char b;
  EXPECT_EQ(::recv(silent, &b, 1, 0), 0);
  ::close(silent);
  TlsClient served(s.port, p.ca.get());
  ASSERT_TRUE(served.ok());
  EXPECT_NE(served.get("/y").find("200"), std::string::npos);
  fs::remove_all(dir);
}

TEST(ServerTls, ReloadServesTheNewCertificateAndKeepsOpenConnections) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tarnway-tls-reload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](X509* c, EVP_PKEY* k) {
    std::ofstream(dir / "c.pem", std::ios::trunc) << pem(c);
    std::ofstream(dir / "k.pem", std::ios::trunc) << pem(k);
    fs::permissions(dir / "k.pem", fs::perms::owner_read | fs::perms::owner_write);
  };
  Pki p;
  write(p.server.get(), p.server_key.get());
  auto tls = must(TlsContext::Load({(dir / "c.pem").string(), (dir / "k.pem").string(), "", 10s}));
  // The server and the test share one context, so calling Reload on `tls` changes what later
  // handshakes on the running server present.
  TlsServer s(tls);
  TlsClient before(s.port, p.ca.get());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.peer_serial(), 2);

  // Signed by the same CA, so clients still trust it; only the serial, 42 against 2, shows which
  // certificate was served.
  Key k2 = new_key();
  Cert c2 = new_cert("localhost", k2.get(), p.ca.get(), p.ca_key.get(), false, 42);
  write(c2.get(), k2.get());
  ASSERT_FALSE(tls->Reload());
  TlsClient after(s.port, p.ca.get());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.peer_serial(), 42);
  // The connection made before goes on under its own handshake.
  EXPECT_NE(before.get("/still").find("/still from"), std::string::npos);

  // A broken file keeps what was there.
  std::ofstream(dir / "c.pem", std::ios::trunc) << "not a certificate";
  // A result that tests true is an error here, as the successful reload above tests false.
  EXPECT_TRUE(tls->Reload());
  TlsClient kept(s.port, p.ca.get());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.peer_serial(), 42);
  fs::remove_all(dir);
}

TEST(ServerTls, FilesAreCheckedWithTheirNameInTheError) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tarnway-tls-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Pki p;
  Key other = new_key();
  // Writes the file, then sets its mode, and returns the path for use in the settings. The stream
  // is a temporary, so the text is flushed before the mode changes.
  auto put = [&](const char* name, const std::string& text, fs::perms perms) {
    std::ofstream(dir / name, std::ios::trunc) << text;
    fs::permissions(dir / name, perms);
    return (dir / name).string();
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // The certificate is readable by everyone and still has to load: the permission rule concerns
  // the key file alone.
  std::string cert = put("c.pem", pem(p.server.get()), owner | fs::perms::group_read | fs::perms::others_read);
  std::string key = put("k.pem", pem(p.server_key.get()), owner);
  std::string open_key = put("open.pem", pem(p.server_key.get()), owner | fs::perms::group_read);
  std::string world_key = put("world.pem", pem(p.server_key.get()), owner | fs::perms::others_read);
  // A well-formed key with the right mode, so the comparison with the certificate is the check
  // left to fail.
  std::string wrong_key = put("wrong.pem", pem(other.get()), owner);
  std::string junk = put("junk.pem", "hello", owner);
  struct Case {
    const char* name;
    TlsSettings s;
    const char* error;  // empty: loads
  } cases[] = {
      {"good", {cert, key, "", 10s}, ""},
      {"with a client CA", {cert, key, cert, 10s}, ""},
      {"missing certificate", {(dir / "none.pem").string(), key, "", 10s}, "none.pem"},
      {"group-readable key", {cert, open_key, "", 10s}, "readable by group or others"},
      {"world-readable key", {cert, world_key, "", 10s}, "readable by group or others"},
      {"key of another certificate", {cert, wrong_key, "", 10s}, "does not match"},
      {"not a certificate", {junk, key, "", 10s}, "junk.pem"},
      {"client CA not a certificate", {cert, key, junk, 10s}, "junk.pem"},
  };
  for (const auto& c : cases) {
    auto r = TlsContext::Load(c.s);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // Asserted rather than expected, since the lines below read error(), which needs a failed
      // result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
      // Never the key itself.
      EXPECT_EQ(r.error().message().find("PRIVATE KEY"), std::string::npos) << c.name;
    }
  }
  fs::remove_all(dir);
}

TEST(ServerTls, FailedHandshakesAreLoggedOncePerPeerPerMinute) {
  Pki p;
  auto tls = must(TlsContext::FromPem(pem(p.server.get()), pem(p.server_key.get())));
  // Asked directly, with no server or handshake: the first failure of an address is logged, a
  // repeat right after it is not, and another address has its own count.
  EXPECT_TRUE(tls->ShouldLogFailure("10.0.0.1"));
  EXPECT_FALSE(tls->ShouldLogFailure("10.0.0.1"));
  EXPECT_TRUE(tls->ShouldLogFailure("10.0.0.2"));
}
