// Where the outside services are: base URLs with their scheme, so that tests
// and the local simulator can point the service at plain-HTTP servers. Each
// reader falls back to the public endpoint when its variable is unset or
// empty; a value that is not an http(s) URL is a fatal error (Must_ style).
#pragma once

#include <string>

#include "platform/http/client.h"

namespace config {

// MS_LOGIN_BASE_URL, default https://login.microsoftonline.com
std::string Must_ms_login_base_url();
// BC_API_BASE_URL, default https://api.businesscentral.dynamics.com
std::string Must_bc_api_base_url();
// PBI_API_BASE_URL, default https://api.powerbi.com/v1.0/myorg
std::string Must_pbi_api_base_url();

// Client options with the extra CA bundle of HTTP_CA_BUNDLE, if set.
platform::http::ClientOptions Http_client_options();

}  // namespace config
