/*
 * Checks the helpers that Connect and gRPC calls share on the wire: envelope framing, timeout
 * headers, percent-encoding, gzip, the Connect error body and the table of codes. Several tests
 * walk a table of cases and stream the case's name or input into the failure message. Results that
 * can fail are tested before their value is read, and expected errors are compared by code through
 * CodeOf, not by text. The tests share no state, so they can run in any order.
 */
#include "platform/rpc/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/context.h"
#include "platform/rpc/code.h"

using namespace platform;
using namespace platform::rpc;
using namespace std::chrono_literals;

// 300 is 0x012c, so the length bytes are 00 00 01 2c. One flag byte, four length bytes and 300 of
// payload make 305.
TEST(Envelope, EncodesFlagsAndBigEndianLength) {
  std::string e = EncodeEnvelope(0x80, std::string(300, 'a'));
  ASSERT_EQ(e.size(), 305u);
  // The explicit 5 is needed because the literal holds zero bytes; without it the view would end
  // after the flag byte.
  EXPECT_EQ(std::string_view(e).substr(0, 5), std::string_view("\x80\x00\x00\x01\x2c", 5));
}

TEST(Envelope, Decodes) {
  struct Case {
    std::string name;
    std::string body;
    size_t max;
    std::vector<std::pair<uint8_t, std::string>> want;  // empty with err set: failure
    std::optional<Code> err;
  };
  // The second envelope has no payload, so a zero length must still yield a message and not be
  // dropped.
  std::string two = EncodeEnvelope(0, "ab") + EncodeEnvelope(1, "");
  // Literals with zero bytes pass their size for the same reason as above. The truncated payload
  // claims 5 bytes and brings 3. The huge prefix claims 4294967295 bytes and brings none, yet
  // expects ResourceExhausted: the limit has to be checked before the missing payload is noticed.
  // A payload of exactly max bytes is accepted, one more is not.
  std::vector<Case> cases = {
      {"empty body", "", 10, {}, std::nullopt},
      {"two messages", two, 10, {{0, "ab"}, {1, ""}}, std::nullopt},
      {"short prefix", std::string("\0\0\0", 3), 10, {}, Code::InvalidArgument},
      {"truncated payload",
       std::string("\0\0\0\0\x05"
                   "abc",
                   8),
       10,
       {},
       Code::InvalidArgument},
      {"trailing garbage", EncodeEnvelope(0, "x") + "z", 10, {}, Code::InvalidArgument},
      {"over the limit", EncodeEnvelope(0, std::string(11, 'x')), 10, {}, Code::ResourceExhausted},
      {"huge length prefix", std::string("\0\xff\xff\xff\xff", 5), 1 << 22, {}, Code::ResourceExhausted},
      {"exactly the limit", EncodeEnvelope(2, std::string(10, 'y')), 10, {{2, std::string(10, 'y')}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeEnvelopes(c.body, c.max);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(CodeOf(got.error()), *c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Must stop the test on a mismatch, because the loop below indexes got by the size of want.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].flags, c.want[i].first) << c.name;
      EXPECT_EQ((*got)[i].data, c.want[i].second) << c.name;
    }
  }
}

// Random bodies never crash the decoder, and whatever decodes re-encodes to
// the same bytes.
TEST(Envelope, RandomInputRoundTrips) {
  // The fixed seed makes a failing body come up again on the next run.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string body;
    int parts = rng() % 4;
    for (int p = 0; p < parts; ++p) {
      // About one part in three is a well-formed envelope with random flags and at most 39 bytes,
      // under the limit of 64; the rest is noise of 0 to 11 bytes.
      if (rng() % 3 == 0) {
        body += EncodeEnvelope(uint8_t(rng()), std::string(rng() % 40, char(rng())));
      } else {
        size_t n = rng() % 12;
        // About a quarter of the bytes are forced to zero. With purely random bytes a length
        // prefix would nearly always claim far more than 64, and the other paths would hardly be
        // reached.
        for (size_t i = 0; i < n; ++i) body.push_back(char(rng() % 4 == 0 ? 0 : rng()));
      }
    }
    auto got = DecodeEnvelopes(body, 64);
    if (!got) {
      Code c = CodeOf(got.error());
      EXPECT_TRUE(c == Code::InvalidArgument || c == Code::ResourceExhausted);
      continue;
    }
    // With no parts the body is empty, nothing is decoded, and both sides compare as empty
    // strings.
    std::string again;
    for (auto& e : *got) again += EncodeEnvelope(e.flags, e.data);
    EXPECT_EQ(again, body);
  }
}

