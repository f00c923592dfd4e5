// A page source that serves scripted tables the way the custom API pages
// them, with a hook to fail, cancel or block a fetch; and a log capture.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/log.h"
#include "platform/time.h"
#include "sync/conductor/page_source.h"

namespace pgtest {

using platform::Context;
using platform::Error;

struct Src_row {
  std::string uid;
  int version = 1;  // the etag; a new version is an update
  int minute = 0;   // modification time: minutes after 2024-05-01 08:00 UTC
};

inline std::string Minute_text(int minute) {
  return fmt::format("2024-05-01T{:02}:{:02}:00Z", 8 + minute / 60, minute % 60);
}

class Scripted_source : public conductor::Page_source {
 public:
  const std::string base = "https://bc.test/v2.0/tenant/sandbox/api/zanthic/custom/v1.0/companies(c0)/";
  size_t page_size = 2;
  // (ctx, api name, page number from 0) before a page is served: an error
  // fails the fetch; the hook may also cancel, block or throw.
  std::function<Error(const Context&, const std::string&, int)> hook;
  // Tables whose first page comes empty but names the next one.
  std::set<std::string> empty_first_page;
  // Tables whose rows carry a key that matches no column.
  std::set<std::string> with_unknown_key;

  void Put(const std::string& api, std::vector<Src_row> rows) {
    std::lock_guard lk(mu_);
    tables_[api] = std::move(rows);
  }
  std::vector<Src_row> Rows(const std::string& api) {
    std::lock_guard lk(mu_);
    return tables_[api];
  }
  // Rows served and uris fetched per table since the last Clear_stats.
  int64_t Rows_served(const std::string& api) {
    std::lock_guard lk(mu_);
    return rows_served_[api];
  }
  std::vector<std::string> Uris(const std::string& api) {
    std::lock_guard lk(mu_);
    return uris_[api];
  }
  void Clear_stats() {
    std::lock_guard lk(mu_);
    rows_served_.clear();
    uris_.clear();
  }

  std::string Base_uri() const override { return base; }
  std::string Uri_full(std::string_view api) const override { return base + std::string(api); }
  std::string Uri_incremental(std::string_view api, platform::Time t) const override {
    return fmt::format("{}{}?$filter=system_modified_at%20gt%20{}", base, api,
                       platform::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(t)));
  }

  platform::Result<std::string> Fetch_clean_json_data(const Context& ctx, const std::string& uri) override {
    if (uri.rfind(base, 0) != 0) return platform::Fail("unexpected uri " + uri);
    std::string rest = uri.substr(base.size());
    std::string api = rest.substr(0, rest.find('?'));
    std::string filter;  // rows modified after this text (RFC 3339, comparable as text)
    int page = 0;
    if (auto q = rest.find('?'); q != std::string::npos) {
      std::string query = rest.substr(q + 1);
      size_t pos = 0;
      while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (part.rfind("$skiptoken=", 0) == 0) page = std::stoi(part.substr(11));
        if (part.rfind("$filter=system_modified_at%20gt%20", 0) == 0) filter = part.substr(34);
        if (amp == std::string::npos) break;
        pos = amp + 1;
      }
    }
    {
      std::lock_guard lk(mu_);
      uris_[api].push_back(uri);
    }
    if (hook)
      if (Error e = hook(ctx, api, page)) return platform::Fail(e);
    std::lock_guard lk(mu_);
    std::vector<Src_row> rows;
    for (const auto& r : tables_[api])
      if (filter.empty() || Minute_text(r.minute) > filter) rows.push_back(r);
    const bool lead_empty = empty_first_page.contains(api);
    size_t from = 0, to = 0;
    if (!(lead_empty && page == 0)) {
      int data_page = lead_empty ? page - 1 : page;
      from = std::min(rows.size(), static_cast<size_t>(data_page) * page_size);
      to = std::min(rows.size(), from + page_size);
    }
    std::string out = "{\"@odata.context\":\"ctx\",\"value\":[";
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += ',';
      out += fmt::format(R"({{"@odata.etag":"h{}","system_id":"{}","system_modified_at":"{}"{}}})", rows[i].version,
                         rows[i].uid, Minute_text(rows[i].minute),
                         with_unknown_key.contains(api) ? R"(,"not_a_column":1)" : "");
    }
    out += ']';
    rows_served_[api] += static_cast<int64_t>(to - from);
    if (to < rows.size() || (lead_empty && page == 0 && !rows.empty())) {
      std::string next = fmt::format("{}{}?$skiptoken={}", base, api, page + 1);
      if (!filter.empty()) next += "&$filter=system_modified_at%20gt%20" + filter;
      out += fmt::format(",\"@odata.nextLink\":\"{}\"", next);
    }
    out += '}';
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Src_row>> tables_;
  std::map<std::string, int64_t> rows_served_;
  std::map<std::string, std::vector<std::string>> uris_;
};

inline std::vector<Src_row> Make_rows(int n, int first_minute = 0) {
  std::vector<Src_row> out;
  for (int i = 1; i <= n; ++i) out.push_back({fmt::format("u{}", i), 1, first_minute + i});
  return out;
}

// Keeps every record (message and attribute texts) and lets a test react to one.
class Log_capture : public slog::Handler {
 public:
  struct Line {
    slog::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };
  std::function<void(const Line&)> on_line;

  Log_capture() : prev_(slog::Default()) {}
  ~Log_capture() override = default;
  void Install(std::shared_ptr<Log_capture> self) { slog::SetDefault(std::move(self)); }
  void Restore() { slog::SetDefault(prev_); }

  bool Enabled(slog::Level) const override { return true; }
  void Handle(const slog::Record& r) override {
    Line l{r.level, r.message, {}};
    for (const auto& a : r.attrs) l.attrs[a.key] = slog::ValueText(a.value);
    std::function<void(const Line&)> cb;
    {
      std::lock_guard lk(mu_);
      lines_.push_back(l);
      cb = on_line;
    }
    if (cb) cb(l);
  }
  std::vector<Line> Lines(std::string_view message) {
    std::lock_guard lk(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.message == message) out.push_back(l);
    return out;
  }
  size_t Count(std::string_view message) { return Lines(message).size(); }

 private:
  std::shared_ptr<slog::Handler> prev_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace pgtest
