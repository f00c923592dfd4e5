/*
 * Formats log records as coloured lines and appends them to a file named after the local date.
 * Logger and its Text_handler share one State through a shared_ptr, so a handler still held
 * elsewhere keeps the file open after the Logger is gone. A record passes the level check, is
 * formatted without the lock, and is written under log_mutex, the same mutex under which
 * rotate_log_file swaps the descriptor. The constructor opens the first file before it starts the
 * rotation task, which then sleeps from one local midnight to the next. Init_logger installs one
 * such Logger for the process.
 */
#include "system/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/local_time.h"

namespace system_ {

namespace {

constexpr std::string_view faint = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string faint_text(std::string_view s) { return fmt::format("{}{}{}", faint, s, reset); }

std::tm local_tm(slog::SysTime t) { return platform::LocalCalendar(t); }

// Decodes one UTF-8 sequence at s[i]; 0 length when invalid.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte gives the length. Bytes from 0xF5 up fall into the three-byte case here, so the
  // next line sets them back to 0. ASCII also gives 0, so callers must deal with bytes below 0x80
  // first.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // For C3 A9 that is 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point for each length, indexed by n. It rejects overlong forms: E0 80 80 decodes
  // to 0, below 0x800. Surrogates and values past 0x10FFFF are refused as well.
  const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < min[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Non-ASCII characters that are blanks, format characters or controls.
bool unprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || r == 0x3000 || r == 0xFEFF;
}

std::string value_text(const slog::Attr& a) {
  // Returned before quoting, since the escape byte in the coloured word would otherwise be written
  // out as \x1b.
  if (const auto* level = std::get_if<slog::Level>(&a.value); level && a.key == "level") return Level_text(*level);
  return Quote_if_needed(slog::ValueText(a.value));
}

[[noreturn]] void exit_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Not exit(): this runs on the rotation task, which exit's destructors would join.
  std::_Exit(1);
}

// mkdir -p with `mode` for the folders it makes; "" or the reason it failed.
std::string make_dirs(const std::string& dir, mode_t mode) {
  std::string path;
  size_t pos = 0;
  // Makes each prefix in turn: "/var/log/app" tries "/var", "/var/log" and "/var/log/app", after
  // skipping the empty part before the first slash. The <= lets the last part through, and pos
  // then ends at size + 1.
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    pos = slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) continue;
    return std::strerror(errno);
  }
  // EEXIST above may also mean a plain file of that name, so the end result is checked to be a
  // folder. An empty dir makes nothing and fails here, as stat finds no such path.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  return "";
}

void write_all(int fd, std::string_view s) {
  // write may take only part of the line, so the rest is tried again from where it stopped; an
  // interrupted call is simply repeated.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; nobody to tell
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

slog::Level Parse_log_level(std::string_view level) {
  std::string upper;
  for (size_t i = 0; i < level.size(); ++i) {
    const char c = level[i];
    if (c >= 'a' && c <= 'z') {
      upper += static_cast<char>(c - 'a' + 'A');
    } else if (level.substr(i, 2) == "\xC4\xB1") {  // dotless i upper-cases to I
      upper += 'I';
      ++i;
    } else {
      upper += c;
    }
  }
  if (upper == "DEBUG") return slog::Level::Debug;
  if (upper == "INFO") return slog::Level::Info;
  if (upper == "WARN") return slog::Level::Warn;
  if (upper == "ERROR") return slog::Level::Error;
  throw platform::Fatal_error("invalid log level: " + upper);
}

std::string Level_text(slog::Level level) {
  switch (level) {
    case slog::Level::Debug: return "\x1b[94mDEBUG\x1b[0m";
    case slog::Level::Info: return "\x1b[92mINFO\x1b[0m";
    case slog::Level::Warn: return "\x1b[93mWARN\x1b[0m";
    case slog::Level::Error: return "\x1b[91mERROR\x1b[0m";
  }
  return "UNKNOWN";
}

std::string Source_text(std::string_view file, uint32_t line) {
  const std::filesystem::path p(file);
  const std::string dir = p.parent_path().filename().string();
  const std::string name = p.filename().string();
  return fmt::format("{}:{}", dir.empty() ? name : dir + "/" + name, line);
}

std::string Quote_if_needed(std::string_view v) {
  // The first pass only decides whether quotes are needed. A backslash alone does not ask for
  // them, so a\b stays as it is, but inside a quoted value it is doubled.
  bool quote = v.empty();
  for (size_t i = 0; i < v.size() && !quote; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      quote = c <= ' ' || c == 0x7F || c == '"' || c == '=';
      continue;
    }
    auto [r, n] = decode_utf8(v, i);
    quote = n == 0 || unprintable(r);
    if (n) i += n - 1;
  }
  if (!quote) return std::string(v);

  std::string out = "\"";
  // Second pass: say "hi" becomes "say \"hi\"". Each continue in the switch moves on to the next
  // byte of the value.
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (auto [r, n] = decode_utf8(v, i); n == 0) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      // Four hex digits are enough, because unprintable names nothing above 0xFEFF.
      if (unprintable(r)) out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      else out.append(v.substr(i, n));
      i += n - 1;
    }
  }
  return out + "\"";
}

