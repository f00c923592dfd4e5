/*
 * Starts a refresh of a Power BI dataset over HTTP, follows it by polling and hands each changed
 * status to the database. The wait posts the start request, takes the request id from the answer's
 * headers, then repeatedly reads the status, parses its JSON into a Refresh_status and compares
 * the hash with the previous one. A changed status is mapped to a Model_refresh and passed to the
 * etl procedure. Errors that may pass by themselves carry a mark, by which the polling loop
 * decides whether to go on. The fields of Pbi must be filled before the first request, because the
 * token client is built from them then.
 */
#include "sync/pbi/pbi.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <limits>

#include <algorithm>
#include <array>

#include "platform/excerpt.h"
#include "platform/log.h"
#include "platform/no_destructor.h"
#include "platform/percent.h"
#include "platform/time.h"
#include "platform/trim.h"
#include "sync/bc/row_codec.h"
#include "sync/config/config.h"
#include "sync/config/endpoints.h"
#include "sync/filer/filer.h"

namespace pbi {

namespace http = platform::http;
using platform::Fail;

namespace {

// 4 MiB, set as the body limit of the HTTP client that New_pbi_from_config makes.
constexpr size_t kMax_answer_bytes = size_t(4) << 20;

// Holds no data: its type alone is the mark that Is_transient looks for, so one shared instance
// serves every marked error.
struct Transient_payload : platform::ErrorPayload {};

// The same text and causes, marked as worth another try.
Error transient(const Error& e) {
  static const auto payload = std::make_shared<const Transient_payload>();
  return Error::Wrap(e.message(), Error::Join({e, Error::WithPayload("transient", payload)}));
}

// Shared by token, start and status requests. A 401 or 404 is not transient, so a status read
// answered with one ends the wait at once.
bool transient_status(int status) { return status == 429 || status >= 500; }

// A printable excerpt of a peer's text, with the secret cut out should the peer echo it.
std::string excerpt(std::string_view s, std::string_view secret = {}) { return platform::Excerpt(s, 1000, {secret}); }

// Header fields as one text: map[Name:[value value] ...].
std::string headers_text(const http::Headers& h) {
  // Names that differ only in case give one entry, under the spelling met first. The list is then
  // sorted to keep the log text in a steady order.
  std::vector<std::string> names;
  for (const auto& f : h.fields())
    if (std::find_if(names.begin(), names.end(), [&](const std::string& n) { return http::EqualFold(n, f.first); }) ==
        names.end())
      names.push_back(f.first);
  std::sort(names.begin(), names.end());
  std::string out = "map[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i] + ":[";
    auto vals = h.Values(names[i]);
    for (size_t j = 0; j < vals.size(); ++j) {
      if (j) out += ' ';
      out += excerpt(vals[j]);
    }
    out += ']';
  }
  return out + "]";
}

// "request failed with status %d: %s", joined after the transport or read error if any.
Error status_error(const Error& transport, int status, std::string_view body) {
  Error e =
      Error::Join({transport, Error::New(fmt::format("request failed with status {}: {}", status, excerpt(body)))});
  return transient_status(status) ? transient(e) : e;
}

std::optional<SysTime> to_systime(const platform::Rfc3339Time& t) {
  // Nanosecond clock: years 1678-2261 only; anything else is no usable time.
  constexpr int64_t kLimit = std::numeric_limits<SysTime::rep>::max() / 1'000'000'000 - 1;
  // A signed 64-bit count of nanoseconds holds 9223372036 whole seconds. The limit is one less, so
  // that adding the nanosecond part below cannot overflow.
  if (t.sec > kLimit || t.sec < -kLimit) return std::nullopt;
  return SysTime{
      std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec))};
}

// The value of a key matched without regard to case, an exact match preferred.
simdjson::dom::element field(const simdjson::dom::object& obj, std::string_view key, bool& found) {
  // An exact match returns at once, while a match by folded case is only remembered: for "status",
  // {"Status": "a", "status": "b"} gives "b". When found is false the returned element is empty
  // and must not be read.
  simdjson::dom::element folded;
  found = false;
  for (auto kv : obj) {
    if (kv.key == key) {
      found = true;
      return kv.value;
    }
    if (!found && http::EqualFold(kv.key, key)) {
      folded = kv.value;
      found = true;
    }
  }
  return folded;
}

