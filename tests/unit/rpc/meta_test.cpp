// Call metadata and error details in each protocol: the handler's response
// header and trailer fields, the request header it sees, details in Connect
// JSON and grpc-status-details-bin, and the cardinality of request messages.
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include "etl_load/v1/etl_load.pb.h"
#include "fake_writer.h"
#include "platform/rpc/handler.h"
#include "platform/rpc/wire.h"

using namespace etl_load::v1;
using platform::Context;
using platform::Error;
using platform::Result;
namespace http = platform::http;
namespace rpc = platform::rpc;
namespace pb = google::protobuf;

namespace {

// Metadata rides on HTTP/2 framing here.
struct Writer : rpc_test::FakeWriter {
  // The request built by call() also says HTTP/2, and the two have to agree.
  Writer() { proto = 2; }
};

// Reaches the service through the file of one of its messages, so no generated service class is
// needed.
const pb::ServiceDescriptor* service() { return EtlCancelRequest::descriptor()->file()->service(0); }

// Built anew on each use, with the same contents, so a test can compute the expected encoding from
// its own copy.
pb::Any detail() {
  EtlCancelRequest d;
  d.set_batch_load_id(42);
  pb::Any any;
  any.PackFrom(d);
  return any;
}

// Echoes the "x-echo" request field as header "x-seen"; adds trailer "x-t"
// twice and an unsafe "x-bad" to both; fails with not_found and a detail when the user is "fail".
Result<std::unique_ptr<pb::Message>> unary(const Context&, rpc::CallMeta& meta, const pb::Message& m) {
  // The cast is unchecked: this function may be registered only for EtlRunOption, whose request
  // type it assumes.
  const auto& req = static_cast<const EtlRunOptionRequest&>(m);
  meta.response_header.Set("x-seen", meta.request_header.Get("x-echo"));
  meta.response_trailer.Add("x-t", "b");
  meta.response_trailer.Add("x-t", "c");
  // Could end its line and start another field: dropped.
  meta.response_header.Set("x-bad", "a\r\nx-injected: 1");
  meta.response_trailer.Set("x-bad", "a\r\nx-injected: 1");
  // The metadata is set before this point, so a failing call must deliver it as well.
  if (req.created_by_user() == "fail") return platform::Fail(rpc::NewError(rpc::Code::NotFound, "gone", {detail()}));
  auto resp = std::make_unique<EtlOptionResponse>();
  resp->add_options()->set_option_name(req.created_by_user());
  return resp;
}

// Always sends x-echo, so "hi" should come back as x-seen in every protocol, whatever the outcome.
Writer call(const http::Handler& h, std::string content_type, std::string body) {
  http::Request r;
  r.method = "POST";
  r.proto_major = 2;
  r.headers.Set("Content-Type", content_type);
  r.headers.Set("x-echo", "hi");
  r.body = std::move(body);
  Writer w;
  h(w, r);
  return w;
}

std::string option_request(const std::string& user) {
  EtlRunOptionRequest req;
  req.set_created_by_user(user);
  return req.SerializeAsString();
}

}  // namespace

TEST(CallMeta, UnaryHeadersTrailersAndDetailsPerProtocol) {
  auto h = rpc::NewUnaryCallHandler(service()->FindMethodByName("EtlRunOption"), unary);
  // Unpadded Base64, the form in which both Connect and gRPC write details.
  const std::string b64 = rpc::Base64Encode(detail().value(), false);

  // Connect unary: trailers become "Trailer-" header fields, on success and on error.
  for (std::string user : {"ann", "fail"}) {
    auto w = call(h, "application/proto", option_request(user));
    EXPECT_EQ(w.h.Get("x-seen"), "hi") << user;
    // Both values must survive, in the order they were added.
    auto t = w.h.Values("Trailer-x-t");
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()), (std::vector<std::string>{"b", "c"})) << user;
    EXPECT_FALSE(w.h.Has("x-bad") || w.h.Has("Trailer-x-bad")) << user;
  }
  auto w = call(h, "application/proto", option_request("fail"));
  EXPECT_EQ(w.status, 404);
  // The type is the bare message name, without the "type.googleapis.com/" prefix that PackFrom
  // puts before it.
  EXPECT_EQ(w.body,
            R"({"code":"not_found","message":"gone","details":[{"type":"etl_load.v1.EtlCancelRequest","value":")" +
                b64 + R"("}]})");

  // gRPC success: header fields first, trailers with the status.
  w = call(h, "application/grpc", rpc::EncodeEnvelope(0, option_request("ann")));
  EXPECT_EQ(w.h.Get("x-seen"), "hi");
  EXPECT_EQ(w.t.Values("x-t").size(), 2u);
  EXPECT_EQ(w.t.Get("grpc-status"), "0");
  EXPECT_FALSE(w.t.Has("grpc-status-details-bin"));

  // gRPC error before any message: one trailers-only header block with
  // everything, details as a google.rpc.Status.
  w = call(h, "application/grpc", rpc::EncodeEnvelope(0, option_request("fail")));
  // No message went out, so the trailer values move into the header block and nothing may be left
  // here.
  EXPECT_TRUE(w.t.empty());
  EXPECT_EQ(w.h.Get("x-seen"), "hi");
  EXPECT_EQ(w.h.Values("x-t").size(), 2u);
  EXPECT_EQ(w.h.Get("grpc-status"), "5");
  // The encoded message repeats the code and text beside the details, so it must agree with
  // grpc-status and grpc-message.
  EXPECT_EQ(w.h.Get("grpc-status-details-bin"),
            rpc::Base64Encode(rpc::GrpcStatusProto(rpc::Code::NotFound, "gone", {detail()}), false));

  // gRPC-Web: trailers in the trailer frame, names in lower case.
  w = call(h, "application/grpc-web+proto", rpc::EncodeEnvelope(0, option_request("fail")));
  EXPECT_EQ(w.h.Get("x-seen"), "hi");
  auto envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 1u);
  EXPECT_EQ((*envs)[0].flags, rpc::kFlagTrailers);
  std::string block((*envs)[0].data);
  // Matching both lines in one search proves that they are adjacent and in order.
  EXPECT_NE(block.find("x-t: b\r\nx-t: c\r\n"), std::string::npos) << block;
  EXPECT_NE(block.find("grpc-status: 5\r\n"), std::string::npos) << block;
  EXPECT_NE(block.find("grpc-status-details-bin: "), std::string::npos) << block;
  // The block is plain text, so a line break let through in a value would show up here as a field
  // of its own.
  EXPECT_EQ(block.find("x-injected"), std::string::npos) << block;
  EXPECT_FALSE(w.h.Has("x-bad"));
}

