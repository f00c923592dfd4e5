// The run procedure's first line: the caller's words as every other caller
// field goes into the log, clipped, whatever their size.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "streamer/service.h"

namespace {

// Keeps a copy of each record at whatever level, so the test can inspect the log after the call
// has returned.
struct Capture : slog::Handler {
  std::vector<slog::Record> records;
  bool Enabled(slog::Level) const override { return true; }
  void Handle(const slog::Record& r) override { records.push_back(r); }
};

TEST(EtlRunLog, CallersTextsAreClipped) {
  auto logs = std::make_shared<Capture>();
  auto previous = slog::Default();
  // The default logger is shared by the whole process, so the old one goes back right after the
  // call, before an ASSERT can leave the test early.
  slog::SetDefault(logs);
  streamer::Etl_load_service svc(nullptr, nullptr, nullptr);
  etl_load::v1::EtlRunRequest req;
  // 4 << 20 is 4,194,304 bytes, and five fields carry it.
  const std::string big(4 << 20, 'x');
  for (auto* field : {req.mutable_action(), req.mutable_load_scope(), req.mutable_execution_trigger(),
                      req.mutable_batch_load_prefix(), req.mutable_created_by_user()})
    *field = big;
  for (int i = 0; i < 100000; ++i) req.add_include_table_ids(-i);
  auto resp = svc.EtlRun(platform::Context::Background(), req);
  slog::SetDefault(previous);

  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->was_started());
  // The refusal must stay short too, so it cannot echo a caller's field.
  EXPECT_LT(resp->error().size(), 200u);
  ASSERT_FALSE(logs->records.empty());
  const slog::Record& first = logs->records[0];
  EXPECT_EQ(first.message, "EtlRun");
  size_t total = first.message.size();
  // Keys and rendered values are summed over the whole record, so one unclipped field is enough to
  // break the bound.
  for (const auto& a : first.attrs) total += a.key.size() + slog::ValueText(a.value).size();
  EXPECT_LT(total, 4096u);  // not the 20 MiB the caller sent
  bool counted = false;
  for (const auto& a : first.attrs)
    if (a.key == "num_include_table_ids") counted = slog::ValueText(a.value) == "100000";
  EXPECT_TRUE(counted);
  for (const auto& r : logs->records) EXPECT_LT(r.message.size(), 512u) << r.message.substr(0, 80);
}

}  // namespace
