// Five-field cron expressions ("min hour dom month dow") and when they are due
// in a time zone.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/zone.h"

namespace platform::cron {

// A parsed expression: the set of values each field allows.
struct Schedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 = Sunday
  // The day-of-month / day-of-week field began with '*' ("*", "*/2"). When
  // neither did, a day is due if EITHER field matches it (classic cron);
  // otherwise it must match both.
  bool days_any = true, weekdays_any = true;
  std::string text;  // the expression, trimmed
};

// Parses "min hour dom month dow". Each field is a ","-list of "*", "n",
// "a-b", "*/s", "a-b/s" or "a/s" (a up to the field's maximum). Months take
// JAN..DEC, weekdays SUN..SAT (any case); weekday 7 is Sunday too. Also the
// macros @yearly (@annually), @monthly, @weekly, @daily (@midnight), @hourly.
// Fields may be separated by any run of spaces and tabs. Errors are short
// and name the field: "minute: 61 is out of range 0-59", "hour: bad step \"*/0\"".
Result<Schedule> Parse(std::string_view expr);

// When a schedule is due around daylight-saving changes (times are wall
// times in `zone`):
//  - A wall time that does not exist (the gap of a spring-forward change)
//    runs once, at the instant the gap ends; several such times in one gap
//    make that single run, and a run due right at the gap's end is the same run.
//  - A wall time that occurs twice (a fall-back change) runs only at its first
//    occurrence, except for schedules whose hour field allows every hour: those
//    run at both, so an hourly job runs once in every hour of real time rather
//    than skipping one.

// The first due instant strictly after `after` (due instants fall on whole
// minutes of wall time); nullopt when none comes within 30 years.
std::optional<std::chrono::sys_seconds> Next_after(const Schedule& s, const Zone& zone, std::chrono::sys_seconds after);
// The latest due instant at or before `at`; nullopt when none in the 30 years before.
std::optional<std::chrono::sys_seconds> Prev_at_or_before(const Schedule& s, const Zone& zone,
                                                          std::chrono::sys_seconds at);

}  // namespace platform::cron