TEST(CallMeta, StreamSendsHeaderFirstAndTrailersInEndOfStream) {
  auto h = rpc::NewServerStreamCallHandler(
      service()->FindMethodByName("EtlLoad"),
      [](const Context&, rpc::CallMeta& meta, const pb::Message&, rpc::StreamSender& out) -> Error {
        meta.response_header.Set("x-h", "a");
        meta.response_trailer.Add("X-T", "b");
        // Sends the header with no message yet. The error that follows can therefore no longer use
        // a trailers-only response and has to go where the protocol puts trailers.
        if (Error e = out.SendHeader()) return e;
        return rpc::NewError(rpc::Code::Aborted, "stop", {detail()});
      });
  for (std::string ct : {"application/connect+json", "application/grpc", "application/grpc-web"}) {
    // Empty bytes are a valid protobuf message but not valid JSON, so the JSON case needs an empty
    // object.
    auto w = call(h, ct, rpc::EncodeEnvelope(0, ct.find("json") != std::string::npos ? "{}" : ""));
    ASSERT_FALSE(w.flushed.empty()) << ct;
    // Each entry is the body as it stood at a flush; an empty first one means that no message or
    // trailer bytes came before the header.
    EXPECT_EQ(w.flushed.front(), "") << ct << ": the header went out before anything else";
    EXPECT_EQ(w.h.Get("x-h"), "a") << ct;
    if (ct == "application/grpc") {
      EXPECT_EQ(w.t.Get("x-t"), "b");
      EXPECT_EQ(w.t.Get("grpc-status"), "10");
    }
  }
  auto w = call(h, "application/connect+json", rpc::EncodeEnvelope(0, "{}"));
  auto envs = rpc::DecodeEnvelopes(w.body, 1 << 20);
  ASSERT_TRUE(envs);
  ASSERT_EQ(envs->size(), 1u);
  EXPECT_EQ((*envs)[0].flags, rpc::kFlagEndStream);
  // The trailer was set as "X-T" and comes back as "x-t", with its values in an array. The error
  // and the metadata share this last envelope.
  EXPECT_EQ(
      (*envs)[0].data,
      R"({"error":{"code":"aborted","message":"stop","details":[{"type":"etl_load.v1.EtlCancelRequest","value":")" +
          rpc::Base64Encode(detail().value(), false) + R"("}]},"metadata":{"x-t":["b"]}})");
}

TEST(CallMeta, RequestMessageCountAndCompressionFlag) {
  auto h = rpc::NewUnaryCallHandler(service()->FindMethodByName("EtlRunOption"), unary);
  std::string one = rpc::EncodeEnvelope(0, option_request("ann"));
  // A unary call takes exactly one message: none or two give 12 (unimplemented). A message flagged
  // as compressed with no encoding named gives 13 (internal).
  struct Case {
    std::string name;
    std::string body;
    std::string status;
  } cases[] = {
      {"no message", "", "12"},
      {"two messages", one + one, "12"},
      {"compressed without an encoding", rpc::EncodeEnvelope(rpc::kFlagCompressed, rpc::Gzip("x")), "13"},
      {"one message", one, "0"},
  };
  for (const auto& c : cases) {
    auto w = call(h, "application/grpc", c.body);
    // The status is in the trailers after an answer but in the header when the call fails before
    // one, so both places are tried.
    std::string status(w.t.Has("grpc-status") ? w.t.Get("grpc-status") : w.h.Get("grpc-status"));
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST(Wire, Base64AndGrpcStatusProto) {
  struct Case {
    std::string in, padded, raw;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ==", "//4AAQ"}};
  // The four-byte row leaves one byte over after a group of three, hence two padding signs, and
  // its slashes show the standard alphabet, not the URL one.
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::Base64Encode(c.in), c.padded);
    EXPECT_EQ(rpc::Base64Encode(c.in, false), c.raw);
  }
  auto any = detail();
  pb::UnknownFieldSet fields;
  // Parsing into unknown fields checks the numbers and order on the wire without the
  // google.rpc.Status type.
  ASSERT_TRUE(fields.ParseFromString(rpc::GrpcStatusProto(rpc::Code::NotFound, "gone", {any, any})));
  // Code, message and two details: a repeated message field appears once for each element, so the
  // last entry, index 3, is the second detail.
  ASSERT_EQ(fields.field_count(), 4);
  EXPECT_EQ(fields.field(0).number(), 1);
  EXPECT_EQ(fields.field(0).varint(), 5u);
  EXPECT_EQ(fields.field(1).length_delimited(), "gone");
  EXPECT_EQ(fields.field(3).number(), 3);
  EXPECT_EQ(fields.field(3).length_delimited(), any.SerializeAsString());
}
