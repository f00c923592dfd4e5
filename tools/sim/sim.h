// tarnway-sim: a local stand-in for the three outside services the service
// talks to, on one port of our own HTTP server:
//   - the identity platform's token endpoint  POST /<tenant>/oauth2/v2.0/token
//   - the Business Central custom API         GET  /v2.0/<tenant>/<env>/api/zanthic/custom/v1.0/companies(<id>)/<table>
//   - the Power BI refresh API                POST|GET .../groups/<ws>/datasets/<ds>/refreshes[/<id>]
// plus control endpoints under /_sim/ (stats, mutate, faults, reset, rows).
// Rows are generated deterministically from each catalogue table's columns;
// faults are injected by setting. Tests start it in-process through this API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "tools/sim/model.h"

namespace sim {

// The scopes the token endpoint grants, as the client asks for them.
inline constexpr std::string_view kBc_scope = "https://api.businesscentral.dynamics.com/.default";
inline constexpr std::string_view kPbi_scope = "https://analysis.windows.net/powerbi/api/.default";
inline constexpr std::string_view kGraph_scope = "https://graph.microsoft.com/.default";

enum class Fault_kind : uint8_t {
  Status,             // answer `status` with the service's error body (Retry-After when retry_after_s >= 0)
  Slow,               // wait delay_ms, then answer; with mid_body, send half the page first
  Hang,               // never answer: hold until the client leaves (or delay_ms, when > 0)
  Reset,              // send the header and half the body, then drop the connection
  Malformed_json,     // 200 with a page cut short
  Not_object,         // 200 whose top level is a list
  Missing_value,      // 200 object without "value"
  Wrong_type,         // one row's non-text field carries a text (a text-only table: a number)
  Empty_first_page,   // a first page with no rows and a next link to the real first page
  Foreign_next_link,  // the next link names another host
  Gzip_cut,           // 200 gzip body cut in the middle of its stream (Content-Length fits what is sent)
  Gzip_corrupt,       // 200 gzip body with bytes in the middle flipped
};

struct Fault {
  std::string face = "bc";  // "bc", "token" or "pbi"
  // Which requests: bc: an API or staging table name; pbi: "post" or "get";
  // empty: every request of the face.
  std::string target;
  Fault_kind kind = Fault_kind::Status;
  int status = 500;
  int retry_after_s = -1;
  std::string retry_after_text;  // when set, the Retry-After value as it is (a date, or anything)
  int delay_ms = 0;
  bool mid_body = false;
  int64_t skip = 0;                        // matching requests let through before the fault starts
  int64_t count = -1;                      // matching requests hit after that; -1: all of them
  std::string host = "elsewhere.invalid";  // Foreign_next_link
  int64_t seen = 0;                        // matching requests so far (kept by the simulator)
};

// Parses "kind[:key=value,...]" as the command line gives it, e.g.
// "status:status=429,retry_after=2,target=customer,count=3".
platform::Result<Fault> Parse_fault(std::string_view setting);
// Parses the JSON body of POST /_sim/faults: {"faults":[{...}]}.
platform::Result<std::vector<Fault>> Parse_faults_json(std::string_view body);
std::string_view Fault_kind_name(Fault_kind k);

struct Pbi_options {
  // Which header carries the refresh id of a 202: "RequestId", "x-ms-request-id",
  // "Location", "Location/" (with a trailing slash), "all" (RequestId and
  // Location, as the service itself answers) or "none".
  std::string id_header = "RequestId";
  int unknown_polls = 2;                   // polls answered "Unknown" before the final status
  std::string final_status = "Completed";  // "Completed", "Failed", "Cancelled", ...
};

// How far away the Business Central API seems. Everything off (zero) by default.
struct Shaping {
  // Every Business Central answer (pages, $metadata, their errors and 429s)
  // starts this long after the request arrived. Token and Power BI: not delayed.
  int latency_ms = 0;
  // Page bodies of all connections together, in Mbit/s (10^6 bits).
  double bandwidth_mbit = 0;
  // A page of R rows takes R / rows_per_second seconds to produce before it
  // is sent, each request on its own.
  int64_t rows_per_second = 0;
  // Page requests of one bearer token answered at once; one more gets 429.
  int max_in_flight = 0;
  int retry_after_s = 1;  // Retry-After of those 429s
  // Page requests of one token admitted within the last rate_window; one more
  // gets 429 with Retry-After = seconds until the oldest leaves the window.
  int rate_limit = 0;
  std::chrono::seconds rate_window{0};
  // Pages gzip-compressed when the request's Accept-Encoding names gzip.
  bool gzip = false;
};

// Parses the command line's "N/SECONDS" of a rate limit.
platform::Error Parse_rate_limit(std::string_view text, Shaping& out);

struct Options {
  std::string listen = "127.0.0.1:0";
  Model_options model;
  int page_size = 20000;  // largest page served; a smaller Prefer: odata.maxpagesize wins
  std::string client_secret = "sim-secret";
  int token_lifetime_s = 3599;
  Pbi_options pbi;
  std::vector<Fault> faults;
  Shaping shaping;
  int io_threads = 2;
  bool quiet = false;  // no per-request log lines
  // Advance the mutation clock on its own this often (zero: only when asked).
  std::chrono::milliseconds tick_every{0};
  // Token lifetimes and the times in answers; the real clocks when null.
  std::shared_ptr<platform::TimeSource> time;
};

struct Table_stats {
  int64_t pages = 0;
  int64_t rows = 0;
};

struct Stats {
  int64_t requests = 0;
  int64_t token_requests = 0;
  int64_t tokens_issued = 0;
  int64_t token_errors = 0;
  int64_t page_requests = 0;
  int64_t rows_served = 0;
  int64_t bytes_served = 0;   // answer bodies before compression
  int64_t bytes_on_wire = 0;  // page bodies as sent, after compression
  int64_t max_in_flight = 0;  // most page requests answered at once, all tokens together
  int64_t throttled = 0;      // 429s of the in-flight and rate limits
  int64_t unauthorized = 0;
  int64_t faults_hit = 0;
  int64_t refresh_posts = 0;
  int64_t refresh_polls = 0;
  uint64_t ticks = 0;
  std::map<std::string, Table_stats> tables;  // by API name, only tables asked for
};

class Simulator {
 public:
  // Binds and starts serving on a thread of its own.
  static platform::Result<std::unique_ptr<Simulator>> Start(Options options);
  ~Simulator();  // stops serving; requests held by faults are released
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int Port() const;
  std::string Addr() const;      // "127.0.0.1:PORT"
  std::string Base_url() const;  // "http://127.0.0.1:PORT"
  // The company's base URI in the custom API, ending in "/".
  std::string Company_url(std::string_view tenant = "tenant", std::string_view environment = "production",
                          std::string_view company = "00000000-0000-0000-0000-000000000001") const;

  Tick_result Mutate(double fraction = -1);
  void Set_faults(std::vector<Fault> faults);
  std::vector<Fault> Faults() const;
  void Set_pbi(Pbi_options o);
  Stats Get_stats() const;
  // Initial rows, no faults, zeroed counters. Issued tokens stay valid.
  void Reset();
  // The current rows of a table as the API serves them: {"value":[...]}; empty when unknown.
  std::string Rows_json(std::string_view table);
  Model& model();

  struct Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A field the simulated API declares in its $metadata beyond the catalogue.
struct Extra_field {
  std::string_view api_name, key, edm_type;
};
std::span<const Extra_field> Extra_fields();
// GET .../v1.0/$metadata: every table's fields and the extra ones, except the
// last own field of customer, which the API no longer declares.
std::string Metadata_document(const Model& model);

// Stats and mutation results as the control endpoints answer them.
std::string Stats_json(const Stats& s);
std::string Tick_json(const Tick_result& t);

}  // namespace sim
