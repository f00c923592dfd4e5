/*
 * Sends log records to one process-wide handler that can be replaced while threads log. Log and
 * LogFormatted take the handler from Default, ask whether the level is on, and only then build the
 * record and pass it on, outside g_mu. Until SetDefault is called, lines go to standard error,
 * with attribute values put into words by ValueText.
 */
#include "platform/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "platform/excerpt.h"
#include "platform/local_time.h"
#include "platform/no_destructor.h"
#include "platform/time.h"

namespace slog {

std::string Clip(std::string_view s, size_t max) { return platform::Excerpt(s, max); }

namespace {

const char* level_word(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

// Until logging is set up: plain lines on standard error.
class StderrHandler final : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= Level::Info; }
  void Handle(const Record& r) override {
    std::string line = fmt::format("{} {} {}", platform::FormatLocalDateTime(r.time), level_word(r.level), r.message);
    for (const auto& a : r.attrs) line += fmt::format(" {}={}", a.key, ValueText(a.value));
    line += '\n';
    // The line is complete before the lock is taken, so slow formatting holds nobody up and lines
    // from different threads do not mix.
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

// Guards the pointer, not the handler: Handle may run on several threads at once, so a handler
// needs its own lock.
std::mutex g_mu;
std::shared_ptr<Handler>& handler_slot() {
  // Threads may still log while the process exits.
  static platform::NoDestructor<std::shared_ptr<Handler>> h(std::make_shared<StderrHandler>());
  return *h;
}

}  // namespace

// `h` must not be null, since the logging functions call it unchecked.
void SetDefault(std::shared_ptr<Handler> h) {
  std::lock_guard lk(g_mu);
  handler_slot() = std::move(h);
}

// The returned copy keeps a handler alive through a call even if it is replaced meanwhile.
std::shared_ptr<Handler> Default() {
  std::lock_guard lk(g_mu);
  return handler_slot();
}

void Log(Level level, Msg msg, std::vector<Attr> attrs) {
  auto h = Default();
  if (!h->Enabled(level)) return;
  h->Handle(Record{platform::WallNow(), level, std::string(msg.text), msg.loc, std::move(attrs)});
}

void LogFormatted(std::string text, std::source_location loc) {
  auto h = Default();
  if (!h->Enabled(Level::Info)) return;
  h->Handle(Record{platform::WallNow(), Level::Info, std::move(text), loc, {}});
}

std::string ValueText(const Value& v) {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const platform::Error& e) const { return e ? e.message() : "<nil>"; }
    std::string operator()(SysTime t) const {
      // Rounding down keeps the nanoseconds from going negative before 1970: 1.5 s before the
      // epoch becomes -2 s and 500000000 ns.
      const auto secs = std::chrono::floor<std::chrono::seconds>(t);
      std::string out;
      platform::AppendRfc3339(
          out, {secs.time_since_epoch().count(), static_cast<int32_t>(std::chrono::nanoseconds(t - secs).count()), 0});
      return out;
    }
    std::string operator()(Duration d) const {
      // Fractions are cut off: 1.9 ms prints as 1ms.
      return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    std::string operator()(const std::vector<int64_t>& xs) const {
      std::string s = "[";
      for (size_t i = 0; i < xs.size(); ++i) {
        if (i) s += ' ';
        s += fmt::format("{}", xs[i]);
      }
      return s + "]";
    }
    std::string operator()(Level l) const { return fmt::format("{}", static_cast<int>(l)); }
  };
  return std::visit(V{}, v);
}

}  // namespace slog
