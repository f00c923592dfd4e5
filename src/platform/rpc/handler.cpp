/*
 * Serves protobuf methods over HTTP in three protocols, Connect, gRPC and gRPC-Web, with proto or
 * JSON messages. make_handler builds a Call for each accepted POST, has it decode the request,
 * binds a context and runs the implementation, whose result the Call writes back in the client's
 * protocol. Unary answers go through finish_unary, which accounts for large ones against a
 * response budget; stream messages go through Send and end with finish. A streaming call can be
 * detached, after which a Detached object owns it and serializes access to it until Finish.
 */
#include "platform/rpc/handler.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/rpc/wire.h"

namespace platform::rpc {

namespace pb = google::protobuf;

Error UnmarshalJson(std::string_view json, pb::Message& msg) {
  if (json.empty()) return NewError(Code::InvalidArgument, "zero-length payload is not a valid JSON object");
  pb::util::JsonParseOptions opts;
  // A field the message type does not have is skipped instead of failing the call.
  opts.ignore_unknown_fields = true;
  auto st = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &msg, opts);
  if (!st.ok())
    return NewError(Code::InvalidArgument,
                    fmt::format("unmarshal into {}: {}", msg.GetTypeName(), std::string(st.message())));
  return {};
}

Result<std::string> MarshalJson(const pb::Message& msg) {
  pb::util::JsonPrintOptions opts;
  std::string out;
  auto st = pb::util::MessageToJsonString(msg, &out, opts);
  if (!st.ok())
    return Fail(NewError(Code::Internal, fmt::format("marshal {}: {}", msg.GetTypeName(), std::string(st.message()))));
  return out;
}

namespace {

// The one place that picks the codec, used by both single answers and SharedMessage, so the two
// produce the same encoding.
Result<std::string> encode_body(const pb::Message& msg, bool json) {
  if (json) return MarshalJson(msg);
  std::string out;
  if (!msg.SerializeToString(&out))
    return Fail(NewError(Code::Internal, fmt::format("marshal {}: failed", msg.GetTypeName())));
  return out;
}

}  // namespace

Result<std::string_view> SharedMessage::Body(bool json) const {
  std::lock_guard lk(mu_);
  // Each codec is encoded at most once, on first demand. A failure is cached as well, so later
  // callers get the same error without a new attempt.
  auto& b = body_[json];
  if (!b) b.emplace(encode_body(*msg_, json));
  if (!*b) return Fail(b->error());
  // The view points into the cache and is valid only while this SharedMessage lives.
  return std::string_view(**b);
}

Result<std::string_view> SharedMessage::Framed(bool json, bool gzip) const {
  // Body takes and releases mu_ itself, so it has to run before the lock is taken below.
  auto body = Body(json);
  if (!body) return body;
  std::lock_guard lk(mu_);
  // One slot for each pair of codec and compression, so streams with different needs share the
  // body but not the frame.
  auto& f = framed_[json][gzip];
  if (!f) f.emplace(gzip ? EncodeEnvelope(kFlagCompressed, Gzip(*body)) : EncodeEnvelope(0, *body));
  return std::string_view(*f);
}

