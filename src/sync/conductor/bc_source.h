// The Business Central fetcher as the sync engine's page source.
#pragma once

#include <memory>

#include "sync/conductor/page_source.h"
#include "sync/fetcher/fetcher.h"

namespace conductor {

// Forwards the Page_source calls unchanged to one Bc_fetcher, so the URIs and the page data are
// whatever the fetcher makes of them. Ownership of f_ is shared, which keeps the fetcher alive as
// long as this object. It is dereferenced unchecked, so it must not be null.
class Bc_page_source final : public Page_source {
 public:
  explicit Bc_page_source(std::shared_ptr<fetcher::Bc_fetcher> f) : f_(std::move(f)) {}
  std::string Base_uri() const override { return f_->Base_uri; }
  std::string Uri_full(std::string_view api_name) const override { return f_->Uri_full(api_name); }
  std::string Uri_incremental(std::string_view api_name, platform::Time prior_modified_at) const override {
    return f_->Uri_incremental(api_name, prior_modified_at);
  }
  platform::Result<std::string> Fetch_clean_json_data(const platform::Context& ctx, const std::string& uri) override {
    return f_->Fetch_clean_json_data(ctx, uri);
  }
  fetcher::Bc_fetcher& Fetcher() { return *f_; }

 private:
  std::shared_ptr<fetcher::Bc_fetcher> f_;
};

}  // namespace conductor
