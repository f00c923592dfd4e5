/*
 * Implements the request side's byte accounting, plain-text error answers and the body stream of a
 * request still arriving. A connection thread feeds BodyStream through Push and End while a
 * handler drains it with Next; one mutex guards the buffer and flags, and each change wakes the
 * waiters. ReserveResponse turns a successful TryTake into a lease whose destruction returns the
 * bytes.
 */
#include "platform/http/handler.h"

#include <string>

namespace platform::http {

bool ByteBudget::TryTake(size_t n) {
  touched_.store(true, std::memory_order_relaxed);
  size_t cur = used_.load();
  do {
    // Subtracting from the limit avoids overflow in cur + n. With limit 100 and 90 used, 20 is
    // refused because only 10 remain. Add can push usage past the limit, so cur > limit_ is tested
    // first, or the subtraction would wrap.
    if (cur > limit_ || n > limit_ - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

std::optional<BudgetLease> ReserveResponse(const Request& r, size_t n) {
  // A request without a budget gets an empty lease, which counts as success; only nullopt means
  // refusal.
  if (!r.response_budget) return BudgetLease();
  if (!r.response_budget->TryTake(n)) return std::nullopt;
  return BudgetLease(r.response_budget, n);
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

bool BodyStream::Next(const Context& ctx, std::string& out) {
  // The callback locks mu_, so a wake-up cannot slip between the wait's condition check and its
  // sleep. It is registered before this thread takes the same non-recursive mutex.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !buf_.empty() || ended_ || ctx.Done(); });
  // Bytes already buffered are still delivered after the end or a cancelled context.
  if (buf_.empty()) return false;
  out += buf_;
  buf_.clear();
  return true;
}

bool BodyStream::Push(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return true;
    // A chunk that would cross the limit is dropped whole; earlier bytes stay readable.
    if (buf_.size() + data.size() > max_) {
      too_large_ = true;
      ended_ = true;
    } else {
      buf_.append(data);
    }
  }
  cv_.notify_all();
  // too_large() locks mu_ again, so it must run after the block above has released it.
  return !too_large();
}

void BodyStream::End() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool BodyStream::too_large() const {
  std::lock_guard lk(mu_);
  return too_large_;
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, 404, "404 page not found"); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

}  // namespace platform::http
