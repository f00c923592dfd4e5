// An in-memory response writer for driving procedure handlers in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace rpc_test {

struct FakeWriter : platform::http::ResponseWriter {
  platform::http::Headers h, t;
  int status = 0;
  std::string body;
  int proto = 1;
  // The body as it stood at each flush.
  std::vector<std::string> flushed;
  platform::http::Headers& Header() override { return h; }
  platform::http::Headers& Trailer() override { return t; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  platform::Error Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
  platform::Error Flush() override {
    if (!status) status = 200;
    flushed.push_back(body);
    return {};
  }
  int ProtoMajor() const override { return proto; }
};

}  // namespace rpc_test
