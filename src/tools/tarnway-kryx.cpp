// Operator's tool for the encrypted properties of the env file.
//
//   tarnway-kryx [--env-file FILE] encrypt KEY
//       reads the value from standard input (one trailing line break is
//       dropped) and prints the env-file line S_KEY=<Base64 ciphertext>.
//   tarnway-kryx [--env-file FILE] decrypt KEY
//       prints the value of S_KEY from the environment or, when that is unset,
//       of the stored text read from standard input (bare, or a S_KEY=... line).
//
// USER_KEY comes from the environment (or the env file). Nothing secret is
// printed except the value asked for with decrypt; errors never echo input.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/fatal.h"
#include "sync/config/config.h"
#include "sync/decrypter/decrypter.h"

namespace {

constexpr std::string_view usage =
    "usage: tarnway-kryx [--env-file FILE] encrypt KEY   (value on standard input)\n"
    "       tarnway-kryx [--env-file FILE] decrypt KEY   (S_KEY from the environment, else from standard input)\n";

bool valid_key(std::string_view k) {
  if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Keeps a typed secret off the screen while it is read from a terminal.
class Echo_off {
 public:
  Echo_off() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
    }
  }
  ~Echo_off() {
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      std::fputc('\n', stderr);
    }
  }
  Echo_off(const Echo_off&) = delete;
  Echo_off& operator=(const Echo_off&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::string read_stdin(std::string_view prompt) {
  std::string text;
  if (::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "%.*s: ", static_cast<int>(prompt.size()), prompt.data());
    Echo_off guard;
    std::getline(std::cin, text);
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

decrypter::Decrypter make_decrypter() {
  auto d = decrypter::New_decrypter(config::Must_have_env("USER_KEY"));
  if (!d) throw platform::Fatal_error("USER_KEY: " + d.error().message());
  return std::move(*d);
}

int encrypt(const std::string& var) {
  auto d = make_decrypter();
  auto out = d.Encrypt(read_stdin("value of " + var));
  if (!out) throw platform::Fatal_error(out.error().message());
  std::printf("%s=%s\n", var.c_str(), out->c_str());
  return 0;
}

int decrypt(const std::string& var) {
  auto d = make_decrypter();
  std::string stored = platform::env::Get(var);
  if (stored.empty()) {
    stored = read_stdin("stored value of " + var);
    if (stored.starts_with(var + "=")) stored.erase(0, var.size() + 1);
    while (!stored.empty() && std::isspace(static_cast<unsigned char>(stored.back()))) stored.pop_back();
  }
  if (stored.empty())
    throw platform::Fatal_error("nothing to decrypt: " + var + " is unset and standard input is empty");
  auto out = d.Decrypt_string(stored);
  if (!out) throw platform::Fatal_error("cannot decrypt " + var + ": " + out.error().message());
  std::printf("%s\n", out->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string env_file;
  if (args.size() >= 2 && args[0] == "--env-file") {
    env_file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2 || (args[0] != "encrypt" && args[0] != "decrypt") || !valid_key(args[1])) {
    std::fputs(usage.data(), stderr);
    return 2;
  }
  try {
    if (!env_file.empty()) {
      if (auto err = platform::env::Load_env_file(env_file))
        throw platform::Fatal_error("error loading file: " + env_file + ": " + err.message());
    }
    const std::string var = config::Kryx_var_name(args[1]);
    return args[0] == "encrypt" ? encrypt(var) : decrypt(var);
  } catch (const platform::Fatal_error& e) {
    std::fprintf(stderr, "tarnway-kryx: %s\n", e.what());
    return 1;
  }
}
