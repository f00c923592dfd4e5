// Callers' tokens: the list's form, and the answers of the served handler
// (Connect and gRPC) for each kind of caller and procedure.
#include <gtest/gtest.h>

#include <mutex>

#include "serving/access.h"
#include "serving/serve.h"
#include "unit/rpc/fake_writer.h"

namespace http = platform::http;
using serving::Access;
using serving::Api_tokens;

namespace {

// Both tokens are 19 characters, above the minimum of 16 that the list form demands.
constexpr std::string_view kOperate = "op-0123456789abcdef";
constexpr std::string_view kRead = "rd-0123456789abcdef";
// The blank after the comma is not part of the next name: the second entry is later found as
// "bob".
const std::string kList = "alice:operate:" + std::string(kOperate) + ", bob:read:" + std::string(kRead);

// Remembers the user each run was asked for by.
struct Impl : etl_load::v1::etl_loadv1connect::UnimplementedEtlLoadServiceHandler {
  // Guards users, which EtlRun appends to and a test reads once its calls are done.
  std::mutex mu;
  std::vector<std::string> users;
  platform::Result<etl_load::v1::EtlRunResponse> EtlRun(const platform::Context&,
                                                        const etl_load::v1::EtlRunRequest& req) override {
    std::lock_guard lk(mu);
    users.push_back(req.created_by_user());
    etl_load::v1::EtlRunResponse r;
    r.set_was_started(true);
    return r;
  }
  // The "ok" rows for the status procedure rely on this override. An empty answer is enough, since
  // the tests look at the code alone.
  platform::Result<etl_load::v1::EtlOptionResponse> EtlRunOption(const platform::Context&,
                                                                 const etl_load::v1::EtlRunOptionRequest&) override {
    return etl_load::v1::EtlOptionResponse{};
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the list does
// not parse, the test is marked failed and Access gets a null list instead of a failed result
// being dereferenced.
std::shared_ptr<Access> access_with(const std::string& list, bool metrics_open = false) {
  auto t = Api_tokens::Parse(list);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return std::make_shared<Access>(t ? *t : nullptr, metrics_open);
}

enum class Proto { Connect, Grpc };

// Sends one request in the protocol's own form and returns the writer, from which code_of reads
// the outcome. An empty token sends no Authorization header at all, rather than an empty one. The
// json argument matters to Connect only; a gRPC call carries an empty message whatever is passed.
rpc_test::FakeWriter call(const http::Handler& h, Proto p, const std::string& path, std::string_view token,
                          const std::string& json = "{}") {
  http::Request r;
  r.method = "POST";
  r.path = path;
  r.remote_addr = "192.0.2.7:5000";
  if (p == Proto::Connect) {
    r.headers.Set("Content-Type", "application/json");
    r.body = json;
  } else {
    // gRPC runs over HTTP/2, and the writer is given the same version below so that request and
    // response agree.
    r.proto_major = 2;
    r.headers.Set("Content-Type", "application/grpc");
    // The size is needed because the literal starts with a zero byte and would otherwise make an
    // empty string.
    r.body = std::string("\0\0\0\0\0", 5);  // one empty message
  }
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + std::string(token));
  rpc_test::FakeWriter w;
  w.proto = r.proto_major;
  h(w, r);
  return w;
}

// The call's code by its protocol's own means.
std::string code_of(const rpc_test::FakeWriter& w, Proto p) {
  // A gRPC call that fails before any message may put its status in the headers, others put it in
  // the trailers, so both are looked at. The result is the number as text, such as "16".
  if (p == Proto::Grpc) {
    std::string s(w.h.Get("grpc-status"));
    if (s.empty()) s = std::string(w.t.Get("grpc-status"));
    return s;
  }
  if (w.status == 200) return "ok";
  auto at = w.body.find("\"code\":\"");
  // An answer without a code, such as a plain 404, becomes "status 404". That equals no expected
  // code, and the failure then shows the HTTP status.
  if (at == std::string::npos) return "status " + std::to_string(w.status);
  // 8 is the length of the marker searched for. In {"code":"unauthenticated"} it is found at 1, so
  // the name starts at 9 and runs for 15 characters to the next quote.
  at += 8;
  return w.body.substr(at, w.body.find('"', at) - at);
}

}  // namespace

TEST(ApiTokens, ListForm) {
  struct Case {
    std::string list;
    const char* error;  // empty: parses
    // Read only for lists that parse; the failing rows leave it at 0.
    size_t count;
  } cases[] = {
      {kList, "", 2},
      {"a:read:" + std::string(kRead) + ",", "", 1},  // a trailing comma
      {"a:read:with:colons-0123456789", "", 1},       // the token is the rest
      {"", "no token", 0},
      {"a:" + std::string(kRead), "not name:role:token", 0},  // no role
      {"a:admin:" + std::string(kRead), "read or operate", 0},
      {"a:read:short", "shorter than 16", 0},
      {"a b:read:" + std::string(kRead), "the name must be", 0},
      {"a:read:" + std::string(kRead) + ",a:operate:" + std::string(kOperate), "used twice", 0},
      {"a:read:" + std::string(kRead) + ",b:operate:" + std::string(kRead), "same token", 0},
      {"a:read:rd-0123456789\tabcdef", "blank or control", 0},
  };
  for (const auto& c : cases) {
    auto r = Api_tokens::Parse(c.list);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << c.list << ": " << r.error().message();
      EXPECT_EQ((*r)->Size(), c.count) << c.list;
      continue;
    }
    ASSERT_FALSE(r) << c.list;
    // Only a fragment is compared, so the wording around it can change. The shorter prefix among
    // the secrets below is for the token with a tab in it, which does not contain kRead as a
    // whole.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // The error names entries, never their tokens.
    for (std::string_view secret : {kRead, kOperate, std::string_view("rd-0123456789")})
      EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  }
  // Dereferenced unchecked because the first row of the table has already parsed this list, and a
  // failure there would have ended the test.
  auto t = *Api_tokens::Parse(kList);
  ASSERT_NE(t->Find(kRead), nullptr);
  EXPECT_EQ(t->Find(kRead)->name, "bob");
  EXPECT_EQ(t->Find(kOperate)->role, serving::Role::Operate);
  // A token must match as a whole: one extra character finds nobody, and neither does an empty
  // one.
  EXPECT_EQ(t->Find(std::string(kRead) + "x"), nullptr);
  EXPECT_EQ(t->Find(""), nullptr);
}

