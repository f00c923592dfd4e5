// The simulator over real HTTP: tokens, pages, paging, the modified-since
// filter, determinism, mutation reconciliation, every fault, Power BI, and the
// shaping that makes it look far away (latency, bandwidth, production rate,
// in-flight and rate limits, gzip).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "platform/clock.h"
#include "platform/percent.h"
#include "platform/time.h"
#include "sync/bc/metadata.h"
#include "sync/bc/table_copier.h"
#include "tests/sim/http_get.h"
#include "tools/sim/sim.h"

using simtest::Reply;

namespace {

// Milliseconds since 1970 of an RFC 3339 time (texts with and without a fraction do not sort as text).
int64_t ms_of(const std::string& t) {
  // The fraction is cut to whole milliseconds. A text that can't be parsed records a failure and
  // counts as 0, so a comparison can still go on.
  auto p = platform::ParseRfc3339(t);
  EXPECT_TRUE(p) << t;
  return p ? p->sec * 1000 + p->nsec / 1'000'000 : 0;
}

// Row lists compared without printing thousands of rows on failure.
#define EXPECT_SAME_ROWS(a, b)                \
  do {                                        \
    EXPECT_EQ((a).size(), (b).size());        \
    EXPECT_TRUE((a) == (b)) << "rows differ"; \
  } while (0)

// Elements and string views taken from doc point into memory that the parser owns, so they are
// valid only as long as this object. Check ok before using doc.
struct Json {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  bool ok = false;
  // simdjson's get() returns an error code that is zero on success, hence the negation. For the
  // same reason the tests wrap get() in ASSERT_FALSE when a value must be there.
  explicit Json(const std::string& text) { ok = !parser.parse(text).get(doc); }
};

class Sim : public ::testing::Test {
 protected:
  // Assigning to sim_ destroys an earlier simulator only after the new one has started. Tests that
  // don't want the two to overlap reset sim_ first.
  void start(sim::Options o = {}) {
    o.quiet = true;
    auto s = sim::Simulator::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    sim_ = std::move(*s);
  }
  // Tests that need other settings drop this simulator and start their own.
  void SetUp() override {
    sim::Options o;
    o.model.rows = 40;
    start(o);
  }

  std::string token_url(const std::string& tenant = "tenant-1") const {
    return sim_->Base_url() + "/" + tenant + "/oauth2/v2.0/token";
  }
  // Only the values are form-encoded, as the keys used here need no escaping. Leaving a field out
  // of the map leaves it out of the request, which the error cases rely on.
  Reply token_request(const std::map<std::string, std::string>& fields) const {
    std::string body;
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + k + "=" + platform::FormEncode(v);
    return simtest::Post(token_url(), body, {"Content-Type: application/x-www-form-urlencoded"});
  }
  // Any failure gives an empty string, so a test can assert on the result. page() keeps nothing in
  // that case and asks again the next time.
  std::string token(std::string_view scope = sim::kBc_scope) const {
    Reply r = token_request({{"grant_type", "client_credentials"},
                             {"client_id", "11111111-1111-1111-1111-111111111111"},
                             {"client_secret", "sim-secret"},
                             {"scope", std::string(scope)}});
    Json j(r.body);
    std::string_view t;
    if (r.status != 200 || !j.ok || j.doc["access_token"].get(t)) return "";
    // Copied because the view points into j, which ends with this function.
    return std::string(t);
  }
  // Fetches a token on first use and keeps it, so the pages of a test share one token and whatever
  // is counted per token. With max_page 0 no Prefer header is sent. It writes bc_token_, so it
  // must not be called from several threads.
  Reply page(const std::string& url, int max_page = 0, long timeout_ms = 10000) {
    if (bc_token_.empty()) bc_token_ = token();
    std::vector<std::string> h{"Authorization: Bearer " + bc_token_};
    if (max_page) h.push_back("Prefer: odata.maxpagesize=" + std::to_string(max_page));
    return simtest::Get(url, h, timeout_ms);
  }
  // A page asked with a token of its own choosing and extra header lines.
  Reply page_as(const std::string& tok, const std::string& table, std::vector<std::string> headers = {},
                long timeout_ms = 30000) {
    headers.push_back("Authorization: Bearer " + tok);
    return simtest::Get(table_url(table), headers, timeout_ms);
  }
  // A simulator of other settings; tokens of the one before are no good there.
  void restart(sim::Options o) {
    // Both steps belong together: with the cached token left in place, page() would send it to the
    // new simulator and get 401.
    sim_.reset();
    bc_token_.clear();
    start(std::move(o));
  }
  std::string table_url(const std::string& table, const std::string& query = "") const {
    return sim_->Company_url() + table + query;
  }

  // Every row of a table by following next links; the rows' JSON texts.
  std::vector<std::string> read_all(const std::string& table, int max_page, const std::string& query = "",
                                    int* pages = nullptr) {
    std::vector<std::string> rows;
    std::string url = table_url(table, query);
    int n = 0;
    // The query is put on the first URL only; later pages use the link exactly as served, so the
    // server has to carry the filter along. The limit of 10000 ends a chain of links that never
    // stops.
    while (!url.empty() && n < 10000) {
      Reply r = page(url, max_page);
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status != 200) break;
      Json j(r.body);
      EXPECT_TRUE(j.ok);
      // Minified text has no optional white space, so rows from pages and rows from Rows_json can
      // be compared as strings.
      for (auto row : j.doc["value"].get_array()) rows.push_back(simdjson::minify(row));
      std::string_view next;
      // A link that is not there makes get() return an error, which gives an empty url and ends
      // the loop. The link is copied before j, which holds its bytes, goes out of scope.
      url = j.doc["@odata.nextLink"].get(next) ? "" : std::string(next);
      ++n;
    }
    if (pages) *pages = n;
    return rows;
  }
  // Takes the rows straight from the simulator object, without token, request or paging, as the
  // yardstick for what arrives over HTTP.
  std::vector<std::string> reference_rows(const std::string& table) {
    Json j(sim_->Rows_json(table));
    std::vector<std::string> rows;
    for (auto row : j.doc["value"].get_array()) rows.push_back(simdjson::minify(row));
    return rows;
  }
  // Parses the row anew on each call and gives an empty string when the key is absent or its value
  // is not a string.
  static std::string field(const std::string& row, const char* key) {
    Json j(row);
    std::string_view v;
    if (j.doc[key].get(v)) return "";
    return std::string(v);
  }

  std::unique_ptr<sim::Simulator> sim_;
  std::string bc_token_;
};

// ---- tokens -----------------------------------------------------------------

