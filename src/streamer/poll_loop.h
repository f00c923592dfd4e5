// The polling loop behind the status streams: poll the store on a timer that
// runs fast while rows keep changing and slows down (then stops) when quiet.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"

namespace streamer {

using platform::Context;
using platform::Error;
using std::chrono::milliseconds;

// The loop runs on the monotonic time of its time source (tests pass a manual one).
using platform::TimeSource;

struct Poll_intervals {
  milliseconds interval_1{250};
  milliseconds interval_2{5'000};
  milliseconds interval_3{60'000};
  milliseconds slow_to_2_after{60'000};
  milliseconds slow_to_3_after{600'000};
  milliseconds stop_after{3'600'000};
};

// What happened to a poll: rows changed since the last one, or the store failed.
struct Poll_outcome {
  Error err;
  size_t rows = 0;
};

// Runs the loop until the context ends (returns its error), the poll callback
// asks to stop with an error (a failed send: returned), or a quiet stop.
// `poll` asks the store, sends what changed and reports; a store error with
// the context still live keeps the loop going at its current interval.
// `on_query_error_after_end` runs when the store failed because the call ended.
struct Poll_hooks {
  std::function<std::pair<Poll_outcome, Error>(const Context&)> poll;  // (outcome, send error)
  std::function<void(const Error&)> on_query_error;
  std::function<void(const Error&)> on_query_error_after_end;
};

Error Run_poll_loop(const Context& ctx, const Poll_hooks& hooks, TimeSource& clock = *platform::SystemTimeSource(),
                    const Poll_intervals& iv = {});

}  // namespace streamer
