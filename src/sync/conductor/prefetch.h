// One helper thread that fetches a table's next page while the worker stages
// the current one. Each worker owns one; it holds at most one page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"
#include "sync/conductor/page_source.h"

namespace conductor {

class Page_prefetcher {
 public:
  struct Fetched {
    platform::Result<std::string> page;
    std::chrono::nanoseconds took{0};
  };

  Page_prefetcher() : thread_([this](std::stop_token st) { run(st); }) {}
  ~Page_prefetcher() {
    {
      std::lock_guard lk(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }
  Page_prefetcher(const Page_prefetcher&) = delete;
  Page_prefetcher& operator=(const Page_prefetcher&) = delete;

  // Starts fetching `uri`; the previous result must have been taken.
  void Start(Page_source& src, platform::Context ctx, std::string uri) {
    std::lock_guard lk(mu_);
    job_ = [&src, ctx = std::move(ctx), uri = std::move(uri)] {
      Fetched f{platform::Fail("page not fetched"), {}};
      auto t0 = std::chrono::steady_clock::now();
      try {
        f.page = src.Fetch_clean_json_data(ctx, uri);
      } catch (const std::exception& e) {
        f.page = platform::Fail(std::string("page fetch stopped by an internal error: ") + e.what());
      } catch (...) {
        f.page = platform::Fail("page fetch stopped by an internal error");
      }
      f.took = std::chrono::steady_clock::now() - t0;
      return f;
    };
    ready_ = false;
    cv_.notify_all();
  }

  // Waits for the page started last.
  Fetched Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
    ready_ = false;
    return std::move(result_);
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return job_ || st.stop_requested(); });
      if (!job_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lk.unlock();
      Fetched f = job();
      lk.lock();
      result_ = std::move(f);
      ready_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<Fetched()> job_;
  Fetched result_{platform::Fail("page not fetched"), {}};
  bool ready_ = false;
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace conductor
