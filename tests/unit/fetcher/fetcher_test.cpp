// The fetcher's URIs and the requests it and the token client send, seen by
// a small local server.
#include "sync/fetcher/fetcher.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/local_server.h"
#include "platform/percent.h"

using namespace std::chrono_literals;
using platform::Context;
using testing_support::LocalServer;

namespace {

// Checks the addresses the fetcher builds and the requests that go out when it fetches pages. The
// address tests compare strings only; the request tests run against a local server whose handler
// copies each request, then answers the token path with a fixed token and other paths with a small
// page. The tests read those copies under the mutex the handler fills them with. Times are built
// as UTC, so the expected dates do not depend on the machine's time zone, and milliseconds are
// added afterwards because a tm holds whole seconds.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST(FetcherUri, FullAndIncremental) {
  fetcher::Bc_fetcher f;
  f.Base_uri = fetcher::Make_base_uri("https://api.businesscentral.dynamics.com/", "T", "production", "C");
  EXPECT_EQ(f.Base_uri,
            "https://api.businesscentral.dynamics.com/v2.0/T/production/api/zanthic/custom/v1.0/companies(C)/");
  // The name is appended as it is, so the base address must end with a slash.
  EXPECT_EQ(f.Uri_full("customer"), f.Base_uri + "customer");
  // Fractions are cut towards the past, also before 1970. The row with 23:59:59.500 lies half a
  // second before the epoch; cutting towards zero would give 1970-01-01T00:00:00Z instead of
  // 23:59:59 the day before.
  struct Case {
    platform::Time t;
    const char* filter;
  } cases[] = {
      {platform::ToTime(utc(2024, 5, 1, 13, 45, 0)), "system_modified_at%20gt%202024-05-01T13:45:00Z"},
      // dropped, not rounded
      {platform::ToTime(utc(2024, 5, 1, 13, 45, 0, 999)), "system_modified_at%20gt%202024-05-01T13:45:00Z"},
      {platform::ToTime(utc(1969, 12, 31, 23, 59, 59, 500)), "system_modified_at%20gt%201969-12-31T23:59:59Z"},
      {platform::ToTime(utc(2000, 2, 29, 0, 0, 0)), "system_modified_at%20gt%202000-02-29T00:00:00Z"},
      // Beyond what a nanosecond clock holds (1677-09-21 to 2262-04-11): the
      // zero time of rows without a modified time, and the far ends.
      {platform::kZeroTime, "system_modified_at%20gt%200001-01-01T00:00:00Z"},
      {*platform::TimeFromUnix(-9223372037, 0), "system_modified_at%20gt%201677-09-21T00:12:43Z"},
      {*platform::TimeFromUnix(9223372037, 0), "system_modified_at%20gt%202262-04-11T23:47:17Z"},
      {*platform::TimeFromUnix(9234000000, 500), "system_modified_at%20gt%202262-08-13T00:00:00Z"},
      {platform::kMaxTime, "system_modified_at%20gt%209999-12-31T23:59:59Z"},
  };
  // The filter asks for times strictly after the given second. For 13:45:00.999 it says 13:45:00,
  // so a row changed within that second may match again, whereas rounding up to 13:45:01 would
  // skip rows changed just before it.
  for (const auto& tc : cases)
    EXPECT_EQ(f.Uri_incremental("customer", tc.t), f.Base_uri + "customer?$filter=" + tc.filter);
}

// A token endpoint and an API on one local server, recording what they get.
struct Recorder {
  // Guards got, which the server's handler fills and the test reads.
  std::mutex mu;
  // Copies in order of arrival; the tests pick requests by position.
  std::vector<platform::http::Request> got;
  void operator()(platform::http::ResponseWriter& w, platform::http::Request& r) {
    {
      // The inner block releases the lock before the answer is written, so writing to a slow
      // client does not hold up other requests.
      std::lock_guard lk(mu);
      got.push_back(r);
    }
    // Only the end is compared, since the login base and the tenant id come before it.
    if (r.path.ends_with("/oauth2/v2.0/token")) {
      w.WriteHeader(200);
      // A failed write shows in what the fetcher gets, which the tests check.
      (void)w.Write(R"({"token_type":"Bearer","expires_in":3599,"access_token":"tok-123"})");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(R"({"value":[{"b":"_x0042_","a":""}]})");
  }
};

// Decodes an application/x-www-form-urlencoded body.
std::map<std::string, std::string> form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    // Without another '&' amp is npos, and substr then takes all that is left, so the last pair
    // needs no special case.
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    // Decoding comes after splitting. An encoded '&' or '=' inside a value, as in the secret used
    // below, would otherwise be taken for a separator.
    auto key = platform::FormDecode(pair.substr(0, eq));
    auto value = platform::FormDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    EXPECT_TRUE(key && value) << pair;
    // A key that occurs twice keeps its last value.
    if (key && value) out[*key] = *value;
    body = amp == std::string_view::npos ? "" : body.substr(amp + 1);
  }
  return out;
}

