// Fetches a table's next page on the run's executor while the worker stages
// the current one. Each worker owns one; it holds at most one page. When the
// executor cannot take the fetch, Take does it on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "sync/conductor/page_source.h"
#include "sync/copier/pgx_copier.h"

namespace conductor {

class Page_prefetcher {
 public:
  struct Fetched {
    platform::Result<std::string> page;
    std::chrono::nanoseconds took{0};
  };

  explicit Page_prefetcher(copier::Spawn spawn,
                           std::shared_ptr<platform::TimeSource> time = platform::SystemTimeSource())
      : spawn_(std::move(spawn)), time_(std::move(time)) {}
  // Waits for a fetch still under way: it uses this object.
  ~Page_prefetcher() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !running_; });
  }
  Page_prefetcher(const Page_prefetcher&) = delete;
  Page_prefetcher& operator=(const Page_prefetcher&) = delete;

  // Starts fetching `uri`; the previous result must have been taken.
  void Start(Page_source& src, platform::Context ctx, std::string uri) {
    {
      std::lock_guard lk(mu_);
      result_.reset();
      running_ = true;
    }
    auto job = [this, &src, ctx, uri] {
      Fetched f = fetch(src, ctx, uri);
      std::lock_guard lk(mu_);
      result_ = std::move(f);
      running_ = false;
      cv_.notify_all();
    };
    if (spawn_ && spawn_(job)) return;
    std::lock_guard lk(mu_);
    running_ = false;
    deferred_ = Deferred{&src, std::move(ctx), std::move(uri)};
  }

  // Waits for the page started last.
  Fetched Take() {
    std::unique_lock lk(mu_);
    if (deferred_) {
      Deferred d = std::move(*deferred_);
      deferred_.reset();
      lk.unlock();
      return fetch(*d.src, d.ctx, d.uri);
    }
    cv_.wait(lk, [&] { return !running_; });
    Fetched f = result_ ? std::move(*result_) : Fetched{platform::Fail("page not fetched"), {}};
    result_.reset();
    return f;
  }

 private:
  struct Deferred {
    Page_source* src;
    platform::Context ctx;
    std::string uri;
  };

  Fetched fetch(Page_source& src, const platform::Context& ctx, const std::string& uri) {
    Fetched f{platform::Fail("page not fetched"), {}};
    auto t0 = time_->Monotonic();
    try {
      f.page = src.Fetch_clean_json_data(ctx, uri);
    } catch (const std::exception& e) {
      f.page = platform::Fail(std::string("page fetch stopped by an internal error: ") + e.what());
    } catch (...) {
      f.page = platform::Fail("page fetch stopped by an internal error");
    }
    f.took = time_->Monotonic() - t0;
    return f;
  }

  copier::Spawn spawn_;
  std::shared_ptr<platform::TimeSource> time_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::optional<Fetched> result_;
  std::optional<Deferred> deferred_;
};

}  // namespace conductor
