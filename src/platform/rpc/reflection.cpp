/*
 * Answers schema queries about the protobuf descriptors linked into the process, for two protocol
 * versions from one set of templates. The handler built by make checks method, content type and
 * HTTP version, sends the 200 header, then cuts the request body into envelopes and writes one
 * answer per message. For a file query, answer has add_file collect the file with its imports. A
 * failed lookup travels inside the response and the stream goes on, while a bad envelope or an
 * exception ends the call through finish.
 */
#include "platform/rpc/reflection.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "platform/log.h"
#include "platform/percent.h"
#include "platform/rpc/code.h"
#include "platform/rpc/wire.h"

namespace platform::rpc {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kV1 = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr std::string_view kV1alpha = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
// One reflection request is a name; anything bigger is not one.
constexpr size_t kMaxMessage = 64 * 1024;

// The file and every file it imports, imports first, each once.
void add_file(const pb::FileDescriptor* f, std::set<std::string>& seen, std::vector<std::string>& out) {
  // The name is recorded before the imports are visited, so a file reached along two import paths
  // is still emitted once. A null file adds nothing.
  if (!f || !seen.insert(f->name()).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) add_file(f->dependency(i), seen, out);
  pb::FileDescriptorProto p;
  f->CopyTo(&p);
  out.push_back(p.SerializeAsString());
}

// A template because v1 and v1alpha have separate generated types with the same member names. It
// reports failure in the response's error_response, so the caller writes the result the same way
// in either case.
template <class Req, class Resp>
Resp answer(const Req& req, const std::vector<std::string>& services) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Resp resp;
  resp.set_valid_host(req.host());
  *resp.mutable_original_request() = req;
  const pb::FileDescriptor* file = nullptr;
  auto not_found = [&](std::string_view what) {
    auto* e = resp.mutable_error_response();
    e->set_error_code(int(Code::NotFound));
    e->set_error_message(std::string(what) + " not found");
  };
  switch (req.message_request_case()) {
    case Req::kListServices:
      for (const auto& s : services) resp.mutable_list_services_response()->add_service()->set_name(s);
      return resp;
    case Req::kFileByFilename:
      file = pool->FindFileByName(req.file_by_filename());
      // The comma runs not_found first, which fills resp through its captured reference, and then
      // returns resp.
      if (!file) return not_found("file"), resp;
      break;
    case Req::kFileContainingSymbol:
      file = pool->FindFileContainingSymbol(req.file_containing_symbol());
      if (!file) return not_found("symbol"), resp;
      break;
    case Req::kAllExtensionNumbersOfType: {
      const pb::Descriptor* d = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (!d) return not_found("type"), resp;
      auto* r = resp.mutable_all_extension_numbers_response();
      r->set_base_type_name(d->full_name());
      std::vector<const pb::FieldDescriptor*> ext;
      pool->FindAllExtensions(d, &ext);
      for (auto* e : ext) r->add_extension_number(e->number());
      return resp;
    }
    case Req::kFileContainingExtension: {
      const pb::Descriptor* d = pool->FindMessageTypeByName(req.file_containing_extension().containing_type());
      // An unknown containing type skips the extension lookup, so it gives the same "extension not
      // found" as an unknown number.
      const pb::FieldDescriptor* e =
          d ? pool->FindExtensionByNumber(d, req.file_containing_extension().extension_number()) : nullptr;
      if (!e) return not_found("extension"), resp;
      file = e->file();
      break;
    }
    default: {
      auto* e = resp.mutable_error_response();
      e->set_error_code(int(Code::InvalidArgument));
      e->set_error_message("no request");
      return resp;
    }
  }
  std::set<std::string> seen;
  std::vector<std::string> files;
  // Every path to here has set file, so files holds at least one entry and the rotation below is
  // valid. With a importing b and c, add_file yields b, c, a and the rotation makes it a, b, c.
  add_file(file, seen, files);
  // The asked-for file first, as clients expect.
  std::rotate(files.rbegin(), files.rbegin() + 1, files.rend());
  for (auto& f : files) resp.mutable_file_descriptor_response()->add_file_descriptor_proto(std::move(f));
  return resp;
}

