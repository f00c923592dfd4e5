// The HTTP server over real loopback sockets: keep-alive, slow and idle
// clients, clients that go away or stop reading, failing handlers, graceful
// shutdown and garbage on the HTTP/2 side.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;

namespace {

// A blocking loopback client.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until `n` bytes arrived, the peer closed or the time passed.
  std::string read(size_t n, std::chrono::milliseconds within = 3s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + within;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, size_t(got));
    }
    return out;
  }
  // One response with a Content-Length body.
  std::string response(std::chrono::milliseconds within = 3s) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string c = read(1, within);
      if (c.empty()) return head;
      head += c;
    }
    size_t cl = head.find("Content-Length: ");
    size_t n = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    return head + read(n, within);
  }
  bool closed_within(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      read(1 << 20, 50ms);
      if (eof_) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
};

struct TestServer {
  explicit TestServer(Handler h, ServerOptions o = {}) : srv(std::move(h), o) {
    EXPECT_FALSE(srv.Listen("127.0.0.1:0"));
    std::string a = srv.Addr();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    thread = std::thread([this] { served = srv.Serve(); });
  }
  ~TestServer() {
    srv.Close();
    thread.join();
  }
  Server srv;
  int port = 0;
  std::thread thread;
  Error served;
};

Handler echo_path() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.method + " " + r.path + " " + r.body);
  };
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace

TEST(Server, KeepAliveAndPipelinedRequests) {
  TestServer s(echo_path());
  Conn c(s.port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(get("/one") + "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/three")));
  std::string r1 = c.response(), r2 = c.response(), r3 = c.response();
  EXPECT_NE(r1.find("200 OK"), std::string::npos);
  EXPECT_NE(r1.find("GET /one "), std::string::npos);
  EXPECT_NE(r2.find("POST /two abc"), std::string::npos);
  EXPECT_NE(r3.find("GET /three "), std::string::npos);
  // Connection: close is honoured.
  ASSERT_TRUE(c.send(get("/four", "Connection: close\r\n")));
  EXPECT_NE(c.response().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_within(2s));
}

TEST(Server, ChunkedRequestsAndStreamedResponses) {
  TestServer s([](ResponseWriter& w, Request& r) {
    (void)w.Write("first:" + r.body);
    (void)w.Flush();
    (void)w.Write(":second");
  });
  Conn c(s.port);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  std::string got = c.read(1 << 16, 1s);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("first:abc"), std::string::npos);
  EXPECT_NE(got.find(":second"), std::string::npos);
  EXPECT_TRUE(got.ends_with("0\r\n\r\n"));
}

