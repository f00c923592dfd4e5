// HTTP/2 clients that try to hurt the server, against the real server over
// loopback, driven by an nghttp2 client session: oversized header blocks,
// bodies past the budgets, readers that stall, pings that try to keep a
// connection for ever, more streams than handler slots, and a stream whose
// request side never ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/server.h"

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;

namespace {

struct TestServer {
  TestServer(Handler h, ServerOptions o) : srv(std::move(h), std::move(o)) {
    EXPECT_FALSE(srv.Listen("127.0.0.1:0"));
    std::string a = srv.Addr();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    thread = std::thread([this] { (void)srv.Serve(); });
  }
  ~TestServer() {
    srv.Close();
    thread.join();
  }
  Server srv;
  int port = 0;
  std::thread thread;
};

// A non-blocking nghttp2 client on one connection.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error = 0;  // RST_STREAM code, 0 for a clean end
    size_t to_send = 0;  // body bytes still to send
    bool end = false;    // end the request once they are sent
    size_t sent = 0;
  };

  explicit H2Client(int port, std::vector<nghttp2_settings_entry> settings = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                             size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
      if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
        static_cast<H2Client*>(u)->streams[f->hd.stream_id].status =
            std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t sid, const uint8_t* d, size_t len, void* u) {
          static_cast<H2Client*>(u)->streams[sid].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           [](nghttp2_session*, int32_t sid, uint32_t code, void* u) {
                                                             auto& s = static_cast<H2Client*>(u)->streams[sid];
                                                             s.closed = true;
                                                             s.error = code;
                                                             return 0;
                                                           });
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_DATA) static_cast<H2Client*>(u)->streams[f->hd.stream_id].sent += f->hd.length;
      return 0;
    });
    nghttp2_session_client_new(&sess_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~H2Client() {
    nghttp2_session_del(sess_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens a stream; `body` bytes follow, the request side ends after them when `end`.
  int32_t Open(std::string path, size_t body, bool end, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "t"}};
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : h)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    prd.read_callback = [](nghttp2_session*, int32_t sid, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source*, void* u) -> ssize_t {
      auto& s = static_cast<H2Client*>(u)->streams[sid];
      size_t n = std::min(len, s.to_send);
      std::memset(buf, 'x', n);
      s.to_send -= n;
      if (s.to_send == 0 && s.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (n == 0 && !s.end) return NGHTTP2_ERR_DEFERRED;
      return ssize_t(n);
    };
    bool has_body = body > 0 || !end;
    int32_t sid = nghttp2_submit_request(sess_, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr, nullptr);
    streams[sid].to_send = body;
    streams[sid].end = end;
    return sid;
  }
  void Ping() { nghttp2_submit_ping(sess_, NGHTTP2_FLAG_NONE, nullptr); }
  // Opens one stream's receive window by `bytes`.
  void OpenWindow(int32_t sid, int32_t bytes) { nghttp2_submit_window_update(sess_, NGHTTP2_FLAG_NONE, sid, bytes); }
  int32_t Get(std::string path) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "t"}};
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : h)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_request(sess_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  // The connection's receive window.
  void SetWindow(int32_t bytes) { nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, bytes); }
  uint32_t RemoteMaxStreams() {
    return nghttp2_session_get_remote_settings(sess_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  // Runs the session until `done` or the time passes; `read` false leaves
  // the socket unread. True when `done` held.
  bool Run(const std::function<bool()>& done, std::chrono::milliseconds within, bool read = true) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (done && done()) return true;
      if (std::chrono::steady_clock::now() >= until || peer_closed) return done && done();
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(sess_, &data)) > 0;)
        out_.append(reinterpret_cast<const char*>(data), size_t(n));
      if (!out_.empty()) {
        ssize_t w = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (w > 0) out_.erase(0, size_t(w));
      }
      pollfd p{fd_, short(read ? POLLIN : 0), 0};
      if (!out_.empty()) p.events |= POLLOUT;
      ::poll(&p, 1, 10);
      if (read && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          peer_closed = true;
          continue;
        }
        if (nghttp2_session_mem_recv(sess_, reinterpret_cast<uint8_t*>(buf), size_t(n)) < 0) peer_closed = true;
      }
    }
  }

  size_t TotalSent() const {
    size_t n = 0;
    for (auto& [id, s] : streams) n += s.sent;
    return n;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  std::map<int32_t, Stream> streams;
  bool peer_closed = false;

 private:
  int fd_ = -1;
  nghttp2_session* sess_ = nullptr;
  std::string out_;
};

