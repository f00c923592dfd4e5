// The unrecoverable failure of a `Must_` reader (and of logger start-up): not
// returned to the caller but thrown. Start-up turns it into an exit with the
// message; a request handler turns it into a failed request and keeps serving.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Fatal_error : public std::runtime_error {
 public:
  explicit Fatal_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace platform
