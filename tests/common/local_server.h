// Our own HTTP server on a free loopback port, for tests of HTTP clients.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/http/server.h"

namespace testing_support {

struct LocalServer {
  explicit LocalServer(platform::http::Handler h, platform::http::ServerOptions o = {}) : srv(std::move(h), o) {
    listen_error = srv.Listen("127.0.0.1:0");
    std::string a = srv.Addr();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    thread = std::thread([this] { serve_error = srv.Serve(); });
  }
  ~LocalServer() {
    srv.Close();
    thread.join();
    // Closing is the one way serving should end.
    if (!listen_error && !serve_error.Is(platform::http::ErrServerClosed()))
      ADD_FAILURE() << "local server stopped: " << serve_error.message();
  }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  platform::http::Server srv;
  platform::Error listen_error;
  platform::Error serve_error;  // set by the serving thread when it ends
  int port = 0;
  std::thread thread;
};

}  // namespace testing_support
