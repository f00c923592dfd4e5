// The procedure handlers behind the service stub, driven with an in-memory
// response writer: each protocol's success, error and stream framing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_writer.h"
#include "platform/rpc/wire.h"
#include "streamer/service_base.h"

using namespace etl_load::v1;
using namespace etl_load::v1::etl_loadv1connect;
using platform::Context;
using platform::Error;
using platform::Result;
namespace http = platform::http;
namespace rpc = platform::rpc;

namespace {

using rpc_test::FakeWriter;

// EtlRun echoes; EtlRunOption fails as its user says; EtlLoad streams.
struct Impl : UnimplementedEtlLoadServiceHandler {
  // The deadline the latest EtlRun call found in its context, empty when there was none.
  std::optional<platform::Clock::time_point> seen_deadline;
  // Counts entries into EtlRun, so a test can tell a call refused beforehand from one refused
  // after the work was done.
  int runs = 0;
  Result<EtlRunResponse> EtlRun(const Context& ctx, const EtlRunRequest& req) override {
    ++runs;
    seen_deadline = ctx.Deadline();
    EtlRunResponse r;
    // The count shows that the repeated field was decoded, and the echoed user lets a test choose
    // the size of the answer.
    r.set_batch_load_id(req.include_table_ids_size());
    r.set_error(req.created_by_user());
    return r;
  }
  Result<EtlOptionResponse> EtlRunOption(const Context& ctx, const EtlRunOptionRequest& req) override {
    const auto& u = req.created_by_user();
    // The percent sign and the newline are there to be escaped: JSON must escape the newline,
    // grpc-message both.
    if (u == "boom") return platform::Fail("boom 100%\n");
    // Blocks until the context ends, so the caller must pass a cancelled context or a timeout.
    // Wrapping with %w keeps the context's error recognisable, which the canceled and
    // deadline_exceeded codes depend on.
    if (u == "wait") {
      ctx.Wait();
      return platform::Fail(platform::Errorf("query: %w", ctx.Err()));
    }
    // Thrown, not returned: the handler has to turn it into an internal error carrying the
    // exception's text.
    if (u == "throw") throw std::runtime_error("missing X");
    if (u == "code") return platform::Fail(rpc::NewError(rpc::Code::NotFound, "no such thing"));
    return EtlOptionResponse{};
  }
  Error send_error;
  // The request scripts the stream: the seconds give the number of messages, and nonzero nanos
  // make it fail after them. Two seconds and one nanosecond yield load ids 1 and 2, then "stream
  // failed".
  Error EtlLoad(const Context&, const EtlLoadRequest& req, ServerStream<EtlLoadResponse>& s) override {
    for (int i = 1; i <= req.since_time().seconds(); ++i) {
      EtlLoadResponse m;
      m.set_load_id(i);
      // Keeps the error as the implementation received it, before the handler layer turns it into
      // a response.
      if (Error e = s.Send(m)) return send_error = e;
    }
    if (req.since_time().nanos()) return Error::New("stream failed");
    return {};
  }
};

// One request as a test writes it. The tests fill it with positional brace lists, so the order of
// the fields matters, and those with defaults come last so that they can be left out.
struct Call {
  std::string path;
  std::string content_type;
  std::string body;
  int proto = 1;
  std::vector<std::pair<std::string, std::string>> headers = {};
  Context ctx = Context::Background();
  std::function<Error()> write_fails = {};
};

// Builds a new handler around the given Impl for each call, so what a handler remembers does not
// carry over, while the fields of Impl do. The writer comes back holding the complete response.
FakeWriter run(const std::shared_ptr<Impl>& impl, const Call& c) {
  auto [prefix, handler] = NewEtlLoadServiceHandler(impl);
  EXPECT_EQ(prefix, "/etl_load.v1.EtlLoadService/");
  http::Request r;
  r.method = "POST";
  r.path = c.path;
  r.proto_major = c.proto;
  r.headers.Set("Content-Type", c.content_type);
  for (auto& [k, v] : c.headers) r.headers.Add(k, v);
  r.body = c.body;
  r.ctx = c.ctx;
  FakeWriter w;
  w.proto = c.proto;
  w.fail = c.write_fails;
  handler(w, r);
  return w;
}

std::string proto_of(const google::protobuf::Message& m) { return m.SerializeAsString(); }

const std::string kRun = "/etl_load.v1.EtlLoadService/EtlRun";
const std::string kOption = "/etl_load.v1.EtlLoadService/EtlRunOption";
const std::string kLoad = "/etl_load.v1.EtlLoadService/EtlLoad";

// Two table ids, so the echo answers with batch_load_id 2 and error "ann".
EtlRunRequest run_request() {
  EtlRunRequest req;
  req.set_created_by_user("ann");
  req.add_include_table_ids(-3);
  req.add_include_table_ids(-4);
  return req;
}

}  // namespace

