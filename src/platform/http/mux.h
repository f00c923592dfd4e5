// Request routing and the small handlers in front of the service: a
// longest-prefix multiplexer, the open CORS wrapper and a static-file handler
// that can never reach outside its root directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace platform::http {

// Patterns ending in '/' match every path below them; others match exactly.
// The longest matching pattern wins; no match answers 404.
class Mux {
 public:
  void Handle(std::string pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // A handler that routes through this mux (which must outlive it).
  Handler AsHandler() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Sets the two CORS headers on every response and answers OPTIONS with 204.
// With `allowed_origins` empty (or holding "*") every origin is allowed with
// "*"; otherwise only a request whose Origin is listed gets it named back.
// `exposed_headers` (comma-separated) are the response fields scripts of
// another origin may read.
Handler Cors(Handler next, std::vector<std::string> allowed_origins = {}, std::string exposed_headers = {});

// Serves the files under `root`: GET and HEAD only; a directory is served by
// its index.html; anything that resolves outside the root answers 404.
Handler FileServer(std::string root);

// The file a URL path names under `root`, or nullopt when the path is unsafe
// (a ".." segment, a part starting with a dot, a NUL) or resolves (symlinks included) outside the root.
std::optional<std::string> ResolveUnderRoot(const std::string& root, std::string_view url_path);

}  // namespace platform::http
