// The process's serving loop: listen, serve until SIGINT or SIGTERM, shut
// down gracefully with a deadline, run the clean-up and give the exit status.
// SIGHUP asks for a reload.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace platform::http {

struct ServeOptions {
  std::string addr;  // empty: ":8080"
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(30);
  ServerOptions server;
  // Runs after the shutdown and before the server goes away: anything still
  // holding responses handed over by handlers must let them go here.
  std::function<void()> before_close;
  // Runs on SIGHUP (which otherwise only leaves a log line).
  std::function<void()> on_reload;
};

// Returns 0 after a signal-driven shutdown (clean-up run), 1 when the address
// cannot be bound or serving fails (clean-up not run).
int ServeUntilSignal(Handler handler, const std::function<void()>& cleanup, ServeOptions options = {});

}  // namespace platform::http