// An absent or null field is no error and leaves out as it was, so the caller's default stays. A
// value of another type, such as a number, is an error.
Error text_field(const simdjson::dom::object& obj, std::string_view key, std::string& out) {
  bool found;
  auto v = field(obj, key, found);
  if (!found || v.is_null()) return {};
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return Error::New(fmt::format("json: field {} is not a string", key));
  // Copied, because the view points into memory of the parser, which ends with
  // Parse_refresh_status.
  out = std::string(s);
  return {};
}

}  // namespace

// One shared error that Refresh_model_with_token wraps together with an excerpt of the answer. The
// wait recognises it by Is, not by its text.
const Error& Err_rate_limited() {
  static const platform::NoDestructor<Error> e(Error::New("pbi: daily refresh limit exceeded (HTTP 429)"));
  return *e;
}

bool Is_transient(const Error& e) { return e.As<Transient_payload>() != nullptr; }

bool Refresh_status::Is_finished() const {
  // Exactly one of the words: a status holding a comma is not a finished one.
  return Status == "Completed" || Status == "Failed" || Status == "Cancelled" || Status == "Canceled";
}

// The attempts are part of the text, so a poll in which only an attempt's end time has appeared
// gives a new hash and is stored, even while Status stays the same. The hash only tells one poll
// from the next.
std::string Refresh_status::Determine_hash() const {
  std::string s =
      Refresh_type + "|" + Initiated_by + "|" + Start_time + "|" + End_time + "|" + Status + "|" + Request_id;
  for (const auto& a : Refresh_attempts)
    s += "|" + std::to_string(a.Attempt_id) + "|" + a.Start_time + "|" + a.End_time + "|" + a.Type;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Duration_text(Duration d) {
  using namespace std::chrono;
  if (d == Duration::zero()) return "0s";
  std::string sign = d < Duration::zero() ? "-" : "";
  auto ns = d < Duration::zero() ? -d.count() : d.count();
  // Prints part as a decimal fraction of scale, padded to the width of scale - 1 and then stripped
  // of trailing zeros. For 1050 ns it gets (1, 50, 1000): 50 becomes "050", then "05", and the
  // text is "1.05µs". Without the padding it would read 1.5.
  auto frac = [](int64_t whole, int64_t part, int64_t scale) {
    std::string s = std::to_string(whole);
    if (part == 0) return s;
    std::string f = fmt::format("{:0{}d}", part, std::to_string(scale - 1).size());
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000'000) return sign + frac(ns / 1000, ns % 1000, 1000) + "\u00b5s";
  if (ns < 1000'000'000) return sign + frac(ns / 1000'000, ns % 1000'000, 1000'000) + "ms";
  int64_t secs = ns / 1000'000'000, rest = ns % 1000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tested on the total seconds, not on the minutes left over, so that 3605 s prints its zero
  // minutes: "1h0m5s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + frac(secs % 60, rest, 1000'000'000) + "s";
}

// An id that holds "/" goes out with "%2F" and so stays a single segment of the request address.
std::string Path_escape(std::string_view s) { return platform::PercentEncode(s, platform::PercentKeep::Unreserved); }

// Empty, unreadable or out-of-range text yields nullopt, which Refresh_status_to_db passes on as
// null. A refresh still running has no end time, so empty is an ordinary case.
std::optional<SysTime> string_to_timeptr(std::string_view s) {
  s = platform::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  if (auto t = platform::ParseRfc3339(s)) return to_systime(*t);
  // No zone: the wall-clock time in UTC.
  if (auto t = platform::ParseRfc3339(std::string(s) + "Z")) return to_systime(*t);
  return std::nullopt;
}

// Batch_load_id stays 0 here: Refresh_status_to_db passes the batch load's id to the procedure
// separately.
Model_refresh refresh_status_to_model_refresh(const Refresh_status& status) {
  Model_refresh m;
  if (!status.Request_id.empty()) m.Model_refresh_request_id = status.Request_id;
  m.Model_refresh_result = status.Status;
  m.Model_refresh_begin_at = string_to_timeptr(status.Start_time);
  // The end time goes to exactly one of two fields: cancelled_at for either spelling of a
  // cancelled status, end_at for everything else.
  if (status.Status == "Cancelled" || status.Status == "Canceled")
    m.Model_refresh_cancelled_at = string_to_timeptr(status.End_time);
  else m.Model_refresh_end_at = string_to_timeptr(status.End_time);
  m.Execution_trigger = status.Refresh_type.empty() ? status.Initiated_by : status.Refresh_type;
  if (m.Execution_trigger == "OnDemand") m.Execution_trigger = "On demand";
  // Only the stored result is reworded. The Refresh_status keeps "Unknown", so the hash, the logs
  // and the returned outcome show the service's own word.
  if (m.Model_refresh_result == "Unknown") m.Model_refresh_result = "In Progress";
  // Later entries overwrite earlier ones of the same type. The list Data 1, Query 1, Data 2 gives
  // the data times of attempt 2, the query times of attempt 1 and 2 as the number of attempts.
  // That number is the id of the last Data or Query entry, not a count of entries, and is clamped
  // to 32 bits.
  for (const auto& a : status.Refresh_attempts) {
    if (a.Type == "Data") {
      m.Model_refresh_num_attempts = static_cast<int32_t>(std::clamp<int64_t>(a.Attempt_id, INT32_MIN, INT32_MAX));
      m.Model_data_refresh_begin_at = string_to_timeptr(a.Start_time);
      m.Model_data_refresh_end_at = string_to_timeptr(a.End_time);
    } else if (a.Type == "Query") {
      m.Model_refresh_num_attempts = static_cast<int32_t>(std::clamp<int64_t>(a.Attempt_id, INT32_MIN, INT32_MAX));
      m.Model_query_refresh_begin_at = string_to_timeptr(a.Start_time);
      m.Model_query_refresh_end_at = string_to_timeptr(a.End_time);
    }
  }
  return m;
}

std::string refresh_request_id_from_headers(const http::Headers& headers) {
  // The first name with a non-blank value wins, and Location is consulted only when neither has
  // one.
  for (std::string_view name : {"Requestid", "x-ms-request-id"}) {
    auto v = platform::TrimSpace(headers.Get(name));
    if (!v.empty()) {
      slog::Debug("request_id found in headers", {{"request_id", v}});
      return std::string(v);
    }
  }
  auto loc = platform::TrimSpace(headers.Get("Location"));
  if (!loc.empty()) {
    while (!loc.empty() && loc.back() == '/') loc.remove_suffix(1);
    // The id is the last path segment: ".../refreshes/abc/" has lost its trailing slash above and
    // gives "abc". A value without any slash is taken whole.
    auto slash = loc.rfind('/');
    return std::string(platform::TrimSpace(slash == std::string_view::npos ? loc : loc.substr(slash + 1)));
  }
  slog::Debug("No Location header found in refresh response to extract request_id");
  return "";
}

// Strict on types but lenient on absence: a missing field stays empty and unknown keys are
// ignored, while a field of the wrong type rejects the whole answer.
Result<Refresh_status> Parse_refresh_status(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(body)).get(doc))
    return Fail(Error::New(std::string("json: ") + simdjson::error_message(err)));
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) return Fail(Error::New("json: the answer is not an object"));
  Refresh_status s;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"refreshType", &s.Refresh_type},
                          {"initiatedBy", &s.Initiated_by},
                          {"startTime", &s.Start_time},
                          {"endTime", &s.End_time},
                          {"status", &s.Status},
                          {"requestId", &s.Request_id}})
    if (Error e = text_field(obj, key, *out)) return Fail(e);
  bool found;
  auto attempts = field(obj, "refreshAttempts", found);
  if (found && !attempts.is_null()) {
    simdjson::dom::array arr;
    if (attempts.get(arr) != simdjson::SUCCESS) return Fail(Error::New("json: refreshAttempts is not a list"));
    for (auto el : arr) {
      simdjson::dom::object a;
      if (el.get(a) != simdjson::SUCCESS) return Fail(Error::New("json: a refresh attempt is not an object"));
      Refresh_attempt ra;
      bool has_id;
      auto id = field(a, "attemptId", has_id);
      // A missing or null id keeps 0. A quoted number or a fraction is rejected.
      if (has_id && !id.is_null() && id.get(ra.Attempt_id) != simdjson::SUCCESS)
        return Fail(Error::New("json: attemptId is not an integer"));
      if (Error e = text_field(a, "startTime", ra.Start_time)) return Fail(e);
      if (Error e = text_field(a, "endTime", ra.End_time)) return Fail(e);
      if (Error e = text_field(a, "type", ra.Type)) return Fail(e);
      s.Refresh_attempts.push_back(std::move(ra));
    }
  }
  return s;
}

