// A tiny libcurl client for the simulator tests: one request, whole answer.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace simtest {

// `code` and `status` fail apart: a 404 still has code CURLE_OK, while a connection that never got
// an answer leaves status at 0.
struct Reply {
  CURLcode code = CURLE_OK;  // transport outcome
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case, last value wins
  std::chrono::milliseconds elapsed{0};
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// libcurl hands over the body in pieces, hence the append. Returning anything but the full size
// would make it abort the transfer.
inline size_t on_body(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// Called once for each header line. The status line and the closing blank line have no colon and
// are skipped; "Retry-After: 3" is stored as retry-after with value 3.
inline size_t on_header(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
  }
  return s * n;
}

inline Reply Request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                     const std::string* body = nullptr, long timeout_ms = 10000) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    // libcurl keeps the pointer and does not copy the data, so body must live until the transfer
    // is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Tests call this from several threads at once, and libcurl's signal-based timeouts do not suit
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Switches proxies off for all hosts, so proxy settings in the environment can't come between a
  // test and the simulator.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  auto t0 = std::chrono::steady_clock::now();
  r.code = curl_easy_perform(c);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle uses the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

inline Reply Get(const std::string& url, const std::vector<std::string>& headers = {}, long timeout_ms = 10000) {
  return Request("GET", url, headers, nullptr, timeout_ms);
}
inline Reply Post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {}) {
  return Request("POST", url, headers, &body);
}

}  // namespace simtest
