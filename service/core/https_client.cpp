/*
 * Fetches one https address over libcurl and follows redirects itself, one transfer per address.
 * https_fetch builds a fresh Hop for each address and hands it to perform, which runs curl while
 * the static callbacks of Hop fill in the reply. The header callback decides whether the reply is
 * a redirect, an error or the caller's, and the body callback drops, keeps or streams the bytes
 * accordingly. A callback cannot throw through curl, so it records a failure in the Hop and
 * aborts, and perform throws that failure once curl has returned.
 */
#include "service/core/https_client.hpp"

#include "service/core/curl_easy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>

namespace torvik::service {

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter: std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The line end is cut at the back only, since curl hands over header lines with it. A bare "\r\n"
// thus becomes empty, which on_header takes as the end of the headers.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Other 3xx statuses, such as 304, are not followed and reach the caller as a final reply.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its reply, without following redirects.
struct Hop {
  // Only references are kept, so the request, sink and hook must outlive the Hop. Curl holds its
  // address during the transfer, so it must not move until perform returns.
  Hop(const HttpsRequest& r, const BodySink& s, const ResponseHook& h) : request(r), sink(s), on_response(h) {}
  const HttpsRequest& request;
  const BodySink& sink;
  const ResponseHook& on_response;
  HttpsResponse reply;
  std::string reason;       // of the status line
  bool headers_done = false;
  bool hooked = false;
  bool redirect = false;
  bool error_status = false;
  std::string error_body;
  // A failure raised inside a callback, thrown once curl has returned.
  std::optional<HttpsError> failure;
  Clock::time_point started;  // of the transfer
  Clock::time_point last_data;
  bool any_data = false;
  bool connected = false;
  CURL* curl = nullptr;

  // The first failure wins, so a later one cannot hide the cause of the abort.
  void fail(HttpsError error) {
    if (!failure) failure = std::move(error);
  }

  // Sets the flags that on_body and hook rely on. A redirect status without a Location header does
  // not count as a redirect and is answered as a normal reply.
  void end_of_headers() {
    headers_done = true;
    redirect = is_redirect_status(reply.status) && reply.header("Location").has_value();
    error_status = reply.status >= 400;
  }

  // Calls the hook once for a reply whose body is the caller's.
  bool hook() {
    if (hooked || redirect || error_status) return true;
    // Set before the call, so a hook that throws is not called a second time.
    hooked = true;
    if (!on_response) return true;
    try {
      on_response(reply);
      return true;
    } catch (const std::exception& e) {
      fail(HttpsError(HttpsError::Kind::Sink, e.what()));
    } catch (...) {
      fail(HttpsError(HttpsError::Kind::Sink, "The reply was refused"));
    }
    return false;
  }