template <class Req, class Resp>
http::Handler make(std::vector<std::string> services) {
  return [services = std::move(services)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      w.Header().Set("Allow", "POST");
      return http::WriteError(w, 405, "405 method not allowed");
    }
    std::string ct(r.headers.Get("Content-Type"));
    bool grpc = ct == "application/grpc" || ct == "application/grpc+proto";
    bool connect = ct == "application/connect+proto";
    if (!grpc && !connect) {
      w.Header().Set("Accept-Post",
                     "application/grpc, application/grpc+proto, "
                     "application/connect+proto");
      w.WriteHeader(415);
      return;
    }
    if (grpc && r.proto_major < 2) return http::WriteError(w, 505, "gRPC requires HTTP/2");
    w.Header().Set("Content-Type", ct);
    w.WriteHeader(200);
    // The 200 header is already out, so the outcome can only follow the messages: as trailer
    // fields in gRPC, or in Connect as a last envelope flagged 0x02 holding {} or an error object.
    auto finish = [&](Code code, std::string_view msg) {
      if (grpc) {
        w.Trailer().Set("grpc-status", std::to_string(int(code)));
        if (!msg.empty()) w.Trailer().Set("grpc-message", PercentEncode(msg));
        if (code == Code::Ok) (void)w.Flush();
      } else {
        std::string end = code == Code::Ok ? "{}" : ConnectErrorJson(code, msg, {});
        if (code != Code::Ok) end = "{\"error\":" + end + "}";
        (void)w.Write(EncodeEnvelope(0x02, end));
      }
    };
    std::string buf = std::move(r.body);
    auto stream = r.body_stream;
    try {
      for (;;) {
        while (buf.size() >= 5) {
          uint8_t flags = uint8_t(buf[0]);
          // The length is big-endian after the flag byte: 00 00 01 02 gives 258, so the envelope
          // takes 263 bytes.
          size_t len = (size_t(uint8_t(buf[1])) << 24) | (size_t(uint8_t(buf[2])) << 16) |
                       (size_t(uint8_t(buf[3])) << 8) | size_t(uint8_t(buf[4]));
          // Checked before the payload is complete, so an oversized message is refused on its
          // header alone. The limit also keeps the int cast below in range.
          if (len > kMaxMessage) return finish(Code::ResourceExhausted, "message too large");
          if (flags & 0x01) return finish(Code::Unimplemented, "compressed messages are not accepted here");
          if (buf.size() < 5 + len) break;
          Req req;
          if (!req.ParseFromArray(buf.data() + 5, int(len))) return finish(Code::InvalidArgument, "bad message");
          buf.erase(0, 5 + len);
          std::string out = answer<Req, Resp>(req, services).SerializeAsString();
          // Flushing after each answer lets a client that waits for it before asking again make
          // progress.
          if (w.Write(EncodeEnvelope(0, out)) || w.Flush()) return;  // the client has gone
        }
        if (!stream) break;
        if (!stream->Next(r.ctx, buf)) break;
      }
      if (stream && stream->too_large()) return finish(Code::ResourceExhausted, "request too large");
      // Leftover bytes mean the body ended inside an envelope, such as after three header bytes.
      if (!buf.empty()) return finish(Code::InvalidArgument, "truncated message");
      finish(Code::Ok, "");
    } catch (const std::exception& e) {
      // The exception text goes to the log only; the client gets a fixed message.
      slog::Error("reflection failed", {{"error", e.what()}});
      finish(Code::Internal, "reflection failed");
    }
  };
}

}  // namespace

ReflectionHandlers NewReflectionHandlers(std::vector<std::string> services) {
  ReflectionHandlers h;
  h.v1_prefix = "/grpc.reflection.v1.ServerReflection/";
  h.v1alpha_prefix = "/grpc.reflection.v1alpha.ServerReflection/";
  h.v1 = make<grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>(services);
  h.v1alpha =
      make<grpc::reflection::v1alpha::ServerReflectionRequest, grpc::reflection::v1alpha::ServerReflectionResponse>(
          services);
  return h;
}

// Compares the whole path, so another method name under either prefix gives false.
bool IsReflectionPath(std::string_view path) { return path == kV1 || path == kV1alpha; }

}  // namespace platform::rpc
