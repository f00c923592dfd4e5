// Copier selection, action words and the extra configuration recorded with a
// batch load: nothing here touches the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/conductor/conductor.h"

namespace {

using conductor::Run_config;
using platform::Context;

// The four workers set here come back as num_workers in the recorded configuration of the
// concurrent actions.
Run_config conf(std::string action) {
  Run_config c;
  c.Action = std::move(action);
  c.Load_scope = enum_::LOAD_SCOPE_INCREMENTAL;
  c.Max_concurrent = 4;
  return c;
}

std::vector<std::string> names(const conductor::Conductor& c) {
  std::vector<std::string> out;
  for (const auto& p : c.Copiers) out.push_back(p->Pgx_copier_get().Api_name);
  return out;
}

// The last two arguments are null because choosing copiers and composing the configuration text
// need neither.
std::unique_ptr<conductor::Conductor> make(Run_config rc) {
  return conductor::New_conductor(Context::Background(), std::move(rc), nullptr, nullptr);
}

// Letter case does not matter but a leading space does. Profile is supported although it has no
// sync method, so SYNC_UNSPECIFIED alone does not mean the word was refused: the supported flag
// tells the two apart.
TEST(ActionTest, WordsAndMethods) {
  struct Case {
    const char* word;
    bool supported;
    enum_::Sync_Method sm;
  };
  for (const Case& tc :
       {Case{"CONCURRENT_MINIMAL", true, enum_::SYNC_CONCURRENT_MINIMAL},
        Case{"concurrent_with_retry", true, enum_::SYNC_CONCURRENT_WITH_RETRY},
        Case{"Profile", true, enum_::SYNC_UNSPECIFIED}, Case{" profile", false, enum_::SYNC_UNSPECIFIED},
        Case{"", false, enum_::SYNC_UNSPECIFIED}, Case{"nonsense", false, enum_::SYNC_UNSPECIFIED}}) {
    SCOPED_TRACE(tc.word);
    auto [supported, sm] = conductor::Is_action_supported(tc.word);
    EXPECT_EQ(supported, tc.supported);
    EXPECT_EQ(sm, tc.sm);
  }
}

TEST(SelectionTest, ByIdsNamesAndSets) {
  // Ids are negated table numbers; a repeat selects the table once; unknown ids are dropped.
  auto rc = conf("concurrent_minimal");
  // Here -18 is customer and -3 is payment_terms, and the copiers follow the order given. The
  // second -18 adds nothing, and 18 is dropped because it lacks the minus sign, not because it
  // repeats.
  rc.Include_table_ids = {-18, -3, 18, -18, -999999};
  auto c = make(rc);
  EXPECT_THAT(names(*c), testing::ElementsAre("customer", "payment_terms"));
  EXPECT_THAT(c->Source_table_ids, testing::ElementsAre(-18, -3));
  for (const auto& p : c->Copiers) EXPECT_EQ(p->Pgx_copier_get().Preferred_load_scope, enum_::LOAD_SCOPE_INCREMENTAL);

  // Names win over ids, are trimmed and matched exactly.
  rc.Copier_names = {" currency ", "Customer", "currency", "user"};
  // The ids are still set in rc, so this shows the names taking over. Trimming the first entry
  // makes the third a repeat, and Customer is dropped for its capital letter.
  c = make(rc);
  EXPECT_THAT(names(*c), testing::ElementsAre("currency", "user"));
  EXPECT_EQ(c->Copiers[1]->Pgx_copier_get().Db_table_name, "user_1");

  // With neither names nor ids, the action word decides the set: the minimal list here, 487
  // copiers for one_at_a_time, and none for profile or an unknown word.
  c = make(conf("concurrent_minimal"));
  EXPECT_EQ(names(*c), conductor::Minimal_copier_names());
  EXPECT_EQ(c->Copiers.size(), 51u);

  c = make(conf("one_at_a_time"));
  EXPECT_EQ(c->Copiers.size(), 487u);

  for (const char* word : {"profile", "nonsense"}) {
    c = make(conf(word));
    EXPECT_TRUE(c->Copiers.empty()) << word;
    EXPECT_EQ(c->Sync_method, enum_::SYNC_UNSPECIFIED);
  }
}

// The text is compared as a whole, so key order counts as well as content. The key num_workers
// appears for the concurrent actions and is absent for one_at_a_time and profile, and an
// unspecified trigger or method is written as an empty string.
TEST(ExtraConfigurationTest, KeysInOrder) {
  struct Case {
    const char* action;
    enum_::Execution_Trigger trigger;
    bool refresh;
    const char* want;
  };
  for (
      const Case& tc : {
          Case{
              "concurrent_with_retry", enum_::EXECUTION_TRIGGER_SCHEDULED, false,
              R"({"execution_trigger":"Scheduled","num_workers":4,"should_refresh_model":false,"sync_method":"Concurrent with retry"})"},
          Case{"one_at_a_time", enum_::EXECUTION_TRIGGER_ON_DEMAND, true,
               R"({"execution_trigger":"On demand","should_refresh_model":true,"sync_method":"One at a time"})"},
          Case{
              "concurrent_minimal", enum_::EXECUTION_TRIGGER_UNSPECIFIED, false,
              R"({"execution_trigger":"","num_workers":4,"should_refresh_model":false,"sync_method":"Concurrent minimal"})"},
          Case{"profile", enum_::EXECUTION_TRIGGER_ON_DEMAND, false,
               R"({"execution_trigger":"On demand","should_refresh_model":false,"sync_method":""})"},
      }) {
    auto rc = conf(tc.action);
    rc.Execution_trigger = tc.trigger;
    rc.Should_refresh_model = tc.refresh;
    rc.Include_table_ids = {-3};
    EXPECT_EQ(make(rc)->Extra_configuration, tc.want) << tc.action;
  }
}

}  // namespace
