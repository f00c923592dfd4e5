/*
 * Turns a clock time into local calendar fields and two readable texts, both built on
 * LocalCalendar so that they round alike.
 */
#include "platform/local_time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace platform {

std::tm LocalCalendar(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates towards zero; before 1970 that would round up.
  if (std::chrono::system_clock::from_time_t(tt) > t) --tt;
  std::tm tm{};
  // The _r form fills the caller's struct, so threads do not share a result.
  localtime_r(&tt, &tm);
  return tm;
}

std::string FormatLocalRfc3339(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalCalendar(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // In minutes, with the sign written apart from the absolute value: -12600 seconds is -210, which
  // gives -03:30.
  const long off = tm.tm_gmtoff / 60;
  if (off == 0) return out + 'Z';
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalCalendar(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace platform