TEST(FetcherRequests, SendTheTokenRequestAndThePageRequestAsAgreed) {
  Recorder rec;
  // std::ref makes the server call this very object; a Recorder cannot be copied because of its
  // mutex. It is declared before the server, so it is destroyed after it.
  LocalServer s(std::ref(rec));
  // Several of these characters mean something in a form body: '+' stands for a space, '&' and '='
  // separate, '%' starts an escape. The secret comes back whole only if it was encoded properly.
  const std::string secret = "s3cr+t &=%/é";
  filer::Ms_client_options mo;
  mo.login_base_url = s.Url("/login/");
  auto mc = std::make_shared<filer::Ms_client>(
      filer::Ms_client_config{config::Uid("11111111-2222-3333-4444-555555555555"),
                              config::Uid("66666666-7777-8888-9999-000000000000"), secret},
      filer::BC_SCOPE, mo);

  // Both rounds share one token client, so the second fetch must reuse the first one's token. That
  // makes three requests in all, not four.
  for (int64_t size : {int64_t(0), int64_t(5000)}) {
    fetcher::Bc_fetcher f;
    f.Ms_client = mc;
    f.client = std::make_shared<platform::http::Client>();
    f.Base_uri = fetcher::Make_base_uri(s.Url(""), "T", "E", "C");
    f.Max_fetch_size = size;
    auto page = f.Fetch_clean_json_data(Context::Background(), f.Uri_full("customer"));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(*page, R"({"value":[{"b":"B"}]})");
  }
  std::lock_guard lk(rec.mu);
  // The positions 0 to 2 are read below, so a shorter list must end the test here.
  ASSERT_EQ(rec.got.size(), 3u) << "one token request, then two pages";
  const auto& tok = rec.got[0];
  EXPECT_EQ(tok.method, "POST");
  EXPECT_EQ(tok.path, "/login/11111111-2222-3333-4444-555555555555/oauth2/v2.0/token");
  EXPECT_EQ(tok.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  auto fields = form(tok.body);
  EXPECT_EQ(fields["client_secret"], secret);
  EXPECT_EQ(fields["client_id"], "66666666-7777-8888-9999-000000000000");
  EXPECT_EQ(fields["scope"], "https://api.businesscentral.dynamics.com/.default");
  EXPECT_EQ(fields["grant_type"], "client_credentials");

  for (int i : {1, 2}) {
    const auto& pg = rec.got[i];
    EXPECT_EQ(pg.method, "GET");
    EXPECT_EQ(pg.path, "/v2.0/T/E/api/zanthic/custom/v1.0/companies(C)/customer");
    EXPECT_EQ(pg.headers.Get("Authorization"), "Bearer tok-123");
    EXPECT_EQ(pg.headers.Get("Content-Type"), "application/json");
  }
  // The first page was fetched with a size of 0, which means that no page size is asked for.
  EXPECT_FALSE(rec.got[1].headers.Has("Prefer"));
  EXPECT_EQ(rec.got[2].headers.Get("Prefer"), "odata.maxpagesize=5000");
}

TEST(FetcherRequests, AMalformedUriFailsAtOnce) {
  Recorder rec;
  LocalServer s(std::ref(rec));
  fetcher::Bc_fetcher f;
  f.client = std::make_shared<platform::http::Client>();
  f.Base_uri = fetcher::Make_base_uri(s.Url(""), "T", "E", "C");
  // No Ms_client was set, and the recorder must stay empty: the address is refused before any
  // request goes out.
  auto r = f.Fetch_data(Context::Background(), "::not a uri::");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to create request: ")) << r.error().message();
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.got.empty());
}

}  // namespace