TEST(ConnectUnary, ProtoAndJsonSuccess) {
  auto impl = std::make_shared<Impl>();
  auto w = run(impl, {kRun, "application/proto", proto_of(run_request())});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/proto");
  EtlRunResponse resp;
  ASSERT_TRUE(resp.ParseFromString(w.body));
  EXPECT_EQ(resp.batch_load_id(), 2);
  EXPECT_EQ(resp.error(), "ann");

  // Both spellings of the field names are accepted and an unknown field is ignored. The count
  // comes back as the string "3" because protobuf's JSON form writes 64-bit integers in quotes.
  for (std::string body : {R"({"created_by_user":"bo","include_table_ids":[1,2,3]})",
                           R"({"createdByUser":"bo","includeTableIds":[1,2,3],"unknownField":true})"}) {
    w = run(impl, {kRun, "application/json; charset=utf-8", body});
    EXPECT_EQ(w.status, 200) << body;
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
    // lowerCamelCase names; default values (was_started=false) left out.
    EXPECT_EQ(w.body, R"({"batchLoadId":"3","error":"bo"})");
  }
}

TEST(ConnectUnary, ErrorsMapToCodesAndStatuses) {
  auto impl = std::make_shared<Impl>();
  // Cancelled before any call is made, so the "client gone" row returns from its wait at once.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  // An empty body means that the text is not compared, only the status and type. The bad proto
  // bytes announce a five-byte field and then end. The gzip row labels plain JSON as compressed, a
  // bad request, whereas an encoding the server does not know is unimplemented.
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {"handler error",
       {kOption, "application/json", R"({"createdByUser":"boom"})"},
       500,
       R"({"code":"unknown","message":"boom 100%\n"})"},
      {"own code",
       {kOption, "application/json", R"({"createdByUser":"code"})"},
       404,
       R"({"code":"not_found","message":"no such thing"})"},
      {"exception",
       {kOption, "application/json", R"({"createdByUser":"throw"})"},
       500,
       R"({"code":"internal","message":"missing X"})"},
      {"client gone",
       {kOption, "application/json", R"({"createdByUser":"wait"})", 1, {}, ctx},
       499,
       R"({"code":"canceled","message":"query: context canceled"})"},
      {"timeout",
       {kOption, "application/json", R"({"createdByUser":"wait"})", 1, {{"Connect-Timeout-Ms", "50"}}},
       504,
       R"({"code":"deadline_exceeded","message":"query: context deadline exceeded"})"},
      {"unimplemented",
       {"/etl_load.v1.EtlLoadService/EtlCancel", "application/json", "{}"},
       501,
       R"({"code":"unimplemented","message":"etl_load.v1.EtlLoadService/EtlCancel is not implemented"})"},
      {"bad json", {kRun, "application/json", "{"}, 400, ""},
      {"bad proto", {kRun, "application/proto", "\x0a\x05"}, 400, ""},
      {"gzip without gzip", {kRun, "application/json", "{}", 1, {{"Content-Encoding", "gzip"}}}, 400, ""},
      {"unknown encoding", {kRun, "application/json", "{}", 1, {{"Content-Encoding", "zstd"}}}, 501, ""},
  };
  for (const auto& c : cases) {
    auto w = run(impl, c.call);
    EXPECT_EQ(w.status, c.status) << c.name;
    // Errors are JSON even when the request was binary, as in the bad proto row.
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json") << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
  }
}