// The whole value must be digits, ten at the most, so a sign, a point or a leading blank is
// refused. An empty value gives no timeout, which differs from "0", a timeout of zero.
TEST(Timeouts, Connect) {
  struct Case {
    std::string in;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {"0", 0ms},
      {"1500", 1500ms},
      {"9999999999", std::chrono::milliseconds(9999999999)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"12345678901", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseConnectTimeout(c.in), c.want) << c.in;
}

// One to eight digits and then a unit whose case matters: "2M" is minutes, "250m" milliseconds,
// and "5s" is refused.
TEST(Timeouts, Grpc) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string in;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"3S", 3s},
      {"250m", 250ms},
      {"7u", 7us},
      {"99999999n", nanoseconds(99999999)},
      {"0S", 0s},
      {"", std::nullopt},
      {"S", std::nullopt},
      {"5", std::nullopt},
      {"5s", std::nullopt},
      {"123456789S", std::nullopt},  // nine digits
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGrpcTimeout(c.in), c.want) << c.in;
  // The largest hour count does not overflow.
  auto big = ParseGrpcTimeout("99999999H");
  ASSERT_TRUE(big);
  // 99999999 hours are about 3.6e20 ns, while a signed 64-bit count ends near 9.2e18, so the plain
  // product would not fit. Only the sign is checked, not the value that comes out instead.
  EXPECT_GT(big->count(), 0);
}

TEST(GrpcTimeout, DeadlineBeyondTheClockIsNoDeadline) {
  using Tp = std::chrono::steady_clock::time_point;
  // Leaves 8760 hours before the clock's end: 9999999S is about 2778 hours and fits, 99999999M is
  // about 1.67 million and does not. The 5n and 6n cases mark the edge, where landing exactly on
  // Tp::max() still counts as a deadline.
  const Tp late = Tp::max() - std::chrono::hours(24 * 365);  // a process that has run for ages
  const Tp early{};
  struct Case {
    const char* timeout;
    Tp now;
    bool has_deadline;
  } cases[] = {
      {"2562047H", early, true},
      {"2562047H", late, false},
      {"99999999M", late, false},
      {"9999999S", late, true},
      {"1S", late, true},
      {"5n", Tp::max() - std::chrono::nanoseconds(5), true},
      {"6n", Tp::max() - std::chrono::nanoseconds(5), false},
  };
  for (const auto& c : cases) {
    auto d = ParseGrpcTimeout(c.timeout);
    ASSERT_TRUE(d) << c.timeout;
    auto at = DeadlineAfter(c.now, *d);
    EXPECT_EQ(at.has_value(), c.has_deadline) << c.timeout;
    if (at) {
      EXPECT_GT(*at, c.now) << c.timeout;  // never wrapped into the past
    }
  }
}

// The percent sign itself is escaped, or decoding could not tell it from an escape. Bytes outside
// ASCII are escaped one by one, so a two-byte UTF-8 letter becomes two escapes.
TEST(PercentEncoding, EncodesOnlyWhatMustBe) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text: ok!", "plain text: ok!"}, {"100%", "100%25"}, {"line\nbreak\t", "line%0Abreak%09"},
      {"caf\xc3\xa9", "caf%C3%A9"},           {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.want) << c.in;
    EXPECT_EQ(PercentDecode(c.want), c.in) << c.want;
  }
  // Broken escapes pass through unchanged: "zz" is not hex, and "%4" ends before its second digit.
  EXPECT_EQ(PercentDecode("bad %zz and %4"), "bad %zz and %4");
}