// The scheme matches in any case, blanks or a tab may separate it from the token, and a trailing
// blank is dropped. Another scheme, or no separator as in "Bearerabc", gives an empty token, the
// same as no header.
TEST(ApiTokens, BearerField) {
  struct Case {
    const char* field;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer  abc ", "abc"},
      {"BEARER\tabc", "abc"},
      {"Basic abc", ""},
      {"Bearer", ""},
      {"Bearerabc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serving::Bearer_token(c.field), c.token) << c.field;
}

// Separates two refusals: a caller who is not known is unauthenticated (gRPC 16), while a known
// one whose role does not cover the procedure gets permission_denied (gRPC 7). One handler answers
// both protocols, so each row must agree across them.
TEST(ApiTokens, EachCallerOnEachProtocol) {
  auto impl = std::make_shared<Impl>();
  auto access = access_with(kList);
  auto h = serving::Build_handler(impl, "", {"https://ok.example"}, {}, {}, access);
  const std::string run = "/etl_load.v1.EtlLoadService/EtlRun";
  const std::string option = "/etl_load.v1.EtlLoadService/EtlRunOption";
  // Belongs to a second service, which shows that the read role reaches beyond EtlLoadService.
  const std::string schedules = "/etl_schedule.v1.EtlScheduleService/GetSchedules";
  struct Case {
    const char* name;
    std::string path;
    std::string_view token;
    const char* connect;  // Connect code
    const char* grpc;     // gRPC status
    const char* role;     // Tarnway-Role answered
  } cases[] = {
      {"no token, status", option, "", "unauthenticated", "16", ""},
      {"no token, run", run, "", "unauthenticated", "16", ""},
      {"unknown token", option, "not-a-known-token-at-all", "unauthenticated", "16", ""},
      {"read, status", option, kRead, "ok", "0", "read"},
      {"read, schedules", schedules, kRead, "ok", "0", "read"},
      {"read, run", run, kRead, "permission_denied", "7", "read"},
      {"operate, status", option, kOperate, "ok", "0", "operate"},
      {"operate, run", run, kOperate, "ok", "0", "operate"},
  };
  for (Proto p : {Proto::Connect, Proto::Grpc}) {
    for (const auto& c : cases) {
      auto w = call(h, p, c.path, c.token);
      EXPECT_EQ(code_of(w, p), p == Proto::Connect ? c.connect : c.grpc) << c.name;
      // A known caller is told the role even when the call is refused, as in the "read, run" row;
      // an unknown caller gets no role.
      EXPECT_EQ(w.h.Get("Tarnway-Role"), c.role) << c.name;
      // The HTTP status is checked for Connect only, because gRPC reports its outcome in
      // grpc-status.
      if (p == Proto::Connect && std::string_view(c.connect) == "unauthenticated") {
        EXPECT_EQ(w.status, 401) << c.name;
        EXPECT_EQ(w.h.Get("WWW-Authenticate"), "Bearer") << c.name;
      }
      if (p == Proto::Connect && std::string_view(c.connect) == "permission_denied") {
        EXPECT_EQ(w.status, 403);
      }
    }
  }
  // Health stays open; the metrics need a token.
  auto health = call(h, Proto::Grpc, "/grpc.health.v1.Health/Check", "");
  EXPECT_EQ(code_of(health, Proto::Grpc), "0");
  // The empty view sends no header and "nope" an unknown token; both get 401. The read role is
  // enough for the metrics.
  for (auto [token, status] : {std::pair{std::string_view(), 401}, {kRead, 200}, {std::string_view("nope"), 401}}) {
    http::Request r;
    r.method = "GET";
    r.path = "/metrics";
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + std::string(token));
    rpc_test::FakeWriter w;
    h(w, r);
    EXPECT_EQ(w.status, status) << token;
  }
  // A token taken out of the list is refused from then on.
  access->Replace(*Api_tokens::Parse("alice:operate:" + std::string(kOperate)));
  // The handler is the one built at the start. It shares the Access object, so replacing the list
  // takes effect without building it again: bob's token is gone, alice's still works.
  EXPECT_EQ(code_of(call(h, Proto::Connect, option, kRead), Proto::Connect), "unauthenticated");
  EXPECT_EQ(code_of(call(h, Proto::Connect, option, kOperate), Proto::Connect), "ok");
}

// Makes three runs and compares the users the service saw, in call order: the token's name, the
// user named in the request, and none.
TEST(ApiTokens, RunsAreAskedForByTheTokensNameUnlessTheyNameAUser) {
  auto impl = std::make_shared<Impl>();
  auto h = serving::Build_handler(impl, "", {"https://ok.example"}, {}, {}, access_with(kList));
  const std::string run = "/etl_load.v1.EtlLoadService/EtlRun";
  EXPECT_EQ(code_of(call(h, Proto::Connect, run, kOperate), Proto::Connect), "ok");
  // The request's own user wins over "alice", the name that belongs to the token.
  EXPECT_EQ(code_of(call(h, Proto::Connect, run, kOperate, R"({"createdByUser":"carol"})"), Proto::Connect), "ok");
  // A caller cannot pose as a token's owner through a header of its own.
  auto open = serving::Build_handler(impl, "");
  // This handler was built without an Access, so the same token leads to no name. The run is
  // accepted and its user stays empty.
  http::Request r;
  r.method = "POST";
  r.path = run;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Authorization", "Bearer " + std::string(kOperate));
  r.body = "{}";
  rpc_test::FakeWriter w;
  open(w, r);
  EXPECT_EQ(w.status, 200);
  std::lock_guard lk(impl->mu);
  EXPECT_EQ(impl->users, (std::vector<std::string>{"alice", "carol", ""}));
}

// Covers two ways for the metrics to answer without a token: opened by the flag while a list is in
// force, and no list at all although the flag is false.
TEST(ApiTokens, MetricsOpenedAndTokensOff) {
  auto impl = std::make_shared<Impl>();
  for (auto access : {access_with(kList, true), std::make_shared<Access>(nullptr, false)}) {
    auto h = serving::Build_handler(impl, "", {}, {}, {}, access);
    http::Request r;
    r.method = "GET";
    r.path = "/metrics";
    rpc_test::FakeWriter w;
    h(w, r);
    EXPECT_EQ(w.status, 200);
    // With a null list the check is off as a whole, so even a run, which otherwise needs the
    // operate role, goes through without a token.
    if (!access->On()) {
      EXPECT_EQ(code_of(call(h, Proto::Connect, "/etl_load.v1.EtlLoadService/EtlRun", ""), Proto::Connect), "ok");
    }
  }
}
