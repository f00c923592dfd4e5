/*
 * Builds the source URIs and fetches pages with a bearer token, retries and a cap on requests in
 * flight. New_bc_fetcher fills a fetcher from the configuration, and the two Uri methods append to
 * its Base_uri. Fetch_data checks the address once; each attempt then gets a token, takes a slot
 * from In_flight and sends, and the outcome decides between returning and another attempt after a
 * wait. Fetch_clean_json_data passes the body on to the cleaner. In_flight guards its counts with
 * its own mutex.
 */
#include "sync/fetcher/fetcher.h"
#include "platform/metrics.h"

#include <fmt/format.h>

#include "platform/excerpt.h"
#include "platform/http/retry_after.h"
#include "platform/log.h"
#include "platform/percent.h"
#include "platform/time.h"
#include "sync/config/config.h"
#include "sync/config/endpoints.h"
#include "sync/fetcher/clean.h"
#include "sync/system/system.h"

namespace fetcher {

using platform::Error;
using platform::Fail;

namespace {

// Error texts carry the peer's answer; a huge one is cut.
constexpr size_t max_body_in_error = 2048;

// The prefix followed by the cause's text, the cause still inspectable.
Error wrap(std::string prefix, const Error& cause) { return Error::Wrap(prefix + cause.message(), cause); }

}  // namespace

// The result ends in exactly one slash, which the Uri methods rely on when they append the API
// name directly.
std::string Make_base_uri(std::string_view api_base_url, std::string_view tenant_uid, std::string_view environment,
                          std::string_view company_uid) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return fmt::format("{}/v2.0/{}/{}/api/zanthic/custom/v1.0/companies({})/", api_base_url, tenant_uid, environment,
                     company_uid);
}

platform::http::ClientOptions Fetch_client_options(std::chrono::nanoseconds context_timeout) {
  auto o = config::Http_client_options();
  // Cuts to whole milliseconds toward zero: 1.9 ms becomes 1 ms.
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(context_timeout);
  if (o.timeout.count() < 0) o.timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::seconds(30);
  o.keepalive_interval = std::chrono::seconds(30);
  o.max_idle_conns = 100;
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.expect_continue_timeout = std::chrono::seconds(1);
  return o;
}

std::string Bc_fetcher::Uri_full(std::string_view api_name) const { return Base_uri + std::string(api_name); }

std::string Bc_fetcher::Uri_incremental(std::string_view api_name, platform::Time prior_modified_at) const {
  // Whole seconds, dropping (never rounding up) a fraction, also before 1970.
  platform::Time whole = std::chrono::floor<std::chrono::seconds>(prior_modified_at);
  // With a prior time of 10:00:05.7 the filter asks for changes after 10:00:05, so rows from that
  // part of a second may come again but are not missed.
  std::string filter = "system_modified_at gt " + platform::FormatRfc3339(whole);
  return fmt::format("{}{}?$filter={}", Base_uri, api_name,
                     platform::PercentEncode(filter, platform::PercentKeep::QueryValue));
}

platform::Error In_flight::Acquire(const platform::Context& ctx, int64_t cap) {
  // With a cap of 0 the wait below could end only by cancellation.
  if (cap < 1) cap = 1;
  // Wakes the waiters on cancellation. The callback takes mu_ so that its notification cannot fall
  // between a waiter's test and its sleep. It is registered before this thread locks mu_, and
  // declared before lk so that lk unlocks first on return.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return held_ < cap || ctx.Done(); });
  // A free slot wins over a cancelled context: the error is returned only when there is still no
  // room.
  if (held_ >= cap) return ctx.Err();
  most_ = std::max(most_, ++held_);
  return {};
}

void In_flight::Release() {
  std::lock_guard lk(mu_);
  // Must pair with one successful Acquire; an extra call would let in more requests than the cap.
  --held_;
  cv_.notify_one();
}

int64_t In_flight::Most() const {
  std::lock_guard lk(mu_);
  return most_;
}

int64_t Max_in_flight_setting() {
  int64_t n = config::Get_env_int("BC_MAX_REQUESTS_IN_FLIGHT");
  // Zero and negative settings give the default, and 5000 is cut to 1000.
  if (n <= 0) return DEFAULT_MAX_IN_FLIGHT;
  return std::min<int64_t>(n, 1000);
}

// Registered at start-up so that the page lists it before the first retry.
static platform::metrics::Counter retries(
    "tarnway_fetch_retries_total", "Source page fetches tried again, by what failed (HTTP status, token, transport).",
    {"status"});

