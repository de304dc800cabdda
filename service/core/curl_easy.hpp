// What the service's two libcurl clients share (the outbound HTTPS client and the plain loopback
// client of the model server): the one-time global start, owning handles, the set-up every
// transfer gets (address, error buffer, no signals, the allowed protocols, no automatic redirects,
// the CA bundle named by TORVIK_CA_FILE, the connect time-out, the header, body and progress
// callbacks), the request header list, the status line and the failure text. Each client adds its
// own rules on top: verification for HTTPS, a literal address without proxy for loopback.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::service {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// The callbacks of one transfer, all handed the same object.
struct CurlCallbacks {
  curl_write_callback on_header = nullptr;
  curl_write_callback on_body = nullptr;
  curl_xferinfo_callback on_progress = nullptr;
  void* self = nullptr;
};

// A fresh easy handle (null when libcurl could not make one), after the one-time global start.
CurlEasy curl_easy_start();

// The set-up every transfer of the service gets; `errors` must hold CURL_ERROR_SIZE characters
// and outlive the transfer, as must `url`.
void curl_common_setup(CURL* c, const std::string& url, char* errors, const char* protocols,
                       std::chrono::milliseconds connect_timeout, const CurlCallbacks& callbacks);

// "Name: value" lines for CURLOPT_HTTPHEADER, with `extra` lines appended (null when empty).
CurlList curl_header_list(const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::vector<std::string>& extra = {});

// The status of a header line that is a status line ("HTTP/1.1 200 OK" gives 200).
std::optional<int> curl_status_of(std::string_view line);

// The text of a failed transfer: the error buffer, else libcurl's text for the code.
std::string curl_failure_text(const char* errors, CURLcode code);

// "30 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds ms);

}  // namespace torvik::service
