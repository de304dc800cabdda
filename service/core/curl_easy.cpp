/*
 * Prepares libcurl transfers up to the point where a client adds its own options, and interprets
 * what comes back. A client takes a handle from curl_easy_start, passes it through
 * curl_common_setup and builds its header lines with curl_header_list; status lines and failures
 * then become numbers and text. libcurl keeps the pointers to the error buffer, the callback
 * object and the header list, so these must live until the transfer ends.
 */
#include "service/core/curl_easy.hpp"

#include "service/core/https_client.hpp"

#include <cstdlib>
#include <mutex>

namespace torvik::service {

CurlEasy curl_easy_start() {
  static std::once_flag once;
  // Global start-up must not run twice at once, so threads making their first handles together
  // wait here for a single call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasy(curl_easy_init());
}

void curl_common_setup(CURL* c, const std::string& url, char* errors, const char* protocols,
                       std::chrono::milliseconds connect_timeout, const CurlCallbacks& callbacks) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  // Without this, libcurl may use signals for time-outs during name look-up, which is unsafe in a
  // process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A variable that is set but empty counts as unset. Clearing CAPATH keeps the default
  // certificate folder from counting beside the named bundle.
  if (const char* ca_file = std::getenv(kCaFileSetting); ca_file && *ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, callbacks.on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, callbacks.self);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, callbacks.on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, callbacks.self);
  // libcurl leaves the progress callback uncalled unless NOPROGRESS is turned off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, callbacks.on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, callbacks.self);
}

CurlList curl_header_list(const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::vector<std::string>& extra) {
  CurlList list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    // release() gives up ownership before the append; otherwise reset() would free the very list
    // that was just extended.
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  for (const auto& line : extra) list.reset(curl_slist_append(list.release(), line.c_str()));
  return list;
}

std::optional<int> curl_status_of(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return std::nullopt;
  // "HTTP/2 404" has its blank at 6, so the three characters from 7 give 404. A status line
  // without a blank gives 0, while an ordinary header gives no value.
  const auto sp = line.find(' ');
  return sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
}

std::string curl_failure_text(const char* errors, CURLcode code) {
  std::string_view text = errors && errors[0] ? std::string_view(errors) : std::string_view(curl_easy_strerror(code));
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string duration_text(std::chrono::milliseconds ms) {
  // 30000 gives "30 s" and 1500 gives "1500 ms", so no fraction is ever rounded away.
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace torvik::service
