// The fetcher against the simulator over real HTTP: whole tables page by page
// reconciled exactly with what the simulator holds, the modified-since
// filter, retries and their waits, every fault, and cancellation.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <thread>

#include "platform/time.h"
#include "sim_fixture.h"
#include "sync/fetcher/clean.h"

using namespace source_test;
using namespace std::chrono_literals;
using platform::Context;

namespace {

// One page as the tests look at it. Rows are held as text, so two tables compare equal only when
// every record matches character for character and in the same order.
struct Page {
  std::vector<std::string> rows;  // each record as cleaned JSON
  std::string next;
  // Tells a page with no "value" list from one whose list is empty; rows is empty in both cases.
  bool has_value = false;
};

// Takes the output of the cleaning step, not a raw response. Text that does not parse fails the
// test, while an absent "value" or next link is left for the caller to judge, because some faults
// produce such pages on purpose.
Page parse_page(const std::string& cleaned) {
  Page p;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(simdjson::padded_string(cleaned)).get(doc), simdjson::SUCCESS) << cleaned.substr(0, 200);
  simdjson::dom::array rows;
  // A "value" that is not an array takes the same path as a missing one: has_value stays false and
  // rows stays empty.
  if (doc["value"].get(rows) == simdjson::SUCCESS) {
    p.has_value = true;
    // Minifying drops whitespace between tokens, so spacing cannot cause a mismatch, but key order
    // and the spelling of values still count. The result is an owned string and outlives the local
    // parser.
    for (auto r : rows) p.rows.push_back(simdjson::minify(r));
  }
  std::string_view next;
  if (doc["@odata.nextLink"].get(next) == simdjson::SUCCESS) p.next = next;
  return p;
}

// Every record of a table, following next links; the pages seen.
std::vector<std::string> read_table(fetcher::Bc_fetcher& f, const std::string& first, int* pages = nullptr) {
  std::vector<std::string> all;
  std::string uri = first;
  int n = 0;
  while (!uri.empty()) {
    auto page = f.Fetch_clean_json_data(Context::Background(), uri);
    EXPECT_TRUE(page) << page.error().message();
    // A failed fetch is recorded by the expectation above and ends the loop, so the caller gets
    // the rows read so far and its own comparison may fail as well.
    if (!page) break;
    Page p = parse_page(*page);
    all.insert(all.end(), p.rows.begin(), p.rows.end());
    uri = p.next;
    // Guards against next links that run in a circle: the loop gives up after page 10001 instead
    // of hanging the test.
    if (++n > 10000) break;
  }
  if (pages) *pages = n;
  return all;
}

class Fetcher : public SimTest {};

TEST_F(Fetcher, ReadsWholeTablesExactlyAsServedWithOneToken) {
  auto f = make_fetcher();
  // A small page size makes the tables span several pages, so following next links is exercised
  // too. It is set before Uri_full is called.
  f->Max_fetch_size = 7;
  for (const char* table : {"customer", "gl_entry", "sales_line"}) {
    int pages = 0;
    auto rows = read_table(*f, f->Uri_full(table), &pages);
    // What the simulator holds, through the same cleaning: numbers beyond
    // 2^53, decimals and encoded texts must come through unchanged.
    auto want = fetcher::clean_removing_json_elements(sim_->Rows_json(table));
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(want) << want.error().message();
    Page w = parse_page(*want);
    // Without this, an empty table would match an empty read and prove nothing.
    ASSERT_FALSE(w.rows.empty()) << table;
    EXPECT_EQ(rows, w.rows) << table;
    // Adding 6 before dividing rounds up: 14 rows give 20 / 7 = 2 pages, 15 rows give 21 / 7 = 3.
    // A full last page must therefore not be followed by an extra empty one.
    EXPECT_EQ(pages, int((w.rows.size() + 6) / 7)) << table << ": pages of at most 7 rows";
  }
  auto st = sim_->Get_stats();
  EXPECT_EQ(st.token_requests, 1) << "one token serves every page while recent";
  EXPECT_EQ(st.unauthorized, 0);
}

