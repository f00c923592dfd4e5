// The request/response abstraction shared by HTTP/1.1 and HTTP/2: a handler
// gets the whole request (body already read) and writes its response through
// a ResponseWriter, possibly streaming it and ending it with trailers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/headers.h"

namespace platform::http {

// The body of a request that goes to its handler while the client still
// sends it (bidirectional streams). Bounded: past its limit the stream is
// ended and marked too large.
class BodyStream {
 public:
  explicit BodyStream(size_t max_buffered) : max_(max_buffered) {}
  // Moves what has arrived into `out` (appending). Waits while nothing is
  // there; false once the body has ended (or ctx ended) with nothing new.
  bool Next(const Context& ctx, std::string& out);
  // Connection side. Push returns false when the buffered bytes pass the limit.
  bool Push(std::string_view data);
  void End();
  bool too_large() const;

 private:
  size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool ended_ = false;
  bool too_large_ = false;
};

// Bytes held on behalf of clients, counted against one limit shared by every
// connection, so that no number of cheap clients can make the process grow
// past it. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Takes `n` when they fit; false, with nothing taken, when they do not.
  [[nodiscard]] bool TryTake(size_t n);
  // Counts bytes already held, whether they fit or not.
  void Add(size_t n) {
    used_.fetch_add(n);
    touched_.store(true, std::memory_order_relaxed);
  }
  void Give(size_t n) { used_.fetch_sub(n); }
  size_t Used() const { return used_.load(); }
  size_t Limit() const { return limit_; }
  // True once after the budget was asked for anything (taken or refused):
  // large buffers were built and freed since.
  bool TakeTouched() { return touched_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
  std::atomic<bool> touched_{false};
  size_t limit_;
};

// A share of a budget, given back when the lease goes.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<ByteBudget> b, size_t n) : b_(std::move(b)), n_(n) {}
  BudgetLease(BudgetLease&& o) noexcept : b_(std::move(o.b_)), n_(std::exchange(o.n_, 0)) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      Reset();
      b_ = std::move(o.b_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~BudgetLease() { Reset(); }
  size_t Size() const { return n_; }
  void Reset() {
    if (b_ && n_) b_->Give(n_);
    b_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<ByteBudget> b_;
  size_t n_ = 0;
};

struct Request {
  std::string method;
  std::string path;   // the target before '?', still percent-encoded
  std::string query;  // after '?', without it
  std::string authority;
  Headers headers;
  std::string body;
  // The body was longer than the server's limit; `body` holds only its start.
  bool body_too_large = false;
  // Set for requests the server hands over before their body is in (see
  // ServerOptions::stream_body); `body` is then empty.
  std::shared_ptr<BodyStream> body_stream;
  int proto_major = 1;  // 1 or 2
  std::string remote_addr;
  // Who the caller proved to be, set by the code that checked its
  // credentials (never from the request itself); empty: nobody.
  std::string principal;
  // Ends when the client goes away (connection closed, stream reset) or the
  // server is closed.
  Context ctx = Context::Background();
  // The server's budget of response bytes (none: no limit, as in test doubles).
  std::shared_ptr<ByteBudget> response_budget;
};

// Reserves `n` bytes of the request's response budget for an answer about to
// be built or sent; nullopt when they do not fit now (the caller refuses the
// request: 503, or resource_exhausted).
std::optional<BudgetLease> ReserveResponse(const Request& r, size_t n);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response header fields; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Fields sent after the body (HTTP/2 only; an HTTP/1.1 response drops them).
  virtual Headers& Trailer() = 0;
  // Sets the status; the header goes out with the first write or flush.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes; blocks while the client is not reading. Fails once
  // the client has gone away.
  virtual Error Write(std::string_view data) = 0;
  // Sends the header and everything queued so far.
  virtual Error Flush() = 0;
  virtual int ProtoMajor() const = 0;
  // Keeps the response open after the handler returns, without a thread:
  // the returned function ends it as the handler's return would, once, from
  // any thread. After that hand-over a Write never waits for the client: it
  // fails (and the response is reset) once too much waits unsent. Empty
  // when this writer cannot, and the handler keeps the response as usual.
  virtual std::function<void()> Detach() { return {}; }
  // After a hand-over: true while at least a high-water mark of output waits
  // for the client, so a sender that can wait holds back rather than fail.
  // A client that has taken nothing for the stall limit loses the response
  // (its context ends) and this answers false, so that the next write fails.
  virtual bool Congested() { return false; }
  // Keeps `lease` until the response has ended (sent, reset or dropped): a
  // handed-over response's bytes stay budgeted while they wait for the client.
  virtual void Hold(BudgetLease lease) { (void)lease; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A complete plain-text error response (the message followed by a newline).
void WriteError(ResponseWriter& w, int status, std::string_view message);
void NotFound(ResponseWriter& w, Request& r);

std::string_view StatusText(int status);

}  // namespace platform::http
