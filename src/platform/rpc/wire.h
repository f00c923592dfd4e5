// Wire pieces of the RPC protocols: length-prefixed envelopes, timeouts,
// percent-encoded status messages, gzip and JSON error bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "platform/base64.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/percent.h"
#include "platform/rpc/code.h"

namespace platform::rpc {

// Envelope flags.
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;  // Connect end-of-stream message
inline constexpr uint8_t kFlagTrailers = 0x80;   // gRPC-Web trailers

struct Envelope {
  uint8_t flags = 0;
  std::string_view data;
};

// One envelope: a flags byte, a 4-byte big-endian length and the payload.
std::string EncodeEnvelope(uint8_t flags, std::string_view payload);
// Splits a whole body into envelopes; fails (invalid_argument) on a
// truncated one, and (resource_exhausted) on one longer than max_bytes.
Result<std::vector<Envelope>> DecodeEnvelopes(std::string_view body, size_t max_bytes);

// "Connect-Timeout-Ms": 1 to 10 digits of milliseconds.
std::optional<std::chrono::milliseconds> ParseConnectTimeout(std::string_view v);
// "grpc-timeout": 1 to 8 digits and a unit (H, M, S, m, u, n).
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view v);
// The deadline `d` after `now`, or none when it lies beyond the clock's range
// (a timeout of centuries means no deadline, not an overflow into the past).
std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::nanoseconds d);

// grpc-message encoding: bytes outside printable ASCII and '%' become %XX.
using platform::PercentDecode;
using platform::PercentEncode;

std::string Gzip(std::string_view data);
// Inflates a gzip stream; fails with invalid_argument on corrupt input and
// with resource_exhausted when the output would pass max_bytes.
Result<std::string> Gunzip(std::string_view data, size_t max_bytes);

// Text as a JSON string literal, quotes included; always valid UTF-8.
using platform::JsonQuote;
// Standard Base64; with `pad` false the trailing '=' are left out.
using platform::Base64Encode;

// {"code":"...","message":"...","details":[...]} as Connect sends an error;
// each detail is {"type":"<message name>","value":"<unpadded Base64>"}.
std::string ConnectErrorJson(Code code, std::string_view message,
                             const std::vector<google::protobuf::Any>& details = {});
// A google.rpc.Status in the binary format, the value of
// grpc-status-details-bin before its Base64.
std::string GrpcStatusProto(Code code, std::string_view message, const std::vector<google::protobuf::Any>& details);

}  // namespace platform::rpc
