/*
 * Routes requests by path, wraps handlers with CORS headers and serves static files. Mux picks one
 * handler per request, and Cors may answer by itself or pass the request on. FileServer maps the
 * URL path to a real path through ResolveUnderRoot, then opens the file and checks it again by
 * descriptor. Small files are read whole under the response budget and handed over, while larger
 * ones are streamed from the handler's thread.
 */
#include "platform/http/mux.h"

#include <cerrno>

#include "platform/ascii.h"
#include "platform/percent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace platform::http {

void Mux::Handle(std::string pattern, Handler h) { routes_.emplace_back(std::move(pattern), std::move(h)); }

void Mux::Serve(ResponseWriter& w, Request& r) const {
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : routes_) {
    // "/docs/" matches "/docs/" and "/docs/a" but not "/docs"; a pattern without the final slash
    // matches only itself.
    bool match = pattern.ends_with('/') ? r.path.starts_with(pattern) : r.path == pattern;
    // The strict comparison lets the pattern registered first win a tie. The null test is needed
    // for an empty pattern, whose length does not exceed the initial 0.
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &h;
      best_len = pattern.size();
    }
  }
  if (!best) return NotFound(w, r);
  (*best)(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

Handler Cors(Handler next, std::vector<std::string> allowed_origins, std::string exposed_headers) {
  // Decided once here, before the list is moved into the lambda, rather than per request.
  bool any = allowed_origins.empty() ||
             std::find(allowed_origins.begin(), allowed_origins.end(), "*") != allowed_origins.end();
  return [next = std::move(next), any, allowed = std::move(allowed_origins), exposed = std::move(exposed_headers)](
             ResponseWriter& w, Request& r) {
    if (any) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
    } else {
      // Only a listed origin is named back; others get no grant at all.
      std::string_view origin = r.headers.Get("Origin");
      if (!origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end())
        w.Header().Set("Access-Control-Allow-Origin", origin);
      // Set even when no grant was made, because a cache must not reuse an answer for one origin
      // with another.
      w.Header().Set("Vary", "Origin");
    }
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Connect-Protocol-Version, Authorization");
    if (!exposed.empty()) w.Header().Set("Access-Control-Expose-Headers", exposed);
    // Preflight requests end here and never reach the wrapped handler, so it cannot demand
    // credentials from them.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

namespace {

std::optional<std::string> real(const std::string& p) {
  // With a null buffer realpath allocates the result, which free must release. It fails for a path
  // that does not exist.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool within(const std::string& root, const std::string& p) {
  if (p == root) return true;
  // The slash test below would fail for this root: in "/etc" the character at index 1 is 'e'.
  if (root == "/") return true;
  // The slash after the prefix keeps "/srv/www2" from counting as inside "/srv/www".
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

}  // namespace

std::optional<std::string> ResolveUnderRoot(const std::string& root, std::string_view url_path) {
  // Decoding comes before splitting, so "%2e%2e" is caught as ".." and "%2f" acts as a separator.
  // A NUL would end the path early in the C calls.
  auto decoded = PercentDecodeStrict(url_path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string rel;
  size_t start = 0;
  const std::string& d = *decoded;
  while (start <= d.size()) {
    size_t slash = d.find('/', start);
    std::string_view seg(d.data() + start, (slash == std::string::npos ? d.size() : slash) - start);
    // ".." would climb out; other dot names (".git", ".env") are never published.
    if (seg == ".." || (seg.size() > 1 && seg.front() == '.')) return std::nullopt;
    // Empty and "." segments vanish: "/a//./b" becomes "/a/b", and "/" leaves rel empty, naming
    // the root itself.
    if (!seg.empty() && seg != ".") {
      rel += '/';
      rel += seg;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto root_real = real(root);
  if (!root_real) return std::nullopt;
  // The segment checks cannot see symlinks, so the resolved target is compared with the resolved
  // root; both must be canonical for the prefix test to hold.
  auto target = real(*root_real + rel);
  if (!target || !within(*root_real, *target)) return std::nullopt;
  return target;
}

namespace {

std::string_view content_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension and gets
  // the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = AsciiLower(path.substr(dot));
    for (auto& [e, t] : types)
      if (e == ext) return t;
  }
  return "application/octet-stream";
}

// Files up to this size are sent without holding a handler thread.
constexpr size_t kHandOverFileBytes = 1024 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return WriteError(w, 405, "405 method not allowed");
    }
    auto path = ResolveUnderRoot(root, r.path);
    if (!path) return NotFound(w, r);
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return NotFound(w, r);
    if (S_ISDIR(st.st_mode)) {
      // Relative links in a directory's index need the trailing slash. The
      // redirect is relative to the last segment, so "//host" cannot lead
      // to another site.
      if (!r.path.ends_with('/')) {
        // "/docs/api" gives "api", so the Location is "api/", which a client resolves against
        // "/docs/".
        std::string base = r.path.substr(r.path.rfind('/') + 1);
        w.Header().Set("Location", base + "/" + (r.query.empty() ? "" : "?" + r.query));
        w.WriteHeader(301);
        return;
      }
      // The index is resolved anew because it may itself be a symlink leading outside the root.
      // The doubled slash is dropped as an empty segment.
      auto index = ResolveUnderRoot(root, r.path + "/index.html");
      if (!index || ::stat(index->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(w, r);
      path = index;
    }
    if (!S_ISREG(st.st_mode)) return NotFound(w, r);
    Fd f{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return NotFound(w, r);
    // The path may have changed since stat, so type and size are taken again from the open
    // descriptor; the length sent below relies on this size.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(w, r);
    if (r.method != "HEAD" && st.st_size <= off_t(kHandOverFileBytes)) {
      // The file is read whole and handed over, so that no handler thread
      // waits on a client that does not read; its bytes stay budgeted until
      // the response ends, and past the budget the request is turned away.
      auto lease = ReserveResponse(r, size_t(st.st_size));
      if (!lease) {
        w.Header().Set("Retry-After", "1");
        return WriteError(w, 503, "503 service unavailable");
      }
      std::string body(size_t(st.st_size), '\0');
      size_t got = 0;
      while (got < body.size()) {
        ssize_t n = ::read(f.fd, body.data() + got, body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file shrank after fstat. No header has been sent yet, so a proper 500 is
        // still possible.
        if (n <= 0) return WriteError(w, 500, "500 internal server error");
        got += size_t(n);
      }
      w.Header().Set("Content-Type", content_type(*path));
      w.Header().Set("Content-Length", std::to_string(st.st_size));
      w.WriteHeader(200);
      // Detaching comes before the write so that Write does not wait for a slow client. The lease
      // is handed over first as well, keeping the queued bytes counted after this handler returns.
      auto done = w.Detach();
      w.Hold(std::move(*lease));
      (void)w.Write(body);  // a failure is the client gone: nothing to tell
      // An empty function means the writer cannot detach, and the response ends when the handler
      // returns.
      if (done) done();
      return;
    }
    w.Header().Set("Content-Type", content_type(*path));
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    std::string buf(64 * 1024, '\0');
    off_t left = st.st_size;
    while (left > 0) {
      // Capping at `left` keeps a file that grew meanwhile from exceeding the announced
      // Content-Length.
      ssize_t n = ::read(f.fd, buf.data(), std::min<off_t>(left, off_t(buf.size())));
      if (n <= 0) return;
      // The status is already set, so a failure can only stop the body.
      if (w.Write(std::string_view(buf.data(), size_t(n)))) return;
      left -= n;
    }
  };
}

}  // namespace platform::http
