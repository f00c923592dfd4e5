/*
 * Runs blocking HTTP exchanges on libcurl for many threads at once. Each call to Do borrows a slot
 * of curl handles, configures it from the options and the request, and drives it until the
 * transfer finishes or the context ends; callbacks collect the answer in a Transfer on the
 * caller's stack. Slots return to a pool, while connections, DNS entries and TLS sessions live in
 * one share object guarded by per-kind mutexes. Setup failures in the constructor are kept and
 * reported by each Do. The URL helpers at the end use libcurl's own parser.
 */
#include "platform/http/client.h"

#include "platform/http/inflate.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/ascii.h"
#include "platform/trim.h"

namespace platform::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads every certificate of a PEM file.
Result<std::vector<X509Ptr>> read_pem_bundle(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) return Fail(fmt::format("CA bundle {}: cannot be read", path));
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // The loop stops at the first read that yields no certificate, the end of the file included, so
  // only a file that gave none is an error.
  if (certs.empty()) return Fail(fmt::format("CA bundle {}: no PEM certificate in it", path));
  return certs;
}

// One transfer slot: a multi handle driving one easy handle, so a waiting
// transfer can be woken when its context ends. Slots are reused; the
// connections themselves live in the client's shared cache.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// State of one Do call, reached by the callbacks through a raw pointer, so it must outlive the
// transfer.
struct Transfer {
  ClientResponse resp;
  size_t max_body = 0;
  bool too_large = false;
};

// Returning fewer bytes than offered makes libcurl fail the transfer, and too_large tells Do the
// real reason. With max_body 10 and 8 bytes held, 2 more are kept but 3 are refused. The bytes
// counted here are still in their transfer form, before any decompression.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->resp.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 100 Continue, say): drop the earlier one.
    t->resp.headers.Clear();
    return line.size();
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over; returning its full
  // length keeps the transfer going.
  if (colon == std::string_view::npos) return line.size();
  auto name = TrimSpace(line.substr(0, colon));
  auto value = TrimSpace(line.substr(colon + 1));
  t->resp.headers.Add(name, value);
  if (EqualFold(name, "Content-Length")) {
    size_t len = 0;
    for (char c : value) {
      // The length only sizes a reservation, so a value that is not a plain number or is too big
      // just skips it. Testing len before each multiplication keeps it from growing without bound:
      // with max_body 100, "5000" goes 5, 50, 500 and stops at the fourth character with len 0.
      if (c < '0' || c > '9' || len > t->max_body) {
        len = 0;
        break;
      }
      len = len * 10 + size_t(c - '0');
    }
    if (len > 0 && len <= t->max_body) t->resp.body.reserve(len);
  }
  return line.size();
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so a thread using the DNS cache does not hold up one using
  // the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<X509Ptr> extra_cas;
  // A constructor cannot return an Error, so a bundle that failed to load is remembered here and
  // fails every request that reaches the check in Do.
  Error ca_error;

  std::mutex slots_mu;
  std::vector<std::unique_ptr<Slot>> idle_slots;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }
  static CURLcode add_cas(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // The store takes its own reference to each certificate, so extra_cas keeps its ownership and
    // can serve further TLS contexts.
    for (const auto& c : self->extra_cas) X509_STORE_add_cert(store, c.get());  // duplicates are harmless
    return CURLE_OK;
  }

  // Takes the most recently returned slot, or makes one outside the lock so that other threads
  // need not wait for it. A new slot may hold null handles, which the caller must check.
  std::unique_ptr<Slot> take_slot() {
    {
      std::lock_guard lk(slots_mu);
      if (!idle_slots.empty()) {
        auto s = std::move(idle_slots.back());
        idle_slots.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    // The shared cache is pruned to the limit of the multi handle returning a
    // connection, which otherwise is four per transfer.
    if (s->multi) curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, opts.max_idle_conns);
    return s;
  }
  void give_slot(std::unique_ptr<Slot> s) {
    std::lock_guard lk(slots_mu);
    // This caps idle slots, not slots in use: with 64 already waiting, the returned one is
    // destroyed.
    if (idle_slots.size() < 64) idle_slots.push_back(std::move(s));
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opts = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share) {
    // The share calls back into Impl from whichever thread runs a transfer. The callbacks hold its
    // raw address, so Impl must stay in place until the share is cleaned up.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (!impl_->opts.ca_bundle.empty()) {
    auto certs = read_pem_bundle(impl_->opts.ca_bundle);
    if (certs) impl_->extra_cas = std::move(*certs);
    else impl_->ca_error = certs.error();
  }
}

// No request may still be running here, since Do uses impl_ and the share until it returns.
Client::~Client() {
  // Slots first: their handles may still refer to the shared cache.
  impl_->idle_slots.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const ClientOptions& Client::Options() const { return impl_->opts; }

Result<ClientResponse> Client::DoWithin(const Context& parent, const ClientRequest& req,
                                        std::chrono::milliseconds limit) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  CancelOnExit guard{cancel};
  auto resp = Do(ctx, req);
  // A context error while the parent is still live can only come from the added limit. It is
  // replaced rather than wrapped, so callers do not mistake it for the end of their own context.
  // Other failures, and the parent's own end, pass through unchanged.
  if (!resp && IsContextError(resp.error()) && !parent.Done())
    return Fail(Error::New(fmt::format("{} \"{}\": no answer within {} ms", req.method, req.url, limit.count())));
  return resp;
}