Result<std::string> Pbi::token(const Context& ctx) {
  // Built once, from the fields as they stand at the first call. Changing the ids, the secret or
  // the options afterwards does not reach this client.
  if (!tokens_) {
    filer::Ms_client_options o;
    o.login_base_url = options.login_base_url;
    o.request_timeout = options.request_timeout;
    o.http = options.http;
    o.time = options.time;
    tokens_ = std::make_shared<filer::Ms_client>(
        filer::Ms_client_config{config::Uid(Tenant_uid), config::Uid(Client_uid), client_secret}, filer::PBI_SCOPE,
        std::move(o));
  }
  auto t = tokens_->Acquire_token(ctx);
  if (t) return t;
  slog::Error("Token acquisition failed", {{"error", t.error()}});
  // No answer, 429 and 5xx are worth another try at the next poll.
  const auto* f = filer::Token_failure_of(t.error());
  // A status of 0 stands for no answer. An error without token failure details, or one such as a
  // 401, is returned unmarked and ends a running wait.
  return Fail(f && (f->status == 0 || transient_status(f->status)) ? transient(t.error()) : t.error());
}

Result<http::ClientResponse> Pbi::send(const Context& parent, http::ClientRequest req) {
  auto resp = options.http->DoWithin(parent, req, options.request_timeout);
  // A failure after the caller's context has ended is left unmarked, since another try could not
  // succeed. When only this request's own time limit has passed, the caller still has time and the
  // error is marked transient.
  if (resp || parent.Done()) return resp;
  return Fail(transient(resp.error()));
}

