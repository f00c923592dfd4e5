// Fuzz targets for the small decoders that read outside input: each one takes
// the fuzzer's bytes as the text it would get from the wire or a file. Which
// target is built is chosen by FUZZ_TARGET (one binary per target).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "etl_load/v1/etl_load.pb.h"
#include "platform/env.h"
#include "platform/rpc/handler.h"
#include "platform/rpc/wire.h"
#include "platform/xml.h"
#include "sync/bc/catalogue.h"
#include "sync/bc/metadata.h"
#include "sync/decrypter/decrypter.h"
#include "sync/fetcher/clean.h"

namespace {

std::string_view as_text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

[[maybe_unused]] void fuzz_timeout(std::string_view in) {
  (void)platform::rpc::ParseConnectTimeout(in);
  auto g = platform::rpc::ParseGrpcTimeout(in);
  auto now = std::chrono::steady_clock::now();
  if (g) (void)platform::rpc::DeadlineAfter(now, *g);
  if (auto c = platform::rpc::ParseConnectTimeout(in)) (void)platform::rpc::DeadlineAfter(now, *c);
}

// Envelopes, then each message as proto and as JSON of every request type.
[[maybe_unused]] void fuzz_wire(std::string_view in) {
  using namespace etl_load::v1;
  auto envs = platform::rpc::DecodeEnvelopes(in, 1 << 20);
  if (envs)
    for (auto& e : *envs) {
      std::string payload(e.data);
      if (e.flags & 1) {
        auto g = platform::rpc::Gunzip(payload, 1 << 20);
        if (!g) continue;
        payload = *g;
      }
      EtlRunRequest r;
      (void)r.ParseFromString(payload);
    }
  (void)platform::rpc::Gunzip(in, 1 << 20);
  EtlRunRequest run;
  EtlLoadBetweenRequest between;
  EtlCancelRequest cancel;
  for (google::protobuf::Message* m :
       {static_cast<google::protobuf::Message*>(&run), static_cast<google::protobuf::Message*>(&between),
        static_cast<google::protobuf::Message*>(&cancel)}) {
    if (!platform::rpc::UnmarshalJson(in, *m)) (void)platform::rpc::MarshalJson(*m);
  }
}

[[maybe_unused]] void fuzz_clean(std::string_view in) {
  std::string out;
  if (!fetcher::Clean_page_into(in, out)) {
    // A cleaned page reads again, and after one more pass (which may spell a
    // replaced key character unescaped) cleaning changes nothing.
    std::string again, third;
    if (fetcher::Clean_page_into(out, again) || fetcher::Clean_page_into(again, third) || third != again)
      __builtin_trap();
  }
  (void)fetcher::decode_xml(in);
}

// The first byte picks the catalogue table; the rest is the page.
[[maybe_unused]] void fuzz_page(std::string_view in) {
  if (in.empty()) return;
  auto cat = bc::Catalogue();
  const bc::Table_def& def = *cat[static_cast<uint8_t>(in[0]) % cat.size()];
  bc::Table_copier c(def, nullptr);
  auto r = c.Load_rows(in.substr(1));
  if (r.err) return;
  std::vector<dbw::Value> vals;
  for (size_t i = 0; i < c.Row_count(); ++i) {
    c.Row_values(i, vals);
    (void)c.Row_json(i);
  }
}

[[maybe_unused]] void fuzz_env(std::string_view in) { (void)platform::env::Parse_env(in); }

[[maybe_unused]] void fuzz_kryx(std::string_view in) {
  static const auto d = *decrypter::New_decrypter("0123456789abcdef0123456789abcdef0123456789abcdef");
  if (auto p = d.Decrypt(in)) {
    // What was read back encrypts to a text that reads back the same.
    auto e = d.Encrypt(*p);
    if (!e) __builtin_trap();
    auto back = d.Decrypt(*e);
    if (!back || *back != *p) __builtin_trap();
  }
}

// The XML reader under small limits, then the CSDL made of the same bytes.
[[maybe_unused]] void fuzz_metadata(std::string_view in) {
  platform::xml::Limits lim;
  lim.max_depth = 16;
  lim.max_elements = 4096;
  lim.max_attributes = 16;
  if (auto doc = platform::xml::Parse(in, lim)) {
    // What was read keeps to the limits and holds no repeated attribute.
    size_t elements = 0;
    auto walk = [&](auto& self, const platform::xml::Element& e, int depth) -> void {
      if (depth > lim.max_depth || ++elements > lim.max_elements || e.name.empty() ||
          e.attributes.size() > lim.max_attributes)
        __builtin_trap();
      for (size_t i = 0; i < e.attributes.size(); ++i)
        for (size_t j = i + 1; j < e.attributes.size(); ++j)
          if (e.attributes[i].name == e.attributes[j].name) __builtin_trap();
      for (const auto& c : e.children) self(self, c, depth + 1);
    };
    walk(walk, *doc, 1);
  }
  if (auto sets = bc::Read_metadata(in, lim))
    for (const auto& s : *sets)
      for (const auto& p : s.properties)
        if (p.kind && bc::Kind_from_name(bc::Kind_name(*p.kind)) != p.kind) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_TARGET(as_text(data, size));
  return 0;
}
