// The signed session cookie "session": a JSON object and the time it was signed, under
// HMAC-SHA256 keyed with SESSION_SECRET. Value: base64url(JSON) "." seconds "." base64url(MAC).
// A cookie with a bad signature, or signed more than kSessionMaxAge seconds ago, reads as an
// empty session.
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::service::web {

inline constexpr const char* kSessionCookie = "session";
inline constexpr std::int64_t kSessionMaxAge = 1209600;  // 14 days

std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);
std::string hmac_sha256(std::string_view key, std::string_view data);

std::string sign_session(const json::Json& data, std::string_view secret, std::int64_t now);
// The session's object, or nothing when the value is not one this key signed within the age.
std::optional<json::Json> read_session(std::string_view value, std::string_view secret, std::int64_t now);

// The Set-Cookie values that set and clear the session cookie.
std::string session_set_cookie(const std::string& value, bool secure);
std::string session_clear_cookie(bool secure);

}  // namespace torvik::service::web