Result<std::string> Pbi::Refresh_model(const Context& ctx) {
  auto token = this->token(ctx);
  if (!token) return Fail(token.error());
  auto id = Refresh_model_with_token(ctx, *token);
  if (!id) {
    slog::Error("Refresh initiation failed", {{"error", id.error()}});
    return id;
  }
  slog::Debug("PBI Refresh initiated successfully", {{"request_id", *id}});
  return id;
}

Result<std::string> Pbi::Refresh_model_with_token(const Context& ctx, const std::string& token) {
  http::ClientRequest req;
  req.method = "POST";
  req.url =
      fmt::format("{}/groups/{}/datasets/{}/refreshes", base_uri, Path_escape(Workspace_uid), Path_escape(Dataset_uid));
  req.body = "{}";
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  auto resp = send(ctx, std::move(req));
  // Tested before the general failure path, where 429 would become an ordinary transient error and
  // the wait could not record the refresh limit.
  if (resp && resp->status == 429)
    return Fail(Error::Wrap(Err_rate_limited().message() + ": " + excerpt(resp->body), Err_rate_limited()));
  if (resp && resp->status == 202) {
    std::string id = refresh_request_id_from_headers(resp->headers);
    slog::Debug("PBI Refresh POST response",
                {{"request_id", id}, {"response_body", excerpt(resp->body)}, {"headers", headers_text(resp->headers)}});
    // Without an id there is nothing to poll: polling the list address would
    // wait an hour for a status that never comes.
    if (id.empty()) return Fail(Error::New("refresh request accepted without a request id in its headers"));
    return id;
  }
  // Reached without an answer or with any status other than 202 and 429; even a 200 counts as a
  // failure here.
  Error cause = resp ? status_error({}, resp->status, resp->body) : resp.error();
  std::string body = resp ? excerpt(resp->body) : "";
  Error e = Error::Wrap(fmt::format("refresh request failed with body: {}, {}", body, cause.message()), cause);
  return Fail(Is_transient(cause) ? transient(e) : e);
}

Result<Pbi::Poll> Pbi::Refresh_id_status(const Context& ctx, const std::string& refresh_id) {
  // Asked for at every poll, so that a wait longer than a token's life can go on with a new one;
  // token() reuses a recent one.
  auto token = this->token(ctx);
  if (!token) return Fail(token.error());
  return Refresh_id_status_with_token(ctx, refresh_id, *token);
}

