/*
 * Builds the server-side OpenSSL context from PEM texts and hands it out as a shared pointer that
 * a reload can replace. Load reads files and FromPem takes texts; both go through build, which
 * sets the protocol rules and callbacks, then loads the certificate, the key and the client CA in
 * that order. Reload makes a complete new context before it takes the lock, so a bad file leaves
 * the one in use untouched. The ticket keys live outside the contexts, in one process-wide object
 * with its own mutex, because handshakes on different threads reach them through ticket_cb.
 */
#include "platform/http/tls.h"

#include <sys/stat.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/clock.h"
#include "platform/no_destructor.h"

namespace platform::http {

namespace ssl = boost::asio::ssl;

namespace {

// Forward secrecy and authenticated encryption only (TLS 1.2; TLS 1.3 has
// its own list, all of which qualify). The order is the server's.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A new ticket key every hour; tickets under the one before still resume
// (and get a new ticket), so a ticket lives at most two hours.
constexpr auto kTicketKeyLife = std::chrono::hours(1);

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};
  std::array<unsigned char, 32> hmac{};
};

// The process's ticket keys: current and previous. Shared by every context,
// so a reload does not end the sessions that can resume.
class TicketKeys {
 public:
  // Encrypting: the current key (made or rotated as due).
  TicketKey current() {
    std::lock_guard lk(mu_);
    rotate_if_due();
    return cur_;
  }
  // Decrypting: 1 for the current key, 2 for the previous (renew the
  // ticket), 0 for none.
  int find(const unsigned char* name, TicketKey& out) {
    std::lock_guard lk(mu_);
    // Rotation comes before the comparison, so a key is judged by its age now: with a key made at
    // minute 0, a lookup at minute 70 first moves it to previous, and its ticket yields 2.
    rotate_if_due();
    if (std::memcmp(name, cur_.name.data(), cur_.name.size()) == 0) {
      out = cur_;
      return 1;
    }
    // Until the first replacement prev_ holds no generated key, so the flag keeps it out of the
    // comparison.
    if (has_prev_ && std::memcmp(name, prev_.name.data(), prev_.name.size()) == 0) {
      out = prev_;
      return 2;
    }
    return 0;
  }

 private:
  // Callers hold mu_. There is no timer: the first use makes a key, and a later use replaces it
  // once it is an hour old. Only one previous key is kept, so a second rotation forgets the older
  // one.
  void rotate_if_due() {
    auto now = MonotonicNow();
    if (made_ != std::chrono::steady_clock::time_point{} && now - made_ < kTicketKeyLife) return;
    if (made_ != std::chrono::steady_clock::time_point{}) {
      prev_ = cur_;
      has_prev_ = true;
    }
    // The key is filled in a local and installed only after all three draws succeed. A throw
    // leaves cur_ and made_ as they were, so the next call tries again.
    TicketKey k;
    if (RAND_bytes(k.name.data(), int(k.name.size())) != 1 || RAND_bytes(k.aes.data(), int(k.aes.size())) != 1 ||
        RAND_bytes(k.hmac.data(), int(k.hmac.size())) != 1)
      throw std::runtime_error("tls: no random bytes for a ticket key");
    cur_ = k;
    made_ = now;
  }

  std::mutex mu_;
  TicketKey cur_, prev_;
  bool has_prev_ = false;
  std::chrono::steady_clock::time_point made_{};
};

TicketKeys& ticket_keys() {
  static NoDestructor<TicketKeys> k;
  return *k;
}

// OpenSSL calls this with enc set to seal a new ticket, and with enc 0 to open one a client sent.
// A negative result is an error, 0 ignores the ticket, 1 accepts it, and 2 accepts it and issues a
// new one; find uses the same numbers, so its result passes straight through.
int ticket_cb(SSL*, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, int enc) {
  try {
    TicketKey k;
    int found = 1;
    if (enc) {
      k = ticket_keys().current();
      // The name travels unencrypted in the ticket; it is what find later compares to pick the
      // key.
      std::memcpy(key_name, k.name.data(), k.name.size());
      // CBC needs a fresh, unpredictable IV for each ticket under the same key. When opening, the
      // IV comes from the ticket instead.
      if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    } else {
      found = ticket_keys().find(key_name, k);
      if (found == 0) return 0;  // unknown or expired key: a full handshake
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.hmac.data(), k.hmac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(hctx, params) != 1) return -1;
    int ok = enc ? EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv)
                 : EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv);
    // Both contexts have taken in their keys by now, so the local copy can be wiped.
    OPENSSL_cleanse(&k, sizeof k);
    if (ok != 1) return -1;
    return found;
  } catch (...) {
    // An exception must not unwind through OpenSSL's C frames, so a failed key draw becomes an
    // error result.
    return -1;
  }
}

