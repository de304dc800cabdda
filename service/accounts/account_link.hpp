// The desktop's link to the account service: this same program in production mode, reached over
// HTTPS under its own route paths. One request per call through the service's HTTPS client:
// redirects not followed (a redirect counts as an unreachable service, so no cookie ever goes to
// another origin), peer and host verified, 8 s to connect and 8 s per wait for data, no retry.
// The base address must be https with a host and no user name, password, query or fragment;
// otherwise nothing goes out on the network.
//
//   AccountServiceLink link(config.DESKTOP_ACCOUNT_API_URL);
//   RemoteReply r = link.request("/api/auth/login", {.payload = json::Json{{"email", e}, {"password", p}}});
//   r.body;    // the parsed JSON reply
//   r.cookie;  // "tq_session=...; tq_csrf=..." as the service set them
//
// Failures raise web::HttpError: 503 kAccountServiceNotConfigured, 503 kAccountServiceUnreachable
// (no connection, TLS, time-out, a redirect, a success whose body is not UTF-8 JSON), or the
// service's own error status with its `detail` (kAccountVerificationFailed when it has none).
#pragma once

#include "engine/json/json.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::service::accounts {

inline constexpr const char* kAccountServiceNotConfigured = "The secure TORVIK account service is not configured";
inline constexpr const char* kAccountServiceUnreachable =
    "TORVIK account service is unreachable. Connect to the internet and try again.";
inline constexpr const char* kAccountVerificationFailed = "Account verification failed";
inline constexpr const char* kInvalidIdentifier = "Invalid identifier";
inline constexpr std::chrono::seconds kAccountServiceTimeout{8};
// The most body bytes read of one reply of the account service.
inline constexpr std::size_t kAccountReplyBytes = std::size_t{4} << 20;
inline constexpr const char* kDesktopUserAgent = "TORVIK-Quarn-Desktop";

struct RemoteCall {
  std::optional<json::Json> payload = std::nullopt;  // sent as JSON (POST unless `method` says otherwise)
  std::string cookie = {};                           // the Cookie header, when not empty
  std::string csrf = {};                             // the X-CSRF-Token header, when not empty
  std::string method = {};                           // empty: POST with a payload, else GET
};

struct RemoteReply {
  json::Json body;
  std::string cookie;  // the session cookie text of the reply's Set-Cookie headers
};

// A reply as received, for downloads relayed byte for byte.
struct RemoteRawReply {
  int status = 0;
  std::string content_type;
  std::string content_disposition;
  std::string body;  // of an error reply too (its first kErrorBodyBytes)
};

class AccountServiceLink {
 public:
  explicit AccountServiceLink(std::string base_url);

  // True when the base address passes the rule above.
  bool configured() const { return configured_; }
  const std::string& base_url() const { return base_; }

  // `path` is appended to the base address as it is (it begins with "/").
  RemoteReply request(std::string_view path, const RemoteCall& call) const;
  // Any status answers; only a failure to get a reply (or one over `max_bytes`) raises the 503s.
  RemoteRawReply raw_request(std::string_view path, const RemoteCall& call, std::size_t max_bytes) const;

 private:
  std::string base_;
  bool configured_ = false;
};

// The detail text of an error reply's body: its `detail` member as text (compact JSON when it is
// not text), or kAccountVerificationFailed when the body is no JSON object or the member is
// missing, null or empty.
std::string remote_detail(std::string_view body);

// One path segment of a remote address, percent-encoded. Raises web::HttpError 400
// kInvalidIdentifier for an empty identifier, ".", "..", or one that holds "/", "?", "#", "%" or a
// control character.
std::string remote_path_segment(std::string_view identifier);

}  // namespace torvik::service::accounts
