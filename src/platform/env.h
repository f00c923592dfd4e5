// The process environment, behind one lock. setenv/unsetenv race with getenv
// in other threads, so every read and write in this code base goes through
// here (never ::getenv/::setenv directly).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::env {

// The value, or "" when the variable is unset.
std::string Get(std::string_view key);
// The value, or nothing when the variable is unset (an empty value is present).
std::optional<std::string> Lookup(std::string_view key);
Error Set(std::string_view key, std::string_view value);
Error Unset(std::string_view key);

// Sets each key that is not present yet, all under one hold of the lock, and
// returns how many it set. A key already present keeps its value.
size_t Set_missing(const std::vector<std::pair<std::string, std::string>>& vars);

// Parses the text of a .env file: KEY=VALUE lines, blank lines and "#"
// comments, an optional "export " prefix, values unquoted (trimmed, " #"
// starts a comment), in single quotes (literal) or in double quotes (with
// \n \r \t \\ \" \' \$ escapes); quoted values may span lines. CRLF line ends
// and a leading byte-order mark are accepted. A later assignment of a key
// overrides an earlier one. No variable expansion: "$" is literal.
// A malformed line gives an error naming its line number (never its text,
// which may hold a secret).
Result<std::vector<std::pair<std::string, std::string>>> Parse_env(std::string_view text);

// Reads and parses a .env file (see Parse_env), setting nothing.
Result<std::vector<std::pair<std::string, std::string>>> Read_env_file(const std::string& path);

// Reads a .env file and sets the keys that are not present in the environment.
Error Load_env_file(const std::string& path);

}  // namespace platform::env
