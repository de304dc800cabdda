/*
 * Sends one HTTPS request per call to the configured base address and turns the outcome into a
 * reply value or a web::HttpError. The constructor checks the address once, and both request
 * methods refuse with a 503 before any network use when that check failed. They share one request
 * builder but treat the answer differently: request() parses JSON and gathers cookies, while
 * raw_request() hands over status and bytes, error statuses included. No session is kept between
 * calls, so cookie and CSRF token come in with the call.
 */
#include "service/accounts/account_link.hpp"

#include "service/accounts/set_cookie.hpp"
#include "service/core/https_client.hpp"
#include "service/core/text.hpp"
#include "service/web/http.hpp"
#include "service/web/http_error.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace torvik::service::accounts {

namespace {

using web::HttpError;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An empty host counts as missing, while a user name or password that libcurl reports counts as
// present even when empty. libcurl allocates the text, so it is freed here after the last look at
// it.
bool has_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  const bool present = curl_url_get(u, part, &text, 0) == CURLUE_OK && text != nullptr;
  const bool non_empty = present && text[0] != '\0';
  curl_free(text);
  return part == CURLUPART_HOST ? non_empty : present;
}

bool usable_base(const std::string& base) {
  if (base.find_first_of("?#") != std::string::npos) return false;
  // libcurl would read "https:///x" as the host "x": the authority must come first.
  const auto authority = base.find("://");
  if (authority == std::string::npos || authority + 3 >= base.size() || base[authority + 3] == '/') return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The flag lets libcurl parse schemes it has no support for, so the comparison with "https"
  // below decides.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return false;
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "https") return false;  // libcurl lower-cases the scheme
  return has_part(u.get(), CURLUPART_HOST) && !has_part(u.get(), CURLUPART_USER) &&
         !has_part(u.get(), CURLUPART_PASSWORD);
}

HttpsRequest https_request(const std::string& base, std::string_view path, const RemoteCall& call,
                           std::size_t max_bytes) {
  HttpsRequest r;
  r.url = base + std::string(path);
  r.headers = {{"Accept", "application/json"}, {"User-Agent", kDesktopUserAgent}};
  if (call.payload) {
    r.body = web::json_text(*call.payload);
    r.headers.emplace_back("Content-Type", "application/json");
  } else {
    r.headers.emplace_back("Content-Type", "");  // no form type of libcurl's on a POST without a body
  }
  if (!call.cookie.empty()) r.headers.emplace_back("Cookie", call.cookie);
  if (!call.csrf.empty()) r.headers.emplace_back("X-CSRF-Token", call.csrf);
  r.method = !call.method.empty() ? call.method : call.payload ? "POST" : "GET";
  r.connect_timeout = kAccountServiceTimeout;
  r.read_timeout = kAccountServiceTimeout;
  r.max_bytes = max_bytes;
  r.max_redirects = 0;
  return r;
}

bool empty_detail(const json::Json& d) {
  return d.is_null() || (d.is_string() && d.get_ref<const std::string&>().empty()) ||
         ((d.is_array() || d.is_object()) && d.empty());
}

}  // namespace

std::string remote_detail(std::string_view body) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which fails
  // is_object(). contains() must come before the const operator[], which requires the key to
  // exist.
  const json::Json parsed = json::Json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("detail") || empty_detail(parsed["detail"])) {
    return kAccountVerificationFailed;
  }
  const json::Json& d = parsed["detail"];
  return d.is_string() ? d.get<std::string>() : web::json_text(d);
}

std::string remote_path_segment(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == "..") throw HttpError(400, kInvalidIdentifier);
  // The byte is unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and fall
  // under 0x20; they pass and go on to the encoder.
  for (unsigned char c : identifier) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%') throw HttpError(400, kInvalidIdentifier);
  }
  return percent_encode(identifier);
}

// The check reads base_ and not the parameter, which has been moved from by then, so base_ must
// stay declared before configured_.
AccountServiceLink::AccountServiceLink(std::string base_url) : base_(std::move(base_url)), configured_(usable_base(base_)) {}

RemoteReply AccountServiceLink::request(std::string_view path, const RemoteCall& call) const {
  if (!configured_) throw HttpError(503, kAccountServiceNotConfigured);
  HttpsResponse reply;
  try {
    reply = https_fetch(https_request(base_, path, call, kAccountReplyBytes));
  } catch (const HttpsError& e) {
    if (e.kind() == HttpsError::Kind::Status) throw HttpError(e.status(), remote_detail(e.body()));
    throw HttpError(503, kAccountServiceUnreachable);
  } catch (const std::invalid_argument&) {
    throw HttpError(503, kAccountServiceNotConfigured);
  }
  // A redirect is not followed, and a reply without a final status is no answer.
  if (reply.status < 200 || reply.status > 299) throw HttpError(503, kAccountServiceUnreachable);
  RemoteReply out;
  try {
    // An empty body is not JSON either, so a 204 without content ends as unreachable.
    out.body = json::Json::parse(reply.body);
  } catch (const json::Json::exception&) {
    throw HttpError(503, kAccountServiceUnreachable);
  }
  std::vector<std::string> set_cookies;
  for (const auto& [name, value] : reply.headers) {
    if (web::same_name(name, "Set-Cookie")) {
      set_cookies.push_back(value);
    }
  }
  out.cookie = session_cookie_text(set_cookies);
  return out;
}

RemoteRawReply AccountServiceLink::raw_request(std::string_view path, const RemoteCall& call,
                                               std::size_t max_bytes) const {
  if (!configured_) throw HttpError(503, kAccountServiceNotConfigured);
  try {
    HttpsResponse reply = https_fetch(https_request(base_, path, call, max_bytes));
    if (reply.status < 200 || reply.status > 299) throw HttpError(503, kAccountServiceUnreachable);
    return RemoteRawReply{reply.status, reply.header("Content-Type").value_or(""),
                          reply.header("Content-Disposition").value_or(""), std::move(reply.body)};
  } catch (const HttpsError& e) {
    // An error status arrives as an exception but leaves as a normal reply with both header fields
    // empty, so callers must look at the status.
    if (e.kind() == HttpsError::Kind::Status) return RemoteRawReply{e.status(), "", "", e.body()};
    throw HttpError(503, kAccountServiceUnreachable);
  } catch (const std::invalid_argument&) {
    throw HttpError(503, kAccountServiceNotConfigured);
  }
}

}  // namespace torvik::service::accounts
