// The standard gRPC health service: the service is SERVING while its
// database answers, NOT_SERVING while it does not.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http/handler.h"

namespace serving {

// True when the database answers; called at most once a second (the answer
// is shared by every caller within that second).
using Probe = std::function<bool(const platform::Context&)>;

struct HealthOptions {
  // How often Watch asks again.
  std::chrono::milliseconds watch_period = std::chrono::seconds(5);
  // Time of the answer's reuse and of Watch's period; tests drive one by hand.
  std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource();
};

struct HealthHandlers {
  std::string prefix;  // "/grpc.health.v1.Health/"
  platform::http::Handler handler;
};
HealthHandlers NewHealthHandlers(Probe probe, HealthOptions options = {});

}  // namespace serving