// Answers with the size of the body it got; "/big" writes 32 MiB; "/block"
// waits until the call ends; "/size/N" answers N bytes after up to 96 ms;
// "/static/..." serves the files of `files` (a 320 KiB "page.js").
struct Probe {
  std::atomic<int> write_failed{0};
  std::atomic<int> done{0};
  std::string files = [] {
    char tmpl[] = "/tmp/h2-abuse-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::FILE* f = std::fopen((dir + "/page.js").c_str(), "w");
    std::string page(320 * 1024, 'p');
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
    return dir;
  }();
  Handler static_files = FileServer(files);
  ~Probe() {
    std::remove((files + "/page.js").c_str());
    ::rmdir(files.c_str());
  }
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path.starts_with("/static/")) {
        r.path = r.path.substr(7);
        static_files(w, r);
      } else if (r.path == "/big") {
        std::string chunk(64 * 1024, 'b');
        for (int i = 0; i < 512; ++i)
          if (w.Write(chunk)) {
            ++write_failed;
            break;
          }
      } else if (r.path == "/block") {
        r.ctx.WaitFor(3s);
      } else if (r.path.starts_with("/size/")) {
        size_t n = std::stoul(r.path.substr(6));
        std::this_thread::sleep_for(std::chrono::milliseconds(n % 97));  // ends spread out, some at once
        (void)w.Write(std::string(n, char('a' + n % 26)));
      } else if (r.path == "/known") {
        (void)w.Write(std::to_string(r.body.size()));
      } else {
        w.WriteHeader(404);
      }
      ++done;
    };
  }
};

}  // namespace

