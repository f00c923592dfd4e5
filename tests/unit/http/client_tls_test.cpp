// TLS: a server whose certificate no system CA signed is refused, and trusted
// once its certificate is in the client's extra CA bundle. The server is
// `openssl s_server` with a certificate made for the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/http/client.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Starts openssl s_server as a child process with a fresh self-signed certificate and fetches from
// it twice: a plain client must refuse it, and one given the certificate as its CA bundle must get
// the page. The port comes from binding to port 0 and closing the socket again, so it is merely
// likely to be free when the child takes it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes only a TCP connection, without a TLS handshake, which is enough to see that the child is
// listening.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ClientTls, TrustsTheExtraCaBundle) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl program";
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tarnway-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The client connects by address, so the certificate has to list that address as an IP entry.
  // With -nodes the key is not encrypted and the server starts without asking for a password.
  std::string gen = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                    " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);

  int port = free_port();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // execl returns only on failure. _exit then ends the child at once, so it never runs the rest of
  // the tests or the parent's exit handlers.
  if (pid == 0) {
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
            key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits up to about 5 seconds, 100 tries 50 ms apart, for the child to listen.
  for (int i = 0; i < 100 && !accepts(port); i++) std::this_thread::sleep_for(50ms);

  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  {
    http::Client plain;
    auto r = plain.Get(Context::Background(), url);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
  {
    http::ClientOptions o;
    o.ca_bundle = cert;
    http::Client trusted(o);
    auto r = trusted.Get(Context::Background(), url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
