// The process-wide log: coloured text lines in one file per local day (and on
// standard error at level DEBUG), switched to the new day's file by a task
// that wakes at every local midnight.
//
// Line: <faint 3:04PM> <coloured LEVEL> <faint dir/file.cpp:line> <message> <faint key>=value ...
//
// `system` is a C library function, hence the namespace `system_`.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/fatal.h"
#include "platform/log.h"

namespace system_ {

// DEBUG, INFO, WARN or ERROR in any case; anything else is the fatal error
// "invalid log level: " + the upper-cased word.
slog::Level Parse_log_level(std::string_view level);

// The coloured level word ("UNKNOWN" for a level that is not one of the four).
std::string Level_text(slog::Level level);
// "dir/file.cpp:42" from a source file path.
std::string Source_text(std::string_view file, uint32_t line);
// An attribute value as written: quoted with escapes when it is empty or holds
// blanks, '=', '"' or characters that do not print.
std::string Quote_if_needed(std::string_view value);
// The whole line of a record, newline included.
std::string Format_record(const slog::Record& r);

// The local date "YYYY-MM-DD" and the next local midnight after `t`.
std::string Local_date(slog::SysTime t);
slog::SysTime Next_local_midnight(slog::SysTime t);

struct Logger_options {
  std::string base_log_dir;
  std::string file_prefix;
  slog::Level log_level = slog::Level::Info;
  std::shared_ptr<platform::TimeSource> clock;  // null: the system clock; the rotation task sleeps on its wall time
  int console_fd = STDERR_FILENO;               // the DEBUG mirror
  // Modes of new log files and of the folders made for them; existing ones
  // are left as they are. Only the owner reads logs unless a setting says so.
  mode_t file_mode = 0600;
  mode_t dir_mode = 0700;
  // What a failed midnight rotation does with its message; by default it is
  // written to standard error and the process exits with status 1.
  std::function<void(const std::string&)> on_fatal;
};

// Owns the day's file, the handler that writes into it and the rotation task.
class Logger {
 public:
  // Opens today's file (creating the directory); throws Fatal_error with
  // "failed to create log directory: ..." or "failed to open log file: ...".
  explicit Logger(Logger_options options);
  ~Logger();  // stops and joins the rotation task
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::shared_ptr<slog::Handler> Handler() const;
  std::string Current_date() const;
  std::string Current_path() const;

  // Makes sure the current file is the one of today's local date.
  void rotate_log_file();

  struct State;

 private:
  void start_log_rotation_timer(std::stop_token stop);

  std::shared_ptr<State> state;
  std::shared_ptr<slog::Handler> handler;
  std::jthread rotation;
};

// Opens today's file under `base_log_dir`, makes the logger the process
// default and starts the rotation task; the logger lives until exit (or the
// next call). Throws Fatal_error as Logger does.
void Init_logger(const std::string& base_log_dir, const std::string& file_prefix, slog::Level log_level,
                 mode_t file_mode = 0600);

// LOG_FILE_MODE: an octal mode such as "0640" for new log files (default 0600,
// nothing past 0666); anything else is the fatal error "invalid LOG_FILE_MODE: ...".
mode_t Parse_log_file_mode(std::string_view text);
// The folder mode that goes with a file mode: the owner's rwx, plus r-x for
// whoever may read the files.
mode_t Log_dir_mode(mode_t file_mode);

}  // namespace system_
