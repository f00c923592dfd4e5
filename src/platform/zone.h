// Time zones read from the system's TZif database, since GCC 12's std::chrono
// has none. Offsets come from the file's transitions and, past the last one,
// from its POSIX TZ footer rule ("CET-1CEST,M3.5.0,M10.5.0/3").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

class Zone {
 public:
  // UTC, offset 0 forever.
  static Zone Utc();
  // A zone of the system's database: TZif files under $TZDIR, else
  // /usr/share/zoneinfo. "UTC", "Etc/UTC" and "Z" work without the files.
  // Names are checked (no "..", no leading '/', only [A-Za-z0-9_+-/], at most
  // 64 characters) so that a setting can never read outside the database.
  static Result<Zone> Load(std::string_view name);
  // Parses TZif bytes (version 1, or 2+ with its footer TZ rule). Files with
  // leap-second records ("right/...") are refused: sys_seconds has no leap seconds.
  static Result<Zone> From_tzif(std::string name, std::string_view bytes);

  const std::string& Name() const;

  // The UTC offset in seconds in force at the UTC instant t.
  int32_t Offset_at(std::chrono::sys_seconds t) const;
  // All UTC instants whose local wall time is `local`, ascending: none in a
  // spring-forward gap, two in a fall-back overlap, else one.
  std::vector<std::chrono::sys_seconds> From_local(std::chrono::local_seconds local) const;
  // The first instant > t at which the offset changes, if one comes within
  // about two years (732 days); nullopt otherwise.
  std::optional<std::chrono::sys_seconds> Next_transition(std::chrono::sys_seconds t) const;

 private:
  struct Data;
  explicit Zone(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

}  // namespace platform
