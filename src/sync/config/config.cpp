/*
 * Reads settings as text or integers and decrypts stored properties. A property key becomes a
 * variable name, its value comes from the environment, and one process-wide decrypter, built on
 * first use under a mutex, turns that value into plain text. Decryption errors travel up as
 * results until the Must_ functions turn them into Fatal_error. A missing variable throws even
 * below those, so Decrypt_kryx_prop can both throw and return an error.
 */
#include "sync/config/config.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "platform/env.h"
#include "sync/decrypter/decrypter.h"

namespace config {

namespace {

std::mutex decrypter_mu;
std::shared_ptr<const decrypter::Decrypter> shared_decrypter;  // absent until the first decryption

// The lock is held through creation, so two first callers cannot build two decrypters. A failed
// creation stores nothing, and the next call reads USER_KEY and tries again.
platform::Result<std::shared_ptr<const decrypter::Decrypter>> get_decrypter() {
  std::lock_guard lk(decrypter_mu);
  if (shared_decrypter) return shared_decrypter;
  std::string key = Must_have_env("USER_KEY");
  auto d = decrypter::New_decrypter(key);
  if (!d) return platform::Fail(platform::Errorf("error creating decrypter: %w", d.error()));
  shared_decrypter = std::make_shared<const decrypter::Decrypter>(std::move(*d));
  return shared_decrypter;
}

}  // namespace

std::pair<Uid, bool> New_uid(std::string uid) {
  Uid u(std::move(uid));
  // Must run before u is moved into the pair below.
  bool ok = u.Is_valid();
  return {std::move(u), ok};
}

std::optional<int64_t> Parse_int(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a minus but no plus, so a leading plus is cut: "+7" gives 7. The next test
  // then refuses a lone "+", and "+-7", which would otherwise pass as -7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && s.front() == '+')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Stopping short of the end means trailing characters, as in "12a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string Must_have_env(std::string_view key) {
  std::string v = platform::env::Get(key);
  if (v.empty()) throw Fatal_error("Missing environment variable: " + std::string(key));
  return v;
}

int64_t Must_have_env_int(std::string_view key) {
  auto v = Parse_int(Must_have_env(key));
  if (!v) throw Fatal_error("Invalid integer value for environment variable: " + std::string(key));
  return *v;
}

int64_t Get_env_int(std::string_view key) { return Parse_int(platform::env::Get(key)).value_or(0); }

std::string Kryx_var_name(std::string_view key) {
  if (key.size() >= 2 && key.starts_with("S_")) return std::string(key);
  return "S_" + std::string(key);
}

platform::Result<std::string> Decrypt_kryx_prop(std::string_view key) {
  return Decrypt_kryx_value(Must_have_env(Kryx_var_name(key)));
}

platform::Result<std::string> Decrypt_kryx_value(std::string_view encrypted) {
  auto d = get_decrypter();
  if (!d) return platform::Fail(d.error());
  return (*d)->Decrypt_string(encrypted);
}

std::string Must_decrypt_kryx_prop(std::string_view key) {
  auto v = Decrypt_kryx_prop(key);
  if (!v) throw Fatal_error("error decrypting environment variable: " + v.error().message());
  return std::move(*v);
}

Uid Must_decrypt_kryx_uid(std::string_view key) {
  auto [uid, ok] = New_uid(Must_decrypt_kryx_prop(key));
  // The value is a decrypted secret (or, under a wrong key, garbage bytes):
  // the message gives its length, never the value itself.
  if (!ok)
    throw Fatal_error("invalid UID: <redacted, " + std::to_string(uid.Value().size()) +
                      " bytes> for key: " + std::string(key));
  return uid;
}

namespace detail {
// A call already using the old decrypter keeps it alive through its own shared_ptr.
void reset_shared_decrypter() {
  std::lock_guard lk(decrypter_mu);
  shared_decrypter.reset();
}
}  // namespace detail

}  // namespace config