TEST_F(Sim, TokenGrantedForEachKnownScopeAndCounted) {
  for (auto scope : {sim::kBc_scope, sim::kPbi_scope, sim::kGraph_scope}) {
    Reply r = token_request({{"grant_type", "client_credentials"},
                             {"client_id", "c"},
                             {"client_secret", "sim-secret"},
                             {"scope", std::string(scope)}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json j(r.body);
    int64_t expires;
    std::string_view type, tok;
    ASSERT_FALSE(j.doc["expires_in"].get(expires));
    ASSERT_FALSE(j.doc["token_type"].get(type));
    ASSERT_FALSE(j.doc["access_token"].get(tok));
    EXPECT_EQ(expires, 3599);
    EXPECT_EQ(type, "Bearer");
    EXPECT_FALSE(tok.empty());
  }
  auto s = sim_->Get_stats();
  // Every request was granted, so both counters read 3. In the error test below tokens_issued
  // stays at 0.
  EXPECT_EQ(s.token_requests, 3);
  EXPECT_EQ(s.tokens_issued, 3);
}

// Handlers still running when the simulator stops must finish before the
// state they use goes away.
TEST_F(Sim, StoppingWhileTokensAreIssuedWaitsForTheirHandlers) {
  const std::string body = "grant_type=client_credentials&client_id=c&client_secret=sim-secret&scope=" +
                           platform::FormEncode(sim::kBc_scope);
  const std::vector<std::string> form{"Content-Type: application/x-www-form-urlencoded"};
  // The first round uses the simulator from SetUp; later rounds start their own, since each one
  // ends by destroying it. Repeating it makes an error that depends on timing more likely to show.
  for (int round = 0; round < 20; ++round) {
    if (!sim_) {
      sim::Options o;
      o.model.rows = 40;
      start(o);
    }
    // Built before the threads start: they must not touch sim_, which is destroyed while they run.
    const std::string url = token_url();
    std::atomic<bool> stop{false};
    std::atomic<int> issued{0};
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        // Once the simulator is gone, a post gets no answer and has status 0, so it is not
        // counted; the thread just goes on until stop is set.
        while (!stop)
          if (simtest::Post(url, body, form).status == 200) ++issued;
      });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Eight tokens show that the clients are well under way. The deadline keeps the test from
    // hanging if none are ever issued.
    while (issued < 8 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(issued, 8);
    sim_.reset();  // with requests in flight
    // Set only after the reset, so that requests keep coming during the whole shutdown. The
    // jthreads join at the end of the round, before stop and issued, declared ahead of them, are
    // destroyed.
    stop = true;
  }
}

TEST_F(Sim, TokenErrorsAsTheIdentityServiceSendsThem) {
  // `error` and `code` are two views of the same refusal: the OAuth error name and the number that
  // appears in error_codes and in the description.
  struct Case {
    const char* name;
    std::map<std::string, std::string> form;
    long status;
    const char* error;
    int64_t code;
  } cases[] = {
      {"wrong secret",
       {{"grant_type", "client_credentials"},
        {"client_id", "c"},
        {"client_secret", "guess-me"},
        {"scope", std::string(sim::kBc_scope)}},
       401,
       "invalid_client",
       7000215},
      {"no secret",
       {{"grant_type", "client_credentials"}, {"client_id", "c"}, {"scope", std::string(sim::kBc_scope)}},
       401,
       "invalid_client",
       7000218},
      {"no client id",
       {{"grant_type", "client_credentials"}, {"client_secret", "sim-secret"}, {"scope", std::string(sim::kBc_scope)}},
       400,
       "invalid_request",
       900144},
      {"no scope",
       {{"grant_type", "client_credentials"}, {"client_id", "c"}, {"client_secret", "sim-secret"}},
       400,
       "invalid_request",
       900144},
      {"other grant",
       {{"grant_type", "password"},
        {"client_id", "c"},
        {"client_secret", "sim-secret"},
        {"scope", std::string(sim::kBc_scope)}},
       400,
       "unsupported_grant_type",
       70003},
      {"scope without .default",
       {{"grant_type", "client_credentials"},
        {"client_id", "c"},
        {"client_secret", "sim-secret"},
        {"scope", "https://api.businesscentral.dynamics.com/user_impersonation"}},
       400,
       "invalid_scope",
       1002012},
      {"scope of a resource not there",
       {{"grant_type", "client_credentials"},
        {"client_id", "c"},
        {"client_secret", "sim-secret"},
        {"scope", "https://api.businesscentral.dynamics.com/x/.default"}},
       400,
       "invalid_resource",
       500011},
      {"scope in another case",
       {{"grant_type", "client_credentials"},
        {"client_id", "c"},
        {"client_secret", "sim-secret"},
        {"scope", "https://API.businesscentral.dynamics.com/.default"}},
       400,
       "invalid_resource",
       500011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = token_request(c.form);
    EXPECT_EQ(r.status, c.status);
    Json j(r.body);
    ASSERT_TRUE(j.ok) << r.body;
    std::string_view error, desc;
    int64_t code = 0;
    ASSERT_FALSE(j.doc["error"].get(error));
    ASSERT_FALSE(j.doc["error_description"].get(desc));
    ASSERT_FALSE(j.doc["error_codes"].at(0).get(code));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(code, c.code);
    // For the wrong secret the description must start with "AADSTS7000215: ", the number also
    // found in error_codes.
    EXPECT_TRUE(desc.starts_with("AADSTS" + std::to_string(c.code) + ": ")) << desc;
    EXPECT_EQ(r.body.find("guess-me"), std::string::npos) << "a secret must not be echoed";
  }
  // Tokens are given out for a form post only; a plain GET is a bad request.
  EXPECT_EQ(simtest::Get(token_url()).status, 400);
  EXPECT_EQ(sim_->Get_stats().tokens_issued, 0);
}

TEST_F(Sim, PagesNeedALiveTokenOfTheBusinessCentralScope) {
  // A live token that was issued for Power BI, so nothing but its scope can be the reason for
  // refusing it.
  std::string pbi = token(sim::kPbi_scope);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  } cases[] = {
      {"no header", {}},
      {"not bearer", {"Authorization: Basic abc"}},
      {"unknown token", {"Authorization: Bearer nope"}},
      {"token of another scope", {"Authorization: Bearer " + pbi}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = simtest::Get(table_url("customer"), c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.header("www-authenticate").find("Bearer"), std::string::npos);
  }
  EXPECT_EQ(page(table_url("customer")).status, 200);

  // A token lives token_lifetime_s on the simulator's clock.
  auto clock = std::make_shared<platform::ManualTimeSource>();
  sim_.reset();
  sim::Options o;
  o.token_lifetime_s = 60;
  o.time = clock;
  start(o);
  // page() still holds a token of the simulator just destroyed, so the rest of the test sends this
  // one itself.
  std::string t = token();
  ASSERT_FALSE(t.empty());
  // At 59 seconds the token still works, at exactly 60 it no longer does. Only the manual clock
  // moves, so nothing waits in real time.
  clock->Advance(std::chrono::seconds(59));
  EXPECT_EQ(simtest::Get(table_url("customer"), {"Authorization: Bearer " + t}).status, 200);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(simtest::Get(table_url("customer"), {"Authorization: Bearer " + t}).status, 401);
}

// The service document: every table with its fields, the extra ones, and
// customer's last field missing, as the catalogue tool reads it.
TEST_F(Sim, MetadataDeclaresTheTablesAndTheExtraFields) {
  std::string url = sim_->Company_url();
  // Cuts the company part off the address: the metadata document sits at the root of the API,
  // beside companies(...).
  url = url.substr(0, url.rfind("companies(")) + "$metadata";
  EXPECT_EQ(simtest::Get(url, {}).status, 401);
  Reply r = page(url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/xml");
  auto sets = bc::Read_metadata(r.body);
  ASSERT_TRUE(sets) << sets.error().message();
  ASSERT_EQ(sets->size(), sim_->model().Table_count());
  size_t extras = 0;
  // The two lists are compared by index, so the document must name the tables in the model's
  // order.
  for (size_t t = 0; t < sets->size(); ++t) {
    const auto& def = sim_->model().Def(int(t));
    const auto& set = (*sets)[t];
    ASSERT_EQ(set.name, def.api_name);
    std::map<std::string, std::optional<bc::Kind>> declared;
    for (const auto& p : set.properties) declared[p.name] = p.kind;
    for (const auto& f : def.fields) {
      // The etag is an annotation that comes with each row, not a declared property.
      if (f.json_key == "@odata.etag") continue;
      // Index size() - 6 has five fields after it; with 20 fields it is index 14. Comparing
      // addresses works because f refers to an element of def.fields itself.
      const bool dropped = def.api_name == "customer" && &f == &def.fields[def.fields.size() - 6];
      ASSERT_EQ(declared.count(std::string(f.json_key)), dropped ? 0u : 1u) << def.api_name << "." << f.json_key;
      if (!dropped) {
        EXPECT_EQ(declared[std::string(f.json_key)], f.kind) << def.api_name << "." << f.json_key;
      }
    }
    for (const auto& x : sim::Extra_fields())
      if (x.api_name == def.api_name) {
        ++extras;
        ASSERT_EQ(declared.count(std::string(x.key)), 1u) << x.key;
        // The enum reads as text, the collection as no kind.
        std::optional<bc::Kind> want =
            x.edm_type.starts_with("Microsoft.NAV.") ? bc::Kind::Text : bc::Kind_of_edm_type(x.edm_type);
        EXPECT_EQ(declared[std::string(x.key)], want) << x.key;
      }
  }
  // Catches an extra field whose table name matches no table, which the loop above would pass over
  // in silence.
  EXPECT_EQ(extras, sim::Extra_fields().size());
}

// ---- pages, paging, filter ----------------------------------------------------

TEST_F(Sim, PagingVisitsEveryRowOnceInOrder) {
  for (std::string table : {"gl_entry", "sales_header", "user", "ava_state", "object_profile"}) {
    SCOPED_TRACE(table);
    auto ref = reference_rows(table);
    int pages = 0;
    auto rows = read_all(table, 7, "", &pages);
    EXPECT_SAME_ROWS(rows, ref);
    // Division rounded up: 40 rows make (40 + 6) / 7 = 6 pages. A table without rows still answers
    // with one empty page, hence the minimum of 1.
    EXPECT_EQ(pages, std::max<int>(1, int((ref.size() + 6) / 7)));
    std::set<std::string> ids;
    for (const auto& r : rows) ids.insert(field(r, "system_id"));
    // The set drops repeated ids, so equal sizes mean that no row came twice.
    EXPECT_EQ(ids.size(), rows.size());
  }
  EXPECT_EQ(reference_rows("object_profile").size(), 487u);
}

TEST_F(Sim, PageSizeIsTheSmallerOfPreferAndTheServerCap) {
  sim_.reset();
  sim::Options o;
  o.model.rows = 40;
  o.page_size = 10;
  start(o);
  // Asking for nothing gives the server's 10 rows and no Preference-Applied header. Asking for 50
  // also gives 10, and the header names the 10 that was used, not the 50 that was asked for.
  struct Case {
    int prefer;
    size_t want;
    const char* applied;
  } cases[] = {{0, 10, ""}, {3, 3, "odata.maxpagesize=3"}, {50, 10, "odata.maxpagesize=10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer);
    Reply r = page(table_url("gl_entry"), c.prefer);
    ASSERT_EQ(r.status, 200);
    Json j(r.body);
    EXPECT_EQ(j.doc["value"].get_array().size(), c.want);
    EXPECT_EQ(r.header("preference-applied"), c.applied);
    std::string_view next;
    // The table has more rows than any of these page sizes, so a next link must follow. It has to
    // be absolute, since read_all requests it as it stands.
    ASSERT_FALSE(j.doc["@odata.nextLink"].get(next));
    EXPECT_TRUE(next.starts_with(sim_->Base_url() + "/v2.0/")) << next;
  }
}

TEST_F(Sim, FilterIsStrictlyGreaterAndKeptAcrossPages) {
  auto ref = reference_rows("gl_entry");
  ASSERT_GE(ref.size(), 10u);
  std::vector<std::string> times;
  for (const auto& r : ref) times.push_back(field(r, "system_modified_at"));
  std::sort(times.begin(), times.end(), [](auto& a, auto& b) { return ms_of(a) < ms_of(b); });
  // A time from the lower third, so the filter has rows to drop as well as rows to keep.
  const std::string pivot = times[times.size() / 3];
  // Applies the rule a second time, independently of the simulator, on milliseconds. It keeps the
  // order of ref, because the pages must keep it too.
  auto want = [&](const std::string& bound) {
    std::vector<std::string> out;
    for (const auto& r : ref)
      if (ms_of(field(r, "system_modified_at")) > ms_of(bound)) out.push_back(r);
    return out;
  };
  // The pivot row's own time excludes it; whole seconds, as the service
  // sends them, include rows later in that second.
  std::string whole = pivot.substr(0, 19) + "Z";
  for (const std::string& bound :
       {pivot, whole, std::string("2000-01-01T00:00:00Z"), std::string("2099-01-01T00:00:00Z")}) {
    SCOPED_TRACE(bound);
    // %20 stands for the spaces in "system_modified_at gt <time>".
    std::string q = "?$filter=system_modified_at%20gt%20" + bound;
    auto got = read_all("gl_entry", 4, q);
    EXPECT_SAME_ROWS(got, want(bound));
    for (const auto& r : got) EXPECT_GT(ms_of(field(r, "system_modified_at")), ms_of(bound));
  }
  // With 40 rows the pivot has index 13, and 40 - 13 - 1 = 26 rows are later. A later row with the
  // pivot's own time would make the number smaller, so this also shows that there is none.
  EXPECT_EQ(want(pivot).size(), ref.size() - times.size() / 3 - 1);
  EXPECT_EQ(want("2000-01-01T00:00:00Z").size(), ref.size());
  EXPECT_TRUE(want("2099-01-01T00:00:00Z").empty());

  // Only "gt" on system_modified_at with a proper time is understood. Anything else must be
  // refused and not ignored, or a client's mistake would look like an unfiltered read.
  for (std::string bad :
       {"?$filter=system_modified_at%20ge%202024-01-01T00:00:00Z", "?$filter=no_such%20gt%202024-01-01T00:00:00Z",
        "?$filter=system_modified_at%20gt%20yesterday", "?$top=5", "?$skiptoken=abc"}) {
    SCOPED_TRACE(bad);
    Reply r = page(table_url("gl_entry", bad));
    EXPECT_EQ(r.status, 400);
    Json j(r.body);
    std::string_view code;
    EXPECT_FALSE(j.doc["error"]["code"].get(code));
  }
  EXPECT_EQ(page(table_url("no_such_table")).status, 404);
  // The table exists, but the API names in this path are others, so the path as a whole leads
  // nowhere.
  EXPECT_EQ(page(sim_->Base_url() + "/v2.0/t/e/api/other/custom/v1.0/companies(x)/customer").status, 404);
}

TEST_F(Sim, RowsCarryEveryKindAndTheCommonFields) {
  auto rows = reference_rows("sales_header");
  ASSERT_FALSE(rows.empty());
  Json j(rows[0]);
  for (const char* key : {"@odata.etag", "system_id", "system_created_at", "system_created_by", "system_modified_at",
                          "system_modified_by"}) {
    std::string_view v;
    EXPECT_FALSE(j.doc[key].get(v)) << key;
  }
  // Over a wide table's rows the tricky values all turn up.
  std::string all;
  for (const auto& r : reference_rows("gen_journal_line")) all += r;
  for (const auto& r : reference_rows("gl_entry")) all += r;
  // The search runs over raw JSON text: a backslash and a quote are an escaped quote inside a
  // string, and two quotes in a row are what an empty string gives.
  for (std::string needle : {"_x00", "\\\"", "\"\"", "0001-01-01", "\u00fc", "true", "false"})
    EXPECT_NE(all.find(needle), std::string::npos) << needle;
  // Above 2^53 = 9007199254740992 a double can no longer hold every integer, so a reader that goes
  // through double would alter such a value. The data must contain at least one.
  bool beyond_2_53 = false;
  // Joins the rows into one JSON array, so that a single parse covers them all.
  Json big("[" + [&] {
    std::string s;
    for (const auto& r : reference_rows("gl_entry")) s += (s.empty() ? "" : ",") + r;
    return s;
  }() + "]");
  for (auto row : big.doc.get_array())
    for (auto [k, v] : row.get_object()) {
      uint64_t u;
      if (v.is_uint64() && !v.get(u) && u > (uint64_t(1) << 53)) beyond_2_53 = true;
    }
  EXPECT_TRUE(beyond_2_53);
}

TEST_F(Sim, EveryTablesPageDecodesWithTheTableCopier) {
  // The service's own decoder takes every table's page as served; the wrong-type fault it refuses.
  for (size_t t = 0; t < sim_->model().Table_count(); ++t) {
    const auto& def = sim_->model().Def(int(t));
    Reply r = page(table_url(std::string(def.api_name)), 50);
    ASSERT_EQ(r.status, 200) << def.api_name;
    bc::Table_copier copier(def, nullptr);
    auto res = copier.Load_rows(r.body);
    ASSERT_FALSE(res.err) << def.api_name << ": " << res.err.message();
    // A small table comes whole; a larger one stops at the 50 rows asked for.
    EXPECT_EQ(size_t(res.count), std::min<size_t>(50, sim_->model().Row_count(int(t)))) << def.api_name;
  }
  sim::Fault f;
  f.kind = sim::Fault_kind::Wrong_type;
  // Set only after the loop, because this fault names no table and would have hit the pages read
  // above.
  sim_->Set_faults({f});
  const auto& gl = sim_->model().Def(sim_->model().Find("gl_entry"));
  bc::Table_copier copier(gl, nullptr);
  EXPECT_TRUE(copier.Load_rows(page(table_url("gl_entry")).body).err);
}

// ---- determinism and mutation --------------------------------------------------

TEST_F(Sim, SameSeedServesSameRowsBeforeAndAfterTicks) {
  // The twin has the same rows and seed as the fixture's simulator; `other` differs in the seed
  // alone. They are not started through start(), so quiet is set here.
  sim::Options o;
  o.model.rows = 40;
  o.quiet = true;
  auto twin = sim::Simulator::Start(o);
  ASSERT_TRUE(twin);
  o.model.seed = 2;
  auto other = sim::Simulator::Start(o);
  ASSERT_TRUE(other);
  const std::string initial = sim_->Rows_json("gl_entry");
  for (const char* t : {"customer", "gl_entry", "sales_line"}) {
    EXPECT_EQ(sim_->Rows_json(t), (*twin)->Rows_json(t)) << t;
    EXPECT_NE(sim_->Rows_json(t), (*other)->Rows_json(t)) << t;
  }
  // The twin builds its tables only after two ticks: replay must land on the same rows.
  sim_->Mutate();
  (*twin)->Mutate();
  // The fraction is part of the replay: both sides get the same calls with the same arguments in
  // the same order, and the ids they report must agree table by table.
  auto a2 = sim_->Mutate(0.3), b2 = (*twin)->Mutate(0.3);
  ASSERT_EQ(a2.tables.size(), b2.tables.size());
  for (size_t i = 0; i < a2.tables.size(); ++i) {
    EXPECT_EQ(a2.tables[i].inserted, b2.tables[i].inserted);
    EXPECT_EQ(a2.tables[i].deleted, b2.tables[i].deleted);
  }
  // vat_entry is read here for the first time on either side, while the other three were already
  // read before the ticks. Both ways must lead to the same rows.
  for (const char* t : {"customer", "gl_entry", "sales_line", "vat_entry"})
    EXPECT_EQ(sim_->Rows_json(t), (*twin)->Rows_json(t)) << t;
  EXPECT_NE(sim_->Rows_json("gl_entry"), initial);
  // Goes back to the first state, with the tick count at 0, and does not just undo the last tick.
  sim_->Reset();
  EXPECT_EQ(sim_->Rows_json("gl_entry"), initial);
  EXPECT_EQ(sim_->model().Ticks(), 0u);
}

TEST_F(Sim, MutationReconcilesExactly) {
  const std::string table = "gl_entry";
  auto before = reference_rows(table);
  // The high-water mark a client would keep after a full read. It starts at 1970, so the first row
  // with a later time replaces it.
  std::string max_modified = "1970-01-01T00:00:00Z";
  std::map<std::string, std::string> by_id_before;
  for (const auto& r : before) {
    // Keyed by system_id, the identity that stays the same when a row is updated.
    by_id_before[field(r, "system_id")] = r;
    if (ms_of(field(r, "system_modified_at")) > ms_of(max_modified)) max_modified = field(r, "system_modified_at");
  }
  // Over HTTP, as a test of the service would.
  Reply m = simtest::Post(sim_->Base_url() + "/_sim/mutate", "{\"fraction\":0.25}");
  ASSERT_EQ(m.status, 200) << m.body;
  Json j(m.body);
  std::set<std::string> ins, upd, del;
  // A key that is absent leaves the set empty, which the three ASSERT_FALSE checks below then
  // report.
  auto collect = [&](const char* key, std::set<std::string>& out) {
    simdjson::dom::array a;
    if (j.doc["tables"][table][key].get(a)) return;
    for (auto v : a) out.insert(std::string(std::string_view(v)));
  };
  collect("inserted", ins);
  collect("updated", upd);
  collect("deleted", del);
  ASSERT_FALSE(ins.empty());
  ASSERT_FALSE(upd.empty());
  ASSERT_FALSE(del.empty());

  auto after = reference_rows(table);
  std::map<std::string, std::string> by_id_after;
  for (const auto& r : after) by_id_after[field(r, "system_id")] = r;
  // Updates do not change the number of rows: 40 rows with 5 inserted and 3 deleted would give 42.
  EXPECT_EQ(after.size(), before.size() + ins.size() - del.size());
  for (const auto& [id, row] : by_id_before) {
    if (del.count(id)) {
      EXPECT_FALSE(by_id_after.count(id));
    } else if (upd.count(id)) {
      ASSERT_TRUE(by_id_after.count(id));
      EXPECT_NE(field(by_id_after[id], "@odata.etag"), field(row, "@odata.etag"));
      // Later than the latest time of the old state, not just later than the row's own. Otherwise
      // a read from the high-water mark would miss the update.
      EXPECT_GT(ms_of(field(by_id_after[id], "system_modified_at")), ms_of(max_modified));
      EXPECT_EQ(field(by_id_after[id], "system_created_at"), field(row, "system_created_at"));
    } else {
      EXPECT_EQ(by_id_after[id], row) << "untouched rows keep their bytes";
    }
  }
  // An inserted row must have an id that was not in use before; taking over an old one would look
  // like an update.
  for (const auto& id : ins) EXPECT_TRUE(by_id_after.count(id) && !by_id_before.count(id));

  // An incremental read from the old high-water mark sees exactly the inserts and updates.
  auto changed = read_all(table, 3, "?$filter=system_modified_at%20gt%20" + max_modified);
  std::set<std::string> changed_ids;
  for (const auto& r : changed) changed_ids.insert(field(r, "system_id"));
  // Deleted rows can't appear in a filtered read, so they are not expected here. A client has to
  // find them in another way, by comparing ids for instance.
  std::set<std::string> want = ins;
  want.insert(upd.begin(), upd.end());
  EXPECT_EQ(changed_ids, want);
  EXPECT_EQ(sim_->Get_stats().ticks, 1u);
}

TEST_F(Sim, ClockTicksOnItsOwnWhenSet) {
  sim_.reset();
  sim::Options o;
  o.model.rows = 40;
  o.tick_every = std::chrono::milliseconds(10);
  start(o);
  // Waits 5 seconds at most, 1000 times 5 ms, and goes on as soon as three ticks have happened.
  for (int i = 0; i < 1000 && sim_->model().Ticks() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(sim_->model().Ticks(), 3u);
  sim_.reset();  // stops the ticker
}

TEST_F(Sim, ObjectProfileCountsTheRowsServed) {
  // Changes half of the rows first, so that counts taken once at the start would no longer fit.
  sim_->Mutate(0.5);
  Json j(sim_->Rows_json("object_profile"));
  size_t checked = 0;
  for (auto row : j.doc["value"].get_array()) {
    int64_t id = 0, count = -1;
    ASSERT_FALSE(row["table_id"].get(id));
    ASSERT_FALSE(row["row_count"].get(count));
    for (size_t t = 0; t < sim_->model().Table_count(); ++t)
      if (sim_->model().Def(int(t)).sink_table_id == id) {
        EXPECT_EQ(size_t(count), sim_->model().Row_count(int(t))) << id;
        ++checked;
      }
  }
  // A table without a row in the profile makes the number too small, which the comparison inside
  // the loop could not notice.
  EXPECT_EQ(checked, sim_->model().Table_count());
}

TEST_F(Sim, PagingWhileTheClockTicks) {
  // Readers page through a table while rows change: no error, no row twice.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::string tok = token();
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::string url = table_url("gl_entry");
        std::set<std::string> ids;
        while (!url.empty()) {
          // Calls Get with a ready token and not page(), which writes the cached token and is not
          // meant for several threads.
          Reply r = simtest::Get(url, {"Authorization: Bearer " + tok, "Prefer: odata.maxpagesize=3"});
          Json j(r.body);
          if (r.status != 200 || !j.ok) {
            ++bad;
            return;
          }
          // insert() reports false in `second` when the id has already come up in this pass, on
          // this page or an earlier one. The set starts empty for the next pass.
          for (auto row : j.doc["value"].get_array())
            if (!ids.insert(std::string(std::string_view(row["system_id"]))).second) ++bad;
          std::string_view next;
          url = j.doc["@odata.nextLink"].get(next) ? "" : std::string(next);
        }
        ++reads;
      }
    });
  // Twenty changes while the readers run. The loop after this waits for three full passes or an
  // error, since the ticks may be over before any reader has reached the last page.
  for (int i = 0; i < 20; ++i) {
    sim_->Mutate(0.2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (reads < 3 && bad == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(sim_->model().Ticks(), 20u);
}

// ---- faults ---------------------------------------------------------------------

TEST_F(Sim, StatusFaultsCountSkipAndCarryTheirHeaders) {
  struct Case {
    int status;
    int retry_after;
    const char* code;
  } cases[] = {
      {401, -1, "Authentication_InvalidCredentials"}, {404, -1, "BadRequest_NotFound"}, {408, -1, "RequestTimeout"},
      {429, 7, "Application_TooManyRequests"},        {500, -1, "InternalServerError"}, {503, 2, "ServiceUnavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sim::Fault f;
    f.kind = sim::Fault_kind::Status;
    f.status = c.status;
    // -1 means that no Retry-After header is sent; for 429 the header must read "7".
    f.retry_after_s = c.retry_after;
    f.target = "customer";
    // The first matching request passes and the next two fail, after which the fault is used up:
    // 200, fault, fault, 200.
    f.skip = 1;
    f.count = 2;
    sim_->Set_faults({f});
    std::vector<long> seen;
    Reply failed;
    for (int i = 0; i < 4; ++i) {
      Reply r = page(table_url("customer"));
      seen.push_back(r.status);
      if (r.status != 200) failed = r;
    }
    EXPECT_EQ(seen, (std::vector<long>{200, c.status, c.status, 200}));
    EXPECT_EQ(failed.header("retry-after"), c.retry_after >= 0 ? std::to_string(c.retry_after) : "");
    Json j(failed.body);
    std::string_view code;
    ASSERT_FALSE(j.doc["error"]["code"].get(code)) << failed.body;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(page(table_url("vendor")).status, 200) << "another table is untouched";
  }
  // Neither kind nor target is set: the defaults make this a status fault that hits any table.
  sim::Fault all;
  all.status = 503;
  sim_->Set_faults({all});
  EXPECT_EQ(page(table_url("vendor")).status, 503);
  EXPECT_EQ(page(table_url("item")).status, 503);
}

TEST_F(Sim, BodyFaultsBreakThePageAsSet) {
  // count = 1 breaks just the next matching page, so each block below has to fetch that page right
  // after its set() call.
  auto set = [&](sim::Fault_kind k) {
    sim::Fault f;
    f.kind = k;
    f.count = 1;
    sim_->Set_faults({f});
  };
  auto ref = reference_rows("gl_entry");

  set(sim::Fault_kind::Malformed_json);
  Reply r = page(table_url("gl_entry"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(Json(r.body).ok);
  EXPECT_TRUE(Json(page(table_url("gl_entry")).body).ok) << "count=1: the next page is sound";

  set(sim::Fault_kind::Not_object);
  r = page(table_url("gl_entry"));
  // The text is valid JSON, only an array and not an object at the top. A client must notice it by
  // the shape, as its parser will not complain.
  ASSERT_TRUE(Json(r.body).ok);
  EXPECT_TRUE(Json(r.body).doc.is_array());

  set(sim::Fault_kind::Missing_value);
  r = page(table_url("gl_entry"));
  Json mv(r.body);
  ASSERT_TRUE(mv.ok && mv.doc.is_object());
  simdjson::dom::element v;
  // True means that get() returned an error, so the page has no "value" at all.
  EXPECT_TRUE(mv.doc["value"].get(v));

  set(sim::Fault_kind::Wrong_type);
  r = page(table_url("gl_entry"));
  Json wt(r.body);
  ASSERT_TRUE(wt.ok);
  auto first = wt.doc["value"].at(0);
  const auto& def = sim_->model().Def(sim_->model().Find("gl_entry"));
  // The first number or Boolean field of the row must have turned into a string. The loop stops
  // there, so nothing is said about the fields after it.
  for (const auto& f : def.fields)
    if (f.kind == bc::Kind::Integer || f.kind == bc::Kind::Double || f.kind == bc::Kind::Boolean) {
      EXPECT_TRUE(first[f.json_key].is_string()) << f.json_key;
      break;
    }
  EXPECT_NE(simdjson::minify(first), ref[0]);

  set(sim::Fault_kind::Empty_first_page);
  int pages = 0;
  // With up to 100 rows to a page the whole table would normally be one page. The empty page put
  // in front makes two, and following its link must still bring every row.
  auto all = read_all("gl_entry", 100, "", &pages);
  EXPECT_SAME_ROWS(all, ref);
  EXPECT_EQ(pages, 2);

  set(sim::Fault_kind::Foreign_next_link);
  // Five rows to a page, so that the answer has a next link to change.
  r = page(table_url("gl_entry"), 5);
  Json fl(r.body);
  std::string_view next;
  ASSERT_FALSE(fl.doc["@odata.nextLink"].get(next));
  // Names under .invalid are reserved and never resolve, so a client that follows the link can't
  // reach a real host.
  EXPECT_TRUE(next.starts_with("http://elsewhere.invalid/v2.0/")) << next;
}

TEST_F(Sim, TransportFaultsSlowHangAndReset) {
  sim::Fault f;
  f.kind = sim::Fault_kind::Slow;
  f.delay_ms = 300;
  f.count = 1;
  sim_->Set_faults({f});
  Reply r = page(table_url("customer"));
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.elapsed.count(), 300);
  EXPECT_TRUE(Json(r.body).ok);

  // The same delay, but within the body: the answer has already begun when it pauses. The transfer
  // must still end whole.
  f.mid_body = true;
  sim_->Set_faults({f});
  r = page(table_url("gl_entry"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_GE(r.elapsed.count(), 300);
  EXPECT_TRUE(Json(r.body).ok);

  // Back to the defaults, so that the delay and mid_body of the slow fault do not carry over.
  f = {};
  f.kind = sim::Fault_kind::Hang;
  f.count = 1;
  sim_->Set_faults({f});
  // The hang gives no answer by itself, so the client's own limit of 400 ms has to end the
  // request.
  r = page(table_url("customer"), 0, 400);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(page(table_url("customer")).status, 200) << "a hang does not hold up the next request";

  // count is still 1 from the hang above, so only the first of the two pages below is reset.
  f.kind = sim::Fault_kind::Reset;
  sim_->Set_faults({f});
  r = page(table_url("gl_entry"));
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(page(table_url("gl_entry")).status, 200);
  // Slow, slow within the body, hang and reset make four. Setting new faults does not clear this
  // counter.
  EXPECT_EQ(sim_->Get_stats().faults_hit, 4);
}

TEST_F(Sim, TokenFaults) {
  sim::Fault f;
  // Aims the fault at the token endpoint and leaves the pages alone. It is spent by the first
  // request, so token() succeeds afterwards.
  f.face = "token";
  f.status = 503;
  f.count = 1;
  sim_->Set_faults({f});
  Reply r = token_request({{"grant_type", "client_credentials"},
                           {"client_id", "c"},
                           {"client_secret", "sim-secret"},
                           {"scope", std::string(sim::kBc_scope)}});
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(token().empty());
}

TEST(SimFaults, ParseSettings) {
  // The text form is a kind, then a colon and key=value pairs separated by commas. The pairs may
  // be left out, as "hang" shows below.
  auto f = sim::Parse_fault("status:status=429,retry_after=2,target=customer,skip=1,count=3");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, sim::Fault_kind::Status);
  EXPECT_EQ(f->status, 429);
  EXPECT_EQ(f->retry_after_s, 2);
  EXPECT_EQ(f->target, "customer");
  EXPECT_EQ(f->skip, 1);
  EXPECT_EQ(f->count, 3);
  EXPECT_TRUE(sim::Parse_fault("hang"));
  for (auto [text, kind] : {std::pair{"gzip_cut", sim::Fault_kind::Gzip_cut},
                            std::pair{"gzip_corrupt:target=item", sim::Fault_kind::Gzip_corrupt}}) {
    auto g = sim::Parse_fault(text);
    ASSERT_TRUE(g) << text;
    EXPECT_EQ(g->kind, kind);
  }
  // One broken rule each: an unknown kind, a status that is too small, a count that is no number,
  // a key without a value, a negative delay, a host with a slash in it, an unknown face.
  for (const char* bad : {"boom", "status:status=99", "status:count=x", "status:nokey", "slow:delay_ms=-1",
                          "foreign_next_link:host=a/b", "status:face=ftp"})
    EXPECT_FALSE(sim::Parse_fault(bad)) << bad;

  auto j = sim::Parse_faults_json(
      R"({"faults":[{"kind":"slow","delay_ms":5,"mid_body":true,"table":"item"},{"kind":"gzip_cut"},)"
      R"({"kind":"gzip_corrupt","count":1}]})");
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_EQ(j->size(), 3u);
  EXPECT_EQ((*j)[1].kind, sim::Fault_kind::Gzip_cut);
  EXPECT_EQ((*j)[2].kind, sim::Fault_kind::Gzip_corrupt);
  EXPECT_TRUE((*j)[0].mid_body);
  // The JSON form says "table" where the text form says "target"; both fill the same field.
  EXPECT_EQ((*j)[0].target, "item");
  // In turn: JSON that is cut off, a fault without a kind, a status given as text, and an object
  // where the list belongs.
  for (const char* bad :
       {"[", R"({"faults":[{"status":500}]})", R"({"faults":[{"kind":"status","status":"x"}]})", R"({"faults":{}})"})
    EXPECT_FALSE(sim::Parse_faults_json(bad)) << bad;
}

TEST_F(Sim, ControlEndpoints) {
  std::string b = sim_->Base_url();
  EXPECT_EQ(simtest::Post(b + "/_sim/faults", R"({"faults":[{"kind":"status","status":500,"table":"item"}]})").status,
            200);
  EXPECT_EQ(page(table_url("item")).status, 500);
  Reply f = simtest::Get(b + "/_sim/faults");
  // `seen` counts the requests that the fault applied to, here the single page of item just asked
  // for.
  EXPECT_NE(f.body.find("\"seen\":1"), std::string::npos) << f.body;
  EXPECT_EQ(simtest::Post(b + "/_sim/faults", "{not json").status, 400);
  EXPECT_EQ(simtest::Post(b + "/_sim/mutate", R"({"fraction":2})").status, 400);
  EXPECT_EQ(simtest::Post(b + "/_sim/pbi", R"({"id_header":"Refresh-Id"})").status, 400);
  EXPECT_EQ(simtest::Get(b + "/_sim/table/nope/rows").status, 404);
  Reply rows = simtest::Get(b + "/_sim/table/user_1/rows");
  EXPECT_EQ(rows.status, 200);
  // The path says user_1 and Rows_json is asked for user, yet both must name the same table.
  EXPECT_EQ(rows.body, sim_->Rows_json("user"));
  Reply st = simtest::Get(b + "/_sim/stats");
  Json s(st.body);
  int64_t pages = 0;
  ASSERT_FALSE(s.doc["tables"]["item"]["pages"].get(pages)) << st.body;
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(simtest::Post(b + "/_sim/reset", "").status, 200);
  EXPECT_EQ(page(table_url("item")).status, 200) << "reset clears the faults";
  // 1 and not 2: the reset also cleared the counters, so only the page fetched after it is
  // counted.
  EXPECT_EQ(sim_->Get_stats().page_requests, 1);
}

// ---- shaping ----------------------------------------------------------------

// A gzip body inflated as far as it goes, and whether it ended sound (stream
// end, checksum and length right, nothing after it).
struct Inflated {
  std::string text;
  bool complete = false;
};
Inflated inflate_gzip(const std::string& z) {
  Inflated out;
  z_stream zs{};
  // 15 is zlib's largest window, and adding 16 makes it accept the gzip format only and check the
  // checksum and length at its end.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = uInt(z.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this call produced.
    out.text.append(buf, sizeof buf - zs.avail_out);
    // With all input read and room left in the buffer, there is no more output to come, so the
    // stream lacks its end. A full buffer proves nothing, as more output may be waiting, and the
    // loop goes on.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0) break;  // cut short
  }
  out.complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

// The flat distribution makes the row count of a page known beforehand, which the timing tests
// need: their expected durations are worked out from 40 rows.
sim::Options flat_rows(int64_t rows) {
  sim::Options o;
  o.model.rows = rows;
  o.model.distribution = sim::Distribution::Flat;
  return o;
}

// Waits (10 s at most) until the simulator's counters satisfy `ready`.
template <class Ready>
bool wait_for_stats(const sim::Simulator& s, Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready(s.Get_stats())) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Asks over HTTP, to compare the stats endpoint with Get_stats(). -1, no possible counter value,
// marks a failed read.
int64_t stats_json_field(const sim::Simulator& s, const char* key) {
  Json j(simtest::Get(s.Base_url() + "/_sim/stats").body);
  int64_t v = -1;
  if (!j.ok || j.doc[key].get(v)) return -1;
  return v;
}

TEST_F(Sim, InFlightLimitIsPerTokenAnswers429AndCountsTheMostAtOnce) {
  sim::Options o = flat_rows(40);
  o.shaping.max_in_flight = 2;
  o.shaping.retry_after_s = 3;
  o.shaping.rows_per_second = 10;  // a 40-row page is 4 s in the making, a 1-row page 0.1 s
  restart(o);
  const std::string tok = token(), other = token();
  const std::vector<std::string> one_row{"Prefer: odata.maxpagesize=1"};
  Reply held[2], refused, other_token;
  {
    // The two requests take both places of tok for about 4 seconds. Leaving the block joins the
    // threads, so `held` is complete before it is read.
    std::vector<std::jthread> holders;
    for (auto& h : held) holders.emplace_back([&] { h = page_as(tok, "gl_entry"); });
    // Waits until both are admitted. A third request sent too early could take one of the places
    // itself.
    ASSERT_TRUE(wait_for_stats(*sim_, [](const sim::Stats& s) { return s.max_in_flight >= 2; }));
    // One row takes 0.1 s at most, so this request and the next are over well before the held
    // pages give up their places.
    refused = page_as(tok, "gl_entry", one_row);
    other_token = page_as(other, "gl_entry", one_row);
  }
  for (const auto& h : held) {
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(Json(h.body).doc["value"].get_array().size(), 40u);
  }
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "3");
  Json err(refused.body);
  std::string_view code;
  ASSERT_FALSE(err.doc["error"]["code"].get(code)) << refused.body;
  EXPECT_EQ(code, "Application_TooManyRequests");
  EXPECT_EQ(other_token.status, 200) << "the limit is the token's own";

  auto s = sim_->Get_stats();
  EXPECT_EQ(s.max_in_flight, 3) << "both held pages and the other token's, not the refused one";
  EXPECT_EQ(s.throttled, 1);
  EXPECT_EQ(stats_json_field(*sim_, "max_in_flight"), 3);
  EXPECT_EQ(stats_json_field(*sim_, "throttled"), 1);

  // Once answered, the places are free again (the handler may still be
  // returning when the client has the last byte: a few tries).
  Reply again;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do again = page_as(tok, "gl_entry", one_row);
  while (again.status == 429 && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(again.status, 200);
}

TEST_F(Sim, RateLimitCountsAdmittedRequestsOverASlidingWindow) {
  auto clock = std::make_shared<platform::ManualTimeSource>(std::chrono::system_clock::now());
  sim::Options o;
  o.model.rows = 40;
  o.time = clock;
  // The function returns an error, so false means that the text was accepted: 3 requests in 10
  // seconds.
  ASSERT_FALSE(sim::Parse_rate_limit("3/10", o.shaping));
  restart(o);
  const std::string tok = token();
  struct Step {
    int advance_s;  // before the request
    long status;
    const char* retry_after;
  } steps[] = {
      {0, 200, ""},  {2, 200, ""}, {2, 200, ""},  // t = 0, 2, 4
      {0, 429, "6"},                              // the window holds three: the one of t = 0 leaves at 10
      {4, 429, "2"},                              // t = 8: refused requests do not count
      {2, 200, ""},                               // t = 10: t = 0 has left
      {0, 429, "2"},                              // t = 2 leaves at 12
      {1, 429, "1"}, {1, 200, ""},
  };
  // In the last two steps, at t = 11, the window holds 2, 4 and 10, so one second is left. At t =
  // 12 the oldest has gone and the request passes.
  int refused = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    clock->Advance(std::chrono::seconds(st.advance_s));
    Reply r = page_as(tok, "customer");
    EXPECT_EQ(r.status, st.status) << r.body;
    EXPECT_EQ(r.header("retry-after"), st.retry_after);
    if (r.status == 429) {
      ++refused;
      EXPECT_NE(r.body.find("Application_TooManyRequests"), std::string::npos) << r.body;
      // A new token each time, so its window is empty. These requests are admitted and must not
      // raise the throttled counter.
      EXPECT_EQ(page_as(token(), "customer").status, 200) << "another token has a window of its own";
    }
  }
  EXPECT_EQ(sim_->Get_stats().throttled, refused);

  // Two positive whole numbers with a single slash between them are accepted; each of these texts
  // breaks that in one way.
  for (const char* bad : {"", "10", "0/10", "10/0", "x/10", "10/y", "10/-1", "5/10/2"}) {
    sim::Shaping sh;
    EXPECT_TRUE(sim::Parse_rate_limit(bad, sh)) << bad;
  }
}

TEST_F(Sim, GzipOnlyWhenOnAndAskedAndDecodesToTheSamePage) {
  // Off (the default): a request asking for gzip gets the plain page.
  Reply off = page_as(token(), "gl_entry", {"Accept-Encoding: gzip"});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.header("content-encoding"), "");
  EXPECT_TRUE(Json(off.body).ok);

  sim::Options o = flat_rows(40);  // sales_header: a page of several streamed pieces
  o.shaping.gzip = true;
  restart(o);
  const std::string tok = token();
  const Reply plain = page_as(tok, "sales_header");
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.body.size(), 256u * 1024) << "more than one streamed piece";
  EXPECT_EQ(plain.header("content-encoding"), "");
  // The header is there on the plain page as well: the answer depends on what was asked for, and a
  // cache must keep the two forms apart.
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
  // Names are matched whole and in any case, so "GZIP" counts and "x-gzip2" does not. A weight of
  // q=0 means that the client refuses gzip.
  struct Case {
    const char* accept;  // nullptr: no Accept-Encoding
    bool gzip;
  } cases[] = {
      {"gzip", true},      {"deflate, gzip;q=0.5", true}, {"GZIP", true},         {"br ,  gzip ; q=1", true},
      {"gzip;q=0", false}, {"identity", false},           {"br, deflate", false}, {"x-gzip2", false},
      {nullptr, false},
  };
  int64_t wire = sim_->Get_stats().bytes_on_wire;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "none");
    std::vector<std::string> h;
    if (c.accept) h.push_back(std::string("Accept-Encoding: ") + c.accept);
    Reply r = page_as(tok, "sales_header", h);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-encoding"), c.gzip ? "gzip" : "");
    if (c.gzip) {
      Inflated in = inflate_gzip(r.body);
      EXPECT_TRUE(in.complete);
      EXPECT_TRUE(in.text == plain.body) << "decoded page differs";
      // Less than half the size shows that the data was really compressed and not just wrapped in
      // the gzip format.
      EXPECT_LT(r.body.size(), plain.body.size() / 2);
    } else {
      EXPECT_TRUE(r.body == plain.body) << "plain page differs";
    }
    // The counter keeps running, so the share of one request is the difference from the reading
    // before it.
    const int64_t now = sim_->Get_stats().bytes_on_wire;
    EXPECT_EQ(now - wire, int64_t(r.body.size())) << "bytes on the wire are the bytes received";
    wire = now;
  }
  EXPECT_EQ(stats_json_field(*sim_, "bytes_on_wire"), wire);
}

TEST_F(Sim, LatencyProductionAndBandwidthTakeAtLeastTheirShare) {
  constexpr double kBurst = 32 * 1024;  // what the shared bucket lets through before it paces
  struct Case {
    const char* name;
    int latency_ms;
    int64_t rows_per_second;
    double mbit;
  } cases[] = {
      {"latency", 300, 0, 0},
      {"production", 0, 100, 0},  // 40 rows: 400 ms
      {"latency and production add up", 300, 100, 0},
      {"bandwidth", 0, 0, 4},  // 0.5 MB/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options o = flat_rows(40);
    o.shaping.latency_ms = c.latency_ms;
    o.shaping.rows_per_second = c.rows_per_second;
    o.shaping.bandwidth_mbit = c.mbit;
    restart(o);
    Reply r = page_as(token(), "sales_header");
    ASSERT_EQ(r.status, 200);
    // Adds up the least time the answer can take. Only this lower bound is tested, because a busy
    // machine may need longer; for latency plus production it is 300 + 400 = 700 ms.
    double want_ms = c.latency_ms;
    if (c.rows_per_second) want_ms += 40 * 1000.0 / double(c.rows_per_second);
    // Bytes beyond the burst, as bits, over the rate: 1048576 bytes at 4 Mbit/s give (1048576 -
    // 32768) * 8 / 4e6 seconds, about 2032 ms.
    if (c.mbit) want_ms += (double(r.body.size()) - kBurst) * 8 / (c.mbit * 1e6) * 1000;
    // A tenth is allowed off, so 700 ms becomes at least 630 ms.
    EXPECT_GE(double(r.elapsed.count()), 0.9 * want_ms) << "bytes " << r.body.size();
  }

  // Two connections share one cap: together they take what their bytes take.
  sim::Options o = flat_rows(40);
  o.shaping.bandwidth_mbit = 8;  // 1 MB/s
  restart(o);
  const std::string tok = token();
  Reply both[2];
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (auto& b : both) clients.emplace_back([&] { b = page_as(tok, "sales_header"); });
  }
  const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(both[0].status, 200);
  ASSERT_EQ(both[1].status, 200);
  const double bytes = double(both[0].body.size() + both[1].body.size());
  // The burst is taken off once for both, since the two connections draw on one bucket. With a cap
  // for each connection they would be done in about half the time and fail here.
  EXPECT_GE(took_ms, 0.9 * (bytes - kBurst) * 8 / 8e6 * 1000);
  EXPECT_EQ(sim_->Get_stats().bytes_on_wire, int64_t(bytes));
}

// Whatever a shaped answer waits for, a stopping simulator ends the wait.
TEST_F(Sim, StoppingEndsShapedWaits) {
  // Each setting stretches the answer far beyond what the test waits: ten minutes of latency, 40
  // rows at one a second, or a large page at 1250 bytes a second.
  struct Case {
    const char* name;
    int latency_ms;
    int64_t rows_per_second;
    double mbit;
  } cases[] = {
      {"latency", 600'000, 0, 0},
      {"production", 0, 1, 0},
      {"bandwidth", 0, 0, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options o = flat_rows(40);
    o.shaping.latency_ms = c.latency_ms;
    o.shaping.rows_per_second = c.rows_per_second;
    o.shaping.bandwidth_mbit = c.mbit;
    restart(o);
    const std::string tok = token();
    // Read after token(), so the wait below is ended by the page request and not by the one for
    // the token.
    const int64_t before = sim_->Get_stats().requests;
    Reply r;
    std::jthread client([&] { r = page_as(tok, "sales_header", {}, 120'000); });
    ASSERT_TRUE(wait_for_stats(*sim_, [&](const sim::Stats& s) { return s.requests > before; }));
    // The counter shows that the request has come in; the pause gives its handler time to reach
    // the shaped wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim_.reset();  // must not wait for the answer
    // r is written by the client thread, so it may be read only after the join.
    client.join();
    // Two endings are right: a transfer that broke off, or a 503 sent in place of the page. After
    // a break-off the status may still read 200, so code is looked at first.
    EXPECT_TRUE(r.code != CURLE_OK || r.status == 503) << "no page: " << r.status << ", " << r.body.size() << " bytes";
  }
}

TEST_F(Sim, GzipFaultsBreakTheStreamButNotTheConnection) {
  // Fetched before any fault is set, as the page to compare with.
  const Reply plain = page(table_url("gl_entry"));
  ASSERT_EQ(plain.status, 200);
  for (auto kind : {sim::Fault_kind::Gzip_cut, sim::Fault_kind::Gzip_corrupt}) {
    SCOPED_TRACE(sim::Fault_kind_name(kind));
    sim::Fault f;
    f.kind = kind;
    f.target = "gl_entry";
    f.count = 1;
    sim_->Set_faults({f});
    Reply r = page(table_url("gl_entry"));  // asks for no gzip, gets it all the same
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-encoding"), "gzip");
    EXPECT_EQ(r.header("x-sim-fault"), sim::Fault_kind_name(kind));
    // The length fits the damaged body, so the HTTP transfer is complete in itself and a client
    // can notice the damage only while inflating.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    Inflated in = inflate_gzip(r.body);
    EXPECT_FALSE(in.complete);
    // Only a cut stream promises that the inflated text is the true start of the page; for the
    // corrupt one, nothing is expected of the text.
    if (kind == sim::Fault_kind::Gzip_cut) {
      EXPECT_FALSE(in.text.empty());
      EXPECT_LT(in.text.size(), plain.body.size());
      EXPECT_TRUE(plain.body.starts_with(in.text)) << "what arrives is the start of the page";
    }
    EXPECT_TRUE(page(table_url("gl_entry")).body == plain.body) << "count=1: the next page is sound";
  }
}

// ---- Power BI -------------------------------------------------------------------

TEST_F(Sim, PowerBiRefreshIdHeaderVariantsAndPolling) {
  std::string tok = token(sim::kPbi_scope);
  std::string base = sim_->Base_url() + "/v1.0/myorg/groups/ws-1/datasets/ds-1/refreshes";
  std::vector<std::string> auth{"Authorization: Bearer " + tok, "Content-Type: application/json"};
  // `header` is in lower case because Reply stores header names that way: the variant RequestId is
  // looked up as requestid.
  struct Case {
    const char* variant;
    const char* header;
  } cases[] = {{"RequestId", "requestid"}, {"x-ms-request-id", "x-ms-request-id"},
               {"Location", "location"},   {"Location/", "location"},
               {"all", "requestid"},       {"none", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    sim::Pbi_options o;
    o.id_header = c.variant;
    sim_->Set_pbi(o);
    Reply r = simtest::Post(base, "{}", auth);
    EXPECT_EQ(r.status, 202);
    // The "none" variant must send no id in any of the three headers. Without an id there is
    // nothing to poll, so the case ends here.
    if (!*c.header) {
      EXPECT_EQ(r.header("requestid") + r.header("x-ms-request-id") + r.header("location"), "");
      continue;
    }
    std::string id = r.header(c.header);
    ASSERT_FALSE(id.empty());
    // Location holds the full address of the refresh, in one variant with a slash at the end. That
    // slash has to go first, or cutting after the last slash would leave an empty id.
    if (std::string(c.header) == "location") {
      EXPECT_TRUE(id.starts_with(base + "/")) << id;
      EXPECT_EQ(id.ends_with("/"), std::string(c.variant) == "Location/");
      while (id.ends_with("/")) id.pop_back();
      id = id.substr(id.rfind('/') + 1);
    }
    std::vector<std::string> statuses;
    // By default the first two polls see "Unknown"; the third sees the final status, and the
    // fourth shows that it stays.
    for (int i = 0; i < 4; ++i) {
      Reply p = simtest::Get(base + "/" + id, auth);
      ASSERT_EQ(p.status, 200);
      Json j(p.body);
      std::string_view st, rid;
      ASSERT_FALSE(j.doc["status"].get(st));
      ASSERT_FALSE(j.doc["requestId"].get(rid));
      EXPECT_EQ(rid, id);
      statuses.emplace_back(st);
      simdjson::dom::element end;
      // get() gives zero when endTime is present, so the two sides agree only if the time appears
      // exactly when the status is no longer "Unknown".
      EXPECT_EQ(!j.doc["endTime"].get(end), st != "Unknown");
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Unknown", "Unknown", "Completed", "Completed"}));
  }
  EXPECT_EQ(simtest::Get(base + "/no-such-id", auth).status, 404);
  EXPECT_EQ(simtest::Post(base, "{}", {"Authorization: Bearer " + token()}).status, 401) << "a Business Central token";

  sim::Pbi_options failed;
  // Without any "Unknown" answers the very first poll shows the final status.
  failed.unknown_polls = 0;
  failed.final_status = "Failed";
  sim_->Set_pbi(failed);
  std::string id = simtest::Post(base, "{}", auth).header("requestid");
  Json j(simtest::Get(base + "/" + id, auth).body);
  std::string_view st;
  ASSERT_FALSE(j.doc["status"].get(st));
  EXPECT_EQ(st, "Failed");
  EXPECT_EQ(j.doc["refreshAttempts"].get_array().size(), 2u);
}

TEST_F(Sim, PowerBiRateLimit) {
  std::string tok = token(sim::kPbi_scope);
  std::string base = sim_->Base_url() + "/v1.0/myorg/groups/ws/datasets/ds/refreshes";
  // The fault is spent by the first post to the Power BI face, so the same request succeeds when
  // it is repeated.
  auto f = sim::Parse_fault("status:face=pbi,target=post,status=429,retry_after=3600,count=1");
  ASSERT_TRUE(f);
  sim_->Set_faults({*f});
  Reply r = simtest::Post(base, "{}", {"Authorization: Bearer " + tok});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("retry-after"), "3600");
  EXPECT_NE(r.body.find("TooManyRequests"), std::string::npos);
  EXPECT_EQ(simtest::Post(base, "{}", {"Authorization: Bearer " + tok}).status, 202);
  auto s = sim_->Get_stats();
  // The refused post counts too: one answered 429 and one 202.
  EXPECT_EQ(s.refresh_posts, 2);
}

}  // namespace
