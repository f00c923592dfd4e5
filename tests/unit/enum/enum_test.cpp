/*
 * Checks how load scope, sync method and execution trigger are read from loosely written text and
 * turned back into text. The parsers report no errors: a word they do not know gives the
 * unspecified value, or the caller's default where one is passed. In the other direction each
 * value has a machine text, used by fmt and the log as well, and methods and triggers also have a
 * display text.
 */
#include "sync/enum/enum.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log.h"

namespace {

using namespace enum_;

TEST(LoadScope, ParsesLeniently) {
  struct Case {
    std::string in;
    Load_Scope want;
  } cases[] = {
      {"full", LOAD_SCOPE_FULL},
      {"FULL", LOAD_SCOPE_FULL},
      {"Full", LOAD_SCOPE_FULL},
      {"F", LOAD_SCOPE_FULL},
      {"i", LOAD_SCOPE_INCREMENTAL},
      {"Incremental", LOAD_SCOPE_INCREMENTAL},
      {"\xC4\xB0ncremental", LOAD_SCOPE_INCREMENTAL},  // capital I with dot lower-cases to i
      {"d", LOAD_SCOPE_DIFFERENTIAL},
      {"DIFFERENTIAL", LOAD_SCOPE_DIFFERENTIAL},
      {"full ", LOAD_SCOPE_UNSPECIFIED},
      {" full", LOAD_SCOPE_UNSPECIFIED},
      {"unspecified", LOAD_SCOPE_UNSPECIFIED},
      {"", LOAD_SCOPE_UNSPECIFIED},
      {"fu", LOAD_SCOPE_UNSPECIFIED},
      {"1", LOAD_SCOPE_UNSPECIFIED},
  };
  for (const auto& c : cases) EXPECT_EQ(String_to_load_scope(c.in), c.want) << "input: '" << c.in << "'";
}

// The words of a method may be run together or joined by hyphens or underscores, but not by
// spaces, and the sync_ prefix is optional. Unlike a load scope, a method has no one-letter form:
// c gives the unspecified value.
TEST(SyncMethod, ParsesLeniently) {
  struct Case {
    std::string in;
    Sync_Method want;
  } cases[] = {
      {"single", SYNC_SINGLE},
      {"Sync_Single", SYNC_SINGLE},
      {"oneatatime", SYNC_ONE_AT_A_TIME},
      {"One-At-A-Time", SYNC_ONE_AT_A_TIME},
      {"one_at_a_time", SYNC_ONE_AT_A_TIME},
      {"sync_one_at_a_time", SYNC_ONE_AT_A_TIME},
      {"one at a time", SYNC_UNSPECIFIED},
      {"concurrent", SYNC_CONCURRENT},
      {"SYNC_CONCURRENT", SYNC_CONCURRENT},
      {"c", SYNC_UNSPECIFIED},
      {"ConcurrentWithRetry", SYNC_CONCURRENT_WITH_RETRY},
      {"concurrent-with-retry", SYNC_CONCURRENT_WITH_RETRY},
      {"concurrent_with_retry", SYNC_CONCURRENT_WITH_RETRY},
      {"Sync_Concurrent_With_RETRY", SYNC_CONCURRENT_WITH_RETRY},
      {"concurrentminimal", SYNC_CONCURRENT_MINIMAL},
      {"concurrent-minimal", SYNC_CONCURRENT_MINIMAL},
      {"CONCURRENT_MINIMAL", SYNC_CONCURRENT_MINIMAL},
      {"sync_concurrent_minimal", SYNC_CONCURRENT_MINIMAL},
      {"profile", SYNC_UNSPECIFIED},
      {"", SYNC_UNSPECIFIED},
      {"concurrent ", SYNC_UNSPECIFIED},
  };
  for (const auto& c : cases) EXPECT_EQ(String_to_sync_method(c.in), c.want) << "input: '" << c.in << "'";
}

// Each input goes through both parsers. They differ only where the plain one gives the unspecified
// value, and there the second returns its default. Even the word unspecified is replaced by the
// default.
TEST(ExecutionTrigger, ParsesLenientlyWithAndWithoutDefault) {
  struct Case {
    std::string in;
    Execution_Trigger plain;
    Execution_Trigger with_on_demand_default;
  } cases[] = {
      {"s", EXECUTION_TRIGGER_SCHEDULED, EXECUTION_TRIGGER_SCHEDULED},
      {"S", EXECUTION_TRIGGER_SCHEDULED, EXECUTION_TRIGGER_SCHEDULED},
      {"Scheduled", EXECUTION_TRIGGER_SCHEDULED, EXECUTION_TRIGGER_SCHEDULED},
      {"o", EXECUTION_TRIGGER_ON_DEMAND, EXECUTION_TRIGGER_ON_DEMAND},
      {"OnDemand", EXECUTION_TRIGGER_ON_DEMAND, EXECUTION_TRIGGER_ON_DEMAND},
      {"on-demand", EXECUTION_TRIGGER_ON_DEMAND, EXECUTION_TRIGGER_ON_DEMAND},
      {"ON_DEMAND", EXECUTION_TRIGGER_ON_DEMAND, EXECUTION_TRIGGER_ON_DEMAND},
      {"", EXECUTION_TRIGGER_UNSPECIFIED, EXECUTION_TRIGGER_ON_DEMAND},
      {"whenever", EXECUTION_TRIGGER_UNSPECIFIED, EXECUTION_TRIGGER_ON_DEMAND},
      {"unspecified", EXECUTION_TRIGGER_UNSPECIFIED, EXECUTION_TRIGGER_ON_DEMAND},
      {"scheduled ", EXECUTION_TRIGGER_UNSPECIFIED, EXECUTION_TRIGGER_ON_DEMAND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String_to_execution_trigger(c.in), c.plain) << "input: '" << c.in << "'";
    EXPECT_EQ(String_to_execution_trigger_with_default(c.in, EXECUTION_TRIGGER_ON_DEMAND), c.with_on_demand_default)
        << "input: '" << c.in << "'";
  }
  // The default is only a fallback: a recognised word wins over it.
  EXPECT_EQ(String_to_execution_trigger_with_default("o", EXECUTION_TRIGGER_SCHEDULED), EXECUTION_TRIGGER_ON_DEMAND);
  // Empty input has no meaning of its own: it gives SCHEDULED here and ON_DEMAND in the table
  // above, following the default passed.
  EXPECT_EQ(String_to_execution_trigger_with_default("", EXECUTION_TRIGGER_SCHEDULED), EXECUTION_TRIGGER_SCHEDULED);
}

TEST(Texts, MachineAndDisplayTextsOfEveryValue) {
  struct Case {
    int64_t v;
    std::string scope, method, method_display, trigger, trigger_display;
  } cases[] = {
      {-1, "", "", "", "", ""},
      {0, "unspecified", "", "", "", ""},
      {1, "full", "sync_single", "Single", "scheduled", "Scheduled"},
      {2, "incremental", "sync_one_at_a_time", "One at a time", "on_demand", "On demand"},
      {3, "differential", "sync_concurrent", "Concurrent", "", ""},
      {4, "", "sync_concurrent_with_retry", "Concurrent with retry", "", ""},
      {5, "", "sync_concurrent_minimal", "Concurrent minimal", "", ""},
      {6, "", "", "", "", ""},
      {7, "", "", "", "", ""},
  };
  // Every number goes through all three types, whose ranges differ: 4 is a sync method but lies
  // outside the scopes and triggers, which then give empty text. Zero is uneven as well, since
  // only the load scope has a word for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Load_Scope(static_cast<int16_t>(c.v)).String(), c.scope);
    EXPECT_EQ(Sync_Method(c.v).String(), c.method);
    EXPECT_EQ(Sync_Method(c.v).Display(), c.method_display);
    EXPECT_EQ(Execution_Trigger(c.v).String(), c.trigger);
    EXPECT_EQ(Execution_Trigger(c.v).Display(), c.trigger_display);
  }
}

TEST(Texts, FormattedValuesShowTheirMachineText) {
  EXPECT_EQ(fmt::format("scope={} method={} trigger={}", LOAD_SCOPE_INCREMENTAL, SYNC_CONCURRENT_WITH_RETRY,
                        EXECUTION_TRIGGER_ON_DEMAND),
            "scope=incremental method=sync_concurrent_with_retry trigger=on_demand");
  // A log attribute shows the machine text and not the number, so an unspecified sync method is
  // logged as an empty value.
  EXPECT_EQ(slog::ValueText(slog::Attr("load_scope", LOAD_SCOPE_FULL).value), "full");
  EXPECT_EQ(slog::ValueText(slog::Attr("sync_method", SYNC_UNSPECIFIED).value), "");
  // The number is what reaches the database.
  EXPECT_EQ(static_cast<int16_t>(LOAD_SCOPE_DIFFERENTIAL), 3);
}

}  // namespace
