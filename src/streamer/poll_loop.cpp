/*
 * Each pass sleeps to a tick, polls once, then sets the next wait from the time since rows last
 * came. That time counts from entry, so a loop that never sees a row also slows and stops.
 */
#include "streamer/poll_loop.h"

namespace streamer {

Error Run_poll_loop(const Context& ctx, const Poll_hooks& hooks, TimeSource& clock, const Poll_intervals& iv) {
  auto no_updates_since = clock.Monotonic();
  milliseconds poll_interval = iv.interval_1;
  auto next_tick = clock.Monotonic() + poll_interval;

  auto restart_timer = [&](milliseconds interval) {
    poll_interval = interval;
    next_tick = clock.Monotonic() + poll_interval;
  };

  for (;;) {
    if (clock.SleepUntil(ctx, next_tick)) return ctx.Err();
    // A periodic timer: the next tick keeps the period; ticks that fell while
    // the poll ran are dropped, not queued.
    auto [outcome, send_err] = hooks.poll(ctx);
    auto now = clock.Monotonic();
    next_tick += poll_interval;
    if (next_tick <= now) {
      auto behind = now - next_tick;
      // Moves strictly past now: with a 250 ms period, a tick due at 1250 and now 1600, behind is
      // 350, two periods are added and the next tick is 1750.
      next_tick += (behind / poll_interval + 1) * poll_interval;
    }
    if (send_err) return send_err;
    if (outcome.err) {
      if (ctx.Done()) {
        if (hooks.on_query_error_after_end) hooks.on_query_error_after_end(outcome.err);
        return {};
      }
      if (hooks.on_query_error) hooks.on_query_error(outcome.err);
      // Quiet time keeps growing through failures, so the first empty poll afterwards may slow or
      // end the loop.
      continue;
    }
    if (outcome.rows > 0) {
      no_updates_since = now;
      if (poll_interval != iv.interval_1) restart_timer(iv.interval_1);
      continue;
    }
    auto idle = now - no_updates_since;
    if (idle >= iv.stop_after) return {};
    milliseconds next = poll_interval;
    // Longest threshold first, since such an idle time normally passes the shorter one too.
    if (idle >= iv.slow_to_3_after) next = iv.interval_3;
    else if (idle >= iv.slow_to_2_after) next = iv.interval_2;
    if (next != poll_interval) restart_timer(next);
  }
}

}  // namespace streamer
