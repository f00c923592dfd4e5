/*
 * Gets bearer tokens with a client-credentials POST and keeps the last one for reuse.
 * Acquire_token answers from the held token while its window is open; otherwise request_token asks
 * the endpoint and hands back the token and its lifetime, from which the next window is worked
 * out. The held token and its timing are read and written under one mutex, which is not held
 * during the HTTP exchange. A refused or unanswered request carries a Token_failure, which callers
 * read with Token_failure_of.
 */
#include "sync/filer/filer.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/excerpt.h"
#include "platform/percent.h"
#include "sync/config/endpoints.h"

namespace filer {

using platform::Error;
using platform::Fail;

namespace {

// Bytes of the token endpoint's text kept in an error; the secret is cut out should the peer echo it.
constexpr size_t max_excerpt = 300;

constexpr size_t max_token_answer = 1 << 20;

// `e`, with the outcome of the request attached for callers that sort failures.
Error with_status(Error e, int status) {
  auto payload = std::make_shared<Token_failure>();
  payload->status = status;
  // The text is copied before `e` is moved into the join, so the message stays as it was while the
  // cause and the status travel along.
  std::string text = e.message();
  return Error::Wrap(std::move(text), Error::Join({std::move(e), Error::WithPayload("token request", payload)}));
}

}  // namespace

const Token_failure* Token_failure_of(const Error& e) { return e.As<Token_failure>(); }

std::string_view Scope_for_usage(std::string_view usage) {
  if (usage == "bc") return BC_SCOPE;
  if (usage == "pbi") return PBI_SCOPE;
  return GRAPH_SCOPE;
}

Ms_client_config New_ms_client_config() {
  Ms_client_config c;
  c.Tenant_uid = config::Must_decrypt_kryx_uid("MS_TENANT_UID");
  c.Client_uid = config::Must_decrypt_kryx_uid("MS_CLIENT_UID");
  c.Client_secret = config::Must_decrypt_kryx_prop("MS_CLIENT_SECRET");
  return c;
}

Ms_client::Ms_client(Ms_client_config config, std::string_view azure_resource, Ms_client_options options)
    : Ms_client_config_(std::move(config)), opts(std::move(options)), azure_resource(azure_resource) {
  while (!opts.login_base_url.empty() && opts.login_base_url.back() == '/') opts.login_base_url.pop_back();
  if (!opts.http) {
    platform::http::ClientOptions o;
    o.max_body_bytes = max_token_answer;
    opts.http = std::make_shared<platform::http::Client>(o);
  }
}

bool Ms_client::Is_token_recent() const {
  auto now = opts.time->Monotonic();
  std::lock_guard lk(mu);
  return Is_Valid && now < Auth_At + reuse;
}

platform::Result<std::string> Ms_client::Acquire_token(const platform::Context& ctx) {
  {
    auto now = opts.time->Monotonic();
    // Check and copy share one lock, as another thread may replace Token at any moment.
    // Is_token_recent locks the same non-recursive mutex, so it can't be called from here.
    std::lock_guard lk(mu);
    if (Is_Valid && now < Auth_At + reuse) return Token;
  }
  std::chrono::seconds lifetime{0};
  auto got = request_token(ctx, lifetime);
  if (!got) {
    return Fail(platform::Errorf("failed to acquire token using silent(existing) and by credential: %w", got.error()));
  }
  if (got->empty())
    return Fail(Error::New(fmt::format("no access token found in result: {{expires_in: {}}}", lifetime.count())));
  // With the default options a lifetime of 3600 s gives min(300, 3540) = 300 s, and 200 s gives
  // 140 s. At 60 s or less the window is zero or negative: the token serves this call and the next
  // one asks again.
  auto window = std::min<platform::Clock::duration>(opts.max_reuse, lifetime - opts.lifetime_margin);
  auto now = opts.time->Monotonic();
  // Threads that found the token stale together each make a request; the last to get here sets the
  // held token.
  std::lock_guard lk(mu);
  Token = *got;
  Auth_At = now;
  reuse = window;
  Is_Valid = true;
  return Token;
}

platform::Result<std::string> Ms_client::request_token(const platform::Context& parent,
                                                       std::chrono::seconds& lifetime) {
  const auto& secret = Ms_client_config_.Client_secret;
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = opts.login_base_url + "/" +
            platform::PercentEncode(Ms_client_config_.Tenant_uid.Value(), platform::PercentKeep::Unreserved) +
            "/oauth2/v2.0/token";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = platform::FormEncode({{"client_id", Ms_client_config_.Client_uid.Value()},
                                   {"client_secret", secret},
                                   {"scope", azure_resource},
                                   {"grant_type", "client_credentials"}});

  auto resp = opts.http->DoWithin(parent, req, opts.request_timeout);
  // The request's body holds the secret: wipe our copy now.
  std::fill(req.body.begin(), req.body.end(), '\0');
  // When the caller's own context has ended, the error goes back without a Token_failure, so a
  // cancelled run does not look like a failing endpoint. A timeout of this request alone counts as
  // status 0.
  if (!resp) return Fail(parent.Done() ? resp.error() : with_status(resp.error(), 0));

  // doc and the views taken from it point into the parser's memory, so the parser must outlive
  // them; the token is copied out on return.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  bool json_ok = parser.parse(simdjson::padded_string(resp->body)).get(doc) == simdjson::SUCCESS && doc.is_object();

  if (resp->status != 200) {
    std::string why;
    if (json_ok) {
      std::string_view code, desc;
      if (doc["error"].get(code) == simdjson::SUCCESS) why = platform::Excerpt(code, max_excerpt, {secret});
      if (doc["error_description"].get(desc) == simdjson::SUCCESS)
        why += ": " + platform::Excerpt(desc, max_excerpt, {secret});
    }
    if (why.empty()) why = platform::Excerpt(resp->body, max_excerpt, {secret});
    return Fail(
        with_status(Error::New(fmt::format("token endpoint answered status {}: {}", resp->status, why)), resp->status));
  }
  if (!json_ok) return Fail(Error::New("token endpoint answered with a body that is not a JSON object"));

  int64_t expires = 0;
  auto e = doc["expires_in"];
  std::string_view expires_text;
  // The lifetime may come as a number or as text: "3599" is parsed to 3599. A value that is
  // neither counts as 0, so its token is handed out but not reused.
  if (e.get(expires) != simdjson::SUCCESS && e.get(expires_text) == simdjson::SUCCESS) {
    auto v = config::Parse_int(expires_text);
    expires = v ? *v : 0;
  }
  if (e.error() == simdjson::NO_SUCH_FIELD) {
    // No lifetime given: reuse for the usual window only.
    lifetime = opts.max_reuse + opts.lifetime_margin;
  } else {
    lifetime = std::chrono::seconds(std::max<int64_t>(expires, 0));
  }
  std::string_view token;
  // A missing or non-text token becomes an empty string, which Acquire_token turns into an error.
  if (doc["access_token"].get(token) != simdjson::SUCCESS) token = {};
  return std::string(token);
}

std::shared_ptr<Ms_client> New_ms_client(std::string_view usage) {
  auto scope = Scope_for_usage(usage);
  Ms_client_options o;
  o.login_base_url = config::Must_ms_login_base_url();
  auto http_opts = config::Http_client_options();
  http_opts.max_body_bytes = max_token_answer;
  o.http = std::make_shared<platform::http::Client>(http_opts);
  return std::make_shared<Ms_client>(New_ms_client_config(), scope, std::move(o));
}

}  // namespace filer
