// The unrecoverable failure of a `Must_` reader (and of logger start-up): not
// returned to the caller but thrown. Start-up turns it into an exit with the
// message (Or_exit); a request handler turns it into a failed request and
// keeps serving (Catch_fatal).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error.h"

namespace platform {

class Fatal_error : public std::runtime_error {
 public:
  explicit Fatal_error(const std::string& message) : std::runtime_error(message) {}
};

// Runs `f`; a Fatal_error it throws becomes an error value with the same text.
template <class F>
auto Catch_fatal(F&& f) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (const Fatal_error& e) {
    return Fail(e.what());
  }
}

// For start-up: runs `f`; a Fatal_error it throws ends the process with the
// message on standard error and exit status 1.
template <class F>
decltype(auto) Or_exit(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Fatal_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

}  // namespace platform
