/*
 * Checks how settings are read from environment variables as integers, text, UIDs and encrypted
 * properties. The tests change variables through the fixture's set and then call the readers.
 * Readers whose names begin with Must throw a Fatal_error on bad input, and its exact message is
 * compared, while Get_env_int falls back to 0 and Decrypt_kryx_prop returns an empty optional. The
 * decrypting readers share one decrypter built from USER_KEY, which outlives a single call, so
 * tests that change the key depend on when it is reset.
 */
#include "sync/config/config.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace {

namespace env = platform::env;

// The text is 48 characters long. DecryptingReaderFailures cuts off the last one and expects the
// length to be refused.
const std::string kUserKey = "Tarnway-test-key-0123456789abcdeiv-0123456789abc";
const std::string kConnEncrypted = "qEtC9vPmxFSw2FpMzXVvfYevlywC69zVRr7/SnENtoO=";  // "host=db user=etl password=pw"
const std::string kUidEncrypted = "qrUwwZzDDUKm2iybYjW33lnv62dp8vYQv8fOOggDKUA7rcGrucvjcdZwQbTsRQJJ";
const std::string kShortUidEncrypted = "ee03EX5Jc/LD4sU1bNoWpg==";  // "short-uid"

// Sets variables for one test and restores the environment afterwards.
class Config : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) (void)env::Set(k, *v);
      else (void)env::Unset(k);
    }
    // A decrypter once made keeps its key, so without this the next test would go on decrypting
    // with the key of this one.
    config::detail::reset_shared_decrypter();
  }
  // An empty optional unsets the variable, while an empty string sets it to nothing; the tests
  // need both. The old value is looked up before the change, as afterwards it is gone.
  void set(const std::string& k, std::optional<std::string> v) {
    saved_.emplace_back(k, env::Lookup(k));
    if (v) ASSERT_FALSE(env::Set(k, *v));
    else ASSERT_FALSE(env::Unset(k));
  }
  // The message of the Fatal_error `f` throws, or "no fatal error".
  template <class F>
  static std::string fatal_of(F&& f) {
    // Another kind of exception is not caught here and fails the test, so a returned text is
    // either a Fatal_error message or the fixed phrase for none.
    try {
      f();
    } catch (const config::Fatal_error& e) {
      return e.what();
    }
    return "no fatal error";
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Both integer readers see the same values. One above the largest int64_t is refused rather than
// clamped, and so are spaces, hexadecimal, digit separators and doubled signs, while a single
// leading plus is accepted.
TEST_F(Config, IntegerReaders) {
  struct Case {
    std::optional<std::string> value;
    std::string must;  // the value as text, or the fatal message
    int64_t get;
  } cases[] = {
      {"42", "42", 42},
      {"-3", "-3", -3},
      {"+7", "7", 7},
      {"0", "0", 0},
      {"9223372036854775807", "9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::to_string(INT64_MIN), INT64_MIN},
      {"9223372036854775808", "Invalid integer value for environment variable: TW_INT", 0},
      {" 3", "Invalid integer value for environment variable: TW_INT", 0},
      {"3 ", "Invalid integer value for environment variable: TW_INT", 0},
      {"abc", "Invalid integer value for environment variable: TW_INT", 0},
      {"0x10", "Invalid integer value for environment variable: TW_INT", 0},
      {"1_000", "Invalid integer value for environment variable: TW_INT", 0},
      {"+-3", "Invalid integer value for environment variable: TW_INT", 0},
      {"-", "Invalid integer value for environment variable: TW_INT", 0},
      {"", "Missing environment variable: TW_INT", 0},
      {std::nullopt, "Missing environment variable: TW_INT", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    set("TW_INT", c.value);
    std::string must;
    try {
      must = std::to_string(config::Must_have_env_int("TW_INT"));
    } catch (const config::Fatal_error& e) {
      must = e.what();
    }
    EXPECT_EQ(must, c.must);
    // Where the strict reader throws, this one gives 0, so its result cannot tell a stored 0 from
    // a missing or malformed value.
    EXPECT_EQ(config::Get_env_int("TW_INT"), c.get);
  }
}

TEST_F(Config, TextReaderTreatsEmptyAsMissing) {
  set("MAX_CONCURRENT", "");
  EXPECT_EQ(fatal_of([] { config::Must_have_env("MAX_CONCURRENT"); }), "Missing environment variable: MAX_CONCURRENT");
  EXPECT_EQ(fatal_of([] { config::Must_have_env_int("MAX_CONCURRENT"); }),
            "Missing environment variable: MAX_CONCURRENT");
  set("TW_TEXT", " spaced ");
  EXPECT_EQ(config::Must_have_env("TW_TEXT"), " spaced ");
}

// Length alone decides validity: 36 letters pass without being a real UID, while 35 and 37 do not.
// The text is kept even when it is invalid.
TEST_F(Config, Uid) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {{std::string(35, 'a'), false}, {std::string(36, 'a'), true}, {std::string(37, 'a'), false}, {"", false}};
  for (const auto& c : cases) {
    auto [uid, ok] = config::New_uid(c.text);
    EXPECT_EQ(ok, c.valid) << c.text.size();
    EXPECT_EQ(uid.Is_valid(), c.valid);
    EXPECT_EQ(uid.Value(), c.text);
    EXPECT_EQ(uid.String(), c.text);
  }
}

TEST_F(Config, DecryptingReaders) {
  set("USER_KEY", kUserKey);
  set("S_PG_CONN_STR", kConnEncrypted);
  set("S_MS_TENANT_UID", kUidEncrypted);
  set("S_BC_ENVIRONMENT", kConnEncrypted);
  // With or without the prefix, the same variable is read.
  EXPECT_EQ(config::Must_decrypt_kryx_prop("PG_CONN_STR"), "host=db user=etl password=pw");
  EXPECT_EQ(config::Must_decrypt_kryx_prop("S_PG_CONN_STR"), "host=db user=etl password=pw");
  EXPECT_EQ(config::Must_decrypt_kryx_prop("S_BC_ENVIRONMENT"), "host=db user=etl password=pw");
  EXPECT_EQ(*config::Decrypt_kryx_prop("PG_CONN_STR"), "host=db user=etl password=pw");
  EXPECT_EQ(config::Must_decrypt_kryx_uid("MS_TENANT_UID").Value(), "d6a3b1c2-1234-4abc-9def-0123456789ab");
  // The prefix to look for is S followed by an underscore. A bare S does not have it and so
  // becomes S_S.
  EXPECT_EQ(config::Kryx_var_name("S_"), "S_");
  EXPECT_EQ(config::Kryx_var_name("S"), "S_S");
}

TEST_F(Config, DecryptingReaderFailures) {
  // Each case leaves one thing wrong. In the Base64 case, byte 3 is the space after "not". The
  // text of 8 Base64 characters decodes to 6 bytes, less than one block. The UID message gives the
  // length but not the value, and names the key as it was passed in, without the prefix.
  struct Case {
    const char* name;
    std::optional<std::string> user_key;
    std::optional<std::string> stored;  // value of S_TW_PROP
    std::string want;
    bool uid = false;
  } cases[] = {
      {"USER_KEY unset", std::nullopt, kConnEncrypted, "Missing environment variable: USER_KEY"},
      {"USER_KEY empty", "", kConnEncrypted, "Missing environment variable: USER_KEY"},
      {"USER_KEY short", kUserKey.substr(0, 47), kConnEncrypted,
       "error decrypting environment variable: error creating decrypter: invalid key_and_iv length"},
      {"property unset", kUserKey, std::nullopt, "Missing environment variable: S_TW_PROP"},
      {"property empty", kUserKey, "", "Missing environment variable: S_TW_PROP"},
      {"invalid Base64", kUserKey, "not base64!",
       "error decrypting environment variable: illegal base64 data at input byte 3"},
      {"length not a multiple of 16", kUserKey, "QUJDREVG",
       "error decrypting environment variable: block size cannot be zero"},
      {"uid of 9 characters", kUserKey, kShortUidEncrypted, "invalid UID: <redacted, 9 bytes> for key: TW_PROP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a decrypter made in an earlier case would be reused and this case's
    // USER_KEY would not be read.
    config::detail::reset_shared_decrypter();
    set("USER_KEY", c.user_key);
    set("S_TW_PROP", c.stored);
    EXPECT_EQ(fatal_of([&] {
                if (c.uid) config::Must_decrypt_kryx_uid("TW_PROP");
                else config::Must_decrypt_kryx_prop("TW_PROP");
              }),
              c.want);
  }
}

TEST_F(Config, SharedDecrypterIsMadeOnceAndRetriedAfterFailure) {
  set("S_PG_CONN_STR", kConnEncrypted);
  set("USER_KEY", kUserKey.substr(0, 10));
  // The 10-character key is too short to make a decrypter, and this reader reports that as an
  // empty optional instead of throwing.
  EXPECT_FALSE(config::Decrypt_kryx_prop("PG_CONN_STR").has_value());
  set("USER_KEY", kUserKey);  // a failed attempt leaves nothing behind
  EXPECT_EQ(*config::Decrypt_kryx_prop("PG_CONN_STR"), "host=db user=etl password=pw");
  set("USER_KEY", "Other-key-0123456789abcdefghijkliv-0123456789abc");  // ignored from now on
  // The environment now holds another key of the same valid length, so the 200 reads succeed only
  // because the first decrypter is kept. The threads are joined when the vector goes out of scope,
  // before TearDown resets that decrypter.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) EXPECT_EQ(*config::Decrypt_kryx_prop("PG_CONN_STR"), "host=db user=etl password=pw");
    });
}

}  // namespace