TEST(Http2Abuse, Table) {
  struct Case {
    std::string name;
    std::function<void(ServerOptions&)> tune;
    std::function<void(TestServer&, Probe&)> run;
  };
  std::vector<Case> cases = {
      {"advertises about 100 concurrent streams", [](ServerOptions&) {},
       [](TestServer& s, Probe&) {
         H2Client c(s.port);
         ASSERT_TRUE(c.Run([&] { return c.RemoteMaxStreams() != 0xffffffffu; }, 2s));
         EXPECT_EQ(c.RemoteMaxStreams(), 100u);
       }},
      {"oversized header block gets 431", [](ServerOptions& o) { o.max_header_bytes = 4096; },
       [](TestServer& s, Probe& p) {
         H2Client c(s.port);
         // Request side ended, and still open: the answer arrives whole
         // either way, and an open request side is then reset without error.
         for (bool end : {true, false}) {
           int32_t sid = c.Open("/known", 0, end, {{"x-big", std::string(6000, 'a')}});
           ASSERT_TRUE(c.Run([&] { return c.streams[sid].closed; }, 2s)) << end;
           EXPECT_EQ(c.streams[sid].status, 431) << end;
           EXPECT_EQ(c.streams[sid].error, uint32_t(NGHTTP2_NO_ERROR)) << end;
         }
         EXPECT_EQ(p.done, 0);
         int32_t next = c.Open("/known", 3, true);  // the connection goes on
         ASSERT_TRUE(c.Run([&] { return c.streams[next].closed; }, 2s));
         EXPECT_EQ(c.streams[next].body, "3");
       }},
      {"bodies without end stop at the connection budget",
       [](ServerOptions& o) {
         o.max_body_bytes_per_conn = 512 * 1024;
         o.stream_window_bytes = 256 * 1024;
         o.connection_window_bytes = 1024 * 1024;
       },
       [](TestServer& s, Probe&) {
         H2Client c(s.port);
         for (int i = 0; i < 8; ++i) c.Open("/known", 4 << 20, false);
         c.Run(nullptr, 800ms);
         // Budget plus what the windows let through before it was spent.
         EXPECT_LE(c.TotalSent(), size_t(512 + 1024 + 256) * 1024);
         EXPECT_GE(c.TotalSent(), size_t(512) * 1024);
       }},
      {"the global budget returns when a connection closes",
       [](ServerOptions& o) {
         o.max_body_bytes_total = 512 * 1024;
         o.stream_window_bytes = 128 * 1024;
         o.connection_window_bytes = 256 * 1024;
       },
       [](TestServer& s, Probe&) {
         auto hog = std::make_unique<H2Client>(s.port);
         hog->Open("/known", 4 << 20, false);
         hog->Open("/known", 4 << 20, false);
         hog->Open("/known", 4 << 20, false);
         hog->Open("/known", 4 << 20, false);
         hog->Run(nullptr, 500ms);
         H2Client c(s.port);
         int32_t sid = c.Open("/known", 300 * 1024, true);
         EXPECT_FALSE(c.Run([&] { return c.streams[sid].closed; }, 700ms)) << "budget spent by the other connection";
         hog.reset();  // closes: its bytes go back
         ASSERT_TRUE(c.Run([&] { return c.streams[sid].closed; }, 5s));
         EXPECT_EQ(c.streams[sid].body, std::to_string(300 * 1024));
       }},
      {"a zero window loses the stream after the stall limit", [](ServerOptions& o) { o.write_stall_timeout = 300ms; },
       [](TestServer& s, Probe& p) {
         H2Client c(s.port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
         int32_t sid = c.Open("/big", 0, true);
         ASSERT_TRUE(c.Run([&] { return c.streams[sid].closed; }, 5s));
         EXPECT_NE(c.streams[sid].error, 0u);
         EXPECT_TRUE(c.Run([&] { return p.done == 1; }, 2s));
         EXPECT_EQ(p.write_failed, 1);
       }},
      {"a response to a shut window is reset at the stall limit while the other streams go on",
       [](ServerOptions& o) {
         o.write_stall_timeout = 300ms;
         o.idle_timeout = 1min;
       },
       [](TestServer& s, Probe& p) {
         // Windows shut: only streams whose window is opened get anything.
         H2Client c(s.port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
         // The handlers end at once; their output waits in the server.
         int32_t small = c.Open("/size/100000", 0, true), big = c.Open("/big", 0, true);
         auto start = std::chrono::steady_clock::now();
         int served = 0;
         while (std::chrono::steady_clock::now() - start < 1500ms) {
           int32_t sid = c.Open("/known", 2, true);
           c.Run(nullptr, 20ms);
           c.OpenWindow(sid, 64);
           ASSERT_TRUE(c.Run([&] { return c.streams[sid].closed; }, 1s));
           served += c.streams[sid].body == "2";
           c.Run(nullptr, 100ms);
         }
         EXPECT_GE(served, 8);
         for (int32_t sid : {small, big}) {
           EXPECT_TRUE(c.streams[sid].closed) << sid;
           EXPECT_EQ(c.streams[sid].error, uint32_t(NGHTTP2_CANCEL)) << sid;
         }
         EXPECT_FALSE(c.peer_closed);
         EXPECT_TRUE(c.Run([&] { return p.write_failed == 1; }, 2s));
       }},
      {"static files to a shut window hold no handler, and stay within the response budget",
       [](ServerOptions& o) {
         o.max_handlers = 2;
         o.max_queued_handlers = 0;
         o.max_response_bytes_total = 1 << 20;  // three copies of the file
         o.write_stall_timeout = 500ms;
       },
       [](TestServer& s, Probe&) {
         H2Client c(s.port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
         // A handler that handed its file over gives its slot back a moment
         // after the header went out: a stream refused in that moment (on a
         // busy machine) is asked again, as HTTP/2 allows; for well under the
         // stall limit, so that a file holding its handler still fails this.
         auto answered = [](H2Client& cl, const std::function<int32_t()>& open) {
           int32_t sid = 0;
           for (int attempt = 0; attempt < 10; ++attempt) {
             sid = open();
             cl.Run([&] { return cl.streams[sid].status != 0 || cl.streams[sid].closed; }, 2s);
             if (cl.streams[sid].status != 0 || cl.streams[sid].error != uint32_t(NGHTTP2_REFUSED_STREAM)) break;
             std::this_thread::sleep_for(20ms);
           }
           return sid;
         };
         std::vector<int32_t> files;
         for (int i = 0; i < 5; ++i) {
           int32_t sid = answered(c, [&] { return c.Get("/static/page.js"); });
           files.push_back(sid);
           ASSERT_TRUE(c.streams[sid].status != 0 || c.streams[sid].closed) << i;
         }
         int sent = 0, refused = 0;
         for (int32_t sid : files) {
           sent += c.streams[sid].status == 200;
           refused += c.streams[sid].status == 503;
         }
         EXPECT_EQ(sent, 3);
         EXPECT_EQ(refused, 2);
         // Both handler slots are free while three files wait for the client.
         H2Client other(s.port);
         int32_t a = answered(other, [&] { return other.Open("/known", 1, true); });
         int32_t b = answered(other, [&] { return other.Open("/known", 1, true); });
         ASSERT_TRUE(other.Run([&] { return other.streams[a].closed && other.streams[b].closed; }, 2s));
         EXPECT_EQ(other.streams[a].body, "1");
         EXPECT_EQ(other.streams[b].body, "1");
         // At the stall limit the waiting files are reset and their budget returns.
         ASSERT_TRUE(c.Run(
             [&] {
               for (int32_t sid : files)
                 if (!c.streams[sid].closed) return false;
               return true;
             },
             3s));
         int32_t again = other.Get("/static/page.js");
         ASSERT_TRUE(other.Run([&] { return other.streams[again].closed; }, 2s));
         EXPECT_EQ(other.streams[again].status, 200);
         EXPECT_EQ(other.streams[again].body.size(), size_t(320 * 1024));
       }},
      {"a client that never reads frees its handler, then its connection",
       [](ServerOptions& o) {
         o.write_stall_timeout = 300ms;
         o.idle_timeout = 1s;
       },
       [](TestServer& s, Probe& p) {
         // Windows far past the 32 MiB, and nothing read from the start: only
         // the socket's buffers can stop the server. Reading at first let a fast
         // machine take the whole body before the stall could begin.
         H2Client c(s.port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30}});
         c.SetWindow(1 << 30);
         c.Open("/big", 0, true);
         EXPECT_TRUE(c.Run([&] { return p.done == 1; }, 5s, /*read=*/false));
         EXPECT_EQ(p.write_failed, 1);
         for (int i = 0; i < 200 && s.srv.ConnectionCount() > 0; ++i) std::this_thread::sleep_for(20ms);
         EXPECT_EQ(s.srv.ConnectionCount(), 0u);
       }},
      {"pings alone do not keep a connection", [](ServerOptions& o) { o.idle_timeout = 300ms; },
       [](TestServer& s, Probe&) {
         H2Client c(s.port);
         auto start = std::chrono::steady_clock::now();
         while (!c.peer_closed && std::chrono::steady_clock::now() - start < 3s) {
           c.Ping();
           c.Run(nullptr, 100ms);
         }
         EXPECT_TRUE(c.peer_closed);
       }},
      {"streams past the handler cap are refused",
       [](ServerOptions& o) {
         o.max_handlers = 2;
         o.max_queued_handlers = 0;
       },
       [](TestServer& s, Probe&) {
         H2Client c(s.port);
         int32_t a = c.Open("/block", 0, true), b = c.Open("/block", 0, true), d = c.Open("/block", 0, true);
         ASSERT_TRUE(c.Run([&] { return c.streams[d].closed; }, 2s));
         EXPECT_EQ(c.streams[d].error, uint32_t(NGHTTP2_REFUSED_STREAM));
         EXPECT_FALSE(c.streams[a].closed);
         EXPECT_FALSE(c.streams[b].closed);
       }},
      {"an unknown path is answered before its request ends",
       [](ServerOptions& o) { o.answer_without_body = [](const Request& r) { return r.path != "/known"; }; },
       [](TestServer& s, Probe&) {
         H2Client c(s.port);
         int32_t sid = c.Open("/grpc.health.v1.Health/Check", 0, false);
         ASSERT_TRUE(c.Run([&] { return c.streams[sid].status != 0; }, 1s));
         EXPECT_EQ(c.streams[sid].status, 404);
         // The request side is then reset, so the stream stops counting.
         ASSERT_TRUE(c.Run([&] { return c.streams[sid].closed; }, 1s));
         EXPECT_EQ(c.streams[sid].error, uint32_t(NGHTTP2_NO_ERROR));
         int32_t known = c.Open("/known", 5, true);  // known paths still get their body
         ASSERT_TRUE(c.Run([&] { return c.streams[known].closed; }, 2s));
         EXPECT_EQ(c.streams[known].body, "5");
       }},
      // Ends race between handlers' threads and the connection, and the
      // socket fills while the client does not read.
      {"many responses ending at once to a client that reads late arrive whole", [](ServerOptions&) {},
       [](TestServer& s, Probe&) {
         H2Client c(s.port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 8 << 20}});
         c.SetWindow(64 << 20);
         std::map<int32_t, size_t> sizes;
         for (size_t i = 0; i < 60; ++i) {
           size_t n = 1 + (i * 7919) % (200 * 1024);
           sizes[c.Open("/size/" + std::to_string(n), 0, true)] = n;
         }
         c.Run(nullptr, 300ms, /*read=*/false);
         ASSERT_TRUE(c.Run(
             [&] {
               for (auto& [sid, n] : sizes)
                 if (!c.streams[sid].closed) return false;
               return true;
             },
             10s));
         for (auto& [sid, n] : sizes) {
           EXPECT_EQ(c.streams[sid].status, 200) << n;
           EXPECT_EQ(c.streams[sid].error, 0u) << n;
           EXPECT_EQ(c.streams[sid].body, std::string(n, char('a' + n % 26))) << n;
         }
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    c.tune(o);
    Probe probe;
    TestServer s(probe.handler(), o);
    c.run(s, probe);
  }
}
