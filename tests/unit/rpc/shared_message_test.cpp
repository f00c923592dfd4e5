// A message shared by many handed-over streams: one SharedMessage goes to
// streams of every protocol, codec and compression in turn, and each gets
// exactly the bytes its own Send would have written, so no stream is handed
// another wire form's cached encoding.
#include <gtest/gtest.h>

#include "etl_load/v1/etl_load.pb.h"
#include "fake_writer.h"
#include "platform/rpc/handler.h"
#include "platform/rpc/wire.h"

using namespace etl_load::v1;
using platform::Context;
using platform::Error;
namespace http = platform::http;
namespace rpc = platform::rpc;
namespace pb = google::protobuf;

namespace {

// An in-memory writer that can hand its response over.
struct Writer : rpc_test::FakeWriter {
  bool ended = false;
  std::function<void()> Detach() override {
    return [this] { ended = true; };
  }
};

struct Case {
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  int proto;
  bool json, gzip;
};

// Opens an EtlLoad stream in the case's protocol, hands it over and sends
// each message through `send`, then ends it.
Writer stream(const Case& c, const std::function<void(rpc::DetachedStream&)>& send) {
  const pb::MethodDescriptor* method = EtlLoadRequest::descriptor()->file()->service(0)->FindMethodByName("EtlLoad");
  std::shared_ptr<rpc::DetachedStream> detached;
  auto h = rpc::NewServerStreamCallHandler(
      method, [&](const Context&, rpc::CallMeta&, const pb::Message&, rpc::StreamSender& s) -> Error {
        detached = s.Detach();
        return {};
      });
  http::Request r;
  r.method = "POST";
  r.proto_major = c.proto;
  r.headers.Set("Content-Type", c.content_type);
  for (auto& [k, v] : c.headers) r.headers.Set(k, v);
  r.body = rpc::EncodeEnvelope(0, c.json ? "{}" : "");
  Writer w;
  h(w, r);
  EXPECT_TRUE(detached) << c.content_type;
  if (!detached) return w;
  send(*detached);
  detached->Finish({});
  EXPECT_TRUE(w.ended) << c.content_type;
  return w;
}

}  // namespace

TEST(SharedMessage, EachProtocolGetsTheBytesItsOwnSendWouldWrite) {
  EtlLoadResponse small, big;
  small.set_load_id(7);
  big.set_load_id(8);
  big.set_source_table(std::string(3000, 'x'));  // past the compression threshold
  // Shared by every case, as one changed row is by every stream that follows it.
  rpc::SharedMessage shared_small(std::make_shared<const EtlLoadResponse>(small));
  rpc::SharedMessage shared_big(std::make_shared<const EtlLoadResponse>(big));

  const Case cases[] = {
      {"application/connect+json", {}, 1, true, false},
      {"application/connect+proto", {{"Connect-Accept-Encoding", "gzip"}}, 2, false, true},
      {"application/connect+json", {{"Connect-Accept-Encoding", "gzip"}}, 2, true, true},
      {"application/grpc", {}, 2, false, false},
      {"application/grpc+json", {{"grpc-accept-encoding", "gzip"}}, 2, true, true},
      {"application/grpc-web", {{"grpc-accept-encoding", "gzip"}}, 1, false, true},
      {"application/grpc-web+json", {}, 1, true, false},
      {"application/connect+proto", {}, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + (c.gzip ? " gzip" : ""));
    auto own = stream(c, [&](rpc::DetachedStream& d) {
      EXPECT_FALSE(d.Send(small));
      EXPECT_FALSE(d.Send(big));
    });
    auto shared = stream(c, [&](rpc::DetachedStream& d) {
      EXPECT_FALSE(d.SendShared(shared_small));
      EXPECT_FALSE(d.SendShared(shared_big));
    });
    EXPECT_EQ(shared.body, own.body);

    // And those bytes are the messages in the case's codec and compression.
    auto envs = rpc::DecodeEnvelopes(shared.body, 1 << 20);
    ASSERT_TRUE(envs);
    ASSERT_GE(envs->size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const auto& e = (*envs)[size_t(i)];
      const bool compressed = c.gzip && i == 1;  // the small one stays under the threshold
      EXPECT_EQ(e.flags, compressed ? rpc::kFlagCompressed : 0) << "message " << i;
      std::string payload(e.data);
      if (compressed) {
        auto plain = rpc::Gunzip(payload, 1 << 20);
        ASSERT_TRUE(plain);
        payload = *plain;
      }
      EtlLoadResponse got;
      if (c.json) {
        ASSERT_FALSE(rpc::UnmarshalJson(payload, got)) << payload;
      } else {
        ASSERT_TRUE(got.ParseFromString(payload));
      }
      EXPECT_EQ(got.load_id(), i == 0 ? 7 : 8);
      EXPECT_EQ(got.source_table().size(), i == 0 ? 0u : 3000u);
    }
  }
}
