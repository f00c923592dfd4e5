// The run configuration as the service builds it, from an env file and the
// endpoint settings, reading a table from the simulator: the way the service
// runs without the internet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/scratch_config.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "sim_fixture.h"
#include "sync/config/endpoints.h"
#include "sync/decrypter/decrypter.h"
#include "sync/system/system.h"

namespace fs = std::filesystem;
namespace env = platform::env;
using namespace source_test;

namespace {

using testing_support::kTestUserKey;

// Writes an env file into a scratch directory, lets the service's own loader read it, and fetches
// a table from the simulator with the fetcher built from that configuration. The base SetUp has to
// run first, since the simulator's address goes into the file. The S_ values are written encrypted
// under the test user key, the others as plain text, so a successful fetch also shows that the
// loader turned them back.
class Wiring : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    scratch_.emplace("wiring");
    root_ = scratch_->root();
    fs::create_directories(root_ / "config");
    auto d = decrypter::New_decrypter(kTestUserKey);
    auto enc = [&](const std::string& v) { return *d->Encrypt(v); };
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // test loads the file. The login address is written with a trailing slash and the API address
    // without one.
    std::ofstream(root_ / "config" / ".kryx")
        << "LOG_LEVEL=info\nHOST_IP=h\nLOCAL_IP=l\nGRPC_PORT=1\nFULL_SYNC_LEVEL=1\nFULL_SYNC_SCHEDULE=s\n"
        << "INCR_SYNC_LEVEL=1\nINCR_SYNC_SCHEDULE=s\nMAX_CONCURRENT=2\nMAX_FETCH_SIZE=9\n"
        << "S_MS_TENANT_UID=" << enc(kTenant) << "\nS_MS_CLIENT_UID=" << enc(kClient)
        << "\nS_MS_CLIENT_SECRET=" << enc(kSecret) << "\nS_PBI_WORKSPACE_UID=" << enc("w")
        << "\nS_PBI_DATASET_UID=" << enc("d") << "\nS_BC_ENVIRONMENT=" << enc("production")
        << "\nS_BC_COMPANY_UID=" << enc("00000000-0000-0000-0000-000000000001") << "\n"
        << "MS_LOGIN_BASE_URL=" << sim_->Base_url() << "/\nBC_API_BASE_URL=" << sim_->Base_url() << "\n";
  }
  void TearDown() override { scratch_.reset(); }
  std::optional<testing_support::ScratchConfig> scratch_;
  fs::path root_;
};

TEST_F(Wiring, TheServiceReadsTheSimulatorThroughItsSettings) {
  auto conf = system_::Must_load_config(std::nullopt);
  auto f = fetcher::New_bc_fetcher(*conf);
  EXPECT_EQ(f->Base_uri, sim_->Company_url(kTenant));
  EXPECT_EQ(f->Max_fetch_size, 9);
  EXPECT_EQ(f->Context_timeout, std::chrono::minutes(120));
  size_t rows = 0;
  // Follows the next links until a page carries none, which sets uri to the empty string and ends
  // the loop.
  for (std::string uri = f->Uri_full("gl_entry"); !uri.empty();) {
    auto page = f->Fetch_clean_json_data(platform::Context::Background(), uri);
    ASSERT_TRUE(page) << page.error().message();
    simdjson::dom::parser p;
    auto doc = p.parse(simdjson::padded_string(*page));
    rows += doc["value"].get_array().size();
    std::string_view next;
    // next points into the parser, which is destroyed at the end of this turn, so the text is
    // copied out.
    uri = doc["@odata.nextLink"].get(next) == simdjson::SUCCESS ? std::string(next) : "";
  }
  auto st = sim_->Get_stats();
  EXPECT_EQ(int64_t(rows), st.tables["gl_entry"].rows);
  // With a page limit of 9 a larger total takes more than one page, so the loop did follow a next
  // link.
  EXPECT_GT(rows, 9u);
  // All pages were read with one token. This is checked before the calls below, because the Power
  // BI client makes a token request of its own.
  EXPECT_EQ(st.token_requests, 1);

  // The two clients of the configuration get tokens of their own scopes.
  EXPECT_TRUE(conf->Bc_ms_client->Acquire_token(platform::Context::Background()));
  EXPECT_TRUE(conf->Pbi_ms_client->Acquire_token(platform::Context::Background()));
}

TEST_F(Wiring, EndpointSettingsAreCheckedAndDefaulted) {
  // This test does not load the configuration, so the addresses in the env file are not in effect
  // and the defaults show.
  EXPECT_EQ(config::Must_pbi_api_base_url(), "https://api.powerbi.com/v1.0/myorg");
  EXPECT_EQ(config::Must_bc_api_base_url(), "https://api.businesscentral.dynamics.com");
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"http://127.0.0.1:9/", true},
               {"https://example.com/base", true},
               {"ftp://example.com", false},
               {"example.com", false},
               {"https://example.com/?a=1", false}};
  for (const auto& tc : cases) {
    // Set returns an error value, so false means the variable was set.
    ASSERT_FALSE(env::Set("PBI_API_BASE_URL", tc.value));
    // A good address returns and a bad one throws, so each case reaches one of the two checks of
    // tc.ok.
    try {
      std::string v = config::Must_pbi_api_base_url();
      EXPECT_TRUE(tc.ok) << tc.value << " gave " << v;
      // The first case is given with a trailing slash, so this checks that the slash was removed.
      EXPECT_FALSE(v.ends_with('/'));
    } catch (const platform::Fatal_error& e) {
      EXPECT_FALSE(tc.ok) << tc.value;
      EXPECT_STREQ(e.what(), "Invalid URL in environment variable: PBI_API_BASE_URL");
    }
  }
}

}  // namespace