Result<Pbi::Poll> Pbi::Refresh_id_status_with_token(const Context& ctx, const std::string& refresh_id,
                                                    const std::string& token) {
  http::ClientRequest req;
  req.url = fmt::format("{}/groups/{}/datasets/{}/refreshes/{}", base_uri, Path_escape(Workspace_uid),
                        Path_escape(Dataset_uid), Path_escape(refresh_id));
  req.headers.Set("Authorization", "Bearer " + token);
  auto resp = send(ctx, std::move(req));
  // Set by a missing answer or by a status other than 200 and 202. Both of these carry a body that
  // is parsed below.
  Error cause;
  if (!resp) cause = resp.error();
  else if (resp->status != 200 && resp->status != 202) cause = status_error({}, resp->status, resp->body);
  if (cause) {
    Error e =
        Error::Wrap(fmt::format("failed to get refresh status for id {}: {}", refresh_id, cause.message()), cause);
    return Fail(Is_transient(cause) ? transient(e) : e);
  }
  auto status = Parse_refresh_status(resp->body);
  if (!status)
    return Fail(Error::Wrap(fmt::format("failed to parse response for id {}: {}", refresh_id, status.error().message()),
                            status.error()));
  // Filled in before the hash is taken, so that the stored record keeps its id and an answer that
  // omits it does not look like a change.
  if (platform::TrimSpace(status->Request_id).empty()) status->Request_id = refresh_id;
  Poll p;
  // The flag and the hash must be taken before the status is moved into p.
  p.finished = status->Is_finished();
  p.hash = status->Determine_hash();
  p.status = std::move(*status);
  return p;
}

Error Refresh_status_to_db(const Context& ctx, dbw::DBW& db, int64_t batch_load_id, const Refresh_status& status) {
  Model_refresh m = refresh_status_to_model_refresh(status);
  auto t = [](const std::optional<SysTime>& v) -> dbw::Value {
    if (v) return platform::ToTime(*v);
    return std::monostate{};
  };
  // The order must match $1 to $12 of the call. Seven neighbouring values are optional times
  // wrapped alike, so the compiler would not notice two of them swapped.
  dbw::Args args{batch_load_id,
                 m.Model_refresh_request_id ? dbw::Value(*m.Model_refresh_request_id) : dbw::Value(std::monostate{}),
                 m.Execution_trigger,
                 m.Model_refresh_result,
                 t(m.Model_refresh_begin_at),
                 t(m.Model_refresh_end_at),
                 t(m.Model_refresh_cancelled_at),
                 t(m.Model_data_refresh_begin_at),
                 t(m.Model_data_refresh_end_at),
                 t(m.Model_query_refresh_begin_at),
                 t(m.Model_query_refresh_end_at),
                 m.Model_refresh_num_attempts};
  if (Error e = db.Exec(ctx, "CALL etl.model_refresh_sync($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)", args))
    return platform::Errorf("failed inside dbroutine model_refresh_sync: %w", e);
  return {};
}