// Milliseconds since 1970 of a record's "system_modified_at".
int64_t modified_ms(const std::string& row) {
  simdjson::dom::parser p;
  std::string_view t;
  EXPECT_EQ(p.parse(simdjson::padded_string(row))["system_modified_at"].get(t), simdjson::SUCCESS) << row;
  auto parsed = platform::ParseRfc3339(t);
  EXPECT_TRUE(parsed) << t;
  // Anything finer than a millisecond is cut off: 5 s and 123456789 ns become 5123. A time that
  // does not parse has already failed the test and counts as 0.
  return parsed ? parsed->sec * 1000 + parsed->nsec / 1'000'000 : 0;
}

// Takes the latest change time of a first full read as the mark, changes the simulator's data,
// then compares an incremental read with the same selection made by hand from the full table.
TEST_F(Fetcher, ModifiedSinceFilterReturnsOnlyLaterRecords) {
  auto f = make_fetcher();
  auto before = read_table(*f, f->Uri_full("customer"));
  ASSERT_FALSE(before.empty());
  int64_t prior = 0;
  for (const auto& r : before) prior = std::max(prior, modified_ms(r));
  auto tick = sim_->Mutate(0.3);
  size_t changed_count = 0;
  for (const auto& t : tick.tables)
    if (t.api_name == "customer") changed_count = t.inserted.size() + t.updated.size();
  // If the change missed this table, the comparisons below could pass without showing that changed
  // records are returned.
  ASSERT_GT(changed_count, 0u);

  // The prior time carries milliseconds; the filter drops them, so records of
  // that same second come again (never fewer).
  auto prior_tp = platform::Time(std::chrono::milliseconds(prior));
  auto got = read_table(*f, f->Uri_incremental("customer", prior_tp));
  auto all = parse_page(*fetcher::clean_removing_json_elements(sim_->Rows_json("customer"))).rows;
  std::vector<std::string> want;
  // Integer division cuts the mark to its whole second: 12345 becomes 12000. The comparison is
  // strict, so a record at 12000 is left out while one at 12001 is wanted, even though it is older
  // than the mark.
  for (const auto& r : all)
    if (modified_ms(r) > prior / 1000 * 1000) want.push_back(r);
  // Both sides are sorted so that only the set of records is compared, not the order in which the
  // filtered read returns them.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // At least, not exactly: unchanged records from the same second as the mark may come along with
  // the changed ones.
  EXPECT_GE(got.size(), changed_count);
}

struct FaultCase {
  const char* name;
  sim::Fault fault;
  bool ok;
  int64_t page_requests;  // requests the fetch made
  const char* error;      // part of the error text when !ok
};

// Builds a fault for requests to the customer table only, so a test that uses it unchanged must
// fetch that table. A count of -1 keeps the fault on for every request; a positive count lets
// requests succeed once it is used up.
sim::Fault fault(sim::Fault_kind kind, int status = 500, int64_t count = -1) {
  sim::Fault f;
  f.face = "bc";
  f.target = "customer";
  f.kind = kind;
  f.status = status;
  f.count = count;
  return f;
}

