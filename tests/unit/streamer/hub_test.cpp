// The status hub with short intervals in real time: many streams share one
// query per tick, each gets only the rows past its own cursor, a stream whose
// call ends is finished with the call's error, and a quiet stream ends.
#include "streamer/hub.h"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <set>
#include <thread>

using namespace streamer;
using namespace std::chrono_literals;
using platform::Context;
using platform::Error;

namespace {

// A handed-over stream that records what it got.
class Recorded : public platform::rpc::DetachedStream {
 public:
  Recorded() {
    auto [c, cancel] = platform::WithCancel(Context::Background());
    ctx = c;
    this->cancel = cancel;
  }
  Error Send(const google::protobuf::Message& msg) override {
    std::lock_guard lk(mu);
    got.push_back(static_cast<const google::protobuf::Int64Value&>(msg).value());
    ++unread;
    return {};
  }
  // A client that falls behind after `window` unread messages.
  bool Congested() override {
    std::lock_guard lk(mu);
    return window > 0 && unread >= window;
  }
  void read_all() {
    std::lock_guard lk(mu);
    unread = 0;
  }
  void Finish(const Error& err) override {
    std::lock_guard lk(mu);
    ++finished;
    end = err;
  }
  const Context& Ctx() const override { return ctx; }
  std::vector<int64_t> rows() {
    std::lock_guard lk(mu);
    return got;
  }
  int finishes() {
    std::lock_guard lk(mu);
    return finished;
  }

  Context ctx = Context::Background();
  platform::CancelFunc cancel;
  std::mutex mu;
  std::vector<int64_t> got;
  int finished = 0;
  Error end;
  int window = 0;
  int unread = 0;
};

dbw::SysTime at(int s) { return dbw::SysTime{} + std::chrono::seconds(s); }

// The store: rows 1..n changed at second i; the query answers those after
// `since`, newest first. Rows in `uncommitted` are not visible yet.
struct Store {
  std::atomic<int> queries{0};
  std::atomic<int> rows{3};
  std::mutex mu;
  std::set<int> uncommitted;
  std::vector<dbw::SysTime> asked;
  Hub_kind kind() {
    Hub_kind k;
    k.fetch = [this](const Context&, dbw::SysTime since) -> platform::Result<std::vector<Hub_row>> {
      ++queries;
      std::lock_guard lk(mu);
      asked.push_back(since);
      std::vector<Hub_row> out;
      for (int i = rows; i >= 1; --i) {
        if (at(i) <= since || uncommitted.count(i)) continue;
        auto m = std::make_shared<google::protobuf::Int64Value>();
        m->set_value(i);
        out.push_back(Hub_row{m, at(i), i});
      }
      return out;
    };
    return k;
  }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 3s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace

TEST(StatusHub, StreamsShareOneQueryPerTickAndGetTheirOwnRows) {
  Poll_intervals iv;
  iv.interval_1 = 50ms;
  Store store;
  Status_hub hub(iv);
  int kind = hub.Add_kind(store.kind());
  // 200 streams with three different cursors.
  std::vector<std::shared_ptr<Recorded>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_shared<Recorded>());
    hub.Add(kind, at(i % 3), streams.back());
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& s : streams)
      if (s->rows().size() < size_t(3 - (&s - &streams[0]) % 3)) return false;
    return true;
  }));
  for (size_t i = 0; i < streams.size(); ++i) {
    std::vector<int64_t> want;
    for (int r = 3; r > int(i % 3); --r) want.push_back(r);
    EXPECT_EQ(streams[i]->rows(), want) << "stream " << i;
  }
  // One change: each stream gets it once, and the queries stay about one per tick.
  int before = store.queries;
  auto start = std::chrono::steady_clock::now();
  store.rows = 4;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : streams)
      if (s->rows().empty() || s->rows().back() != 4) return false;
    return true;
  }));
  std::this_thread::sleep_for(300ms);
  auto ticks = (std::chrono::steady_clock::now() - start) / iv.interval_1 + 2;
  EXPECT_LE(store.queries - before, ticks) << "queries do not grow with the number of streams";
  for (auto& s : streams) {
    auto got = s->rows();
    EXPECT_EQ(std::count(got.begin(), got.end(), 4), 1);
  }
  EXPECT_EQ(hub.Open(), 200u);
}

TEST(StatusHub, EndedCallsAndQuietStreamsEnd) {
  Poll_intervals iv;
  iv.interval_1 = 20ms;
  iv.interval_2 = 40ms;
  iv.interval_3 = 80ms;
  iv.slow_to_2_after = 100ms;
  iv.slow_to_3_after = 200ms;
  iv.stop_after = 400ms;
  Store store;
  Status_hub hub(iv);
  int kind = hub.Add_kind(store.kind());
  auto leaving = std::make_shared<Recorded>();
  auto quiet = std::make_shared<Recorded>();
  hub.Add(kind, at(100), leaving);
  auto opened = std::chrono::steady_clock::now();
  hub.Add(kind, at(100), quiet);
  leaving->cancel();
  ASSERT_TRUE(eventually([&] { return leaving->finishes() == 1; }, 1s));
  EXPECT_TRUE(platform::IsCanceled(leaving->end)) << leaving->end.message();
  ASSERT_TRUE(eventually([&] { return quiet->finishes() == 1; }, 3s));
  EXPECT_FALSE(quiet->end);  // a normal end after the quiet time
  EXPECT_GE(std::chrono::steady_clock::now() - opened, iv.stop_after);
  EXPECT_EQ(hub.Open(), 0u);
  // The hub ending finishes what is still open.
  auto left = std::make_shared<Recorded>();
  {
    Status_hub other(iv);
    other.Add(other.Add_kind(store.kind()), at(0), left);
  }
  EXPECT_EQ(left->finishes(), 1);
}

