// The libcurl client against our own server over loopback: exchanges,
// connection reuse across threads, cancellation in the middle of a transfer,
// size limits, redirects left alone and URL checks.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/local_server.h"

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;
using testing_support::LocalServer;

namespace {

// Test handlers drop their write errors: what the client received is what the tests check.
void echo(ResponseWriter& w, Request& r) {
  // What the server saw travels back in headers and body, because the test itself sees only the
  // response. Headers have to be set before WriteHeader sends them.
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Auth", r.headers.Get("Authorization"));
  // Address and port of the client's end. A new connection normally has another port, so this
  // value tells connections apart.
  w.Header().Set("X-Remote", r.remote_addr);
  w.Header().Set("Content-Type", "text/plain");
  // For "/form?a=1" with the body "x=1&y=2" the answer is "/form|a=1|x=1&y=2"; empty parts keep
  // their bars, as in "/p||".
  w.WriteHeader(r.path == "/teapot" ? 418 : 200);
  (void)w.Write(r.path + "|" + r.query + "|" + r.body);
}

TEST(Client, SendsHeadersAndBodyAndReadsTheWholeResponse) {
  LocalServer s(echo);
  Client c;
  ClientRequest req;
  req.method = "POST";
  req.url = s.Url("/form?a=1");
  req.headers.Set("Authorization", "Bearer t0k");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "x=1&y=2";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("X-Method"), "POST");
  EXPECT_EQ(r->headers.Get("X-Auth"), "Bearer t0k");
  EXPECT_EQ(r->body, "/form|a=1|x=1&y=2");