namespace {

enum class Protocol { Connect, Grpc, GrpcWeb };
enum class Codec { Proto, Json };

// What the request's Content-Type decides for the whole call.
struct Setup {
  Protocol protocol;
  Codec codec;
  std::string content_type;  // of the response
};

// Drops every space and tab, not just those at the ends, so "application/json; charset=UTF-8"
// becomes "application/json;charset=utf-8", the form classify compares with.
std::string lower_trim(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out.push_back(AsciiLower(c));
  return out;
}

// Reads what follows the protocol prefix: "+json;charset=utf-8" is cut to "+json" and gives Json,
// while "" gives Proto if the caller allows it. Any other suffix, such as "foo" from
// "application/grpcfoo", gives no codec and so rejects the type.
std::optional<Codec> codec_suffix(std::string_view rest, bool empty_is_proto) {
  rest = rest.substr(0, rest.find(';'));  // parameters do not change the codec
  if (rest.empty()) return empty_is_proto ? std::optional(Codec::Proto) : std::nullopt;
  if (rest == "+proto") return Codec::Proto;
  if (rest == "+json") return Codec::Json;
  return std::nullopt;
}

std::optional<Setup> classify(std::string_view header, bool streaming) {
  std::string ct = lower_trim(header);
  std::string_view v = ct;
  // Must be tested before plain gRPC, whose type is a prefix of this one. 20 and 16 are the
  // lengths of the two prefixes cut off.
  if (v.starts_with("application/grpc-web")) {
    auto c = codec_suffix(v.substr(20), true);
    if (!c) return std::nullopt;
    // The gRPC protocols answer with the client's own header text, including its parameters;
    // Connect answers with a fixed type.
    return Setup{Protocol::GrpcWeb, *c, std::string(header)};
  }
  if (v.starts_with("application/grpc")) {
    auto c = codec_suffix(v.substr(16), true);
    if (!c) return std::nullopt;
    return Setup{Protocol::Grpc, *c, std::string(header)};
  }
  // Connect uses different types for streams and unary calls, so a unary type sent to a streaming
  // procedure is refused here, and the reverse below.
  if (streaming) {
    if (v == "application/connect+proto") return Setup{Protocol::Connect, Codec::Proto, "application/connect+proto"};
    if (v == "application/connect+json" || v == "application/connect+json;charset=utf-8")
      return Setup{Protocol::Connect, Codec::Json, "application/connect+json"};
    return std::nullopt;
  }
  if (v == "application/proto") return Setup{Protocol::Connect, Codec::Proto, "application/proto"};
  if (v == "application/json" || v == "application/json;charset=utf-8")
    return Setup{Protocol::Connect, Codec::Json, "application/json"};
  return std::nullopt;
}

// Writes the status into whichever header set the caller passes: response headers, HTTP trailers
// or the block of a gRPC-Web trailer frame. The status is written for success too, as 0; message
// and details only when there are any.
void set_grpc_status(http::Headers& h, Code code, const std::string& msg, const std::vector<pb::Any>& details) {
  h.Set("grpc-status", std::to_string(int(code)));
  if (!msg.empty()) h.Set("grpc-message", PercentEncode(msg));
  if (!details.empty()) h.Set("grpc-status-details-bin", Base64Encode(GrpcStatusProto(code, msg, details), false));
}

constexpr std::string_view kUnaryTypes =
    "application/grpc, application/grpc+json, application/grpc+proto, application/grpc-web, "
    "application/grpc-web+json, application/grpc-web+proto, application/json, application/json; charset=utf-8, "
    "application/proto";
constexpr std::string_view kStreamTypes =
    "application/connect+json, application/connect+proto, application/grpc, application/grpc+json, "
    "application/grpc+proto, application/grpc-web, application/grpc-web+json, application/grpc-web+proto";

// What a unary procedure's answers cost: the last one's size (0: none
// measured yet), and whether a call is measuring one now.
struct AnswerSize {
  std::atomic<size_t> last{0};
  std::atomic<bool> probing{false};
};

// One call: decodes the request and writes the response in its protocol.
class Call : public StreamSender, public std::enable_shared_from_this<Call> {
 public:
  Call(http::ResponseWriter& w, http::Request& r, Setup s, const HandlerOptions& o, bool streaming)
      : w_(w),
        r_(r),
        s_(std::move(s)),
        opt_(o),
        streaming_(streaming),
        meta_{r.headers, {}, {}, {}},
        procedure_(r.path) {
    // Counted from construction to destruction, so a detached stream stays in the gauge after its
    // handler has returned.
    if (streaming_) open_streams().Add({procedure_}, 1);
  }
  ~Call() override {
    if (streaming_) open_streams().Add({procedure_}, -1);
    end_probe();  // a call that failed before its answer lets the next one find out
  }
  // Clears the shared flag only if this call set it, and may be called repeatedly: reserve calls
  // it once the size is known, the destructor calls it again for calls that never got that far.
  void end_probe() {
    if (probe_) size_->probing.store(false);
    probe_ = false;
  }