TEST(StatusHub, AClientBehindGetsEveryRowInOrderLater) {
  Poll_intervals iv;
  iv.interval_1 = 20ms;
  Store store;
  store.rows = 10;
  Status_hub hub(iv);
  int kind = hub.Add_kind(store.kind());
  auto slow = std::make_shared<Recorded>();
  slow->window = 3;
  hub.Add(kind, at(0), slow);
  ASSERT_TRUE(eventually([&] { return slow->rows().size() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slow->rows().size(), 3u) << "held back while the client is behind";
  EXPECT_EQ(slow->finishes(), 0);
  store.rows = 12;  // changes while it is behind come after what it waits for
  for (int i = 0; i < 200 && slow->rows().size() < 12; ++i) {
    slow->read_all();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slow->rows(), (std::vector<int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 12, 11}));
  EXPECT_EQ(slow->finishes(), 0);

  // One that never catches up ends once it is too far behind.
  auto stuck = std::make_shared<Recorded>();
  stuck->window = 1;
  store.rows = 100'001;
  hub.Add(kind, at(0), stuck);
  ASSERT_TRUE(eventually([&] { return stuck->finishes() == 1; }, 10s));
  EXPECT_EQ(platform::rpc::CodeOf(stuck->end), platform::rpc::Code::ResourceExhausted) << stuck->end.message();
}

TEST(StatusHub, AChangeCommittedAfterALaterOneIsStillSent) {
  Poll_intervals iv;
  iv.interval_1 = 20ms;
  Store store;
  store.rows = 8;
  {
    std::lock_guard lk(store.mu);
    store.uncommitted = {6, 7};  // stamped at 6 s and 7 s, committed after row 8
  }
  Status_hub hub(iv);
  int kind = hub.Add_kind(store.kind());
  auto s = std::make_shared<Recorded>();
  auto late_joiner = std::make_shared<Recorded>();
  hub.Add(kind, at(4), s);
  ASSERT_TRUE(eventually([&] { return s->rows().size() == 2; }));
  EXPECT_EQ(s->rows(), (std::vector<int64_t>{8, 5}));
  {
    std::lock_guard lk(store.mu);
    store.uncommitted.erase(7);
  }
  ASSERT_TRUE(eventually([&] { return s->rows().size() == 3; }));
  hub.Add(kind, at(7), late_joiner);  // its request's time is a strict floor
  {
    std::lock_guard lk(store.mu);
    store.uncommitted.clear();
  }
  ASSERT_TRUE(eventually([&] { return s->rows().size() == 4 && late_joiner->rows().size() == 1; }));
  std::this_thread::sleep_for(100ms);  // several more ticks: nothing is sent twice
  EXPECT_EQ(s->rows(), (std::vector<int64_t>{8, 5, 7, 6}));
  EXPECT_EQ(late_joiner->rows(), (std::vector<int64_t>{8}));
  // The queries reach back the window before the oldest cursor, not further.
  std::lock_guard lk(store.mu);
  EXPECT_EQ(store.asked.back(), at(8) - Status_hub::kLateCommitWindow);
}

// The hub's ticks and a stream's quiet end run on the hub's time source: with
// a manual clock nothing happens until the clock moves, however long the test
// waits, and the quiet hour passes at once.
TEST(StatusHub, TheTimeSourceDrivesTicksAndTheQuietEnd) {
  Poll_intervals iv;
  iv.interval_1 = 2s;
  iv.interval_2 = 10s;
  iv.interval_3 = 30s;
  iv.slow_to_2_after = 1min;
  iv.slow_to_3_after = 5min;
  iv.stop_after = 1h;
  auto clock = std::make_shared<platform::ManualTimeSource>();
  Store store;
  Status_hub hub(iv, clock);
  int kind = hub.Add_kind(store.kind());
  auto s = std::make_shared<Recorded>();
  hub.Add(kind, at(0), s);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store.queries.load(), 0);  // the first poll is one interval after the stream opened
  clock->Advance(iv.interval_1);
  ASSERT_TRUE(eventually([&] { return s->rows().size() == 3; }));
  EXPECT_EQ(store.queries.load(), 1);
  clock->Advance(iv.stop_after);
  ASSERT_TRUE(eventually([&] { return s->finishes() == 1; }));
  EXPECT_FALSE(s->end);  // a normal end after the quiet hour
  EXPECT_EQ(hub.Open(), 0u);
}