int alpn_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void*) {
  // ALPN's wire form puts a length byte before each name: 1+2+1+8 = 12 bytes, and sizeof counts
  // the literal's final zero, hence the minus 1. The array is static because the chosen pointer
  // may point into it after the return.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  // Our order wins: h2 when the client offers it.
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // nothing in common: go on without ALPN (HTTP/1.1, or a preface)
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string ssl_error(const boost::system::error_code& ec) {
  std::string m = ec.message();
  return m.empty() ? "invalid" : m;
}

// stat follows symbolic links, so the target's type and mode are what count. With `secret`, mode
// 0640 is refused and 0600 passes.
Result<std::string> read_file(const std::string& path, bool secret) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::New(fmt::format("{}: {}", path, std::strerror(errno))));
  // Opening a FIFO, for one, could block until a writer appears.
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(fmt::format("{}: not a regular file", path)));
  if (secret && (st.st_mode & (S_IRGRP | S_IROTH)))
    return Fail(
        Error::New(fmt::format("{}: readable by group or others; make it readable by its owner only "
                               "(chmod 600)",
                               path)));
  if (st.st_size > 1024 * 1024) return Fail(Error::New(fmt::format("{}: larger than 1 MiB", path)));
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::New(fmt::format("{}: cannot be opened", path)));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every certificate of a PEM text, as names of authorities clients are told to use.
Error add_client_cas(SSL_CTX* c, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
  if (!bio) return Error::New("out of memory");
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // OpenSSL copies the subject name out of the certificate, so x is still ours to free.
    SSL_CTX_add_client_CA(c, x);
    X509_free(x);
    ++n;
  }
  // Running out of certificates ends the loop with an error queued; left there, a later OpenSSL
  // call on this thread could be blamed for it.
  ERR_clear_error();
  if (n == 0) return Error::New("no certificate found");
  return {};
}

