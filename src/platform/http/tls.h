// TLS for the server's port: a certificate and key (PEM), optionally a CA
// whose certificates callers must present, ALPN "h2" and "http/1.1", TLS 1.2
// at least with the server's cipher order, no renegotiation, and session
// tickets under keys that rotate. The files can be read again while the
// server runs; connections keep the context they started with.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::http {

struct TlsSettings {
  std::string cert_file;       // the certificate chain, leaf first
  std::string key_file;        // must not be readable by group or others
  std::string client_ca_file;  // empty: no client certificate asked
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
};

class TlsContext {
 public:
  // Reads the files; an error names the file and what is wrong with it.
  static Result<std::shared_ptr<TlsContext>> Load(const TlsSettings& s);
  // From texts in memory (tests, throwaway certificates); Reload keeps these.
  static Result<std::shared_ptr<TlsContext>> FromPem(std::string_view cert_chain_pem, std::string_view key_pem,
                                                     std::string_view client_ca_pem = {});

  // Reads the files of Load again; new handshakes use them, open connections
  // keep theirs. On failure the current ones stay and the error says why.
  Error Reload();

  // The context a new handshake uses. Thread-safe.
  std::shared_ptr<boost::asio::ssl::context> Current() const;
  std::chrono::milliseconds HandshakeTimeout() const { return settings_.handshake_timeout; }
  bool AsksClientCertificate() const;

  // True when a failed handshake from `host` should be logged now: once per
  // host per minute, so a scanner cannot fill the log.
  bool ShouldLogFailure(const std::string& host);

  // `s` names the files Reload reads again; none (from memory): nothing to read.
  TlsContext(std::shared_ptr<boost::asio::ssl::context> ctx, TlsSettings s);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  TlsSettings settings_;
  std::mutex log_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> logged_;
};

}  // namespace platform::http
