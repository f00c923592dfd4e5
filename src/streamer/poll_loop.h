// The polling loop behind the status streams: poll the store on a timer that
// runs fast while rows keep changing and slows down (then stops) when quiet.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace streamer {

using platform::Context;
using platform::Error;
using std::chrono::milliseconds;

// Time source and timer wait of the loop, replaceable in tests.
class Poll_clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Poll_clock() = default;
  virtual time_point Now() = 0;
  // Waits until `t` or until the context ends; true when the context ended.
  virtual bool Wait_until(const Context& ctx, time_point t) = 0;
  static Poll_clock& Real();
};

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

Error Run_poll_loop(const Context& ctx, const Poll_hooks& hooks, Poll_clock& clock = Poll_clock::Real(),
                    const Poll_intervals& iv = {});

}  // namespace streamer