// Raw HTTP/1.1 framing: every request either gets an answer and the
// connection stays usable, or gets its error status and is closed; no
// request may smuggle a second one in its body, and none may stop the server.
TEST(Server, RequestFramingTable) {
  auto chunked = [](std::string trailer) {
    return "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + trailer + "\r\n";
  };
  auto many_lines = [](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    return t;
  };
  // A body that reads as a whole request if the framing is misread.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  auto with_te = [&](std::string te, std::string extra = "") {
    return "POST /te HTTP/1.1\r\nHost: t\r\n" + te + extra + "\r\n" + fmt::format("{:x}", smuggled.size()) + "\r\n" +
           smuggled + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    int status;  // 0: the connection is dropped without an answer
    bool closes;
    size_t max_header_bytes = 64 * 1024;
  } cases[] = {
      {"plain chunked", chunked(""), 200, false},
      {"small trailer", chunked("X-Sum: 1\r\n"), 200, false},
      {"trailer under the limit", chunked("X-Big: " + std::string(60'000, 'a') + "\r\n"), 200, false},
      {"trailer field of 65,534 bytes", chunked("X-Big: " + std::string(65'534, 'a') + "\r\n"), 431, true},
      {"trailer field of 70,000 bytes", chunked("X-Big: " + std::string(70'000, 'a') + "\r\n"), 431, true},
      {"200 KiB of trailer lines", chunked(many_lines(4'500)), 431, true},
      // With a header limit past the parser's own field limit the parser
      // throws: that connection is dropped, the server goes on.
      {"field past the parser's limit", chunked("X-Big: " + std::string(70'000, 'a') + "\r\n"), 0, true, 256 * 1024},
      {"chunked, any case", with_te("Transfer-Encoding: Chunked\r\n"), 200, false},
      {"chunked, identity", with_te("Transfer-Encoding: chunked, identity\r\n"), 400, true},
      {"identity", with_te("Transfer-Encoding: identity\r\n"), 400, true},
      {"gzip, chunked", with_te("Transfer-Encoding: gzip, chunked\r\n"), 400, true},
      {"two chunked fields", with_te("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400, true},
      {"chunked with Content-Length", with_te("Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n"), 400, true},
      {"Content-Length alone", "POST /cl HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, false},
  };
  std::atomic<int> smuggled_seen = 0;
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/smuggled") ++smuggled_seen;
    (void)w.Write(r.method + " " + r.path);
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.max_header_bytes = c.max_header_bytes;
    TestServer s(h, o);
    {
      Conn conn(s.port);
      ASSERT_TRUE(conn.ok());
      conn.send(c.request);
      std::string got = conn.response();
      if (c.status == 0) {
        EXPECT_EQ(got, "") << c.name;
      } else {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << ": " << got.substr(0, 40);
      }
      if (c.closes) {
        EXPECT_TRUE(conn.closed_within(2s)) << c.name;
      } else {
        ASSERT_TRUE(conn.send(get("/next"))) << c.name;
        EXPECT_NE(conn.response().find("GET /next"), std::string::npos) << c.name;
      }
    }
    Conn after(s.port);  // the server still serves
    ASSERT_TRUE(after.send(get("/after")));
    EXPECT_NE(after.response().find("GET /after"), std::string::npos) << c.name;
  }
  EXPECT_EQ(smuggled_seen, 0);
}

TEST(Server, SlowHeadersAreCutOff) {
  std::atomic<int> calls = 0;
  ServerOptions o;
  o.header_timeout = 200ms;
  TestServer s([&](ResponseWriter& w, Request&) { ++calls, (void)w.Write("x"); }, o);
  Conn c(s.port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_within(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(calls, 0);
}

TEST(Server, OversizedHeaderIs431) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  TestServer s(echo_path(), o);
  Conn c(s.port);
  ASSERT_TRUE(c.send(get("/", "X-Big: " + std::string(8000, 'a') + "\r\n")));
  EXPECT_NE(c.response().find("431"), std::string::npos);
}

TEST(Server, ManyIdleConnectionsDoNotBlockServiceAndAreClosed) {
  ServerOptions o;
  // Connections that never send a byte are held to the header limit, not
  // the (longer) idle limit.
  o.header_timeout = 700ms;
  o.idle_timeout = 1min;
  TestServer s(echo_path(), o);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  Conn c(s.port);
  ASSERT_TRUE(c.send(get("/busy")));
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(c.response().find("GET /busy"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The silent ones go after the header limit.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s.srv.ConnectionCount() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_LE(s.srv.ConnectionCount(), 1u);
}

// Until a request's header is complete the header limit holds, on both
// versions, however the connection keeps quiet; a connection that has been
// answered is idle and gets the idle limit instead.
TEST(Server, ConnectionsWithoutACompleteHeaderGoAtTheHeaderLimit) {
  using namespace std::string_literals;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s;
  const std::string settings = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s;
  // HEADERS on stream 1 (GET, http, /) with END_STREAM and without END_HEADERS.
  const std::string open_block = "\x00\x00\x03\x01\x01\x00\x00\x00\x01\x82\x86\x84"s;
  struct Case {
    std::string name;
    std::string bytes;  // sent once connected
    bool answered;      // a whole request first: the connection is then idle
  };
  const Case cases[] = {
      {"silent", "", false},
      {"part of a request line", "GET /x HT", false},
      {"HTTP/2 preface and settings only", preface + settings, false},
      {"HTTP/2 header block never ended", preface + settings + open_block, false},
      {"answered HTTP/1.1, then idle", get("/x"), true},
  };
  ServerOptions o;
  o.header_timeout = 400ms;
  o.idle_timeout = 1min;
  TestServer s(echo_path(), o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port);
    ASSERT_TRUE(conn.ok());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn.send(c.bytes));
    }
    if (c.answered) {
      EXPECT_NE(conn.response().find("GET /x"), std::string::npos);
      EXPECT_FALSE(conn.closed_within(1200ms));
    } else {
      EXPECT_TRUE(conn.closed_within(1500ms));
    }
  }
}

// Request bodies of HTTP/1.1 count against the one total both versions
// share: past it a body is refused at once (503), small bodies pass, and the
// bytes go back when the request holding them ends.
TEST(Server, Http1BodiesShareTheTotalBodyBudget) {
  ServerOptions o;
  o.max_body_bytes_total = 1 << 20;
  o.small_body_bytes = 16 * 1024;
  std::atomic<int> holding{0};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          r.ctx.WaitFor(10s);  // holds its body until the client goes
          return;
        }
        (void)w.Write(std::to_string(r.body.size()));
      },
      o);
  auto post = [](std::string_view path, size_t declared, size_t sent) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'x');
  };
  // A body that never ends holds its declared length.
  Conn hog(s.port);
  ASSERT_TRUE(hog.send(post("/hold", 800 * 1024, 100)));
  std::this_thread::sleep_for(200ms);
  struct Case {
    std::string name;
    size_t size;
    std::string want;
  };
  const Case cases[] = {
      {"past the budget: refused", 400 * 1024, "503 Service Unavailable"},
      {"small: served", 1000, "\r\n\r\n1000"},
      {"within what is left: served", 200 * 1024, "\r\n\r\n204800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port);
    ASSERT_TRUE(conn.send(post("/n", c.size, c.size)));
    std::string r = conn.response();
    EXPECT_NE(r.find(c.want), std::string::npos) << r.substr(0, 200);
  }
  // The hog's bytes come back once it goes.
  hog.close();
  std::string r;
  for (int i = 0; i < 50 && r.find("409600") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    Conn again(s.port);
    ASSERT_TRUE(again.send(post("/n", 400 * 1024, 400 * 1024)));
    r = again.response();
  }
  EXPECT_NE(r.find("\r\n\r\n409600"), std::string::npos) << r.substr(0, 200);
}

TEST(Server, ConnectionsPastTheCapAreClosedOnArrival) {
  ServerOptions o;
  o.max_connections = 2;
  TestServer s(echo_path(), o);
  // Two served connections (each answered once, so the server holds both).
  Conn a(s.port), b(s.port);
  for (Conn* c : {&a, &b}) {
    ASSERT_TRUE(c->send(get("/in")));
    EXPECT_NE(c->response().find("GET /in"), std::string::npos);
  }
  // A third is closed at once, with nothing read from it.
  Conn over(s.port);
  ASSERT_TRUE(over.ok());
  (void)over.send(get("/over"));
  EXPECT_TRUE(over.closed_within(2s));
  EXPECT_EQ(s.srv.ConnectionCount(), 2u);
  // The two go on; once one leaves, a new one is served.
  ASSERT_TRUE(a.send(get("/again")));
  EXPECT_NE(a.response().find("GET /again"), std::string::npos);
  b.close();
  for (int i = 0; i < 100 && s.srv.ConnectionCount() > 1; ++i) std::this_thread::sleep_for(20ms);
  Conn next(s.port);
  ASSERT_TRUE(next.send(get("/next")));
  EXPECT_NE(next.response().find("GET /next"), std::string::npos);
}

// Responses to pipelined requests that the client reads only later fill the
// socket: each goes partly from its handler's thread and the rest from the
// connection, and all arrive whole and in order.
TEST(Server, PipelinedResponsesReadLateArriveWholeAndInOrder) {
  TestServer s([](ResponseWriter& w, Request& r) {
    size_t n = std::stoul(r.path.substr(1));
    w.Header().Set("Content-Length", std::to_string(n));
    (void)w.Write(std::string(n, char('a' + n % 26)));
  });
  Conn c(s.port);
  std::vector<size_t> sizes;
  std::string reqs;
  // Some fit the handler's last write, most are flushed on the way; about
  // 10 MiB in all, more than the sockets hold.
  for (size_t i = 0; i < 40; ++i) {
    sizes.push_back(1 + (i * 79193) % (512 * 1024));
    reqs += get("/" + std::to_string(sizes.back()));
  }
  ASSERT_TRUE(c.send(reqs));
  std::this_thread::sleep_for(300ms);
  for (size_t n : sizes) {
    std::string r = c.response();
    ASSERT_NE(r.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << n;
    std::string body = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::string(n, char('a' + n % 26))) << n;
  }
}

// After its response a kept-alive connection waits for the next request:
// never closed while a handler runs, closed once idle for the limit counted
// from the response's end, at once when the client ends its side or a
// graceful shutdown comes, and a next request is still served.
TEST(Server, KeptAliveConnectionAfterItsResponse) {
  enum class Then { Idle, NextRequest, ClientEnds, Shutdown };
  struct Case {
    const char* name;
    std::chrono::milliseconds handler_time;
    std::chrono::milliseconds idle_timeout;
    Then then;
    // The connection closes this long after the response, at the soonest and latest.
    std::chrono::milliseconds closed_after_min, closed_after_max;
  };
  const Case cases[] = {
      {"idle after a quick response", 0ms, 400ms, Then::Idle, 300ms, 2s},
      {"idle after a handler longer than the idle limit", 700ms, 400ms, Then::Idle, 300ms, 2s},
      {"next request after a handler longer than the idle limit", 700ms, 400ms, Then::NextRequest, 300ms, 2s},
      {"client ends its side", 0ms, 10s, Then::ClientEnds, 0ms, 1s},
      {"graceful shutdown", 0ms, 10s, Then::Shutdown, 0ms, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.idle_timeout = c.idle_timeout;
    auto s = std::make_unique<TestServer>(
        [&c](ResponseWriter& w, Request& r) {
          if (r.path == "/first") std::this_thread::sleep_for(c.handler_time);
          (void)w.Write("done " + r.path);
        },
        o);
    Conn conn(s->port);
    ASSERT_TRUE(conn.send(get("/first")));
    ASSERT_NE(conn.response(c.handler_time + 3s).find("done /first"), std::string::npos);
    auto answered = std::chrono::steady_clock::now();
    std::thread shutdown;
    if (c.then == Then::NextRequest) {
      ASSERT_TRUE(conn.send(get("/second")));
      EXPECT_NE(conn.response().find("done /second"), std::string::npos);
      answered = std::chrono::steady_clock::now();
    } else if (c.then == Then::ClientEnds) {
      ::shutdown(conn.fd(), SHUT_WR);
    } else if (c.then == Then::Shutdown) {
      shutdown = std::thread([&] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        CancelOnExit guard{cancel};
        EXPECT_FALSE(s->srv.Shutdown(ctx));
      });
    }
    EXPECT_TRUE(conn.closed_within(c.closed_after_max + 1s));
    auto closed_after = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(closed_after, c.closed_after_min);
    EXPECT_LE(closed_after, c.closed_after_max);
    if (shutdown.joinable()) shutdown.join();
  }
}

TEST(Server, ClientGoingAwayCancelsTheRequest) {
  std::atomic<bool> started = false, cancelled = false;
  TestServer s([&](ResponseWriter&, Request& r) {
    started = true;
    cancelled = r.ctx.WaitFor(5s);
  });
  {
    Conn c(s.port);
    ASSERT_TRUE(c.send(get("/wait")));
    while (!started) std::this_thread::sleep_for(5ms);
  }
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!cancelled && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
}

TEST(Server, StalledReaderDoesNotHoldUpOthers) {
  std::atomic<bool> write_failed = false;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/flood") return (void)w.Write("quick");
    std::string chunk(64 * 1024, 'f');
    for (int i = 0; i < 2000; ++i)
      if (w.Write(chunk)) {
        write_failed = true;
        return;
      }
  });
  auto flood = std::make_unique<Conn>(s.port);
  ASSERT_TRUE(flood->send(get("/flood")));
  std::this_thread::sleep_for(200ms);  // the flood fills the socket buffers and blocks
  for (int i = 0; i < 5; ++i) {
    Conn c(s.port);
    ASSERT_TRUE(c.send(get("/other")));
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(c.response().find("quick"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  flood.reset();  // the blocked writer fails once the client is gone
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!write_failed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(write_failed);
}

// A client that stays connected and never reads: the stall limit frees the
// handler and the connection, with the client's socket still open.
TEST(Server, ReaderThatNeverReadsLosesItsConnectionAtTheStallLimit) {
  std::atomic<bool> write_failed = false;
  ServerOptions o;
  o.write_stall_timeout = 300ms;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(64 * 1024, 'f');
        for (int i = 0; i < 2000; ++i)
          if (w.Write(chunk)) {
            write_failed = true;
            return;
          }
      },
      o);
  Conn c(s.port);
  ASSERT_TRUE(c.send(get("/flood")));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!write_failed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(write_failed);
  while (s.srv.ConnectionCount() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv.ConnectionCount(), 0u);
}

TEST(Server, HandlerExceptionIs500AndServingGoesOn) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("bad");
    (void)w.Write("fine");
  });
  Conn c(s.port);
  ASSERT_TRUE(c.send(get("/throw")));
  EXPECT_NE(c.response().find("500 Internal Server Error"), std::string::npos);
  Conn d(s.port);
  ASSERT_TRUE(d.send(get("/ok")));
  EXPECT_NE(d.response().find("fine"), std::string::npos);
}

TEST(Server, ShutdownWaitsForActiveRequestsAndRefusesNewOnes) {
  TestServer s([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(300ms);
    (void)w.Write("done");
  });
  Conn idle(s.port);
  Conn busy(s.port);
  ASSERT_TRUE(busy.send(get("/slow")));
  std::this_thread::sleep_for(50ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  CancelOnExit guard{cancel};
  auto start = std::chrono::steady_clock::now();
  Error err = s.srv.Shutdown(ctx);
  EXPECT_FALSE(err) << err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(busy.response().find("done"), std::string::npos);
  EXPECT_TRUE(idle.closed_within(1s));
  Conn late(s.port);
  EXPECT_FALSE(late.ok() && late.send(get("/")) && !late.response(500ms).empty());
  s.thread.join();
  s.thread = std::thread([] {});
  EXPECT_TRUE(s.served.Is(ErrServerClosed()));
}

TEST(Server, ShutdownDeadlinePassesWhileAStreamStaysOpen) {
  std::atomic<bool> cancelled = false;
  auto s = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    (void)w.Flush();
    cancelled = r.ctx.WaitFor(10s);
  });
  Conn c(s->port);
  ASSERT_TRUE(c.send(get("/stream")));
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  CancelOnExit guard{cancel};
  Error err = s->srv.Shutdown(ctx);
  EXPECT_TRUE(IsDeadlineExceeded(err)) << err.message();
  EXPECT_FALSE(cancelled);  // a graceful shutdown does not cancel requests
  s.reset();                // closing does
  EXPECT_TRUE(cancelled);
}

TEST(Server, ListenErrors) {
  Server a(echo_path());
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  Server b(echo_path());
  Error err = b.Listen(a.Addr());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind: Address already in use"), std::string::npos) << err.message();
  EXPECT_TRUE(b.Listen("no-port-here"));
  EXPECT_TRUE(b.Listen(":notaport"));
  EXPECT_TRUE(b.Serve());  // not listening
}

// Random bytes after the HTTP/2 preface, some shaped like frames, never take
// the server down.
TEST(Server, RandomHttp2FramesAreSurvived) {
  TestServer s(echo_path());
  std::mt19937 rng(777);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (int iter = 0; iter < 150; ++iter) {
    Conn c(s.port);
    ASSERT_TRUE(c.ok());
    std::string data = preface;
    if (iter % 2) data += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // empty SETTINGS first
    int frames = 1 + int(rng() % 6);
    for (int f = 0; f < frames; ++f) {
      uint32_t len = rng() % 64;
      data.push_back(char(len >> 16));
      data.push_back(char(len >> 8));
      data.push_back(char(len));
      data.push_back(char(rng() % 10));  // type: DATA..CONTINUATION
      data.push_back(char(rng()));       // flags
      uint32_t sid = rng() % 4 ? (rng() % 8) : rng();
      for (int b = 3; b >= 0; --b) data.push_back(char(sid >> (8 * b)));
      for (uint32_t i = 0; i < len; ++i) data.push_back(char(rng()));
    }
    c.send(data);
    c.read(1 << 16, 20ms);
  }
  Conn ok(s.port);
  ASSERT_TRUE(ok.send(get("/alive")));
  EXPECT_NE(ok.response().find("GET /alive"), std::string::npos);
}

// A short HTTP/2 response leaves whole (a client near its deadline must not
// get a status without its body); a flush sends the header at once.
TEST(Server, Http2HeaderWaitsForTheBodyUnlessFlushed) {
  std::atomic<bool> flush{false};
  TestServer s([&flush](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    (void)w.Write("body");
    if (flush) (void)w.Flush();
    std::this_thread::sleep_for(300ms);
  });
  for (bool f : {false, true}) {
    flush = f;
    Conn c(s.port);
    ASSERT_TRUE(c.ok());
    // Preface, empty SETTINGS, then HEADERS (END_STREAM|END_HEADERS) on stream 1:
    // :method GET, :scheme http, :path /, :authority t.
    std::string req = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    req += std::string("\0\0\0\x04\0\0\0\0\0", 9);
    const std::string block("\x82\x86\x84\x01\x01t", 6);
    req += std::string("\0\0", 2) + char(block.size()) + std::string("\x01\x05\0\0\0\x01", 6) + block;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(req));
    std::optional<std::chrono::milliseconds> headers_at, end_at;
    while (!end_at) {
      std::string fh = c.read(9, 3s);
      ASSERT_EQ(fh.size(), 9u) << "flush " << f;
      size_t len = (size_t(uint8_t(fh[0])) << 16) | (size_t(uint8_t(fh[1])) << 8) | uint8_t(fh[2]);
      uint8_t type = uint8_t(fh[3]), flags = uint8_t(fh[4]);
      uint32_t sid = (uint32_t(uint8_t(fh[5])) << 24 | uint32_t(uint8_t(fh[6])) << 16 | uint32_t(uint8_t(fh[7])) << 8 |
                      uint8_t(fh[8])) &
                     0x7fffffff;
      ASSERT_EQ(c.read(len, 3s).size(), len);
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (sid != 1) continue;
      if (type == 1) headers_at = now;
      if ((type == 0 || type == 1) && (flags & 0x01)) end_at = now;
    }
    ASSERT_TRUE(headers_at);
    if (f) {
      EXPECT_LT(headers_at->count(), 250) << "a flushed header went out at once";
      EXPECT_GE(end_at->count(), 250);
    } else {
      EXPECT_GE(headers_at->count(), 250) << "the header left before the body";
      EXPECT_LT((*end_at - *headers_at).count(), 100) << "header, body and end of stream leave together";
    }
  }
}
