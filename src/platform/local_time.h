// Times in the process's own time zone (TZ): the calendar fields and the
// texts that people read (log lines, messages), never what is stored.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace platform {

// The local calendar fields of `t`, to the second (rounded down, before 1970 too).
std::tm LocalCalendar(std::chrono::system_clock::time_point t);
// RFC 3339 to the second with the zone's offset: "2024-03-01T11:00:00+01:00", "Z" at UTC.
std::string FormatLocalRfc3339(std::chrono::system_clock::time_point t);
// "2024/03/01 11:00:00"
std::string FormatLocalDateTime(std::chrono::system_clock::time_point t);

}  // namespace platform