// Each case makes one fetch and checks both the outcome and the exact number of requests, which is
// what separates a retried failure from a final one.
TEST_F(Fetcher, RetriesPassingFailuresAndStopsOnFinalOnes) {
  using K = sim::Fault_kind;
  auto retry_after = fault(K::Status, 429, 2);
  retry_after.retry_after_s = 0;  // asks for less than our own wait: ours stands
  // A fetch has six attempts in all. Five 503 answers still end well because the sixth request
  // gets the 200, while an endless 503 stops after the same six. Cases with one request and no
  // success are those where a retry is not wanted.
  const FaultCase cases[] = {
      {"404 is final", fault(K::Status, 404), false, 1, "api request failed with status: 404 for uri: "},
      {"401 is final", fault(K::Status, 401), false, 1, "api request failed with status: 401 for uri: "},
      {"408 twice then 200", fault(K::Status, 408, 2), true, 3, ""},
      {"429 with Retry-After twice then 200", retry_after, true, 3, ""},
      {"500 then 200", fault(K::Status, 500, 1), true, 2, ""},
      {"503 five times then 200", fault(K::Status, 503, 5), true, 6, ""},
      {"503 always", fault(K::Status, 503), false, 6, "api request failed with status: 503 after 6 attempts for uri: "},
      {"connection reset then 200", fault(K::Reset, 0, 1), true, 2, ""},
      {"connection reset always", fault(K::Reset), false, 6, "failed to execute request after 6 attempts: GET "},
      {"malformed JSON", fault(K::Malformed_json), false, 1, "invalid JSON at byte"},
      {"top level is a list", fault(K::Not_object), false, 1, "page is not a JSON object"},
  };
  for (const auto& tc : cases) {
    // The request count at the end of the loop is exact, so requests made by an earlier case must
    // not be included.
    sim_->Reset();
    set_fault(tc.fault);
    auto f = make_fetcher();
    auto uri = f->Uri_full("customer");
    auto got = f->Fetch_clean_json_data(Context::Background(), uri);
    EXPECT_EQ(bool(got), tc.ok) << tc.name << ": " << (got ? "" : got.error().message());
    if (!tc.ok && !got) {
      EXPECT_NE(got.error().message().find(tc.error), std::string::npos) << tc.name << ": " << got.error().message();
      // Only failures of the request itself are checked for the prefix naming the uri. The two
      // cases about page content expect a message from the cleaning step and are left out here.
      bool fetch_error =
          std::string_view(tc.error).starts_with("api") || std::string_view(tc.error).starts_with("failed");
      if (fetch_error) {
        EXPECT_TRUE(got.error().message().starts_with("failed to fetch data from uri " + uri + ": "))
            << got.error().message();
      }
    }
    if (got) {
      EXPECT_FALSE(parse_page(*got).rows.empty()) << tc.name;
    }
    // For malformed or non-object pages this is 1: the response arrived, so the content error is
    // not retried.
    EXPECT_EQ(sim_->Get_stats().page_requests, tc.page_requests) << tc.name;
  }
}

