// Cookie sessions, the request identity and sign-out.
#include "service/accounts/accounts.hpp"

#include "service/core/database.hpp"
#include "service/web/http_error.hpp"

#include <algorithm>

namespace torvik::service::accounts {

namespace {

// Routes used before a session exists, and sign-out, need no CSRF header; every other unsafe
// request of a signed-in caller does (creating a hand-off ticket included).
constexpr std::string_view kCsrfExempt[] = {"/api/auth/register", "/api/auth/verify", "/api/auth/login",
                                            "/api/auth/logout", "/api/auth/desktop-exchange"};

// The common tail of the cookies set at sign-in and cleared at sign-out. A browser replaces a
// cookie only when name, domain and path agree, so both sides must build it here.
std::string cookie_attributes(const Config& config) {
  std::string out;
  if (config.COOKIE_DOMAIN) out += "; Domain=" + *config.COOKIE_DOMAIN;
  out += "; Path=/; SameSite=strict";
  if (config.SECURE_COOKIE) out += "; Secure";
  return out;
}

}  // namespace

// The exempt paths are compared whole: "/api/auth/login" passes without the header, while
// "/api/auth/login/" would need it.
bool needs_csrf(const web::Request& request) {
  if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return false;
  return std::find(std::begin(kCsrfExempt), std::end(kCsrfExempt), request.path) == std::end(kCsrfExempt);
}

// Resolves the caller by mode: the desktop has its own lookup, a service outside production
// answers with the fixed local user, and production requires a session cookie with a matching row.
web::Identity Accounts::current_user(const web::Request& request) const {
  if (config_.DESKTOP) return desktop_user(request);
  if (!config_.PRODUCTION) return web::Identity{web::kLocalUser};
  const auto token = request.cookie(kSessionCookie);
  if (!token || token->empty()) throw web::HttpError(401, "Sign in is required");
  // The table holds token hashes, so the cookie is hashed before the lookup. The inner join also
  // drops a session whose account row no longer exists.
  const auto rows = reads_.rows(
      "SELECT s.email,s.csrf_hash,s.expires_at,u.verified_at FROM sessions s JOIN users u ON u.email=s.email "
      "WHERE s.token_hash=?",
      {token_hash(*token)});
  // The empty test guards the reads of rows[0]. An account counts as unverified when verified_at
  // is null or empty, and a session is still good at the exact second it expires.
  if (rows.empty() || rows[0].is_null("verified_at") || rows[0].text("verified_at").empty() ||
      rows[0].text("expires_at") < iso_now()) {
    throw web::HttpError(401, "Session expired or account not verified");
  }
  // This has to follow the session lookup, because the expected hash lies in the session's own
  // row. A token from another session therefore fails with 403.
  if (needs_csrf(request)) {
    const auto header = request.headers.get("X-CSRF-Token");
    if (!header || header->empty() || !same_secret(token_hash(*header), rows[0].text("csrf_hash"))) {
      throw web::HttpError(403, "CSRF validation failed");
    }
  }
  return web::Identity{rows[0].text("email")};
}

// The plain tokens leave through the cookies and the return value, while the table gets their
// hashes. The row is written first, so if the insert throws, the reply carries no cookies.
SessionTokens Accounts::create_session(const std::string& email, web::Response& reply) const {
  SessionTokens tokens{random_token(kSessionTokenBytes), random_token(kCsrfTokenBytes),
                       time_text(Clock::now() + std::chrono::seconds(kSessionSeconds))};
  const std::string& expires = tokens.expires_at;
  db(config_.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("INSERT INTO sessions(token_hash,email,csrf_hash,expires_at) VALUES(?,?,?,?)",
              {token_hash(tokens.session), email, token_hash(tokens.csrf), expires});
  });
  // Max-Age uses the same kSessionSeconds as the row's expiry, so the browser and the table drop
  // the session at about the same time.
  const std::string attributes = "; Max-Age=" + std::to_string(kSessionSeconds) + cookie_attributes(config_);
  reply.headers.add("Set-Cookie", std::string(kSessionCookie) + "=" + tokens.session + "; HttpOnly" + attributes);
  // Left without HttpOnly on purpose: page script must read this value to send it back as
  // X-CSRF-Token.
  reply.headers.add("Set-Cookie", std::string(kCsrfCookie) + "=" + tokens.csrf + attributes);
  return tokens;
}

// Succeeds without a token too. The row is deleted only when there is one, but the clearing
// cookies go out either way, so a stale browser is cleaned up.
web::Reply Accounts::logout(web::Call& call) const {
  // The desktop's clients may send their session token as a bearer token instead of the cookie.
  const auto token = config_.DESKTOP ? desktop_token(call.request) : call.request.cookie(kSessionCookie);
  if (token && !token->empty()) {
    if (config_.DESKTOP) desktop_sign_out(*token);
    db(config_.DB_PATH, [&](DatabaseConnection& c) {
      c.execute("DELETE FROM sessions WHERE token_hash=?", {token_hash(*token)});
    });
  }
  // An empty value with a past Expires and Max-Age=0 makes the browser delete the cookie.
  const std::string cleared =
      "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + cookie_attributes(config_);
  call.reply.headers.add("Set-Cookie", std::string(kSessionCookie) + cleared + "; HttpOnly");
  call.reply.headers.add("Set-Cookie", std::string(kCsrfCookie) + cleared);
  return json::Json{{"logged_out", true}};
}

// An identity already attached to the call is reused; otherwise current_user resolves it and may
// throw 401.
web::Reply Accounts::auth_me(web::Call& call) const {
  // In desktop mode the identity is the desktop session record's account.
  const std::string email = call.identity ? call.identity->email : current_user(call.request).email;
  return json::Json{{"email", email}, {"role", role(email)}};
}

}  // namespace torvik::service::accounts