Result<std::shared_ptr<ssl::context>> build(std::string_view cert, std::string_view key, std::string_view ca,
                                            const std::string& cert_name, const std::string& key_name,
                                            const std::string& ca_name) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE);
  SSL_CTX_set_cipher_list(c, kCiphers12);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // Sessions resume only under the client CA they were made under: after a
  // reload that drops a CA, its clients must show a certificate again (the
  // ticket keys outlive reloads on purpose).
  std::array<unsigned char, 32> sid{};
  unsigned sid_len = 0;
  // Without a CA a fixed text is hashed instead, so sessions made without client certificates do
  // not resume once a CA is set. SHA-256's 32 bytes just fit OpenSSL's limit for this id.
  std::string_view sid_of = ca.empty() ? std::string_view("no client certificates") : ca;
  if (EVP_Digest(sid_of.data(), sid_of.size(), sid.data(), &sid_len, EVP_sha256(), nullptr) != 1)
    return Fail(Error::New("tls: no digest for the session context"));
  SSL_CTX_set_session_id_context(c, sid.data(), sid_len);
  SSL_CTX_set_timeout(c, long(std::chrono::duration_cast<std::chrono::seconds>(kTicketKeyLife).count()));
  SSL_CTX_set_tlsext_ticket_key_evp_cb(c, ticket_cb);
  SSL_CTX_set_alpn_select_cb(c, alpn_cb, nullptr);

  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert.data(), cert.size()), ec);
  if (ec) return Fail(Error::New(fmt::format("{}: not a PEM certificate chain ({})", cert_name, ssl_error(ec))));
  // The certificate must be loaded first: OpenSSL compares the key with it here, and a mismatch is
  // told from a malformed key only by the error's text.
  ctx->use_private_key(boost::asio::buffer(key.data(), key.size()), ssl::context::pem, ec);
  if (ec && ec.message().find("mismatch") != std::string::npos)
    return Fail(Error::New(fmt::format("{} does not match the certificate in {}", key_name, cert_name)));
  if (ec) return Fail(Error::New(fmt::format("{}: not a PEM private key ({})", key_name, ssl_error(ec))));
  // A key of another type escapes that comparison: an EC key beside an RSA certificate goes into a
  // slot of its own and is caught here.
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return Fail(Error::New(fmt::format("{} does not match the certificate in {}", key_name, cert_name)));
  }
  if (!ca.empty()) {
    // This makes the CA trusted for verifying clients; add_client_cas only fills the list of names
    // sent to them.
    ctx->add_certificate_authority(boost::asio::buffer(ca.data(), ca.size()), ec);
    if (ec) return Fail(Error::New(fmt::format("{}: not a PEM certificate ({})", ca_name, ssl_error(ec))));
    if (Error err = add_client_cas(c, ca)) return Fail(Error::New(fmt::format("{}: {}", ca_name, err.message())));
    // verify_peer alone would let a client that sends no certificate through.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

TlsContext::TlsContext(std::shared_ptr<ssl::context> ctx, TlsSettings s)
    : ctx_(std::move(ctx)), settings_(std::move(s)) {}

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const TlsSettings& s) {
  auto cert = read_file(s.cert_file, false);
  if (!cert) return Fail(cert.error());
  auto key = read_file(s.key_file, true);
  if (!key) return Fail(key.error());
  std::string ca;
  if (!s.client_ca_file.empty()) {
    auto r = read_file(s.client_ca_file, false);
    if (!r) return Fail(r.error());
    ca = std::move(*r);
  }
  auto ctx = build(*cert, *key, ca, s.cert_file, s.key_file, s.client_ca_file);
  // Wiped before the result is looked at, so the key text is cleared whether build succeeded or
  // returned an error.
  OPENSSL_cleanse(key->data(), key->size());
  if (!ctx) return Fail(ctx.error());
  return std::make_shared<TlsContext>(std::move(*ctx), s);
}

Result<std::shared_ptr<TlsContext>> TlsContext::FromPem(std::string_view cert_chain_pem, std::string_view key_pem,
                                                        std::string_view client_ca_pem) {
  auto ctx = build(cert_chain_pem, key_pem, client_ca_pem, "certificate", "key", "client CA");
  if (!ctx) return Fail(ctx.error());
  // The empty cert_file in these settings is what tells Reload there is nothing to read.
  return std::make_shared<TlsContext>(std::move(*ctx), TlsSettings{});
}

Error TlsContext::Reload() {
  if (settings_.cert_file.empty()) return {};  // made from memory
  auto fresh = Load(settings_);
  if (!fresh) return fresh.error();
  std::lock_guard lk(mu_);
  // Only the pointer changes under the lock; the old context lives until its last holder lets go.
  ctx_ = (*fresh)->Current();
  return {};
}

std::shared_ptr<ssl::context> TlsContext::Current() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

bool TlsContext::AsksClientCertificate() const {
  // Asked of the context rather than the settings, so it also holds after FromPem, whose settings
  // name no CA file.
  return SSL_CTX_get_verify_mode(Current()->native_handle()) & SSL_VERIFY_PEER;
}

// The time kept is that of the last true answer, and a refused failure does not move it: failures
// at 0, 40 and 70 seconds give true, false, true.
bool TlsContext::ShouldLogFailure(const std::string& host) {
  auto now = MonotonicNow();
  std::lock_guard lk(log_mu_);
  if (logged_.size() >= 4096) {  // many peers: forget those not seen for a minute
    std::erase_if(logged_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    // All 4096 hosts were logged within the last minute, so a new host goes unlogged rather than
    // growing the map.
    if (logged_.size() >= 4096) return false;
  }
  auto [it, fresh] = logged_.try_emplace(host, now);
  if (fresh) return true;
  if (now - it->second < std::chrono::minutes(1)) return false;
  it->second = now;
  return true;
}

}  // namespace platform::http
