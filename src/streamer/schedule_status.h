// What the built-in scheduler tells about itself: read by the schedule
// service, the metrics page and the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.h"

namespace streamer {

struct Schedule_status {
  std::string load_scope;  // "full" or "incremental"
  std::string cron;
  std::optional<platform::Time> next_due_at;  // none: the expression never comes due
  std::optional<platform::Time> last_due_at;
  std::string last_outcome;  // "queued", "skipped: ...", "failed: ..."; "" before the first due time
  int64_t last_batch_load_id = 0;
  int64_t runs_queued = 0;
  int64_t runs_skipped = 0;
};

struct Scheduler_status {
  bool enabled = false;
  std::string time_zone;
  std::string instance_id;
  std::vector<Schedule_status> schedules;
};

}  // namespace streamer