TEST(ConnectUnary, TimeoutBecomesTheCallDeadline) {
  auto impl = std::make_shared<Impl>();
  // Read before the call, so the 60-second deadline cannot lie earlier than this plus 60; a second
  // of slack on each side absorbs clock rounding and slow runs.
  auto before = platform::Clock::now();
  // An empty body is a valid protobuf message with every field at its default, so the call still
  // reaches EtlRun.
  run(impl, {kRun, "application/proto", "", 1, {{"Connect-Timeout-Ms", "60000"}}});
  ASSERT_TRUE(impl->seen_deadline);
  EXPECT_GT(*impl->seen_deadline, before + std::chrono::seconds(59));
  EXPECT_LT(*impl->seen_deadline, before + std::chrono::seconds(61));
  // The gRPC form is a number with a unit, here two seconds. The upper bound also proves that the
  // 60-second deadline of the first call was replaced. HTTP/2 is needed, since plain gRPC over
  // HTTP/1 is refused.
  run(impl, {kRun, "application/grpc", rpc::EncodeEnvelope(0, ""), 2, {{"grpc-timeout", "2S"}}});
  ASSERT_TRUE(impl->seen_deadline);
  EXPECT_LT(*impl->seen_deadline, platform::Clock::now() + std::chrono::seconds(3));
}

TEST(ConnectStream, EnvelopesThenEndOfStream) {
  auto impl = std::make_shared<Impl>();
  EtlLoadRequest req;
  // Two messages and the end-of-stream envelope make the three expected below.
  req.mutable_since_time()->set_seconds(2);
  auto w = run(impl, {kLoad, "application/connect+proto", rpc::EncodeEnvelope(0, proto_of(req))});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/connect+proto");
  auto envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 3u);
  EtlLoadResponse m;
  ASSERT_TRUE(m.ParseFromString(std::string((*envs)[1].data)));
  EXPECT_EQ(m.load_id(), 2);
  EXPECT_EQ((*envs)[2].flags, rpc::kFlagEndStream);
  EXPECT_EQ((*envs)[2].data, "{}");

  req.mutable_since_time()->set_nanos(1);
  w = run(impl, {kLoad, "application/connect+json",
                 rpc::EncodeEnvelope(0, R"({"sinceTime":"1970-01-01T00:00:02.000000001Z"})")});
  // The timestamp asks for two messages and then a failure. The status line has gone out by then,
  // so the error can travel only in the last envelope.
  envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 3u);
  EXPECT_EQ((*envs)[0].data, R"({"loadId":"1"})");
  EXPECT_EQ((*envs)[2].data, R"({"error":{"code":"unknown","message":"stream failed"}})");

  // A broken request still ends in an end-of-stream message, status 200.
  w = run(impl, {kLoad, "application/connect+proto", std::string("\0\0\0\0\x09", 5)});
  // The five bytes are an envelope header: no flags and a length of nine, with no data behind it.
  // The explicit length 5 is needed because the string contains zero bytes.
  EXPECT_EQ(w.status, 200);
  envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 1u);
  EXPECT_NE((*envs)[0].data.find(R"("code":"invalid_argument")"), std::string::npos);
}

TEST(ConnectStream, SendToAClientThatWentAwayReportsWhy) {
  // A reset stream ends the request's context, then its writes fail: the
  // handler gets the context's error. A write failing for another reason
  // keeps its own.
  for (bool client_gone : {true, false}) {
    auto impl = std::make_shared<Impl>();
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // Counts writes and flushes together, as the writer asks the same function before both.
    int writes = 0;
    Call c{kLoad, "application/connect+json", rpc::EncodeEnvelope(0, R"({"sinceTime":"1970-01-01T00:00:03Z"})")};
    c.ctx = ctx;
    // The copy by init-capture is needed because a structured binding cannot be captured by name
    // before C++20.
    c.write_fails = [&, cancel = cancel]() -> Error {
      if (++writes < 4) return {};  // the header's flush and the first message go out
      // The context has to end before the write reports its error; the other way round, Send would
      // find a live context and pass on the stream's own error.
      if (client_gone) cancel();
      return Error::New("http2: stream closed");
    };
    run(impl, c);
    // Three messages were asked for, so the failing fourth operation falls inside a Send and its
    // result must reach the implementation.
    ASSERT_TRUE(impl->send_error) << client_gone;
    EXPECT_EQ(platform::IsCanceled(impl->send_error), client_gone) << impl->send_error.message();
    if (!client_gone) {
      EXPECT_EQ(impl->send_error.message(), "http2: stream closed");
    }
  }
}