platform::Result<std::string> Bc_fetcher::Fetch_data(const platform::Context& ctx, const std::string& uri) {
  if (auto e = platform::http::ValidateUrl(uri)) return Fail(wrap("failed to create request: ", e));
  // A next link elsewhere would take the bearer token with it.
  auto base = platform::http::UrlOrigin(Base_uri);
  auto target = platform::http::UrlOrigin(uri);
  // An origin that cannot be determined counts as a mismatch.
  if (!base || !target || *base != *target)
    return Fail(Error::New(fmt::format("refusing to fetch {}: it is not on the Business Central API host {}", uri,
                                       base ? *base : Base_uri)));

  std::optional<std::chrono::seconds> asked;  // Retry-After of the last 429 or 503
  int last_status = 0;
  for (int attempt = 0; attempt < FETCH_ATTEMPTS; attempt++) {
    const bool last = attempt == FETCH_ATTEMPTS - 1;
    if (attempt > 0) {
      // Doubles each time: the factor is 1 before attempt 1, 2 before attempt 2 and 4 before
      // attempt 3.
      std::chrono::nanoseconds wait = retry_base_delay * (int64_t(1) << (attempt - 1));
      if (asked) {
        // What the source asks, but never less than our own wait, and never
        // past the time this fetch has left (it would end there anyway).
        wait = std::max<std::chrono::nanoseconds>(wait, std::min<std::chrono::seconds>(*asked, MAX_RETRY_AFTER));
        if (auto dl = ctx.Deadline()) wait = std::min<std::chrono::nanoseconds>(wait, *dl - time->Monotonic());
        slog::Info("source asked to wait before the next page request", {{"status", int64_t(last_status)},
                                                                         {"retry_after_s", int64_t(asked->count())},
                                                                         {"wait", wait},
                                                                         {"attempt", int64_t(attempt)},
                                                                         {"uri", uri}});
      }
      // Applies to one wait only; a later failure without the header goes back to the doubling
      // wait.
      asked.reset();
      // The wait is negative when the deadline has already passed, hence the floor of zero.
      if (time->SleepFor(ctx, std::max<std::chrono::nanoseconds>(wait, {}))) return Fail(ctx.Err());
    } else if (ctx.Done()) {
      return Fail(ctx.Err());
    }

    // Asked for on each attempt, and before a slot is taken, so a slow token request does not hold
    // up other fetches.
    auto token = Acquire_token(ctx);
    if (!token) {
      if (last)
        return Fail(wrap(fmt::format("failed to acquire token after {} attempts: ", FETCH_ATTEMPTS), token.error()));
      retries.Add({"token"});
      continue;
    }

    platform::http::ClientRequest req;
    req.url = uri;
    req.headers.Set("Authorization", "Bearer " + *token);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Connection", "keep-alive");
    if (Max_fetch_size > 0) req.headers.Set("Prefer", fmt::format("odata.maxpagesize={}", Max_fetch_size));

    // The slot covers the request alone, not the waits between attempts. A return added between
    // Acquire and Release would lose the slot for good.
    if (Error e = in_flight->Acquire(ctx, Max_in_flight)) return Fail(e);
    auto resp = client->Do(ctx, req);
    in_flight->Release();
    if (!resp) {
      if (last)
        return Fail(wrap(fmt::format("failed to execute request after {} attempts: ", FETCH_ATTEMPTS), resp.error()));
      retries.Add({"transport"});
      continue;
    }
    if (resp->status == 200) return std::move(resp->body);
    const int st = resp->status;
    // The peer might echo the bearer token it was sent.
    auto body_excerpt = [&] { return platform::Excerpt(resp->body, max_body_in_error, {*token}); };
    // Repeating these requests is not expected to help, so they fail at once, 401 included. Any
    // other status but 200 is tried again.
    if (st >= 400 && st <= 499 && st != 408 && st != 429)
      return Fail(
          Error::New(fmt::format("api request failed with status: {} for uri: {}, body: {}", st, uri, body_excerpt())));
    if (last)
      return Fail(Error::New(fmt::format("api request failed with status: {} after {} attempts for uri: {}, body: {}",
                                         st, FETCH_ATTEMPTS, uri, body_excerpt())));
    retries.Add({std::to_string(st)});
    last_status = st;
    // The header may hold seconds or a date, so the current time is needed to turn it into a wait.
    if (st == 429 || st == 503) asked = platform::http::ParseRetryAfter(resp->headers.Get("Retry-After"), time->Now());
  }
  // The last attempt returns inside the loop on each path, so this is reached only if
  // FETCH_ATTEMPTS is below 1.
  return Fail(Error::New("unreachable"));
}

platform::Result<std::string> Bc_fetcher::Fetch_clean_json_data(const platform::Context& ctx, const std::string& uri) {
  auto body = Fetch_data(ctx, uri);
  if (!body) return Fail(wrap(fmt::format("failed to fetch data from uri {}: ", uri), body.error()));
  // Runs after the retries are over: a 200 answer whose body is not valid JSON is an error and is
  // not fetched again.
  return clean_removing_json_elements(*body);
}

std::shared_ptr<Bc_fetcher> New_bc_fetcher(const system_::Config& conf) {
  auto f = std::make_shared<Bc_fetcher>();
  f->tenant_uid = conf.Bc_ms_client->Config().Tenant_uid.Value();
  f->environment = config::Must_decrypt_kryx_prop("S_BC_ENVIRONMENT");
  f->company_uid = config::Must_decrypt_kryx_prop("S_BC_COMPANY_UID");
  f->Context_timeout = conf.Context_timeout;
  f->client = std::make_shared<platform::http::Client>(Fetch_client_options(conf.Context_timeout));
  f->Ms_client = filer::New_ms_client("bc");
  // Needs the tenant, environment and company set above.
  f->Base_uri = Make_base_uri(config::Must_bc_api_base_url(), f->tenant_uid, f->environment, f->company_uid);
  f->Max_fetch_size = conf.Max_fetch_size;
  f->Max_in_flight = Max_in_flight_setting();
  return f;
}

}  // namespace fetcher