TEST(Gzip, RoundTripAndLimits) {
  std::string text(100000, 'q');
  std::string z = Gzip(text);
  EXPECT_LT(z.size(), text.size() / 10);
  auto back = Gunzip(z, text.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);

  // The limit counts unpacked bytes and is inclusive: 100000 passes above, 99999 is refused here.
  auto small = Gunzip(z, text.size() - 1);
  ASSERT_FALSE(small);
  EXPECT_EQ(CodeOf(small.error()), Code::ResourceExhausted);

  // A stream cut in half must fail and not return the part that unpacked. No input at all is an
  // error too, unlike the packed empty text below.
  for (std::string bad : {std::string("not gzip"), z.substr(0, z.size() / 2), std::string()}) {
    auto r = Gunzip(bad, 1 << 20);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(CodeOf(r.error()), Code::InvalidArgument);
  }
  auto empty = Gunzip(Gzip(""), 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// An empty message leaves its key out. Each bad byte is replaced on its own, so \xff\xfe gives two
// replacement escapes.
TEST(ConnectError, JsonBody) {
  EXPECT_EQ(ConnectErrorJson(Code::Unknown, "boom"), R"({"code":"unknown","message":"boom"})");
  EXPECT_EQ(ConnectErrorJson(Code::Canceled, ""), R"({"code":"canceled"})");
  EXPECT_EQ(ConnectErrorJson(Code::Internal, "a\"b\\c\n\x01"), R"({"code":"internal","message":"a\"b\\c\n\u0001"})");
  // Bytes from the request that are not UTF-8 never make the body invalid UTF-8.
  EXPECT_EQ(ConnectErrorJson(Code::InvalidArgument, "bad \xff\xfe name \xc3"),
            R"({"code":"invalid_argument","message":"bad \ufffd\ufffd name \ufffd"})");
}

// Names map both ways, but an HTTP status does not lead back to one code: 400, 409 and 500 each
// stand for several.
TEST(Codes, NamesStatusesAndErrors) {
  struct Case {
    Code code;
    std::string_view name;
    int http;
  } cases[] = {
      {Code::Canceled, "canceled", 499},
      {Code::Unknown, "unknown", 500},
      {Code::InvalidArgument, "invalid_argument", 400},
      {Code::DeadlineExceeded, "deadline_exceeded", 504},
      {Code::NotFound, "not_found", 404},
      {Code::AlreadyExists, "already_exists", 409},
      {Code::PermissionDenied, "permission_denied", 403},
      {Code::ResourceExhausted, "resource_exhausted", 429},
      {Code::FailedPrecondition, "failed_precondition", 400},
      {Code::Aborted, "aborted", 409},
      {Code::OutOfRange, "out_of_range", 400},
      {Code::Unimplemented, "unimplemented", 501},
      {Code::Internal, "internal", 500},
      {Code::Unavailable, "unavailable", 503},
      {Code::DataLoss, "data_loss", 500},
      {Code::Unauthenticated, "unauthenticated", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeName(c.code), c.name);
    EXPECT_EQ(CodeFromName(c.name), c.code);
    EXPECT_EQ(ConnectHttpStatus(c.code), c.http) << c.name;
  }
  // No error is Ok and a plain error is Unknown. Wrapping with %w keeps the inner code, so callers
  // can add context without changing what the client sees.
  EXPECT_EQ(CodeOf(Error()), Code::Ok);
  EXPECT_EQ(CodeOf(Error::New("x")), Code::Unknown);
  EXPECT_EQ(CodeOf(Canceled()), Code::Canceled);
  EXPECT_EQ(CodeOf(Errorf("query: %w", DeadlineExceeded())), Code::DeadlineExceeded);
  EXPECT_EQ(CodeOf(Errorf("wrapped: %w", NewError(Code::NotFound, "gone"))), Code::NotFound);
}
