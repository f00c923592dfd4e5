// What the sync engine needs of the Business Central reader: the URIs of a
// table and one cleaned OData page at a time. The fetcher implements it; tests
// script it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/time.h"

namespace conductor {

class Page_source {
 public:
  virtual ~Page_source() = default;
  // The company's base URI, ending in "/"; bookkeeping files prior loads under it.
  virtual std::string Base_uri() const = 0;
  // The whole table.
  virtual std::string Uri_full(std::string_view api_name) const = 0;
  // The records modified after `prior_modified_at`.
  virtual std::string Uri_incremental(std::string_view api_name, platform::Time prior_modified_at) const = 0;
  // One cleaned page; safe to call from several threads at once.
  virtual platform::Result<std::string> Fetch_clean_json_data(const platform::Context& ctx, const std::string& uri) = 0;
};

}  // namespace conductor
