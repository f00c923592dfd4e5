// Process-wide structured logger: records are a level, a message, the source
// position and key=value attributes, handed to the installed Handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

namespace slog {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// An attribute value. Integers, texts, errors, times, durations and lists of ints.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, platform::Error, SysTime,
                           Duration, std::vector<int64_t>, Level>;

struct Attr {
  std::string key;
  Value value;

  template <class T>
  Attr(std::string k, T&& v) : key(std::move(k)), value(to_value(std::forward<T>(v))) {}

 private:
  template <class T>
  static Value to_value(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) return Value(v);
    else if constexpr (std::is_same_v<D, Level>) return Value(v);
    else if constexpr (std::is_enum_v<D>) return Value(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return Value(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<D>) return Value(static_cast<uint64_t>(v));
    else if constexpr (std::is_floating_point_v<D>) return Value(static_cast<double>(v));
    else if constexpr (std::is_same_v<D, platform::Error>) return Value(v);
    else if constexpr (std::is_same_v<D, SysTime>) return Value(v);
    else if constexpr (std::is_convertible_v<D, std::chrono::nanoseconds> && !std::is_arithmetic_v<D>)
      return Value(std::chrono::duration_cast<Duration>(v));
    else if constexpr (std::is_convertible_v<T, std::string_view>) return Value(std::string(std::string_view(v)));
    else if constexpr (std::is_same_v<D, std::vector<int64_t>>) return Value(std::forward<T>(v));
    else if constexpr (std::is_same_v<D, std::vector<int32_t>>) return Value(std::vector<int64_t>(v.begin(), v.end()));
    else return Value(fmt::format("{}", v));
  }
};

// A client-supplied text as it goes into a log line: at most `max` bytes (cut
// at a character boundary) followed by "…(N bytes)" when it was longer.
std::string Clip(std::string_view s, size_t max = 256);

struct Record {
  SysTime time;
  Level level;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& r) = 0;
};

// Installs the process-wide handler (thread-safe). Before any call records go
// to a plain handler on standard error at level INFO.
void SetDefault(std::shared_ptr<Handler> h);
std::shared_ptr<Handler> Default();

// A message with the caller's source position, implicitly made from a string.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Msg(
      const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

void Log(Level level, Msg msg, std::vector<Attr> attrs = {});
inline void Debug(Msg msg, std::vector<Attr> attrs = {}) { Log(Level::Debug, msg, std::move(attrs)); }
inline void Info(Msg msg, std::vector<Attr> attrs = {}) { Log(Level::Info, msg, std::move(attrs)); }
inline void Warn(Msg msg, std::vector<Attr> attrs = {}) { Log(Level::Warn, msg, std::move(attrs)); }
inline void Error(Msg msg, std::vector<Attr> attrs = {}) { Log(Level::Error, msg, std::move(attrs)); }

// A formatted line (fmt syntax), logged as an INFO record.
template <class... Args>
struct FmtLoc {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FmtLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

void LogFormatted(std::string text, std::source_location loc);

template <class... Args>
void Printf(FmtLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Default()->Enabled(Level::Info)) return;
  LogFormatted(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

// Text of a value as a handler renders it (errors by their message, times in RFC 3339).
std::string ValueText(const Value& v);

}  // namespace slog