std::string Format_record(const slog::Record& r) {
  const std::tm tm = local_tm(r.time);
  // On the 12-hour clock 0 and 12 both show as 12: 00:05 is 12:05AM and 15:04 is 3:04PM.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string line = fmt::format(
      "{} {} {} {}", faint_text(fmt::format("{}:{:02}{}", hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM")),
      Level_text(r.level), faint_text(Source_text(r.source.file_name(), r.source.line())), r.message);
  for (const auto& a : r.attrs) line += fmt::format(" {}={}", faint_text(a.key), value_text(a));
  line += '\n';
  return line;
}

std::string Local_date(slog::SysTime t) {
  const std::tm tm = local_tm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

slog::SysTime Next_local_midnight(slog::SysTime t) {
  std::tm tm = local_tm(t);
  // mktime puts an overrun day right, so 32 January becomes 1 February. With tm_isdst at -1 it
  // also works out whether summer time holds at that midnight, which adding 24 hours would miss on
  // days of 23 or 25 hours.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct Logger::State {
  std::string base_log_dir;
  std::string file_prefix;
  slog::Level log_level;
  std::shared_ptr<platform::TimeSource> clock;
  int console_fd;
  mode_t file_mode;
  mode_t dir_mode;
  std::function<void(const std::string&)> on_fatal;

  // Held by a rotation while it checks and swaps the file, and by every write.
  mutable std::mutex log_mutex;
  // -1 means that no file is open. The empty current_date matches no day, so the first
  // rotate_log_file call opens a file.
  int current_log_file = -1;
  std::string current_date;
  std::string current_path;

  ~State() {
    if (current_log_file >= 0) ::close(current_log_file);
  }
};

namespace {

class Text_handler final : public slog::Handler {
 public:
  explicit Text_handler(std::shared_ptr<Logger::State> s) : s_(std::move(s)) {}
  bool Enabled(slog::Level level) const override { return level >= s_->log_level; }
  void Handle(const slog::Record& r) override {
    // log_level is set before the handler exists and not changed afterwards, so it is read without
    // the lock.
    if (!Enabled(r.level)) return;
    const std::string line = Format_record(r);
    std::lock_guard lk(s_->log_mutex);
    if (s_->current_log_file >= 0) write_all(s_->current_log_file, line);
    if (s_->log_level == slog::Level::Debug) write_all(s_->console_fd, line);
  }

 private:
  std::shared_ptr<Logger::State> s_;
};

}  // namespace

// The order matters: rotate_log_file needs the clock, names and modes, and the task needs a
// complete state. If the first file cannot be opened, the exception leaves before a thread has
// been started.
Logger::Logger(Logger_options o) : state(std::make_shared<State>()) {
  state->base_log_dir = std::move(o.base_log_dir);
  state->file_prefix = std::move(o.file_prefix);
  state->log_level = o.log_level;
  state->clock = o.clock ? std::move(o.clock) : platform::SystemTimeSource();
  state->console_fd = o.console_fd;
  state->file_mode = o.file_mode;
  state->dir_mode = o.dir_mode;
  state->on_fatal = o.on_fatal ? std::move(o.on_fatal) : exit_with;
  rotate_log_file();
  handler = std::make_shared<Text_handler>(state);
  rotation = std::jthread([this](std::stop_token stop) { start_log_rotation_timer(stop); });
}

Logger::~Logger() = default;  // the jthread asks the task to stop and joins it

std::shared_ptr<slog::Handler> Logger::Handler() const { return handler; }

std::string Logger::Current_date() const {
  std::lock_guard lk(state->log_mutex);
  return state->current_date;
}

std::string Logger::Current_path() const {
  std::lock_guard lk(state->log_mutex);
  return state->current_path;
}

// Does nothing while the date is unchanged. The old file is closed before the new one is opened,
// and current_date is set last, so after a failure no file is open and a later call tries again.
void Logger::rotate_log_file() {
  State& s = *state;
  std::lock_guard lk(s.log_mutex);
  const std::string today = Local_date(s.clock->Now());
  if (today == s.current_date) return;
  if (s.current_log_file >= 0) {
    ::close(s.current_log_file);  // an error of the close changes nothing
    s.current_log_file = -1;
  }
  const std::string path = fmt::format("{}/{}-{}.txt", s.base_log_dir, s.file_prefix, today);
  if (std::string err = make_dirs(s.base_log_dir, s.dir_mode); !err.empty())
    throw platform::Fatal_error(fmt::format("failed to create log directory: mkdir {}: {}", s.base_log_dir, err));
  // O_APPEND lets a restart on the same day add to the existing file, and O_CLOEXEC keeps the
  // descriptor out of programs the process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, s.file_mode);
  if (fd < 0)
    throw platform::Fatal_error(fmt::format("failed to open log file: open {}: {}", path, std::strerror(errno)));
  s.current_log_file = fd;
  s.current_date = today;
  s.current_path = path;
}

void Logger::start_log_rotation_timer(std::stop_token stop) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Ties the thread's stop request to the context, so that destroying the Logger ends a sleep that
  // could otherwise last until midnight.
  std::stop_callback on_stop(stop, cancel);
  while (true) {
    // Worked out anew in each round from the current time. If on_fatal returns, the loop goes on,
    // with no file open until a rotation succeeds.
    const auto midnight = Next_local_midnight(state->clock->Now());
    if (state->clock->SleepUntilWall(ctx, midnight)) return;
    try {
      rotate_log_file();
    } catch (const platform::Fatal_error& e) {
      state->on_fatal(e.what());
    }
  }
}

namespace {
std::mutex process_logger_mu;
std::unique_ptr<Logger> process_logger;
}  // namespace

mode_t Parse_log_file_mode(std::string_view text) {
  unsigned v = 0;
  bool ok = !text.empty() && text.size() <= 4;
  // Reads octal digits: "0640" runs through 0, 6, 52 and 416, which is 0640. A longer text may
  // wrap v, but ok is already false by then.
  for (char c : text) {
    if (c < '0' || c > '7') ok = false;
    else v = v * 8 + unsigned(c - '0');
  }
  // Execute and special bits are refused, and the owner must have both read and write, so "0755"
  // and "0440" both fail.
  if (!ok || (v & ~0666u) != 0 || (v & 0600u) != 0600u)
    throw platform::Fatal_error("invalid LOG_FILE_MODE: " + slog::Clip(text, 16));
  return static_cast<mode_t>(v);
}

// Only the read bits count: 0640 gives 0750, 0644 gives 0755, and 0620 stays at 0700.
mode_t Log_dir_mode(mode_t file_mode) {
  mode_t m = 0700;
  if (file_mode & 0040) m |= 0050;
  if (file_mode & 0004) m |= 0005;
  return m;
}

void Init_logger(const std::string& base_log_dir, const std::string& file_prefix, slog::Level log_level,
                 mode_t file_mode) {
  Logger_options o{base_log_dir, file_prefix, log_level, nullptr, STDERR_FILENO, file_mode, Log_dir_mode(file_mode),
                   nullptr};
  // Built before anything is replaced, so a throw leaves the earlier logger in place. The new
  // handler becomes the default before the assignment below destroys the old Logger and joins its
  // task.
  auto logger = std::make_unique<Logger>(std::move(o));
  std::lock_guard lk(process_logger_mu);
  slog::SetDefault(logger->Handler());
  process_logger = std::move(logger);
}

}  // namespace system_
