// Making token clients from the environment: scopes by usage word, the
// credential checks that fail when the client is made, the login setting;
// what a failed token request reports.
#include "sync/filer/filer.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/local_server.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "sync/decrypter/decrypter.h"

namespace env = platform::env;

namespace {

// Checks how token clients are made from environment variables and what a failed token request
// reports. The fixture saves the variables, fills in credentials encrypted with the key below, and
// resets the shared decrypter; afterwards it puts everything back. Bad settings surface as a
// Fatal_error thrown while the client is made, which fatal_of turns into text for comparison. The
// last test needs no environment: it builds a client directly from plain credentials and lets a
// local server answer with errors.
const std::string kUserKey = "Tarnway-test-key-0123456789abcdeiv-0123456789abc";

class NewMsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"USER_KEY", "S_MS_TENANT_UID", "S_MS_CLIENT_UID", "S_MS_CLIENT_SECRET", "MS_LOGIN_BASE_URL"})
      saved_.emplace_back(k, env::Lookup(k));
    set("USER_KEY", kUserKey);
    set("S_MS_TENANT_UID", enc("11111111-2222-3333-4444-555555555555"));
    set("S_MS_CLIENT_UID", enc("66666666-7777-8888-9999-000000000000"));
    set("S_MS_CLIENT_SECRET", enc("secret"));
    (void)env::Unset("MS_LOGIN_BASE_URL");
    // The decrypter is shared within the process. One left over from an earlier test could hold
    // another key and would not fit the values just encrypted.
    config::detail::reset_shared_decrypter();
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) (void)env::Set(k, *v);
      else (void)env::Unset(k);
    }
    // Reset again after the variables are back, so that later tests do not go on with this test's
    // key.
    config::detail::reset_shared_decrypter();
  }
  // Set returns an error, so a false result means success. A failed ASSERT leaves only this
  // helper, not the test that called it.
  static void set(const std::string& k, const std::string& v) { ASSERT_FALSE(env::Set(k, v)); }
  static std::string enc(const std::string& v) { return *decrypter::New_decrypter(kUserKey)->Encrypt(v); }
  template <class F>
  static std::string fatal_of(F&& f) {
    try {
      f();
    } catch (const platform::Fatal_error& e) {
      return e.what();
    }
    // Returned when f ends normally, so a test can demand some fatal error, whatever its words, by
    // comparing with this text.
    return "no fatal error";
  }
  // An empty optional marks a variable that was not set, which TearDown must unset, not set to an
  // empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(NewMsClient, PicksTheScopeByUsageWord) {
  // The usage word is matched with its case: "BC" is not "bc". Words that are not known, the empty
  // one included, get the Graph scope.
  struct Case {
    const char* usage;
    std::string_view scope;
  } cases[] = {{"bc", filer::BC_SCOPE},
               {"pbi", filer::PBI_SCOPE},
               {"BC", filer::GRAPH_SCOPE},
               {"graph", filer::GRAPH_SCOPE},
               {"", filer::GRAPH_SCOPE}};
  for (const auto& tc : cases) {
    auto c = filer::New_ms_client(tc.usage);
    EXPECT_EQ(c->Azure_resource(), tc.scope) << tc.usage;
    // Making a client requests no token yet.
    EXPECT_FALSE(c->Is_token_recent());
    EXPECT_EQ(c->Config().Client_secret, "secret");
    EXPECT_EQ(c->Config().Tenant_uid.Value(), "11111111-2222-3333-4444-555555555555");
  }
}

// Each step repairs the previous variable before it breaks the next one; otherwise the earlier
// error would be reported again and hide the one under test. An empty variable counts as missing,
// and the login address is refused because it has no scheme.
TEST_F(NewMsClient, CredentialsAreCheckedWhenTheClientIsMade) {
  set("S_MS_CLIENT_SECRET", "");
  EXPECT_EQ(fatal_of([] { filer::New_ms_client("bc"); }), "Missing environment variable: S_MS_CLIENT_SECRET");
  set("S_MS_CLIENT_SECRET", enc("secret"));
  set("S_MS_TENANT_UID", enc("short"));
  EXPECT_NE(fatal_of([] { filer::New_ms_client("bc"); }), "no fatal error");
  set("S_MS_TENANT_UID", enc("11111111-2222-3333-4444-555555555555"));
  set("MS_LOGIN_BASE_URL", "login.example.com");
  EXPECT_EQ(fatal_of([] { filer::New_ms_client("bc"); }), "Invalid URL in environment variable: MS_LOGIN_BASE_URL");
}

// A secret that is part of "[redacted]" once looped for ever; one cut at the
// limit showed its first bytes.
TEST(MsClientToken, AnErrorAnswerEchoingTheSecretIsReportedWithoutIt) {
  const std::string secret = "acted";
  const std::string prefix =
      "failed to acquire token using silent(existing) and by credential: token endpoint answered ";
  // The secret is replaced before the text is cut. In the last row 297 x's and "acted tail" make
  // 307 bytes, the length reported; after the replacement the cut at 300 leaves the x's and "[re".
  // Cutting first would have left "act", the start of the secret. In the second row the final line
  // break comes out as a space.
  struct Case {
    const char* what;
    int status;
    std::string body, want;
  } cases[] = {
      {"JSON error", 401,
       R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided: acted"})",
       "status 401: invalid_client: AADSTS7000215: Invalid client secret provided: [redacted]"},
      {"request echoed", 400, "client_secret=acted&acted=acted\n",
       "status 400: client_secret=[redacted]&[redacted]=[redacted] "},
      {"secret across the limit", 400,
       R"({"error":"e","error_description":")" + std::string(297, 'x') + "acted tail\"}",
       "status 400: e: " + std::string(297, 'x') + "[re…(307 bytes)"},
  };
  for (const auto& c : cases) {
    testing_support::LocalServer s([&](platform::http::ResponseWriter& w, platform::http::Request&) {
      w.WriteHeader(c.status);
      (void)w.Write(c.body);  // a failed write shows in the error compared below
    });
    filer::Ms_client_options o;
    o.login_base_url = s.Url("/login");
    filer::Ms_client client({config::Uid("11111111-2222-3333-4444-555555555555"),
                             config::Uid("66666666-7777-8888-9999-000000000000"), secret},
                            filer::BC_SCOPE, o);
    auto got = client.Acquire_token(platform::Context::Background());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), prefix + c.want) << c.what;
  }
}

}  // namespace
