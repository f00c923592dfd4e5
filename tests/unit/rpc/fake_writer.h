// An in-memory response writer for driving procedure handlers in tests.
#pragma once

#include <functional>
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
  // When set, asked before every write and flush: an error fails it, as a
  // connection that went away would.
  std::function<platform::Error()> fail;
  platform::Error failed() { return fail ? fail() : platform::Error{}; }
  platform::Error Write(std::string_view d) override {
    if (platform::Error e = failed()) return e;
    if (!status) status = 200;
    body += d;
    return {};
  }
  platform::Error Flush() override {
    if (platform::Error e = failed()) return e;
    if (!status) status = 200;
    flushed.push_back(body);
    return {};
  }
  int ProtoMajor() const override { return proto; }
};

}  // namespace rpc_test
