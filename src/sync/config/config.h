// Readers of the service's settings, all taken from the process environment
// (an empty value counts as missing), and the decrypting readers of the
// encrypted properties stored as "S_" + key.
//
// Readers named Must_ do not return errors: a missing or invalid value throws
// Fatal_error. Start-up turns it into an exit with its message; a request
// handler turns it into a failed request and goes on serving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/fatal.h"

namespace config {

using Fatal_error = platform::Fatal_error;

// A text identifier, valid when 36 characters long (a hyphenated GUID).
class Uid {
 public:
  Uid() = default;
  explicit Uid(std::string uid) : uid(std::move(uid)) {}
  bool Is_valid() const { return uid.size() == 36; }
  const std::string& Value() const { return uid; }
  const std::string& String() const { return uid; }
  friend bool operator==(const Uid&, const Uid&) = default;

 private:
  std::string uid;
};

// The wrapper and whether it is valid.
std::pair<Uid, bool> New_uid(std::string uid);

// "Missing environment variable: KEY" when empty or unset.
std::string Must_have_env(std::string_view key);
// A decimal integer with an optional sign and nothing else; "Missing
// environment variable: KEY" or "Invalid integer value for environment
// variable: KEY".
int64_t Must_have_env_int(std::string_view key);
// 0 when missing or not an integer.
int64_t Get_env_int(std::string_view key);

// A decimal integer with an optional sign; nothing when anything else
// (blanks, other characters, out of the 64-bit range).
std::optional<int64_t> Parse_int(std::string_view s);

// Decrypts the property `key` (read from "S_" + key; a key that already
// starts with "S_" is used as it is). The process-wide decrypter is made from
// USER_KEY at the first call (a missing USER_KEY is fatal) and then kept.
platform::Result<std::string> Decrypt_kryx_prop(std::string_view key);
// Decrypts a stored value itself (one read from a settings file, not the environment).
platform::Result<std::string> Decrypt_kryx_value(std::string_view encrypted);
// As above; any failure is fatal: "error decrypting environment variable: " + reason.
std::string Must_decrypt_kryx_prop(std::string_view key);
// As above, and fatal unless the value is 36 characters long.
Uid Must_decrypt_kryx_uid(std::string_view key);

// The environment variable that holds the property `key`.
std::string Kryx_var_name(std::string_view key);

namespace detail {
// Forgets the process-wide decrypter so that tests can change USER_KEY.
void reset_shared_decrypter();
}  // namespace detail

}  // namespace config