// These pages are unusual but still JSON objects, so the fetch must succeed and leave judging
// their content to whoever reads the page.
TEST_F(Fetcher, PagesOfOddShapesReachTheCopierAsTheyAre) {
  using K = sim::Fault_kind;
  {
    set_fault(fault(K::Missing_value));
    auto got = make_fetcher()->Fetch_clean_json_data(Context::Background(), make_fetcher()->Uri_full("customer"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(parse_page(*got).has_value);
  }
  {
    sim_->Reset();
    set_fault(fault(K::Wrong_type));
    auto f = make_fetcher();
    auto got = f->Fetch_clean_json_data(Context::Background(), f->Uri_full("customer"));
    ASSERT_TRUE(got) << got.error().message();
  }
  {
    sim_->Reset();
    set_fault(fault(K::Empty_first_page));
    auto f = make_fetcher();
    auto got = f->Fetch_clean_json_data(Context::Background(), f->Uri_full("customer"));
    ASSERT_TRUE(got) << got.error().message();
    Page p = parse_page(*got);
    EXPECT_TRUE(p.has_value);
    EXPECT_TRUE(p.rows.empty());
    // An empty page that still has a next link is not the end of the table; a reader that stopped
    // on zero rows would lose all records.
    ASSERT_FALSE(p.next.empty());
    // The fault has no limit on its count, so it is lifted before the link is followed. The
    // remaining pages must then hold the whole table.
    sim_->Set_faults({});
    auto want = parse_page(*fetcher::clean_removing_json_elements(sim_->Rows_json("customer")));
    EXPECT_EQ(read_table(*f, p.next), want.rows);
  }
}

TEST_F(Fetcher, NeverFollowsANextLinkToAnotherHost) {
  auto fl = fault(sim::Fault_kind::Foreign_next_link);
  fl.host = "127.0.0.2:" + std::to_string(sim_->Port());  // same port, another host
  set_fault(fl);
  auto f = make_fetcher();
  auto first = f->Fetch_clean_json_data(Context::Background(), f->Uri_full("customer"));
  ASSERT_TRUE(first) << first.error().message();
  Page p = parse_page(*first);
  ASSERT_FALSE(p.next.empty());
  // Counted after the first page, which is a legitimate request, so that any difference afterwards
  // comes from the foreign link alone.
  auto before = sim_->Get_stats();
  auto next = f->Fetch_clean_json_data(Context::Background(), p.next);
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().message().find("not on the Business Central API host"), std::string::npos)
      << next.error().message();
  auto after = sim_->Get_stats();
  EXPECT_EQ(after.requests, before.requests) << "nothing may be sent, the token least of all";

  // Another scheme or port of the same host is refused as well.
  for (std::string other :
       {"https://127.0.0.1:" + std::to_string(sim_->Port()) + "/x", std::string("http://127.0.0.1:1/x")}) {
    // The first address differs in scheme and keeps the simulator's port; the second keeps http
    // and changes the port. Matching the host name alone would let both through.
    auto r = f->Fetch_data(Context::Background(), other);
    ASSERT_FALSE(r) << other;
    EXPECT_NE(r.error().message().find("not on the Business Central API host"), std::string::npos);
  }
}

// A refused credential uses up all six attempts on the token, and no page is requested without
// one. The error must explain the refusal without repeating the secret it was given.
TEST_F(Fetcher, TokenFailuresAreRetriedAndNeverShowTheSecret) {
  auto f = make_fetcher("wrong-secret-value");
  auto got = f->Fetch_clean_json_data(Context::Background(), f->Uri_full("customer"));
  ASSERT_FALSE(got);
  const auto& msg = got.error().message();
  EXPECT_NE(msg.find("failed to acquire token after 6 attempts: failed to acquire token using silent(existing) and "
                     "by credential: token endpoint answered status 401: invalid_client"),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("wrong-secret-value"), std::string::npos) << msg;
  auto st = sim_->Get_stats();
  EXPECT_EQ(st.token_requests, 6);
  EXPECT_EQ(st.page_requests, 0);
}

TEST_F(Fetcher, WaitsAreThreeSecondsDoubledPerAttempt) {
  // With a 3 s base, the wait before each retry doubles. Six attempts have five waits between
  // them, so a failure that lasts adds up to 3 + 6 + 12 + 24 + 48 = 93 s.
  struct Case {
    int status;
    int64_t count;  // failing requests before a 200; -1 all
    bool ok;
    std::chrono::seconds waited;
  } cases[] = {
      {503, 1, true, 3s},
      {429, 3, true, 3s + 6s + 12s},
      {429, -1, false, 93s},
      {500, -1, false, 93s},
  };
  for (const auto& tc : cases) {
    sim_->Reset();
    set_fault(fault(sim::Fault_kind::Status, tc.status, tc.count));
    auto f = make_fetcher();
    f->retry_base_delay = 3s;
    // Waits are measured on this manual clock instead of in real time, which lets the test demand
    // an exact total.
    auto clock = std::make_shared<platform::ManualTimeSource>(platform::TimeSource::WallTime{},
                                                              platform::ManualTimeSource::Mode::Jump);
    f->time = clock;
    auto got = f->Fetch_data(Context::Background(), f->Uri_full("customer"));
    EXPECT_EQ(bool(got), tc.ok) << tc.status << ": " << (got ? "" : got.error().message());
    EXPECT_EQ(clock->Elapsed(), tc.waited) << tc.status;
    if (!tc.ok && !got) {
      EXPECT_NE(got.error().message().find("status: " + std::to_string(tc.status) + " after 6 attempts"),
                std::string::npos);
    }
  }
}

// A 429 or 503 with Retry-After waits what the source asks, never less than
// our own wait, and never past the time the fetch has left; anything else,
// or a value that does not read, leaves our own wait.
TEST_F(Fetcher, RetryAfterWaitsWhatTheSourceAsks) {
  struct Case {
    const char* name;
    int status;
    int seconds;       // Retry-After in seconds, -1: none
    std::string text;  // or as it is
    std::chrono::seconds waited;
    std::chrono::milliseconds time_left{0};  // 0: no deadline
  };
  // The clock starts at a default WallTime, so the date 20 seconds after the start of 1970 asks
  // for 20 s, and the one at its very start asks for nothing, leaving the fetcher's own 3 s.
  const Case cases[] = {
      {"429 asks longer", 429, 10, "", 10s},
      {"503 asks longer", 503, 20, "", 20s},
      {"asks less than our own wait", 429, 1, "", 3s},
      {"a date", 429, -1, "Thu, 01 Jan 1970 00:00:20 GMT", 20s},
      {"a date in the past", 503, -1, "Thu, 01 Jan 1970 00:00:00 GMT", 3s},
      {"absent", 429, -1, "", 3s},
      {"malformed", 429, -1, "in a while", 3s},
      {"on another status it is not read", 500, 10, "", 3s},
      {"huge: a day at most", 429, -1, "99999999999999", 24h},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim_->Reset();
    // A single failing answer means exactly one wait, so the elapsed time is that wait and nothing
    // else.
    auto fl = fault(sim::Fault_kind::Status, tc.status, 1);
    fl.retry_after_s = tc.seconds;
    fl.retry_after_text = tc.text;
    set_fault(fl);
    auto f = make_fetcher();
    f->retry_base_delay = 3s;
    auto clock = std::make_shared<platform::ManualTimeSource>(platform::TimeSource::WallTime{},
                                                              platform::ManualTimeSource::Mode::Jump);
    f->time = clock;
    auto got = f->Fetch_data(Context::Background(), f->Uri_full("customer"));
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(clock->Elapsed(), tc.waited);
    EXPECT_EQ(sim_->Get_stats().page_requests, 2);
  }

  // Huge, with little time left: the wait ends with the fetch's time.
  sim_->Reset();
  auto fl = fault(sim::Fault_kind::Status, 429);
  fl.retry_after_text = "86400";
  set_fault(fl);
  auto f = make_fetcher();
  f->retry_base_delay = 3s;
  auto clock = std::make_shared<platform::ManualTimeSource>(platform::TimeSource::WallTime{},
                                                            platform::ManualTimeSource::Mode::Jump);
  f->time = clock;
  // The deadline has to come from the same manual clock as the waits; one on real time would not
  // see 30 simulated seconds pass.
  auto [ctx, cancel] = clock->WithTimeout(Context::Background(), 30s);
  platform::CancelOnExit guard{cancel};
  auto got = f->Fetch_data(ctx, f->Uri_full("customer"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::IsDeadlineExceeded(got.error())) << got.error().message();
  EXPECT_EQ(clock->Elapsed(), 30s);
  // The day-long wait is cut at the deadline, and the fetch ends there without a second attempt.
  EXPECT_EQ(sim_->Get_stats().page_requests, 1);
}

// Every worker shares the run's fetcher: past its cap, fetches wait their
// turn instead of reaching the source.
TEST_F(Fetcher, RequestsInFlightStayUnderTheCap) {
  auto slow = fault(sim::Fault_kind::Slow);
  slow.target = "";
  // The delay keeps requests open long enough to overlap, so the sixteen threads really do press
  // against the cap.
  slow.delay_ms = 100;
  set_fault(slow);
  auto f = make_fetcher();
  // Set before any thread starts, as all of them share this fetcher.
  f->Max_in_flight = 3;
  const std::vector<std::string> tables{"customer",  "vendor",     "item",      "gl_account", "gl_entry", "sales_line",
                                        "vat_entry", "currency",   "customer",  "vendor",     "item",     "gl_account",
                                        "gl_entry",  "sales_line", "vat_entry", "currency"};
  // Sized up front so each thread writes only its own element: no lock is needed, and nothing
  // reallocates while threads run.
  std::vector<std::vector<std::string>> got(tables.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < tables.size(); i++)
    ts.emplace_back([&, i] { got[i] = read_table(*f, f->Uri_full(tables[i])); });
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < tables.size(); i++) {
    auto want = parse_page(*fetcher::clean_removing_json_elements(sim_->Rows_json(tables[i])));
    EXPECT_EQ(got[i], want.rows) << tables[i];
  }
  // Equality checks both directions: the cap is not exceeded, and it is also reached, so fetches
  // do run in parallel.
  EXPECT_EQ(f->in_flight->Most(), 3);
  EXPECT_EQ(sim_->Get_stats().max_in_flight, 3) << "as the source saw it";
}

// A source that lets a token have 5 requests in flight: 16 workers on one
// fetcher at its default cap never see a 429.
class Fetcher_limited_source : public SimTest {
  void customize(sim::Options& o) override {
    o.shaping.max_in_flight = 5;
    o.shaping.latency_ms = 20;
  }
};

TEST_F(Fetcher_limited_source, SixteenWorkersAtTheDefaultCapProvokeNo429) {
  auto f = make_fetcher();
  // The test speaks for the default cap only, so it stops if the fixture hands out a fetcher set
  // otherwise.
  ASSERT_EQ(f->Max_in_flight, fetcher::DEFAULT_MAX_IN_FLIGHT);
  f->Max_fetch_size = 4;
  const std::vector<std::string> tables{"customer", "vendor",     "item",      "gl_account",
                                        "gl_entry", "sales_line", "vat_entry", "currency"};
  std::vector<std::thread> ts;
  // Sixteen workers over eight tables means each table is read twice. The rows are dropped, but
  // read_table still fails the test when a fetch fails.
  for (int i = 0; i < 16; i++) ts.emplace_back([&, i] { (void)read_table(*f, f->Uri_full(tables[i % 8])); });
  for (auto& t : ts) t.join();
  auto st = sim_->Get_stats();
  EXPECT_EQ(st.throttled, 0);
  EXPECT_LE(st.max_in_flight, 5);
}

// Compressed pages: asked for on every request, read back exactly as the
// plain ones; a compressed body cut short or corrupted fails that attempt,
// which is tried again, and says what went wrong when every attempt does.
class Fetcher_gzip : public SimTest {
  void customize(sim::Options& o) override { o.shaping.gzip = true; }
};

TEST_F(Fetcher_gzip, PagesAreCompressedAndReadBackExactly) {
  auto f = make_fetcher();
  f->Max_fetch_size = 7;
  for (const char* table : {"customer", "gl_entry", "sales_line"}) {
    auto rows = read_table(*f, f->Uri_full(table));
    auto want = parse_page(*fetcher::clean_removing_json_elements(sim_->Rows_json(table)));
    EXPECT_EQ(rows, want.rows) << table;
  }
  auto st = sim_->Get_stats();
  EXPECT_GT(st.page_requests, 0);
  // Every page went compressed: the wire carried well under the plain bytes.
  EXPECT_LT(st.bytes_on_wire * 2, st.bytes_served) << st.bytes_on_wire << " of " << st.bytes_served;

  struct Case {
    sim::Fault_kind kind;
    int64_t count;
    bool ok;
    int64_t requests;
  };
  // The count decides the outcome: one damaged body costs one extra request, two cost two, and
  // endless damage uses up all six attempts.
  const Case cases[] = {{sim::Fault_kind::Gzip_cut, 1, true, 2},
                        {sim::Fault_kind::Gzip_corrupt, 2, true, 3},
                        {sim::Fault_kind::Gzip_cut, -1, false, 6},
                        {sim::Fault_kind::Gzip_corrupt, -1, false, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sim::Fault_kind_name(c.kind)) + " x" + std::to_string(c.count));
    sim_->Reset();
    set_fault(fault(c.kind, 200, c.count));
    auto got = f->Fetch_clean_json_data(Context::Background(), f->Uri_full("customer"));
    EXPECT_EQ(bool(got), c.ok) << (got ? "" : got.error().message());
    if (got) {
      auto want = parse_page(*fetcher::clean_removing_json_elements(sim_->Rows_json("customer")));
      // A single fetch returns one page, and this fetcher still asks for at most 7 rows, so the
      // comparison with the whole table relies on customer fitting in one page.
      EXPECT_EQ(parse_page(*got).rows, want.rows);
    } else {
      // A damaged body is reported like a failed transfer, not as an "api request failed" status,
      // since the answer's status is not what went wrong.
      EXPECT_NE(got.error().message().find("failed to execute request after 6 attempts: "), std::string::npos)
          << got.error().message();
    }
    EXPECT_EQ(sim_->Get_stats().page_requests, c.requests);
  }
}

