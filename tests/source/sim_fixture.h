// A simulator in this process, and a token client and fetcher pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>
#include <string>

#include "sync/fetcher/fetcher.h"
#include "sync/filer/filer.h"
#include "tools/sim/sim.h"

namespace source_test {

// Gives each source test a simulator of its own and builds token clients and fetchers that point
// at it. A simulator left with its default secret accepts kSecret; a fixture that changes the
// secret has to pass the new one to its clients.
inline const std::string kTenant = "11111111-2222-3333-4444-555555555555";
inline const std::string kClient = "66666666-7777-8888-9999-000000000000";
inline const std::string kSecret = "sim-secret";

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options o;
    o.quiet = true;
    o.model.rows = 40;
    o.page_size = 1000;
    // Runs last before the start, so a derived fixture can override the defaults above and its
    // choices are in place when the simulator comes up.
    customize(o);
    auto s = sim::Simulator::Start(o);
    // A fatal failure in SetUp keeps the test body from running, so a body can rely on sim_.
    ASSERT_TRUE(s) << s.error().message();
    sim_ = std::move(*s);
  }
  virtual void customize(sim::Options&) {}

  std::shared_ptr<filer::Ms_client> token_client(std::string secret = kSecret, std::string_view scope = filer::BC_SCOPE,
                                                 filer::Ms_client_options o = {}) {
    filer::Ms_client_config c{config::Uid(kTenant), config::Uid(kClient), std::move(secret)};
    // Set after the caller's options arrive, so a login address or request limit passed in is
    // replaced.
    o.login_base_url = sim_->Base_url();
    o.request_timeout = std::chrono::seconds(5);
    return std::make_shared<filer::Ms_client>(c, scope, o);
  }

  std::shared_ptr<fetcher::Bc_fetcher> make_fetcher(std::string secret = kSecret) {
    auto f = std::make_shared<fetcher::Bc_fetcher>();
    f->Ms_client = token_client(std::move(secret));
    f->tenant_uid = kTenant;
    f->environment = "production";
    f->company_uid = "00000000-0000-0000-0000-000000000001";
    f->Base_uri = fetcher::Make_base_uri(sim_->Base_url(), f->tenant_uid, f->environment, f->company_uid);
    f->client = std::make_shared<platform::http::Client>(fetcher::Fetch_client_options(std::chrono::minutes(2)));
    f->retry_base_delay = std::chrono::milliseconds(5);
    return f;
  }

  // Replaces the whole list of faults and does not add to it.
  void set_fault(sim::Fault f) { sim_->Set_faults({std::move(f)}); }

  std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace source_test