Result<ClientResponse> Client::Get(const Context& ctx, std::string url, Headers headers) {
  ClientRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) {
  const auto& o = impl_->opts;
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("{} \"{}\": {}", req.method, req.url, why)));
  };
  auto fail_ctx = [&]() {
    // The context's error is wrapped, not just quoted, so Is still finds it under the added method
    // and URL.
    Error cause = ctx.Err();
    return Fail(Error::Wrap(fmt::format("{} \"{}\": {}", req.method, req.url, cause.message()), cause));
  };

  if (ctx.Done()) return fail_ctx();
  if (!impl_->share) return fail("HTTP client could not be initialised");
  if (impl_->ca_error) return fail(impl_->ca_error.message());
  if (auto e = ValidateUrl(req.url)) return fail(e.message());

  auto slot = impl_->take_slot();
  if (!slot->multi || !slot->easy) return fail("HTTP client could not be initialised");
  CURL* e = slot->easy;
  // Clears the options of the slot's previous request; otherwise an earlier HEAD or custom method
  // would carry over into this one.
  curl_easy_reset(e);

  Transfer t;
  t.max_body = o.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  for (const auto& [name, value] : req.headers.fields()) {
    // libcurl reads "Name:" with nothing after it as a request to drop that header; "Name;" is its
    // form for sending one with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // libcurl does not copy the list, so it is freed only when the call returns, after the handle
  // has left the multi handle.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs_guard(hdrs, &curl_slist_free_all);

  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Together with the empty proxy below, this makes libcurl ignore proxy settings from the
  // environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect_timeout.count()));
  // Left unset at zero, libcurl applies no limit to the whole transfer and the context alone
  // bounds it.
  if (o.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(o.timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(o.keepalive_interval.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(o.keepalive_interval.count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, o.max_idle_conns);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(o.idle_conn_timeout.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, long(o.expect_continue_timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Compressed answers are decoded here, not by libcurl: it hands back what
  // it had of a stream cut short as if it were the whole body.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!impl_->extra_cas.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::add_cas);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // GET and HEAD send no body, even if req.body has one. For the rest, libcurl keeps only a
  // pointer to the body, so req must stay unchanged until the transfer ends; the explicit size
  // lets it contain zero bytes.
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  CURLM* m = slot->multi;
  // On failure the slot is destroyed with this scope instead of going back to the pool.
  if (curl_multi_add_handle(m, e) != CURLM_OK) return fail("HTTP client could not start the transfer");
  bool aborted = false;
  CURLcode result = CURLE_OK;
  {
    // Wakes the poll below the moment the context ends; unregistered (and no
    // longer running) before the slot can be reused.
    Registration reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // Completion is tested before the context, so an answer that finished just as the context
      // ended is still returned.
      if (running == 0) {
        int queued = 0;
        // The queue is read until empty so that no message is left for the slot's next user.
        while (CURLMsg* msg = curl_multi_info_read(m, &queued))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        break;
      }
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      // A wakeup sent between the check above and this call is not lost: it makes the poll return
      // at once. The 1000 ms bounds one wait, not the transfer.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (ctx.Done()) {
        aborted = true;
        break;
      }
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection instead of pooling it.
  curl_multi_remove_handle(m, e);
  // errbuf dies with this call while the handle lives on in the pool, so the pointer must be
  // cleared first.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  // From here another thread may own the handles, so everything below uses only locals, which is
  // why the status was read earlier.
  impl_->give_slot(std::move(slot));

  // The order matters. An aborted transfer still has result CURLE_OK and would pass for a complete
  // answer, and an oversized body would otherwise show up as a plain write error.
  if (aborted) return fail_ctx();
  if (t.too_large) return fail(fmt::format("response body exceeds {} bytes", o.max_body_bytes));
  if (result != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (result == CURLE_OPERATION_TIMEDOUT) why += " (client time limit)";
    return fail(why);
  }
  t.resp.status = int(status);
  // (An empty body, as a HEAD or 204 answer has, decodes to nothing.)
  if (std::string_view coding = t.resp.headers.Get("Content-Encoding"); !coding.empty() && !t.resp.body.empty()) {
    // The limit is given again because on_body counted the encoded bytes, and a small body can
    // decode to a very large one.
    auto decoded = Inflate(coding, t.resp.body, o.max_body_bytes);
    if (decoded.fault != Inflated::Fault::none) return fail(decoded.detail);
    t.resp.body = std::move(decoded.body);
    // The body is now what it encoded; the header no longer describes it.
    t.resp.headers.Del("Content-Encoding");
    t.resp.headers.Del("Content-Length");
  }
  return std::move(t.resp);
}

Error ValidateUrl(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  std::string s(url);
  // With no flags set, libcurl does not guess a missing scheme, so "example.com/x" is refused
  // here.
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK)
    return Error::New(fmt::format("malformed URL \"{}\"", url));
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Error::New("URL without scheme");
  std::string sc(scheme);
  curl_free(scheme);
  if (sc != "http" && sc != "https") return Error::New(fmt::format("unsupported URL scheme \"{}\"", sc));
  return {};
}

Result<std::string> UrlOrigin(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return Fail("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return Fail(fmt::format("malformed URL \"{}\"", url));
  // A part that is absent or cannot be read comes back as "", which the check below turns into an
  // error.
  auto part = [&](CURLUPart p, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) != CURLUE_OK) return {};
    std::string r(v);
    curl_free(v);
    return r;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return Fail(fmt::format("URL \"{}\" has no host", url));
  return AsciiLower(scheme) + "://" + AsciiLower(host) + ":" + port;
}

}  // namespace platform::http