TEST(Grpc, TrailersCarryTheStatus) {
  auto impl = std::make_shared<Impl>();
  auto w = run(impl, {kRun,
                      "application/grpc+proto",
                      rpc::EncodeEnvelope(0, proto_of(run_request())),
                      2,
                      {{"grpc-accept-encoding", "identity"}}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/grpc+proto");
  // A message was sent, so the status belongs in the trailers and must not appear among the header
  // fields as well.
  EXPECT_EQ(w.t.Get("grpc-status"), "0");
  EXPECT_FALSE(w.h.Has("grpc-status"));
  auto envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 1u);

  // An error before any message: trailers-only, message percent-encoded.
  w = run(impl, {kOption, "application/grpc",
                 rpc::EncodeEnvelope(0,
                                     "\x0a\x04"
                                     "boom"),
                 2});
  // The request bytes are field 1 with length 4. The literal is split before "boom" because b is a
  // hex digit and would otherwise be read as part of the \x04 escape.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("grpc-status"), "2");
  // Only the percent sign (%25) and the newline (%0A) are encoded; letters and the space stay as
  // they are.
  EXPECT_EQ(w.h.Get("grpc-message"), "boom 100%25%0A");
  EXPECT_TRUE(w.body.empty());
  EXPECT_TRUE(w.t.empty());

  // An error after messages goes into the trailers.
  EtlLoadRequest req;
  req.mutable_since_time()->set_seconds(1);
  req.mutable_since_time()->set_nanos(1);
  w = run(impl, {kLoad, "application/grpc", rpc::EncodeEnvelope(0, proto_of(req)), 2});
  // One message precedes the failure, so the header block is already out and the status can no
  // longer go there.
  EXPECT_EQ(w.t.Get("grpc-status"), "2");
  EXPECT_EQ(w.t.Get("grpc-message"), "stream failed");

  // Compressed both ways when the client asks for it.
  std::string big(5000, 'z');
  // 5000 equal letters shrink well, and since the user is echoed, the answer is as large and as
  // compressible as the request.
  EtlRunRequest r = run_request();
  r.set_created_by_user(big);
  w = run(impl, {kRun,
                 "application/grpc",
                 rpc::EncodeEnvelope(rpc::kFlagCompressed, rpc::Gzip(proto_of(r))),
                 2,
                 {{"grpc-encoding", "gzip"}, {"grpc-accept-encoding", "gzip"}}});
  EXPECT_EQ(w.t.Get("grpc-status"), "0");
  EXPECT_EQ(w.h.Get("grpc-encoding"), "gzip");
  envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 1u);
  // The flag marks this one message as compressed, while the grpc-encoding header says how; a
  // client needs both.
  EXPECT_EQ((*envs)[0].flags, rpc::kFlagCompressed);
  auto plain = rpc::Gunzip((*envs)[0].data, 1 << 20);
  ASSERT_TRUE(plain);
  EtlRunResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*plain));
  EXPECT_EQ(resp.error(), big);
}

TEST(GrpcWeb, TrailerFrameEndsTheBody) {
  auto impl = std::make_shared<Impl>();
  // Trailers travel inside the body here, so the protocol must work the same over HTTP/1 and
  // HTTP/2.
  for (int proto : {1, 2}) {
    auto w = run(impl, {kRun, "application/grpc-web+json", rpc::EncodeEnvelope(0, R"({"createdByUser":"w"})"), proto});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.h.Get("Content-Type"), "application/grpc-web+json");
    auto envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
    ASSERT_TRUE(envs);
    ASSERT_EQ(envs->size(), 2u);
    // No table ids were sent, so batchLoadId is zero and is left out of the JSON.
    EXPECT_EQ((*envs)[0].data, R"({"error":"w"})");
    EXPECT_EQ((*envs)[1].flags, rpc::kFlagTrailers);
    EXPECT_EQ((*envs)[1].data, "grpc-status: 0\r\n");

    w = run(impl, {kOption, "application/grpc-web", rpc::EncodeEnvelope(0, "\x0a\x05throw"), proto});
    envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
    ASSERT_TRUE(envs);
    // The exception comes before any message, so the trailer frame is alone in the body. Status 13
    // is internal.
    ASSERT_EQ(envs->size(), 1u);
    EXPECT_EQ((*envs)[0].data, "grpc-status: 13\r\ngrpc-message: missing X\r\n");
  }
}