Pbi::Outcome Pbi::Refresh_model_save_to_db_and_wait_for_completion(const Context& ctx, dbw::DBW& db,
                                                                   int64_t batch_load_id, Duration timeout,
                                                                   Duration poll_frequency) {
  // The start runs under ctx, so timeout counts only from the accepted request. It is not repeated
  // here: even a transient failure ends the call, and only status reads are tried again.
  auto id = Refresh_model(ctx);
  if (!id && !id.error().Is(Err_rate_limited()))
    return {false, {}, platform::Errorf("failed to initiate model refresh: %w", id.error())};
  if (!id) {
    slog::Warn("PBI daily refresh limit exceeded, recording as failed status", {{"error", id.error()}});
    Refresh_status s;
    s.Status = "Failed exceeded refresh limits";
    if (Error e = Refresh_status_to_db(ctx, db, batch_load_id, s))
      slog::Warn("Failed to save rate-limited status to db", {{"error", e}});
    // The limit is reported through the status, with an empty err, so a caller that checks err
    // alone would miss it.
    return {false, s, {}};
  }
  const std::string& request_id = *id;
  slog::Info("PBI refresh initiated, polling for completion", {{"request_id", request_id}});
  // Only the polls and pauses use pctx. Saves use ctx, so a status read just before the time limit
  // can still be stored.
  auto [pctx, cancel] = options.time->WithTimeout(ctx, timeout);
  platform::CancelOnExit guard{cancel};
  auto timed_out = [&] {
    return Error::New(
        fmt::format("timed out waiting for refresh {} to complete after {}", request_id, Duration_text(timeout)));
  };
  // Without a positive interval the loop would poll with no pause.
  if (poll_frequency <= Duration::zero()) poll_frequency = std::chrono::seconds(1);
  Refresh_status final_status;
  // Empty at first, so the first status read differs from it and is saved.
  std::string prior_hash;
  auto next_tick = options.time->Monotonic();
  int failed_reads = 0;
  for (;;) {
    auto poll = Refresh_id_status(pctx, request_id);
    // Checked before the failure count, so a read cut off by the end of the wait is reported as a
    // time-out and not as a failed read.
    if (!poll && pctx.Done()) return {false, final_status, timed_out()};
    failed_reads = poll ? 0 : failed_reads + 1;
    // A failure that is not transient ends the wait at once. Transient ones end it when
    // max_failed_reads occur in a row: with 6, five failures followed by a good read start the
    // count again from 0.
    if (!poll && (!Is_transient(poll.error()) || failed_reads >= options.max_failed_reads)) {
      return {false, final_status,
              Error::Wrap(fmt::format("failed to get refresh status for id {}: {}", request_id, poll.error().message()),
                          poll.error())};
    }
    if (!poll) {
      // One failed read must not leave the stored status "In Progress" for good.
      slog::Warn("Refresh status read failed, trying again at the next poll",
                 {{"error", poll.error()}, {"request_id", request_id}});
    } else {
      if (poll->hash != prior_hash) {
        if (Error e = Refresh_status_to_db(ctx, db, batch_load_id, poll->status))
          slog::Warn("Failed to save refresh status to db", {{"error", e}, {"hash", poll->hash}});
        else
          slog::Info("Saved changed refresh status to db",
                     {{"hash", poll->hash}, {"prior_hash", prior_hash}, {"status", poll->status.Status}});
        final_status = poll->status;
        prior_hash = poll->hash;
      }
      // Comes after the save, so the final status is handed to the database before the loop ends.
      if (poll->finished) break;
      slog::Info("Refresh still running...", {{"status", poll->status.Status}, {"request_id", request_id}});
    }
    auto now = options.time->Monotonic();
    // Ticks follow a fixed schedule, so the time a read takes does not stretch the interval. With
    // 10 s polls, a 3 s read is followed by a 7 s pause. After a 14 s read the tick at 10 is
    // already past, so it moves to 14: the next poll starts at once, the one after is due at 24,
    // and missed polls are not made up.
    next_tick += std::chrono::duration_cast<platform::Clock::duration>(poll_frequency);
    if (next_tick < now) next_tick = now;
    if (options.time->SleepUntil(pctx, next_tick)) return {false, final_status, timed_out()};
  }
  slog::Info("Refresh completed", {{"status", final_status.Status}, {"request_id", request_id}});
  // A refresh that ended as failed or cancelled is no error of the wait: completed is false, err
  // is empty and the status tells which it was.
  return {final_status.Status == "Completed", final_status, {}};
}

std::unique_ptr<Pbi> New_pbi_from_config(const system_::Config& conf) {
  auto p = std::make_unique<Pbi>();
  p->Tenant_uid = conf.Tenant_uid;
  p->Workspace_uid = conf.Workspace_uid;
  p->Dataset_uid = conf.Dataset_uid;
  p->Client_uid = conf.Client_uid;
  p->client_secret = conf.Client_secret;
  p->base_uri = config::Must_pbi_api_base_url();
  p->options.login_base_url = config::Must_ms_login_base_url();
  // Zero or a negative value keeps the default of 30 seconds from Options.
  if (conf.Pbi_request_timeout.count() > 0) p->options.request_timeout = conf.Pbi_request_timeout;
  auto o = config::Http_client_options();
  o.max_body_bytes = kMax_answer_bytes;
  // The same client, with its body limit, also serves the token requests, because token() copies
  // options.http.
  p->options.http = std::make_shared<http::Client>(o);
  return p;
}

}  // namespace pbi