  auto g = c.Get(Context::Background(), s.Url("/teapot"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 418);  // any status is a response
  EXPECT_EQ(g->headers.Get("X-Method"), "GET");
}

TEST(Client, ReusesConnectionsAcrossRequestsAndThreads) {
  LocalServer s(echo);
  Client c;
  // Collects the client ends the server saw, so its size counts the connections used.
  std::set<std::string> remotes;
  for (int i = 0; i < 5; i++) {
    auto r = c.Get(Context::Background(), s.Url("/x"));
    ASSERT_TRUE(r);
    remotes.insert(std::string(r->headers.Get("X-Remote")));
  }
  EXPECT_EQ(remotes.size(), 1u) << "sequential requests should share one keep-alive connection";

  // The threads count successes instead of asserting, since a failed ASSERT would leave only the
  // thread's own function. Six threads with 20 requests each must reach 120.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  std::mutex mu;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto r = c.Get(Context::Background(), s.Url("/p"));
        if (r && r->status == 200 && r->body == "/p||") ok++;
        if (r) {
          // The set is shared by the six threads and needs the lock; ok is atomic and does not.
          std::lock_guard lk(mu);
          remotes.insert(std::string(r->headers.Get("X-Remote")));
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 120);
  EXPECT_LE(remotes.size(), 7u) << "at most one connection per thread plus the first";
}

// A handler that sends part of a body and then stalls until its client leaves.
void stall(ResponseWriter& w, Request& r) {
  // Promises 1,000,000 bytes while only 1,000 follow, so the client has to keep waiting for the
  // rest.
  w.Header().Set("Content-Length", "1000000");
  w.WriteHeader(200);
  (void)w.Write(std::string(1000, 'a'));
  (void)w.Flush();
  // Ends early when the request's context ends. The 30 seconds are only an upper bound, so a
  // leftover handler cannot hang the test for ever.
  r.ctx.WaitFor(30s);
}

TEST(Client, EndsATransferInFlightWhenItsContextEnds) {
  LocalServer s(stall);
  Client c;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The capture gives the thread its own copy of the cancel function. The pause lets the request
    // get under way, so that the cancellation meets a running transfer.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(ctx, s.Url("/slow"));
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that was not joined ends the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();
    EXPECT_NE(r.error().message().find("context canceled"), std::string::npos);
    // Far below the handler's 30 seconds, so a client that simply waited for the server would fail
    // here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "cancellation must not wait for the stalled server";
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    CancelOnExit guard{cancel};
    auto r = c.Get(ctx, s.Url("/slow"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().message();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the request starts, so the call must fail at once instead of opening a
    // transfer that stalls.
    cancel();
    auto r = c.Get(ctx, s.Url("/x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCanceled(r.error()));
  }
  // The client is still usable afterwards.
  LocalServer s2(echo);
  auto r = c.Get(Context::Background(), s2.Url("/after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/after||");
}

// Here the context has no limit and the client's own timeout ends the transfer. Callers must be
// able to tell this from their own cancellation, so the error must not count as a context error.
TEST(Client, ItsOwnTimeLimitIsNotAContextError) {
  LocalServer s(stall);
  ClientOptions o;
  o.timeout = 200ms;
  Client c(o);
  auto r = c.Get(Context::Background(), s.Url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsContextError(r.error()));
  EXPECT_NE(r.error().message().find("client time limit"), std::string::npos) << r.error().message();
}

TEST(Client, FailsOnBodiesBeyondTheLimit) {
  LocalServer s([](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    (void)w.Write(std::string(100000, 'z'));
  });
  ClientOptions o;
  // The server sends 100,000 bytes against this limit of 1,000. The call must fail as a whole, not
  // hand over a shortened body.
  o.max_body_bytes = 1000;
  Client c(o);
  auto r = c.Get(Context::Background(), s.Url("/big"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeds 1000 bytes"), std::string::npos) << r.error().message();
}

TEST(Client, ReturnsRedirectsWithoutFollowingThem) {
  // Atomic because the handler changes it on the server's side while the test reads it.
  std::atomic<int> hits{0};
  LocalServer other([&](ResponseWriter& w, Request&) {
    hits++;
    w.WriteHeader(200);
  });
  LocalServer s([&](ResponseWriter& w, Request&) {
    w.Header().Set("Location", other.Url("/steal"));
    w.WriteHeader(302);
  });
  Client c;
  // The lambda is called on the spot to build the headers within the argument list. The request
  // carries a bearer token, which a followed redirect could take to another server.
  auto r = c.Get(Context::Background(), s.Url("/"), [] {
    Headers h;
    h.Set("Authorization", "Bearer secret-token");
    return h;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The 302 alone would not prove that the second server was left alone; its counter does.
  EXPECT_EQ(hits.load(), 0);
}

TEST(Client, ReportsUnusableAddressesAndPeers) {
  Client c;
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported URL scheme"},
      {"not a url", "malformed URL"},
      {"file:///etc/passwd", "unsupported URL scheme"},
  };
  for (const auto& tc : cases) {
    auto r = c.Get(Context::Background(), tc.url);
    ASSERT_FALSE(r) << tc.url;
    EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << r.error().message();
  }
  // A port nobody listens on: an error, not a context error.
  int port;
  {
    // The server is started only to learn a port that was just free. Leaving the block stops it,
    // so the connection below finds no listener unless another program takes the port in between.
    LocalServer s(echo);
    port = s.port;
  }
  auto r = c.Get(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsContextError(r.error()));

  ClientOptions o;
  // The error must name the bundle file, not a refused connection, so a bad path cannot pass for a
  // network problem.
  o.ca_bundle = "/nonexistent/ca.pem";
  Client bad(o);
  auto b = bad.Get(Context::Background(), "https://127.0.0.1:1/");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("CA bundle /nonexistent/ca.pem"), std::string::npos) << b.error().message();
}

// An origin always carries a port: 443 is filled in for https and 80 for http. The host is put in
// lower case, and user, path and query are dropped, so the first two rows give the same origin
// although their texts differ.
TEST(UrlOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* want;  // "" = error
  } cases[] = {
      {"https://API.example.com/v2.0/x?y=1", "https://api.example.com:443"},
      {"https://api.example.com:443/", "https://api.example.com:443"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"http://127.0.0.1/a", "http://127.0.0.1:80"},
      {"https://user@evil.example/a", "https://evil.example:443"},
      {"//no-scheme/a", ""},
  };
  for (const auto& tc : cases) {
    auto o = UrlOrigin(tc.url);
    if (*tc.want == 0) {
      EXPECT_FALSE(o) << tc.url;
    } else {
      ASSERT_TRUE(o) << tc.url << ": " << o.error().message();
      EXPECT_EQ(*o, tc.want) << tc.url;
    }
  }
}

}  // namespace