TEST(Routing, ExactPathsContentTypesAndMethods) {
  auto impl = std::make_shared<Impl>();
  // One letter past a real procedure must not match by prefix. A path that names no procedure is
  // 404, unlike the declared but unimplemented EtlCancel above, which is 501.
  auto w = run(impl, {kRun + "X", "application/json", "{}"});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  w = run(impl, {"/etl_load.v1.EtlLoadService/", "application/json", "{}"});
  EXPECT_EQ(w.status, 404);

  // 415 stands for a content type the procedure cannot serve. The last row has a valid type but
  // the wrong HTTP version: gRPC needs HTTP/2 for its trailers, hence 505.
  struct Case {
    std::string path, content_type;
    int proto, status;
  } cases[] = {
      {kRun, "text/plain", 1, 415},
      {kRun, "application/connect+proto", 1, 415},  // streaming type on a unary procedure
      {kLoad, "application/json", 1, 415},          // unary type on a streaming procedure
      {kRun, "application/grpc+xml", 2, 415},
      {kRun, "application/grpc", 1, 505},
  };
  for (const auto& c : cases) {
    w = run(impl, {c.path, c.content_type, "", c.proto});
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.content_type;
  }

  // The handler is called directly because run() always sends POST.
  auto [prefix, handler] = NewEtlLoadServiceHandler(impl);
  http::Request r;
  r.method = "GET";
  r.path = kRun;
  FakeWriter fw;
  handler(fw, r);
  EXPECT_EQ(fw.status, 405);
  EXPECT_EQ(fw.h.Get("Allow"), "POST");
}

TEST(Limits, OversizeMessagesAreResourceExhausted) {
  auto impl = std::make_shared<Impl>();
  rpc::HandlerOptions small;
  // The user name alone takes 200 bytes, twice the limit. Gzip brings the 200 equal letters well
  // below 100 bytes, so the compressed rows pass only if the limit is applied to the decompressed
  // size.
  small.read_max_bytes = 100;
  auto [prefix, handler] = NewEtlLoadServiceHandler(impl, small);
  EtlRunRequest req;
  req.set_created_by_user(std::string(200, 'a'));
  struct Case {
    std::string content_type, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int proto;
  } cases[] = {
      {"application/proto", proto_of(req), {}, 1},
      {"application/proto", rpc::Gzip(proto_of(req)), {{"Content-Encoding", "gzip"}}, 1},
      {"application/grpc-web", rpc::EncodeEnvelope(0, proto_of(req)), {}, 1},
      {"application/grpc", rpc::EncodeEnvelope(1, rpc::Gzip(proto_of(req))), {{"grpc-encoding", "gzip"}}, 2},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.path = kRun;
    r.proto_major = c.proto;
    r.headers.Set("Content-Type", c.content_type);
    for (auto& [k, v] : c.headers) r.headers.Set(k, v);
    r.body = c.body;
    FakeWriter w;
    handler(w, r);
    // The refusal looks different in each protocol: HTTP status 429 for Connect, grpc-status 8 in
    // the header for gRPC, and the same status in the trailer frame of the body for gRPC-Web.
    bool exhausted =
        w.status == 429 || w.h.Get("grpc-status") == "8" || w.body.find("grpc-status: 8") != std::string::npos;
    EXPECT_TRUE(exhausted) << c.content_type << " status " << w.status << " body " << w.body;
  }
  // A body the server already cut off is refused the same way.
  http::Request r;
  r.method = "POST";
  r.path = kRun;
  r.headers.Set("Content-Type", "application/proto");
  // The body is left empty, so the flag alone must cause the refusal.
  r.body_too_large = true;
  FakeWriter w;
  handler(w, r);
  EXPECT_EQ(w.status, 429);
}