  CallMeta& meta() { return meta_; }
  // Must come before the implementation runs: Detach hands out ctx_, and cancel() calls the
  // function stored here.
  void bind(Context ctx, CancelFunc cancel) {
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  bool detached() const { return detached_; }
  void cancel() { cancel_(); }

  http::ResponseWriter& writer() { return w_; }
  std::shared_ptr<DetachedStream> Detach() override;

  // Reads the request message and the timeout; an error is the call's result.
  Error read(pb::Message& msg, std::optional<Clock::time_point>& deadline) {
    if (s_.protocol == Protocol::Connect) {
      auto ver = r_.headers.Get("Connect-Protocol-Version");
      if (!ver.empty() && ver != "1")
        return NewError(Code::InvalidArgument,
                        fmt::format("connect-protocol-version must be \"1\": got \"{}\"", std::string(ver)));
      if (auto t = r_.headers.Get("Connect-Timeout-Ms"); !t.empty()) {
        auto d = ParseConnectTimeout(t);
        if (!d) return NewError(Code::InvalidArgument, fmt::format("protocol error: invalid timeout \"{}\"", t));
        // The timeout becomes a fixed point in time as the request is read, so a later wait for
        // response budget counts against it.
        deadline = DeadlineAfter(MonotonicNow(), *d);
      }
    } else if (auto t = r_.headers.Get("grpc-timeout"); !t.empty()) {
      auto d = ParseGrpcTimeout(t);
      if (!d) return NewError(Code::InvalidArgument, fmt::format("protocol error: invalid grpc timeout \"{}\"", t));
      deadline = DeadlineAfter(MonotonicNow(), *d);
    }

    // The header that names the compression depends on the protocol and on whether the call
    // streams. An absent header and "identity" both mean uncompressed.
    std::string_view enc_header = encoding_header();
    std::string enc = lower_trim(r_.headers.Get(enc_header));
    bool gzip = enc == "gzip";
    if (!gzip && !enc.empty() && enc != "identity")
      return NewError(Code::Unimplemented,
                      fmt::format("unknown compression \"{}\": supported encodings are gzip", enc));

    // Tested before any decoding, so an oversized request is reported as such and not as a
    // malformed message.
    if (r_.body_too_large)
      return NewError(Code::ResourceExhausted,
                      fmt::format("request body is larger than configured max {}", opt_.read_max_bytes));

    // Declared out here because payload may point into it until the message is parsed at the end.
    std::string inflated;
    std::string_view payload;
    // A unary Connect body is the bare message, compressed as a whole if at all. In the other
    // cases it is wrapped in an envelope that has its own flags.
    if (unary_connect()) {
      if (!gzip && r_.body.size() > opt_.read_max_bytes)
        return NewError(Code::ResourceExhausted, fmt::format("message size {} is larger than configured max {}",
                                                             r_.body.size(), opt_.read_max_bytes));
      payload = r_.body;
      if (gzip) {
        auto out = Gunzip(payload, opt_.read_max_bytes);
        if (!out) return out.error();
        inflated = std::move(*out);
        payload = inflated;
      }
    } else {
      auto envs = DecodeEnvelopes(r_.body, opt_.read_max_bytes);
      if (!envs) return envs.error();
      // A unary or server-stream request carries exactly one message; any
      // other count is a cardinality violation, reported as unimplemented.
      if (envs->empty()) return NewError(Code::Unimplemented, "protocol error: request has no message");
      if (envs->size() > 1) return NewError(Code::Unimplemented, "protocol error: request has more than one message");
      const Envelope& e = envs->front();
      // Compression is the only flag a request envelope may carry; any other bit fails the call.
      if (e.flags & ~kFlagCompressed)
        return NewError(Code::InvalidArgument, fmt::format("protocol error: invalid envelope flags {}", e.flags));
      payload = e.data;
      // The flag decides for the message, the header only names the method: an unflagged message
      // is read as it is even when gzip was declared.
      if (e.flags & kFlagCompressed) {
        if (!gzip) return NewError(Code::Internal, "protocol error: compressed message without a declared encoding");
        auto out = Gunzip(payload, opt_.read_max_bytes);
        if (!out) return out.error();
        inflated = std::move(*out);
        payload = inflated;
      }
    }

    if (s_.codec == Codec::Json) return UnmarshalJson(payload, msg);
    if (!msg.ParseFromArray(payload.data(), int(payload.size())))
      return NewError(Code::InvalidArgument,
                      fmt::format("unmarshal into {}: invalid wire-format data", msg.GetTypeName()));
    return {};
  }

  Error SendHeader() override {
    // A unary Connect answer has no early header, because its HTTP status depends on the result.
    if (unary_connect()) return {};
    send_headers();
    return w_.Flush();
  }

  Error Send(const pb::Message& msg) override {
    // A view of the caller's message, which outlives the call: one encoding
    // path for single and shared messages.
    return send_shared(SharedMessage(std::shared_ptr<const pb::Message>(std::shared_ptr<void>(), &msg)));
  }

  // As Send, with the bytes encoded once for every stream that gets them.
  Error send_shared(const SharedMessage& msg) {
    bool json = s_.codec == Codec::Json;
    // Encoded before the headers go out, so that a failure on the first gRPC message can still be
    // reported in a response made of headers alone.
    auto body = msg.Body(json);
    if (!body) return body.error();
    if (unary_connect()) return {};  // not reached: unary responses go through finish_unary
    // Also settles compress_, which the next line reads, so the order matters. The size threshold
    // is compared with the uncompressed body.
    send_headers();
    auto framed = msg.Framed(json, compress_ && body->size() >= opt_.compress_min_bytes);
    if (!framed) return framed.error();
    return write_framed(*framed);
  }

  // One framed message; a stream's goes out at once.
  Error write_framed(std::string_view framed) {
    Error e = w_.Write(framed);
    if (!e && streaming_) e = w_.Flush();
    // A client that went away (or a deadline that passed) is the cause the
    // handler can act on, not the closed stream it left behind.
    if (e && ctx_.Done()) return ctx_.Err();
    return e;
  }

  // Ends a unary call with its result. The response message is let go as
  // soon as it is encoded, and the encoding is the only copy written: the
  // connection takes it in pieces as the client reads.
  void finish_unary(Result<std::unique_ptr<pb::Message>>& res) {
    if (!unary_connect()) {
      // For gRPC and gRPC-Web, a failed call, a null response and an error from send_unary all end
      // in finish, which reports the status in the protocol's own way.
      Error err = res ? Error() : res.error();
      if (!err && !*res) err = NewError(Code::Internal, "handler returned no response");
      if (!err) err = send_unary(*res);
      return finish(err);
    }
    if (!res) return connect_error(res.error());
    if (!*res) return connect_error(NewError(Code::Internal, "handler returned no response"));
    http::BudgetLease lease;
    // The lease is a local of this function, so the reserved share is held until the last piece
    // has been written.
    if (Error e = reserve(**res, lease)) return connect_error(e);
    auto body = encode(**res);
    res->reset();
    // Nothing has been sent up to this point, so an encoding failure can still choose its own HTTP
    // status.
    if (!body) return connect_error(body.error());
    auto& h = w_.Header();
    add_connect_unary_meta(h);
    h.Set("Content-Type", s_.content_type);
    h.Set("Accept-Encoding", "gzip");
    // Small bodies stay uncompressed even if the client accepts gzip.
    if (HasTokenGzip(r_.headers.Get("Accept-Encoding")) && body->size() >= opt_.compress_min_bytes) {
      *body = Gzip(*body);
      h.Set("Content-Encoding", "gzip");
    }
    observe(Code::Ok);
    w_.WriteHeader(200);
    (void)write_pieces(*body);
  }

  // A large answer takes its share of the server's response budget first
  // (the message and its encoding, both held for a moment); when it does not
  // fit the call is refused now instead of the process growing.
  Error reserve(const pb::Message& msg, http::BudgetLease& lease) {
    size_t n = msg.ByteSizeLong();
    if (s_.codec == Codec::Json) n *= 2;  // field names, quoting, escapes
    // Recorded before the budget is asked, so a refused answer also teaches later calls the size.
    // The size is stored before the probe ends, so that waiting calls can find it.
    if (size_) {
      size_->last.store(std::max<size_t>(n, 1));  // 0 would read as "not known yet"
      end_probe();
    }
    // The threshold applies to n, while the reservation is 2 * n for message plus encoding. A JSON
    // answer of 3 MiB in binary form counts as n = 6 MiB and asks for 12 MiB.
    if (n < opt_.budget_min_bytes) return {};
    // The share taken before the implementation ran is enough, so it is used whole and the budget
    // is not asked again.
    if (expected_.Size() >= 2 * n) {
      lease = std::move(expected_);
      return {};
    }
    // Given back first, so that this call's own earlier share does not stand in the way of the
    // larger one.
    expected_.Reset();
    auto got = http::ReserveResponse(r_, 2 * n);
    if (!got) return refuse_large();
    lease = std::move(*got);
    return {};
  }
  // Before the implementation runs: a procedure whose last answer was large
  // reserves that much again, so that past the budget the call is refused
  // before it queries and builds what would be refused anyway.
  Error reserve_expected(std::shared_ptr<AnswerSize> size) {
    // Kept even when nothing is reserved here, because reserve stores the measured size through
    // it.
    size_ = std::move(size);
    size_t n = size_->last.load();
    // Nothing known of the answers yet (the first calls after a start): one
    // call finds out while the others wait, so that a crowd arriving at once
    // cannot build that many large answers before any was measured.
    while (n == 0) {
      // Reset on every round, since a failed compare_exchange overwrites it with the value it
      // found.
      bool idle = false;
      if (size_->probing.compare_exchange_strong(idle, true)) {
        probe_ = true;
        return {};
      }
      if (r_.ctx.Done()) return r_.ctx.Err();
      // Waiting calls look again every 20 ms. If the probing call fails without a size, its
      // destructor clears the flag and one of the waiters takes over as the next probe.
      r_.ctx.WaitFor(std::chrono::milliseconds(20));
      n = size_->last.load();
    }
    if (n < opt_.budget_min_bytes) return {};
    auto got = http::ReserveResponse(r_, 2 * n);
    // After a failed first attempt it tries again about every 20 ms until budget_wait has passed
    // or the request's context ends. With a budget_wait of zero there is only that first attempt.
    for (auto until = MonotonicNow() + opt_.budget_wait; !got && MonotonicNow() < until && !r_.ctx.Done();) {
      r_.ctx.WaitFor(std::chrono::milliseconds(20));
      got = http::ReserveResponse(r_, 2 * n);
    }
    if (!got) return refuse_large();
    expected_ = std::move(*got);
    return {};
  }
  Error refuse_large() {
    slog::Info("rpc: response budget spent, large answer refused", {{"procedure", procedure_}});
    return NewError(Code::ResourceExhausted, "server busy with large answers, retry later");
  }

  // The enveloped answer of a unary call (gRPC, gRPC-Web), framed in place.
  Error send_unary(std::unique_ptr<pb::Message>& msg) {
    http::BudgetLease lease;
    // Reserving and encoding come before send_headers, so that gRPC can still answer either
    // failure with headers alone.
    if (Error e = reserve(*msg, lease)) return e;
    auto body = encode(*msg);
    msg.reset();
    if (!body) return body.error();
    send_headers();
    std::string framed;
    if (compress_ && body->size() >= opt_.compress_min_bytes) {
      framed = EncodeEnvelope(kFlagCompressed, Gzip(*body));
    } else {
      framed = std::move(*body);
      // An envelope starts with a flag byte and the length in four bytes, highest first: a body of
      // 300 bytes gets 0, 0, 0, 1, 44.
      const uint32_t len = uint32_t(framed.size());
      const char head[5] = {0, char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
      framed.insert(0, head, sizeof head);
    }
    // Swapping with an empty string frees the memory, which clear() need not do. After compression
    // the body would otherwise stay in memory during the whole write.
    std::string().swap(*body);
    Error e = write_pieces(framed);
    if (e && ctx_.Done()) return ctx_.Err();
    return e;
  }

  // A large body goes out in pieces, each waiting for the client to take the
  // one before: the connection holds one piece, not a copy of the whole.
  Error write_pieces(std::string_view data) {
    // A body of 600 KiB goes out as 256, 256 and 88 KiB. An empty body writes nothing.
    constexpr size_t kPiece = 256 * 1024;
    while (!data.empty()) {
      size_t n = std::min(data.size(), kPiece);
      if (Error e = w_.Write(data.substr(0, n))) return e;
      data.remove_prefix(n);
    }
    return {};
  }

  // Counts a call once, under the first code reported, however many paths end up here.
  void observe(Code code) {
    if (observed_) return;
    observed_ = true;
    std::string_view proto = s_.protocol == Protocol::Grpc      ? "grpc"
                             : s_.protocol == Protocol::GrpcWeb ? "grpc_web"
                                                                : "connect";
    requests().Add({procedure_, proto, CodeName(code)});
  }
  // A function-local static: all calls share one counter, made at first use.
  static metrics::Counter& requests() {
    static metrics::Counter c("tarnway_rpc_requests_total", "Calls handled, by procedure, protocol and result code.",
                              {"procedure", "protocol", "code"});
    return c;
  }
  static metrics::Gauge& open_streams() {
    static metrics::Gauge g("tarnway_rpc_open_streams", "Server streams open now, by procedure.", {"procedure"});
    return g;
  }

  // Ends an enveloped call (or a Connect unary one that failed early).
  void finish(const Error& err) {
    if (unary_connect()) return connect_error(err);
    // No error gives Code::Ok, so a normal end takes the same path as a failure.
    Code code = CodeOf(err);
    observe(code);
    std::string msg = err ? err.message() : "";
    const auto& details = DetailsOf(err);
    switch (s_.protocol) {
      case Protocol::Connect: {
        // A Connect stream ends with one JSON envelope, "{}" when there is neither error nor
        // trailer. With both it has the form {"error":...,"metadata":...}; the HTTP status is
        // already 200 by then.
        send_headers();
        std::string end = "{";
        if (err) end += "\"error\":" + ConnectErrorJson(code, msg, details);
        if (!meta_.response_trailer.empty()) {
          if (err) end += ',';
          end += "\"metadata\":" + metadata_json(meta_.response_trailer);
        }
        end += "}";
        (void)w_.Write(EncodeEnvelope(kFlagEndStream, end));
        break;
      }
      case Protocol::Grpc: {
        // Possible only while no header has been sent. After the first message, or on success, the
        // status has to go into the HTTP trailers below.
        if (!headers_sent_ && err) {
          // Trailers-only response: the status travels in the header block.
          auto& h = w_.Header();
          add_fields(h, meta_.response_header);
          add_fields(h, meta_.response_trailer);
          h.Set("Content-Type", s_.content_type);
          h.Set("grpc-accept-encoding", "gzip");
          set_grpc_status(h, code, msg, details);
          w_.WriteHeader(200);
          headers_sent_ = true;
          break;
        }
        // Does nothing if a message already sent them; a successful stream without messages still
        // needs its headers.
        send_headers();
        auto& t = w_.Trailer();
        add_fields(t, meta_.response_trailer);
        set_grpc_status(t, code, msg, details);
        break;
      }
      case Protocol::GrpcWeb: {
        // gRPC-Web carries its trailers in the body, as a last envelope of "name: value" lines
        // with lowercase names, for example "grpc-status: 0".
        send_headers();
        http::Headers t;
        add_fields(t, meta_.response_trailer);
        set_grpc_status(t, code, msg, details);
        std::string block;
        for (const auto& [k, v] : t.fields()) block += AsciiLower(k) + ": " + v + "\r\n";
        (void)w_.Write(EncodeEnvelope(kFlagTrailers, block));
        break;
      }
    }
  }

 private:
  static bool HasTokenGzip(std::string_view v) { return http::HasToken(v, "gzip"); }

  // A field whose name or value could end the line it is written on is
  // dropped: metadata often carries values that came from the client.
  static bool safe_field(std::string_view k, std::string_view v) {
    // The length is given because the set contains a NUL, at which a plain literal would be cut
    // short.
    auto bad = [](std::string_view x) { return x.find_first_of(std::string_view("\r\n\0", 3)) != x.npos; };
    return !k.empty() && !bad(k) && !bad(v);
  }
  static void add_fields(http::Headers& to, const http::Headers& from) {
    for (const auto& [k, v] : from.fields())
      if (safe_field(k, v)) to.Add(k, v);
  }

  // {"name":["value",...],...}: Connect end-of-stream metadata.
  static std::string metadata_json(const http::Headers& h) {
    // Names already written, in lowercase, so that repeated fields are grouped at their first
    // place: a:1, b:2, a:3 gives {"a":["1","3"],"b":["2"]}.
    std::vector<std::string> seen;
    std::string out = "{";
    for (const auto& [k, v] : h.fields()) {
      std::string name = AsciiLower(k);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (out.size() > 1) out += ',';
      out += JsonQuote(name) + ":[";
      bool first = true;
      for (auto value : h.Values(name)) {
        if (!first) out += ',';
        first = false;
        out += JsonQuote(value);
      }
      out += "]";
    }
    return out + "}";
  }

  // Connect unary: the handler's header fields as they are, its trailer
  // fields prefixed with "Trailer-".
  void add_connect_unary_meta(http::Headers& h) {
    add_fields(h, meta_.response_header);
    for (const auto& [k, v] : meta_.response_trailer.fields())
      if (safe_field(k, v)) h.Add("Trailer-" + k, v);
  }

  // The one case without envelopes, where the HTTP status and body carry the result directly. Much
  // of this class branches on it.
  bool unary_connect() const { return s_.protocol == Protocol::Connect && !streaming_; }

  // Connect streams use names of their own because their compression applies to single messages,
  // whereas Content-Encoding covers the whole body.
  std::string_view encoding_header() const {
    if (s_.protocol != Protocol::Connect) return "grpc-encoding";
    return streaming_ ? "Connect-Content-Encoding" : "Content-Encoding";
  }
  std::string_view accept_encoding_header() const {
    if (s_.protocol != Protocol::Connect) return "grpc-accept-encoding";
    return streaming_ ? "Connect-Accept-Encoding" : "Accept-Encoding";
  }

  Result<std::string> encode(const pb::Message& msg) { return encode_body(msg, s_.codec == Codec::Json); }

  void send_headers() {
    // Called ahead of each message and at the end, but acts once. Response header fields the
    // implementation adds after the first message are therefore not sent.
    if (headers_sent_) return;
    headers_sent_ = true;
    compress_ = HasTokenGzip(r_.headers.Get(accept_encoding_header()));
    auto& h = w_.Header();
    // The implementation's fields go in first, and the protocol's own are set after them.
    add_fields(h, meta_.response_header);
    h.Set("Content-Type", s_.content_type);
    if (s_.protocol == Protocol::Connect) {
      h.Set("Connect-Accept-Encoding", "gzip");
      // Announces gzip for the stream as a whole; messages below the size threshold still go out
      // plain, and the flag in each envelope tells which is which.
      if (compress_) h.Set("Connect-Content-Encoding", "gzip");
    } else {
      h.Set("grpc-accept-encoding", "gzip");
      if (compress_) h.Set("grpc-encoding", "gzip");
    }
    w_.WriteHeader(200);
    // Lets a stream's client see the headers before the first message exists. A unary answer
    // follows right away and needs no flush.
    if (streaming_) (void)w_.Flush();
  }

  // Sends the whole response, so it may run only while nothing has been written. The body is JSON
  // even when the call's messages are proto.
  void connect_error(const Error& err) {
    Code code = CodeOf(err);
    observe(code);
    auto& h = w_.Header();
    add_connect_unary_meta(h);
    h.Set("Content-Type", "application/json");
    h.Set("Accept-Encoding", "gzip");
    w_.WriteHeader(ConnectHttpStatus(code));
    (void)w_.Write(ConnectErrorJson(code, err.message(), DetailsOf(err)));
  }

  http::ResponseWriter& w_;
  http::Request& r_;
  Setup s_;
  const HandlerOptions opt_;  // a copy: a handed-over call may outlive its handler
  bool streaming_;
  bool headers_sent_ = false;
  // Meaningful only after send_headers, which derives it from what the client accepts.
  bool compress_ = false;
  CallMeta meta_;
  // A placeholder until bind, so that a call failing earlier can be finished without a context of
  // its own.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  bool detached_ = false;
  bool observed_ = false;
  // A copy of the path, used as metric label and in the log.
  std::string procedure_;
  // The procedure's answer sizes (unary), and what was reserved for this one.
  std::shared_ptr<AnswerSize> size_;
  bool probe_ = false;  // this call finds out the size; others wait for it
  // Taken by reserve_expected and moved into the answer's lease by reserve; if it is not used, it
  // is freed with the call.
  http::BudgetLease expected_;
};

// The handle to a stream that outlives its handler. mu_ lets several threads send and finish
// without mixing their frames, and an empty call_ means the stream has ended.
class Detached final : public DetachedStream {
 public:
  Detached(std::shared_ptr<Call> call, std::function<void()> done, Context ctx)
      : call_(std::move(call)), done_(std::move(done)), ctx_(std::move(ctx)) {}
  // Dropped without Finish: the call ends normally.
  ~Detached() override { Finish({}); }

  Error Send(const pb::Message& msg) override {
    std::lock_guard lk(mu_);
    if (!call_) return NewError(Code::Canceled, "stream ended");
    return call_->Send(msg);
  }
  Error SendShared(const SharedMessage& msg) override {
    std::lock_guard lk(mu_);
    if (!call_) return NewError(Code::Canceled, "stream ended");
    return call_->send_shared(msg);
  }
  void Finish(const Error& err) override {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lk(mu_);
      // A second Finish does nothing, so the destructor is harmless after an explicit one.
      if (!call_) return;
      // Written under the lock, so no message can follow the end of the stream.
      call_->finish(err);
      call = std::move(call_);
    }
    // Both run without mu_, so a callback they set off can use this object without deadlock. The
    // local pointer keeps the call alive until done_ has returned.
    call->cancel();
    done_();
  }
  const Context& Ctx() const override { return ctx_; }
  bool Congested() override {
    std::lock_guard lk(mu_);
    // An ended stream is reported as not congested.
    return call_ && call_->writer().Congested();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Call> call_;
  std::function<void()> done_;
  Context ctx_;
};

std::shared_ptr<DetachedStream> Call::Detach() {
  // Unary calls cannot be detached, and a stream only once.
  if (!streaming_ || detached_) return nullptr;
  auto done = w_.Detach();
  if (!done) return nullptr;
  // Set only after the writer agreed; otherwise the handler still ends the call itself.
  // shared_from_this works because make_handler creates each Call with make_shared.
  detached_ = true;
  return std::make_shared<Detached>(shared_from_this(), std::move(done), ctx_);
}

// Shared front half: method, content type, protocol/version checks.
template <class Run>
http::Handler make_handler(const pb::MethodDescriptor* method, bool streaming, HandlerOptions opt, Run run) {
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(method->input_type());
  // Captured by the handler, so all calls of this procedure share one measurement.
  auto last_size = std::make_shared<AnswerSize>();
  return [=](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      w.Header().Set("Allow", "POST");
      return http::WriteError(w, 405, "405 method not allowed");
    }
    auto setup = classify(r.headers.Get("Content-Type"), streaming);
    if (!setup) {
      w.Header().Set("Accept-Post", streaming ? kStreamTypes : kUnaryTypes);
      w.WriteHeader(415);
      return;
    }
    // Native gRPC needs HTTP trailers as HTTP/2 carries them; gRPC-Web and Connect are accepted on
    // older versions as well.
    if (setup->protocol == Protocol::Grpc && r.proto_major < 2) return http::WriteError(w, 505, "gRPC requires HTTP/2");
    auto call = std::make_shared<Call>(w, r, *setup, opt, streaming);
    std::unique_ptr<pb::Message> req(proto->New());
    std::optional<Clock::time_point> deadline;
    Error refused;
    // Runs before the body is decoded, and a refusal skips the decoding altogether. Header fields
    // it adds are sent with the refusal too, and the principal it leaves on the request is passed
    // on to the implementation.
    if (opt.authorize) {
      refused = opt.authorize(r, call->meta().response_header);
      call->meta().principal = r.principal;
    }
    if (Error err = refused ? refused : call->read(*req, deadline)) {
      if (streaming) call->finish(err);
      else {
        Result<std::unique_ptr<pb::Message>> failed = Fail(err);
        call->finish_unary(failed);
      }
      return;
    }
    if (!streaming) {
      // After decoding and before the implementation, so a refused call costs no work there. It
      // waits on the request's context, since the call's own does not exist yet.
      if (Error err = call->reserve_expected(last_size)) {
        Result<std::unique_ptr<pb::Message>> refused = Fail(err);
        call->finish_unary(refused);
        return;
      }
    }
    // Derived from the request's context, so the call ends with the request or at its deadline,
    // whichever comes first.
    auto [ctx, cancel] = deadline ? WithDeadline(r.ctx, *deadline) : WithCancel(r.ctx);
    call->bind(ctx, cancel);
    // A detached call keeps its context until it is finished.
    struct Release {
      Call& c;
      // Runs on each way out of the handler, also by exception. For a detached call Finish does
      // the cancelling instead.
      ~Release() {
        if (!c.detached()) c.cancel();
      }
    } release{*call};
    // The request message is freed when this handler returns, so an implementation that detaches
    // its stream must copy what it needs later.
    run(*call, ctx, *req);
  };
}

}  // namespace

bool WriteUnknownProcedure(http::ResponseWriter& w, const http::Request& r) {
  // False means nothing was written and the caller has to answer; true means the response is
  // complete.
  if (r.method != "POST") return false;
  std::string ct = lower_trim(r.headers.Get("Content-Type"));
  bool web = ct.starts_with("application/grpc-web");
  if (!web && !ct.starts_with("application/grpc")) return false;
  if (!web && r.proto_major < 2) {
    http::WriteError(w, 505, "gRPC requires HTTP/2");
    return true;
  }
  // The streaming flag affects only Connect types, which were ruled out above. With an unknown
  // suffix such as "+xml" there is no setup, and the protocol's base type is used.
  auto setup = classify(r.headers.Get("Content-Type"), true);
  // The path is the client's own; a long one is cut so the header stays small.
  std::string_view path = std::string_view(r.path).substr(0, 200);
  auto& h = w.Header();
  h.Set("Content-Type", setup ? std::string_view(setup->content_type)
                        : web ? "application/grpc-web"
                              : "application/grpc");
  h.Set("grpc-accept-encoding", "gzip");
  set_grpc_status(h, Code::Unimplemented, fmt::format("unknown procedure {}", path), {});
  // HTTP 200 although the call failed: gRPC clients read the outcome from grpc-status, here sent
  // in the header block with no body.
  w.WriteHeader(200);
  return true;
}

http::Handler NewUnaryCallHandler(const pb::MethodDescriptor* method, UnaryCallFunc fn, HandlerOptions options) {
  return make_handler(method, false, options,
                      [fn = std::move(fn)](Call& call, const Context& ctx, const pb::Message& req) {
                        Result<std::unique_ptr<pb::Message>> res;
                        // An exception becomes an Internal error, so the client gets an answer in
                        // its own protocol and the exception does not leave the handler.
                        try {
                          res = fn(ctx, call.meta(), req);
                        } catch (const std::exception& e) {
                          res = Fail(NewError(Code::Internal, e.what()));
                        } catch (...) {
                          res = Fail(NewError(Code::Internal, "handler failed"));
                        }
                        call.finish_unary(res);
                      });
}

http::Handler NewServerStreamCallHandler(const pb::MethodDescriptor* method, StreamCallFunc fn,
                                         HandlerOptions options) {
  return make_handler(method, true, options,
                      [fn = std::move(fn)](Call& call, const Context& ctx, const pb::Message& req) {
                        Error err;
                        try {
                          // The Call itself is the sender, so messages go straight to the client
                          // while fn runs. An error afterwards reaches the client as the end of
                          // the stream, after the messages already sent.
                          err = fn(ctx, call.meta(), req, call);
                        } catch (const std::exception& e) {
                          err = NewError(Code::Internal, e.what());
                        } catch (...) {
                          err = NewError(Code::Internal, "handler failed");
                        }
                        if (call.detached()) return;  // whoever holds the stream ends it
                        call.finish(err);
                      });
}

// For implementations that need no CallMeta: they cannot see the principal or add response headers
// and trailers. Everything else is as in NewUnaryCallHandler.
http::Handler NewUnaryHandler(const pb::MethodDescriptor* method, UnaryFunc fn, HandlerOptions options) {
  return NewUnaryCallHandler(
      method, [fn = std::move(fn)](const Context& ctx, CallMeta&, const pb::Message& req) { return fn(ctx, req); },
      options);
}

// The streaming counterpart, also without CallMeta; the sender is passed through, so the function
// can still detach the stream.
http::Handler NewServerStreamHandler(const pb::MethodDescriptor* method, StreamFunc fn, HandlerOptions options) {
  return NewServerStreamCallHandler(
      method,
      [fn = std::move(fn)](const Context& ctx, CallMeta&, const pb::Message& req, StreamSender& stream) {
        return fn(ctx, req, stream);
      },
      options);
}

}  // namespace platform::rpc