  // Runs once per header line, status lines and the closing blank line included. Returning n tells
  // curl to go on.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& h = *static_cast<Hop*>(self);
    const std::size_t n = size * count;
    h.last_data = Clock::now();
    h.any_data = true;
    std::string_view line(data, n);
    if (const auto status = curl_status_of(line)) {
      // A new status line: an interim reply (100 Continue) is replaced by the next one.
      h.reply.headers.clear();
      h.headers_done = false;
      h.reply.status = *status;
      // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". A
      // status line without a second space leaves it empty.
      const auto sp = line.find(' ');
      const auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      h.reason = sp2 == std::string_view::npos ? "" : std::string(trim_blanks(line.substr(sp2 + 1)));
      return n;
    }
    const auto trimmed = trim_blanks(line);
    if (trimmed.empty()) {
      // The blank line after an interim reply (status below 200) does not end the headers, because
      // the real status line is still to come.
      if (h.reply.status >= 200) h.end_of_headers();
      return n;
    }
    const auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      h.reply.headers.emplace_back(std::string(trimmed.substr(0, colon)), std::string(trim_blanks(trimmed.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& h = *static_cast<Hop*>(self);
    const std::size_t n = size * count;
    h.last_data = Clock::now();
    h.any_data = true;
    if (h.redirect) return n;  // a redirect's body is dropped
    if (h.error_status) {
      // Keeps only what still fits: with 60000 bytes held and 16384 arriving, 5536 are added to
      // reach 65536. Returning n lets the transfer run on while the rest is dropped.
      h.error_body.append(data, std::min(n, kErrorBodyBytes - std::min(kErrorBodyBytes, h.error_body.size())));
      return n;
    }
    if (!h.hook()) return 0;
    // Counted before the piece is handed on. With max_bytes 100 and 90 received, a piece of 20
    // makes 110 and fails without reaching the sink; exactly 100 passes.
    h.reply.received += n;
    if (h.request.max_bytes && h.reply.received > *h.request.max_bytes) {
      h.fail(HttpsError(HttpsError::Kind::TooLarge,
                        "The reply is larger than " + std::to_string(*h.request.max_bytes) + " bytes"));
      return 0;
    }
    if (!h.sink) {
      h.reply.body.append(data, n);
      return n;
    }
    try {
      h.sink(std::string_view(data, n));
      return n;
    } catch (const std::exception& e) {
      h.fail(HttpsError(HttpsError::Kind::Sink, e.what()));
    } catch (...) {
      h.fail(HttpsError(HttpsError::Kind::Sink, "The reply was refused"));
    }
    return 0;
  }

  // Curl calls this during the transfer, also while no data flows, which is what lets a silent
  // connection be stopped or timed out. A non-zero return aborts the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& h = *static_cast<Hop*>(self);
    if (h.request.stop && h.request.stop->load()) {
      h.fail(HttpsError(HttpsError::Kind::Stopped, "The transfer was stopped"));
      return 1;
    }
    // The connect time-out covers the connection and the TLS handshake; the read time-out counts
    // from the end of the handshake.
    if (!h.connected) {
      curl_off_t done = 0;
      if (curl_easy_getinfo(h.curl, CURLINFO_APPCONNECT_TIME_T, &done) != CURLE_OK || done == 0) return 0;
      h.connected = true;
      // From the handshake's end as curl measured it: this callback may notice it up to a second
      // later, which would lengthen the time-out by as much.
      if (!h.any_data) h.last_data = h.started + std::chrono::microseconds(done);
    }
    if (Clock::now() - h.last_data > h.request.read_timeout) {
      h.fail(HttpsError(HttpsError::Kind::Transfer, "The read timed out after " + duration_text(h.request.read_timeout)));
      return 1;
    }
    return 0;
  }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Runs one transfer on a new curl handle and leaves the outcome in hop. Redirects and error
// statuses return normally for https_fetch to judge; only failed transfers throw here.
void perform(Hop& hop, const std::string& url, const std::string& method, bool send_body) {
  CurlEasy curl = curl_easy_start();
  if (!curl) throw HttpsError(HttpsError::Kind::Transfer, "The HTTP client could not start");
  CURL* c = curl.get();
  hop.curl = c;
  char errors[CURL_ERROR_SIZE] = {0};
  curl_common_setup(c, url, errors, "https", hop.request.connect_timeout,
                    {.on_header = &Hop::on_header, .on_body = &Hop::on_body, .on_progress = &Hop::on_progress, .self = &hop});
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const CurlList headers = curl_header_list(hop.request.headers);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !send_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (send_body) {
    // Curl does not copy these bytes, so the request body must stay alive until the transfer ends.
    // The explicit size lets the body be empty or hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.request.body.size()));
  }
  // Set after the body, which would otherwise make the request a POST.
  if (method != "HEAD" && (method != "GET" || send_body)) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  hop.started = Clock::now();
  hop.last_data = hop.started;
  const CURLcode code = curl_easy_perform(c);
  // Checked before the curl code, which for an abort by a callback says only that the callback
  // stopped the transfer.
  if (hop.failure) throw *hop.failure;
  if (code != CURLE_OK) {
    throw HttpsError(HttpsError::Kind::Transfer, curl_failure_text(errors, code));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  hop.reply.status = static_cast<int>(status);
  if (!hop.headers_done) hop.end_of_headers();
}

std::string resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw HttpsError(HttpsError::Kind::Redirect, "Redirected to an unusable address: " + location);
  }
  char* text = nullptr;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    // One of the two may have been allocated before the failure; curl_free accepts null for the
    // other.
    curl_free(text);
    curl_free(scheme);
    throw HttpsError(HttpsError::Kind::Redirect, "Redirected to an unusable address: " + location);
  }
  std::string out(text), s(scheme);
  curl_free(text);
  curl_free(scheme);
  if (!same_name(s, "https")) throw HttpsError(HttpsError::Kind::Redirect, "Redirected away from HTTPS to " + out);
  return out;
}

}  // namespace

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

bool is_https_url(std::string_view url) {
  return url.size() > 8 && same_name(url.substr(0, 8), "https://");
}

HttpsResponse https_fetch(const HttpsRequest& request, const BodySink& sink, const ResponseHook& on_response) {
  if (!is_https_url(request.url)) throw std::invalid_argument("Not an https address: " + request.url);
  std::string url = request.url;
  std::string method = request.method;
  // A POST, PUT or PATCH sends its body even when it is empty.
  bool send_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  for (int redirects = 0;; ++redirects) {
    Hop hop(request, sink, on_response);
    perform(hop, url, method, send_body);
    hop.reply.url = url;
    if (hop.redirect) {
      // With a limit of 5, five redirects are followed and the sixth throws; with 0 the first one
      // throws.
      if (redirects >= request.max_redirects) {
        throw HttpsError(HttpsError::Kind::Redirect,
                         "Too many redirects (more than " + std::to_string(request.max_redirects) + ")");
      }
      url = resolve(url, *hop.reply.header("Location"));
      // A POST answered by 301 or 302 goes on as a GET without its body, as does a request
      // answered by 303. After 307 and 308 the method and body are sent again unchanged.
      if (hop.reply.status == 303 || ((hop.reply.status == 301 || hop.reply.status == 302) && method == "POST")) {
        method = "GET";
        send_body = false;
      }
      continue;
    }
    if (hop.error_status) {
      std::string message = "HTTP Error " + std::to_string(hop.reply.status);
      if (!hop.reason.empty()) message += ": " + hop.reason;
      throw HttpsError(HttpsError::Kind::Status, std::move(message), hop.reply.status, std::move(hop.error_body));
    }
    // An empty body never reaches on_body, so the hook gets its call here. After a body it has
    // already run and this does nothing.
    if (!hop.hook() && hop.failure) throw *hop.failure;
    return std::move(hop.reply);
  }
}

}  // namespace torvik::service
