/*
 * Resolves each service's base URL from its variable or the public default, trimmed and checked so
 * that a path can be appended.
 */
#include "sync/config/endpoints.h"

#include "platform/env.h"
#include "platform/fatal.h"

namespace config {

namespace {

std::string must_base_url(std::string_view key, std::string_view fallback) {
  std::string v = platform::env::Get(key);
  // The default is chosen before slashes are trimmed, so "/" becomes empty and goes to validation.
  if (v.empty()) v = fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  // A path appended after ? or # would land in the query or fragment.
  if (platform::http::ValidateUrl(v) || v.find_first_of("?#") != std::string::npos)
    throw platform::Fatal_error("Invalid URL in environment variable: " + std::string(key));
  return v;
}

}  // namespace

std::string Must_ms_login_base_url() { return must_base_url("MS_LOGIN_BASE_URL", "https://login.microsoftonline.com"); }
std::string Must_bc_api_base_url() {
  return must_base_url("BC_API_BASE_URL", "https://api.businesscentral.dynamics.com");
}
std::string Must_pbi_api_base_url() { return must_base_url("PBI_API_BASE_URL", "https://api.powerbi.com/v1.0/myorg"); }

platform::http::ClientOptions Http_client_options() {
  platform::http::ClientOptions o;
  o.ca_bundle = platform::env::Get("HTTP_CA_BUNDLE");
  return o;
}

}  // namespace config