// A large unary answer takes its share of the server's response budget
// before it is encoded and holds it while it is written; when the share does
// not fit, the call gets resource_exhausted in its protocol's form, and once
// the procedure is known to answer large, before its implementation runs.
TEST(Limits, LargeAnswersPastTheResponseBudgetAreResourceExhausted) {
  auto impl = std::make_shared<Impl>();
  rpc::HandlerOptions opt;
  opt.budget_wait = std::chrono::milliseconds(50);
  // All rows share this one handler, unlike calls made through run(), because what it learns about
  // the size of the first answer must still be known in the later calls.
  auto [prefix, handler] = NewEtlLoadServiceHandler(impl, opt);
  EtlRunRequest req;
  req.set_created_by_user(std::string(200 * 1024, 'a'));  // echoed: a 200 KiB answer
  struct Case {
    std::string content_type, body;
    int proto;
  } cases[] = {
      {"application/proto", proto_of(req), 1},
      {"application/json", R"({"createdByUser":")" + req.created_by_user() + R"("})", 1},
      {"application/grpc", rpc::EncodeEnvelope(0, proto_of(req)), 2},
      {"application/grpc-web+json", rpc::EncodeEnvelope(0, R"({"createdByUser":")" + req.created_by_user() + R"("})"),
       1},
  };
  for (const auto& c : cases) {
    // 100 KiB cannot hold the answer and 4 MiB can. The small limit comes first, so the very first
    // call runs, is measured and is then refused; the later calls with the small limit are refused
    // without running.
    for (size_t limit : {size_t(100 * 1024), size_t(4 << 20)}) {
      SCOPED_TRACE(c.content_type + " limit " + std::to_string(limit));
      // A new budget for each call, so the use checked at the end belongs to this call alone.
      auto budget = std::make_shared<http::ByteBudget>(limit);
      http::Request r;
      r.method = "POST";
      r.path = kRun;
      r.proto_major = c.proto;
      r.headers.Set("Content-Type", c.content_type);
      r.body = c.body;
      r.response_budget = budget;
      FakeWriter w;
      size_t held_while_writing = 0;
      // Used as a probe, not to fail: it is asked before each write and flush, and records the
      // highest use of the budget seen there.
      w.fail = [&] {
        held_while_writing = std::max(held_while_writing, budget->Used());
        return Error();
      };
      int runs = impl->runs;
      handler(w, r);
      bool ran = impl->runs > runs;
      bool exhausted = w.status == 429 || w.h.Get("grpc-status") == "8" || w.t.Get("grpc-status") == "8" ||
                       w.body.find("grpc-status: 8") != std::string::npos;
      // 1 MiB merely separates the two limits.
      bool fits = limit > 1 << 20;
      EXPECT_EQ(exhausted, !fits) << w.status << " " << w.body.substr(0, 200);
      // Comparing addresses picks out the first row, which works because c is a reference into the
      // array.
      EXPECT_EQ(ran, fits || &c == &cases[0]);  // the first call cannot know its size
      if (fits) {
        EXPECT_GT(w.body.size(), 200u * 1024);
        // The share must cover the whole answer while it is being written, not just part of it.
        EXPECT_GE(held_while_writing, 200u * 1024);
      }
      EXPECT_EQ(budget->Used(), 0u);  // given back once the answer is out
    }
  }
}

// Before any answer of a procedure was measured, calls arriving together do
// not all build one: the first finds out alone, the rest wait for it. A first
// call that fails lets the next one find out, and nobody waits for ever.
TEST(Limits, FirstCallsOfAProcedureMeasureOneAtATime) {
  // Records when each call enters and leaves the implementation; mu guards both the log and the
  // count of failures left.
  struct Slow : UnimplementedEtlLoadServiceHandler {
    std::mutex mu;
    std::vector<std::string> events;
    int fail_first = 0;
    Result<EtlRunResponse> EtlRun(const Context&, const EtlRunRequest&) override {
      bool fail;
      {
        std::lock_guard lk(mu);
        events.push_back("start");
        // Takes one failure from the count without letting it fall below zero. Starting from 2,
        // the first two calls fail and the third succeeds.
        fail = fail_first > 0 && fail_first-- > 0;
      }
      // Sleeps without the lock. If it were held, the mutex itself would keep the calls apart and
      // the log would show them one at a time whatever the handler did.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      std::lock_guard lk(mu);
      // Logged before a failure is returned, so failed calls leave a pair of events too, and four
      // calls always make eight.
      events.push_back("end");
      if (fail) return platform::Fail("failed before answering");
      return EtlRunResponse{};
    }
  };
  for (int fail_first : {0, 2}) {
    SCOPED_TRACE("failing first calls: " + std::to_string(fail_first));
    auto impl = std::make_shared<Slow>();
    impl->fail_first = fail_first;
    auto [prefix, handler] = NewEtlLoadServiceHandler(impl);
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&, h = handler] {
        http::Request r;
        r.method = "POST";
        r.path = kRun;
        r.headers.Set("Content-Type", "application/json");
        r.body = "{}";
        FakeWriter w;
        h(w, r);
        // Any status counts, success or error; zero would mean that the handler returned without
        // answering.
        if (w.status != 0) ++answered;
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered.load(), 4);
    std::lock_guard lk(impl->mu);
    ASSERT_EQ(impl->events.size(), 8u);
    // Every call up to the first answer ran alone.
    for (int i = 0; i <= fail_first; ++i) {
      // With two failures, events 0 to 5 must be three unbroken pairs: two failed calls and the
      // first answer. With none, only the first pair is fixed, and the other three calls may
      // overlap.
      EXPECT_EQ(impl->events[2 * i], "start") << i;
      EXPECT_EQ(impl->events[2 * i + 1], "end") << i;
    }
  }
}
