// Generic procedure handlers speaking Connect, gRPC and gRPC-Web with the
// "proto" and "json" codecs and gzip, built per procedure from its method
// descriptor. A handler turns its request into a protobuf message, runs the
// implementation under a call context (ended by the client going away or the
// timeout it sent) and writes the response or the error in the protocol the
// request came in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/handler.h"
#include "platform/rpc/code.h"

namespace platform::rpc {

struct HandlerOptions {
  // Largest request message accepted, after decompression.
  size_t read_max_bytes = 4 * 1024 * 1024;
  // Responses shorter than this are not compressed.
  size_t compress_min_bytes = 1024;
  // Unary responses of at least this estimated size reserve it from the
  // server's response budget before they are encoded; when it does not fit,
  // the call ends with resource_exhausted.
  size_t budget_min_bytes = 64 * 1024;
  // How long such an answer waits for room in the budget before it is
  // refused: clients that ask again at once are slowed to this pace.
  std::chrono::milliseconds budget_wait = std::chrono::seconds(1);
  // Runs before the request message is read: an error (made by NewError,
  // say unauthenticated) ends the call with it in the protocol of the call.
  // It may name the caller (Request::principal, then CallMeta::principal)
  // and add response header fields, which go out with an error too.
  std::function<Error(http::Request&, http::Headers& response_header)> authorize;
};

// A message sent on many streams (one changed row to every stream that
// follows it): each wire form (codec, compression) is encoded on first use and
// the same bytes go to every stream that speaks it. Safe to share across threads.
class SharedMessage {
 public:
  explicit SharedMessage(std::shared_ptr<const google::protobuf::Message> msg) : msg_(std::move(msg)) {}
  const google::protobuf::Message& message() const { return *msg_; }
  // The encoded message in the JSON or the binary codec.
  Result<std::string_view> Body(bool json) const;
  // That body as one envelope (flags, length, payload), gzipped or not.
  Result<std::string_view> Framed(bool json, bool gzip) const;

 private:
  std::shared_ptr<const google::protobuf::Message> msg_;
  mutable std::mutex mu_;
  mutable std::optional<Result<std::string>> body_[2];
  mutable std::optional<std::string> framed_[2][2];
};

// A server stream handed over by its handler (StreamSender::Detach): the
// call goes on without a thread until Finish. Send never waits for the
// client; it fails once the client has gone or stopped reading.
class DetachedStream {
 public:
  virtual ~DetachedStream() = default;
  virtual Error Send(const google::protobuf::Message& msg) = 0;
  // Sends a message shared with other streams, reusing its encoded bytes.
  virtual Error SendShared(const SharedMessage& msg) { return Send(msg.message()); }
  // Ends the call with `err` (none: a normal end); later calls do nothing.
  virtual void Finish(const Error& err) = 0;
  // The call context: ends when the client goes away or its deadline passes.
  virtual const Context& Ctx() const = 0;
  // True while the client is behind: hold further messages back until it is
  // not. A client that takes nothing for the server's stall limit loses the
  // stream, and its context ends.
  virtual bool Congested() { return false; }
};

// Sends the messages of a server stream; every Send goes out at once.
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  virtual Error Send(const google::protobuf::Message& msg) = 0;
  // Sends the response header now, before any message, so that the client
  // sees it while the handler is still working. Senders without a header of
  // their own (test doubles) need not override it.
  virtual Error SendHeader() { return {}; }
  // Hands the stream over so that the handler can return while it stays
  // open; what the handler returns afterwards is ignored. Null when the
  // transport cannot (HTTP/1.1, test doubles): the handler keeps the stream.
  virtual std::shared_ptr<DetachedStream> Detach() { return nullptr; }
};

// The metadata of one call: the request's header fields, and the fields the
// implementation adds to the response header and to its trailer. Both go out
// with an error as well as with a success, in the form of the protocol
// (Connect unary trailers as "Trailer-" fields, Connect stream trailers in
// the end-of-stream message, gRPC-Web trailers in the trailer frame).
struct CallMeta {
  const http::Headers& request_header;
  http::Headers response_header;
  http::Headers response_trailer;
  // The caller as HandlerOptions::authorize named it; empty: nobody.
  std::string principal;
};

template <class T>
class ServerStream {
 public:
  explicit ServerStream(StreamSender& s) : s_(s) {}
  Error Send(const T& msg) { return s_.Send(msg); }
  Error SendHeader() { return s_.SendHeader(); }
  std::shared_ptr<DetachedStream> Detach() { return s_.Detach(); }

 private:
  StreamSender& s_;
};

using UnaryFunc = std::function<Result<std::unique_ptr<google::protobuf::Message>>(
    const Context&, const google::protobuf::Message& request)>;
using StreamFunc = std::function<Error(const Context&, const google::protobuf::Message& request, StreamSender& stream)>;

// As above, with the call's metadata.
using UnaryCallFunc = std::function<Result<std::unique_ptr<google::protobuf::Message>>(
    const Context&, CallMeta& meta, const google::protobuf::Message& request)>;
using StreamCallFunc = std::function<Error(const Context&, CallMeta& meta, const google::protobuf::Message& request,
                                           StreamSender& stream)>;

http::Handler NewUnaryHandler(const google::protobuf::MethodDescriptor* method, UnaryFunc fn,
                              HandlerOptions options = {});
http::Handler NewServerStreamHandler(const google::protobuf::MethodDescriptor* method, StreamFunc fn,
                                     HandlerOptions options = {});
http::Handler NewUnaryCallHandler(const google::protobuf::MethodDescriptor* method, UnaryCallFunc fn,
                                  HandlerOptions options = {});
http::Handler NewServerStreamCallHandler(const google::protobuf::MethodDescriptor* method, StreamCallFunc fn,
                                         HandlerOptions options = {});

// A call in gRPC or gRPC-Web to a procedure the server does not have,
// answered as their clients expect: HTTP 200 with the status unimplemented in
// the header block and no body (gRPC over HTTP/1.1: 505, as for any
// procedure). False, with nothing written, for any other request (Connect,
// plain HTTP), which the caller answers as usual (404). Needs no body.
bool WriteUnknownProcedure(http::ResponseWriter& w, const http::Request& r);

// Protobuf JSON mapping: original and lowerCamelCase names accepted, unknown
// fields ignored; output uses lowerCamelCase and omits default values.
Error UnmarshalJson(std::string_view json, google::protobuf::Message& msg);
Result<std::string> MarshalJson(const google::protobuf::Message& msg);

}  // namespace platform::rpc
