/*
 * Reads and changes the process environment under one mutex, and parses files of KEY=VALUE lines.
 * Load_env_file joins the two: Read_env_file collects the text, Parse_env turns it into a list
 * with a Scanner, and Set_missing adds what the environment lacks. Parsing finishes before
 * anything is set, so a malformed file changes nothing. The mutex orders only calls made through
 * these functions, not direct uses of getenv or setenv elsewhere.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace platform::env {

namespace {

// A local static is built on first use, so this also works for callers that run during static
// initialisation.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

// The caller must hold env_mutex. The value is copied under the lock because a later setenv may
// invalidate the pointer from getenv.
std::optional<std::string> lookup_locked(const std::string& key) {
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// A NUL would cut the name short in c_str() and so address another variable; setenv itself refuses
// an empty name or one with '='.
bool valid_name(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

// Cursor over the file text that knows its line number.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {
    // Skips a UTF-8 byte order mark, which would otherwise be taken as the start of the first key.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Gives NUL past the end, so callers can compare characters without a bounds check.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  size_t line() const { return line_; }
  // Does not check for the end; callers first make sure that a character is left. Going through
  // here is what keeps the line number right.
  char take() {
    char c = s_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  // True at "\n", "\r\n" or the end of the text.
  bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_line_end() {
    if (peek() == '\r') take();
    if (peek() == '\n') take();
  }
  // Skips blanks; true when any were skipped.
  bool skip_blanks() {
    size_t start = pos_;
    while (!at_end() && (peek() == ' ' || peek() == '\t')) take();
    return pos_ != start;
  }
  void skip_to_line_end() {
    while (!at_line_end()) take();
  }
  bool starts_with(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  void advance(size_t n) {
    for (size_t i = 0; i < n && !at_end(); ++i) take();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// Digits and dots may follow but not lead: "A.B1" is a key, "1A" is not.
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

Error line_error(size_t line, std::string_view what) { return Error::New(fmt::format("line {}: {}", line, what)); }

Result<std::string> quoted_value(Scanner& sc) {
  // A quoted value may span lines, so an unterminated one is reported at the line where it opened.
  const size_t start_line = sc.line();
  const char quote = sc.take();
  std::string v;
  while (true) {
    if (sc.at_end())
      return Fail(line_error(start_line,
                             quote == '"' ? "unterminated double-quoted value" : "unterminated single-quoted value"));
    char c = sc.take();
    if (c == quote) break;
    // Escapes exist only in double quotes; in single quotes a backslash is an ordinary character.
    if (c == '\\' && quote == '"' && !sc.at_end()) {
      char e = sc.peek();
      switch (e) {
        case 'n': v += '\n'; break;
        case 'r': v += '\r'; break;
        case 't': v += '\t'; break;
        case '\\':
        case '"':
        case '\'':
        case '$': v += e; break;
        default: v += '\\'; continue;  // not an escape: keep the backslash, read e normally
      }
      sc.take();
      continue;
    }
    if (c == '\r' && sc.peek() == '\n') continue;  // CRLF inside a multi-line value is a plain LF
    v += c;
  }
  // After the closing quote only blanks and a comment may follow, and here the '#' needs no blank
  // before it.
  sc.skip_blanks();
  if (sc.peek() == '#') sc.skip_to_line_end();
  if (!sc.at_line_end()) return Fail(line_error(sc.line(), "unexpected text after the closing quote"));
  return v;
}

std::string unquoted_value(Scanner& sc, bool blank_before) {
  std::string v;
  while (!sc.at_line_end()) {
    char c = sc.peek();
    // A '#' starts a comment only after a blank: "a#b # c" yields "a#b". The caller passes in
    // whether blanks followed the '=', so "KEY= # c" is empty while "KEY=#c" keeps "#c".
    if (c == '#' && blank_before) {
      sc.skip_to_line_end();
      break;
    }
    blank_before = c == ' ' || c == '\t';
    v += sc.take();
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
  return v;
}

}  // namespace

// An unset variable and an empty one look alike here; Lookup tells them apart.
std::string Get(std::string_view key) { return Lookup(key).value_or(""); }

std::optional<std::string> Lookup(std::string_view key) {
  std::string k(key);
  std::lock_guard lk(env_mutex());
  return lookup_locked(k);
}

Error Set(std::string_view key, std::string_view value) {
  if (!valid_name(key)) return Error::New(fmt::format("setenv {}: invalid variable name", key));
  std::string k(key), v(value);
  std::lock_guard lk(env_mutex());
  // The 1 replaces an existing value. The errno text is fetched before the lock is released.
  if (::setenv(k.c_str(), v.c_str(), 1) != 0) return Error::New(fmt::format("setenv {}: {}", k, std::strerror(errno)));
  return {};
}

Error Unset(std::string_view key) {
  if (!valid_name(key)) return Error::New(fmt::format("unsetenv {}: invalid variable name", key));
  std::string k(key);
  std::lock_guard lk(env_mutex());
  if (::unsetenv(k.c_str()) != 0) return Error::New(fmt::format("unsetenv {}: {}", k, std::strerror(errno)));
  return {};
}

size_t Set_missing(const std::vector<std::pair<std::string, std::string>>& vars) {
  size_t n = 0;
  // One lock covers the whole list, so no Set can slip in between a check and its setenv. The
  // mutex is not recursive, which is why the loop uses lookup_locked and not Lookup.
  std::lock_guard lk(env_mutex());
  for (const auto& [k, v] : vars) {
    // A variable set to an empty string counts as present and is kept. Invalid names are passed
    // over without an error.
    if (!valid_name(k) || lookup_locked(k)) continue;
    if (::setenv(k.c_str(), v.c_str(), 0) == 0) ++n;
  }
  return n;
}

Result<std::vector<std::pair<std::string, std::string>>> Parse_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Maps a key to its place in out. A repeated key keeps its first place and takes the last value:
  // A=1, B=2, A=3 gives A=3, B=2.
  std::unordered_map<std::string, size_t> index;
  Scanner sc(text);
  while (true) {
    sc.skip_blanks();
    if (sc.at_end()) break;
    if (sc.at_line_end()) {
      sc.skip_line_end();
      continue;
    }
    if (sc.peek() == '#') {
      sc.skip_to_line_end();
      continue;
    }
    if (sc.starts_with("export")) {
      // "export KEY=..." but also a variable that is itself named export...
      char after = sc.peek(6);
      // Only a blank after the word makes it a prefix, so "export=1" and "exporter=1" are read as
      // keys.
      if (after == ' ' || after == '\t') {
        sc.advance(6);
        sc.skip_blanks();
      }
    }
    const size_t line = sc.line();
    std::string key;
    if (!key_start(sc.peek())) return Fail(line_error(line, "invalid variable name"));
    while (key_char(sc.peek())) key += sc.take();
    // Blanks are allowed on both sides of the '=', so "A = 1" sets A to "1".
    sc.skip_blanks();
    if (sc.peek() != '=') return Fail(line_error(line, "expected KEY=VALUE"));
    sc.take();
    const bool blank_before = sc.skip_blanks();
    std::string value;
    if (sc.peek() == '"' || sc.peek() == '\'') {
      auto v = quoted_value(sc);
      if (!v) return Fail(v.error());
      value = std::move(*v);
    } else {
      value = unquoted_value(sc, blank_before);
    }
    sc.skip_line_end();
    if (auto it = index.find(key); it != index.end()) {
      out[it->second].second = std::move(value);
    } else {
      // The index entry must come first: it copies the key before the next line moves it away, and
      // out.size() is still the new entry's place.
      index.emplace(key, out.size());
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> Read_env_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any data arrives; that is not a failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error err = Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse_env(text);
}

Error Load_env_file(const std::string& path) {
  auto vars = Read_env_file(path);
  if (!vars) return vars.error();
  // Variables already in the environment win over those in the file.
  Set_missing(*vars);
  return {};
}

}  // namespace platform::env
