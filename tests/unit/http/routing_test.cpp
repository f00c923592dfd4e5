/*
 * Calls handlers directly, with no socket: serve builds a Request, hands it to the handler with a
 * Recorder, and returns the Recorder for the test to read status, headers and body. Tables of
 * inputs and expected answers cover header tokens, prefix routing, cross-origin headers and
 * percent decoding. The file server runs on a real directory tree, built by a fixture before the
 * test and deleted after it, with files planted inside and outside the served root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/headers.h"
#include "platform/http/mux.h"
#include "platform/percent.h"

using namespace platform;
using namespace platform::http;
namespace fs = std::filesystem;

namespace {

struct Recorder : ResponseWriter {
  Headers h, t;
  int status = 0;
  std::string body;
  Headers& Header() override { return h; }
  Headers& Trailer() override { return t; }
  void WriteHeader(int s) override {
    // The first status sticks and later calls are ignored; 0 means that none has been set yet.
    if (!status) status = s;
  }
  Error Write(std::string_view d) override {
    // A body without an earlier WriteHeader implies 200, so a handler that does neither leaves 0.
    if (!status) status = 200;
    body += d;
    return {};
  }
  Error Flush() override { return {}; }
  int ProtoMajor() const override { return 1; }
};

Recorder serve(const Handler& h, std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  Recorder w;
  h(w, r);
  return w;
}

}  // namespace

TEST(Headers, CaseInsensitiveAndTokens) {
  Headers h;
  // Names differing only in case share their values: Add appends and Get returns the first, while
  // Set replaces them all, so two values become one.
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-Type").size(), 2u);
  h.Set("Content-type", "c");
  EXPECT_EQ(h.Values("content-type").size(), 1u);
  EXPECT_EQ(h.Get("content-type"), "c");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));

  // A token must match a whole comma-separated item, in any case, once blanks and anything from
  // the semicolon on are dropped: "br;q=1, gzip;q=0.5" holds gzip, "gzipped" does not. Empty items
  // are skipped.
  struct Case {
    std::string value, token;
    bool want;
  } cases[] = {
      {"gzip", "gzip", true},
      {"identity, GZip", "gzip", true},
      {"br;q=1, gzip;q=0.5", "gzip", true},
      {"gzipped", "gzip", false},
      {"", "gzip", false},
      {"keep-alive, Upgrade", "upgrade", true},
      {" , ,h2c ", "h2c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.value, c.token), c.want) << c.value;
}

TEST(Mux, LongestPrefixWins) {
  Mux mux;
  auto tag = [](std::string name) { return [name](ResponseWriter& w, Request&) { (void)w.Write(name); }; };
  mux.Handle("/", tag("root"));
  mux.Handle("/svc/", tag("svc"));
  mux.Handle("/svc/exact", tag("exact"));
  mux.Handle("/svc/deeper/", tag("deeper"));
  // A pattern ending in a slash covers everything below it; one without matches only itself. So
  // "/svc/exact/x" falls back to "/svc/", and "/svc", lacking the slash, falls to "/".
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "root"},
      {"/x", "root"},
      {"/svc", "root"},
      {"/svc/", "svc"},
      {"/svc/a", "svc"},
      {"/svc/exact", "exact"},
      {"/svc/exact/x", "svc"},
      {"/svc/deeper/", "deeper"},
      {"/svc/deeper/x/y", "deeper"},
  };
  Handler h = mux.AsHandler();
  for (const auto& c : cases) EXPECT_EQ(serve(h, "GET", c.path).body, c.want) << c.path;

  Mux empty;
  auto w = serve(empty.AsHandler(), "GET", "/");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(Cors, HeadersEverywhereAndOptionsShortCircuit) {
  int calls = 0;
  Handler h = Cors([&](ResponseWriter& w, Request& r) {
    ++calls;
    NotFound(w, r);
  });
  auto w = serve(h, "OPTIONS", "/etl_load.v1.EtlLoadService/EtlRun");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Headers"), "Content-Type, Connect-Protocol-Version, Authorization");
  // Exactly two headers: the wildcard answer is the same for every origin, so no Vary is added.
  EXPECT_EQ(w.h.fields().size(), 2u);

  // Errors from the wrapped handler carry the headers too, or a browser would hide the 404 from
  // the calling page.
  w = serve(h, "GET", "/nothing");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Headers"), "Content-Type, Connect-Protocol-Version, Authorization");
  // "options" in another case is an ordinary method.
  serve(h, "options", "/");
  EXPECT_EQ(calls, 2);
}

TEST(Cors, AllowedOriginsList) {
  Handler inner = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  auto with_origin = [](const Handler& h, std::string method, std::string origin) {
    Request r;
    r.method = std::move(method);
    r.path = "/x";
    if (!origin.empty()) r.headers.Add("Origin", origin);
    Recorder w;
    h(w, r);
    return w;
  };
  // An empty list acts like "*". Otherwise a match is echoed back alone, since the header can name
  // just one origin. An unlisted GET still gets 200 from the inner handler; only the allow header
  // is withheld, and the browser does the blocking.
  struct Case {
    std::vector<std::string> allowed;
    std::string method, origin, want_allow;
    int want_status;
  } cases[] = {
      {{}, "GET", "https://evil.example", "*", 200},
      {{"*"}, "GET", "https://a.example", "*", 200},
      {{"https://a.example", "https://b.example"}, "GET", "https://b.example", "https://b.example", 200},
      {{"https://a.example"}, "GET", "https://evil.example", "", 200},
      {{"https://a.example"}, "GET", "", "", 200},
      {{"https://a.example"}, "OPTIONS", "https://a.example", "https://a.example", 204},
      {{"https://a.example"}, "OPTIONS", "https://evil.example", "", 204},
  };
  for (const auto& c : cases) {
    auto w = with_origin(Cors(inner, c.allowed), c.method, c.origin);
    EXPECT_EQ(w.status, c.want_status) << c.origin;
    EXPECT_EQ(w.h.Get("Access-Control-Allow-Origin"), c.want_allow) << c.origin;
    EXPECT_EQ(w.h.Get("Access-Control-Allow-Headers"), "Content-Type, Connect-Protocol-Version, Authorization");
    // Needed on refusals too: a shared cache could otherwise hand one origin's answer to another.
    if (c.want_allow != "*") {
      EXPECT_EQ(w.h.Get("Vary"), "Origin");
    }
  }
}

TEST(PathDecode, Cases) {
  // One bad escape voids the whole string. Dots and NUL decode like other bytes, so judging the
  // result is up to the caller. The explicit length 2 keeps the NUL, where a plain literal would
  // end.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"/%2e%2E", "/.."},
      {"/plain", "/plain"},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"/%00", std::string("/\0", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PercentDecodeStrict(c.in), c.want) << c.in;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart; the removal clears what an earlier run with the
    // same id left behind.
    base_ = fs::temp_directory_path() / ("tarnway-static-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub" / "empty");
    std::ofstream(root_ / "a.txt") << "hello";
    std::ofstream(root_ / "sub" / "index.html") << "<p>sub</p>";
    std::ofstream(root_ / ".env") << "secret";
    fs::create_directories(root_ / ".git");
    std::ofstream(root_ / ".git" / "config") << "secret";
    std::ofstream(root_ / "sub" / ".hidden.txt") << "secret";
    std::ofstream(base_ / "secret.txt") << "secret";
    // Two links lead out of the root, to a file and to a directory, and one stays inside: the
    // target decides, not the link itself.
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "a.txt", root_ / "inside.txt");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, root_;
};

TEST_F(StaticFiles, NeverLeavesTheRoot) {
  // "/sub/../a.txt" would resolve inside the root yet gets 404: a ".." segment is refused
  // outright, while "." and doubled slashes are tolerated.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/a.txt", 200, "hello"},
      {"/sub/", 200, "<p>sub</p>"},
      {"/sub", 301, ""},
      {"/inside.txt", 200, "hello"},  // a symlink that stays inside is fine
      {"/./a.txt", 200, "hello"},
      {"//a.txt", 200, "hello"},
      {"/", 404, ""},  // no index, no listing
      {"/sub/empty/", 404, ""},
      {"/missing", 404, ""},
      {"/../secret.txt", 404, ""},
      {"/sub/../../secret.txt", 404, ""},
      {"/sub/../a.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/%2E%2e%2fsecret.txt", 404, ""},
      {"/..%2Fsecret.txt", 404, ""},
      {"/leak.txt", 404, ""},
      {"/up/secret.txt", 404, ""},
      {"/up", 404, ""},
      {"/a.txt%00", 404, ""},
      {"/%zz", 404, ""},
      {"/.env", 404, ""},  // dot names are never published
      {"/.git/config", 404, ""},
      {"/sub/.hidden.txt", 404, ""},
      {"/%2eenv", 404, ""},
      {"/sub/%2Ehidden.txt", 404, ""},
  };
  Handler h = FileServer(root_.string());
  for (const auto& c : cases) {
    auto w = serve(h, "GET", c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body) << c.path;
    }
    // The planted files that must stay private hold this word, and so do some refused paths, so an
    // error body that echoed its path would fail here too.
    EXPECT_EQ(w.body.find("secret"), std::string::npos) << c.path;
  }
  auto moved = serve(h, "GET", "/sub");
  // Relative on purpose: resolved against "/sub" it gives "/sub/".
  EXPECT_EQ(moved.h.Get("Location"), "sub/");
  // A path that looks like another host stays on this one.
  moved = serve(h, "GET", "//sub");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.h.Get("Location"), "sub/");
  auto head = serve(h, "HEAD", "/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length GET would send, 5 for "hello", with no body.
  EXPECT_EQ(head.h.Get("Content-Length"), "5");
  EXPECT_EQ(serve(h, "POST", "/a.txt").status, 405);
  EXPECT_EQ(serve(h, "GET", "/a.txt").h.Get("Content-Type"), "text/plain; charset=utf-8");
}