TEST_F(Fetcher, CancellationEndsTheFetchAtOnceAndStaysRecognisable) {
  // Runs one fetch that is cancelled from another thread after 300 ms. The fault and the base
  // delay together decide what the fetch is doing at that moment, and requests is the count
  // expected in the end.
  auto check_cancel = [&](sim::Fault fl, std::chrono::milliseconds base_delay, int64_t requests) {
    sim_->Reset();
    set_fault(fl);
    auto f = make_fetcher();
    f->retry_base_delay = base_delay;
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // The handle is copied by an init capture because before C++20 a structured binding could not
    // be captured directly.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto got = f->Fetch_clean_json_data(ctx, f->Uri_full("customer"));
    auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the first ASSERT, which returns from the lambda on failure: destroying a
    // thread that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(got);
    // The error gains a prefix with the uri on its way out, yet it must still be recognised as a
    // cancellation and not just as text.
    EXPECT_TRUE(platform::IsCanceled(got.error())) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("failed to fetch data from uri ")) << got.error().message();
    // Generous for slow machines, yet far below the 60 s that the slow body or the retry wait
    // would otherwise take.
    EXPECT_LT(took, 20s);
    EXPECT_EQ(sim_->Get_stats().page_requests, requests);
  };
  // In the middle of a transfer: half a page sent, the rest held back.
  auto slow = fault(sim::Fault_kind::Slow);
  slow.delay_ms = 60000;
  slow.mid_body = true;
  check_cancel(slow, 5ms, 1);
  // While the server holds the request without answering.
  check_cancel(fault(sim::Fault_kind::Hang), 5ms, 1);
  // During the wait between attempts: no further request.
  check_cancel(fault(sim::Fault_kind::Status, 503), 60s, 1);

  // A deadline reads as a deadline.
  sim_->Reset();
  set_fault(fault(sim::Fault_kind::Hang));
  auto f = make_fetcher();
  // This deadline runs on real time, unlike the manual clock of the Retry-After test, so the fetch
  // really is stuck for 300 ms.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
  platform::CancelOnExit guard{cancel};
  auto got = f->Fetch_data(ctx, f->Uri_full("customer"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::IsDeadlineExceeded(got.error())) << got.error().message();
}

TEST_F(Fetcher, ServesConcurrentTablesFromOneFetcher) {
  auto f = make_fetcher();
  f->Max_fetch_size = 5;
  const char* tables[] = {"customer", "gl_entry", "sales_line", "vat_entry"};
  // One slot per thread, created before they start, so the results need no lock. They are read
  // only after every thread has been joined.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&, i] { got[i] = read_table(*f, f->Uri_full(tables[i])); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 4; i++) {
    auto want = parse_page(*fetcher::clean_removing_json_elements(sim_->Rows_json(tables[i])));
    EXPECT_EQ(got[i], want.rows) << tables[i];
  }
  // Threads that start together may each ask for a token before one is available to share, so up
  // to one per thread is accepted; a token for every page would exceed it once more than four
  // pages are read.
  EXPECT_LE(sim_->Get_stats().token_requests, 4);
}

}  // namespace
