// The desktop roads of the account routes: the identity of a request from the desktop session
// map, sign-in online through the account service (and offline against the local mirror when
// that service cannot be reached), sign-out of both, and the session requests that other
// subsystems forward for the signed-in desktop user.
#include "service/accounts/accounts.hpp"

#include "service/accounts/set_cookie.hpp"
#include "service/core/database.hpp"
#include "service/core/text.hpp"
#include "service/web/http_error.hpp"

namespace torvik::service::accounts {

namespace {

// Answers an empty text for a non-object, a missing member or one that is not a string, so a
// malformed remote reply can be tested with empty() instead of throwing here.
std::string member_text(const json::Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return {};
  return object[name].get<std::string>();
}

}  // namespace

// Looks up the digest of the request's token, the same form desktop_login and offline_login use as
// the key. A missing token, an unknown one and an expired one all give nothing.
std::optional<DesktopSession> Accounts::desktop_session(const web::Request& request) const {
  const auto token = desktop_token(request);
  if (!token) return std::nullopt;
  return desktop_.find(token_hash(*token), iso_now());
}

// Separates the failures by status: 401 when there is no token or no live record, 403 when the
// session stands but its CSRF header does not. It repeats the lookup of desktop_session because a
// missing token and a dead session get different messages.
web::Identity Accounts::desktop_user(const web::Request& request) const {
  const auto token = desktop_token(request);
  if (!token) throw web::HttpError(401, "Sign in with your TORVIK account to continue");
  const auto record = desktop_.find(token_hash(*token), iso_now());
  if (!record) throw web::HttpError(401, kSignInAgain);
  if (needs_csrf(request)) {
    const auto header = request.headers.get("X-CSRF-Token");
    // The record holds only the digest of the CSRF token, so the header is hashed before the
    // comparison.
    if (!header || header->empty() || !same_secret(token_hash(*header), record->csrf_hash)) {
      throw web::HttpError(403, "CSRF validation failed");
    }
  }
  return web::Identity{record->email};
}

// Forwards a call under the account service's cookie from the record, not under the local token.
// The matching CSRF value is read out of that same cookie text, or sent empty when it holds none.
// After an offline sign-in both are empty.
json::Json Accounts::desktop_proxy(const web::Request& request, std::string_view path,
                                   std::optional<json::Json> payload, std::string method) const {
  const auto record = desktop_session(request);
  if (!record) throw web::HttpError(401, kSignInAgain);
  return link_
      .request(path, {.payload = std::move(payload),
                      .cookie = record->remote_cookie,
                      .csrf = cookie_value(record->remote_cookie, kCsrfCookie).value_or(""),
                      .method = std::move(method)})
      .body;
}

// Builds the same request as desktop_proxy but returns the raw reply, with max_bytes passed on to
// the link.
RemoteRawReply Accounts::desktop_proxy_raw(const web::Request& request, std::string_view path,
                                           std::optional<json::Json> payload, std::string method,
                                           std::size_t max_bytes) const {
  const auto record = desktop_session(request);
  if (!record) throw web::HttpError(401, kSignInAgain);
  return link_.raw_request(path,
                           {.payload = std::move(payload),
                            .cookie = record->remote_cookie,
                            .csrf = cookie_value(record->remote_cookie, kCsrfCookie).value_or(""),
                            .method = std::move(method)},
                           max_bytes);
}

void Accounts::sync_desktop_account(const std::string& email, const std::string& password) const {
  // The slow derivation is done before db_immediate, so the database work does not wait for it. An
  // empty password gives no hash, which the COALESCE below reads as "keep the stored one".
  const std::optional<std::string> hash = password.empty() ? std::nullopt : std::optional(pw_hash(password));
  const std::string now = iso_now();
  db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
    const SqlValue hash_value = hash ? SqlValue(*hash) : SqlValue(nullptr);
    // On an existing row created_at stays as it was, and verified_at is filled only when it is
    // NULL or empty. A new password hash replaces the old one, which is what lets offline_login
    // accept the password last used online.
    c.execute(
        "INSERT INTO users(email,verified_at,password_hash,created_at) VALUES(?,?,?,?) "
        "ON CONFLICT(email) DO UPDATE SET "
        "verified_at=CASE WHEN users.verified_at IS NULL OR users.verified_at='' THEN excluded.verified_at "
        "ELSE users.verified_at END, "
        "password_hash=COALESCE(excluded.password_hash, users.password_hash)",
        {email, now, hash_value, now});
  });
}

// Goes through login, profile, local mirror, local session and desktop record in that order, so
// nothing is stored locally until the account service has accepted the password and named the
// account.
web::Reply Accounts::desktop_login(web::Call& call, const std::string& email, const std::string& password) {
  std::string account = email;  // the account service's address once its profile has named it
  try {
    const RemoteReply signed_in = link_.request(
        "/api/auth/login", {.payload = json::Json{{"email", call.body["email"]}, {"password", password}}});
    // A session cookie of its own, with a value: not text inside another cookie's value, nor a
    // cookie the reply deletes.
    if (cookie_value(signed_in.cookie, kSessionCookie).value_or("").empty()) {
      throw web::HttpError(502, "The account service did not establish a secure session");
    }
    const json::Json profile = link_.request("/api/auth/me", {.cookie = signed_in.cookie}).body;
    if (!profile.is_object()) throw web::HttpError(502, "The account service returned incomplete account status");
    // Trimmed and lower-cased because this address becomes the key of the local user row and of
    // the session.
    const std::string reported = ascii_lower(trim(member_text(profile, "email")));
    if (reported.empty()) throw web::HttpError(502, "The account service returned incomplete account status");
    account = reported;
    sync_desktop_account(account, password);
    const SessionTokens tokens = create_session(account, call.reply);
    // Comes after create_session, which supplies the token, the CSRF token and the expiry. The map
    // is keyed by the token's digest, and the raw token goes back to the caller in the reply.
    desktop_.put(token_hash(tokens.session),
                 DesktopSession{account, signed_in.cookie, cookie_value(signed_in.cookie, kCsrfCookie).value_or(""),
                                token_hash(tokens.csrf), tokens.expires_at});
    // The profile's role wins, then the one in the login reply; "user" stands when neither is a
    // string.
    std::string role = "user";
    if (profile.contains("role") && profile["role"].is_string()) {
      role = profile["role"].get<std::string>();
    } else if (signed_in.body.is_object() && signed_in.body.contains("role") && signed_in.body["role"].is_string()) {
      role = signed_in.body["role"].get<std::string>();
    }
    return json::Json{{"authenticated", true},
                      {"role", role},
                      {"email", account},
                      {"offline", false},
                      {"desktop_session_token", tokens.session}};
  } catch (const web::HttpError& e) {
    // Only a 503 leads to the offline check. Any other status, such as a 401 for a refused
    // password or the 502s above, goes to the caller, so a refusal by the account service is not
    // overruled by an older local hash.
    if (e.status() != 503) throw;
  }
  return offline_login(call, account, password);
}

web::Reply Accounts::offline_login(web::Call& call, const std::string& email, const std::string& password) {
  // Failed offline guesses have a limit of their own, taken before the hash is checked and given
  // back when the password was right.
  const std::string key = kLoginOffline.prefix + email;
  const auto slot = limits_.take(key, kLoginOffline.limit, kLoginOffline.window_seconds);
  if (!slot) throw web::HttpError(429, kTooManyAttempts);
  const auto rows = reads_.rows("SELECT password_hash FROM users WHERE email=?", {email});
  const bool has_password = !rows.empty() && !rows[0].is_null("password_hash");
  // pw_verify stands first in the && so that it also runs for an account that is unknown or has no
  // password, against dummy_hash_. Testing has_password first would skip that work and let the
  // response time tell such accounts apart.
  const bool right = pw_verify(password, has_password ? rows[0].text("password_hash") : dummy_hash_) && has_password;
  // An unknown account, one without a password and a wrong password all get this same answer, and
  // the slot stays spent.
  if (!right) throw web::HttpError(503, kOfflineUnavailable);
  limits_.give_back(key, *slot);
  const SessionTokens tokens = create_session(email, call.reply);
  // The remote cookie and CSRF value are empty because the account service took no part in this
  // sign-in.
  desktop_.put(token_hash(tokens.session), DesktopSession{email, "", "", token_hash(tokens.csrf), tokens.expires_at});
  return json::Json{{"authenticated", true},
                    {"role", role(email)},
                    {"email", email},
                    {"offline", true},
                    {"desktop_session_token", tokens.session}};
}

// The record is taken out before the remote call, so the desktop session has ended even if that
// call fails, and a second sign-out with the same token finds nothing and sends nothing.
void Accounts::desktop_sign_out(const std::string& token) const {
  const auto record = desktop_.take(token_hash(token));
  if (!record) return;
  try {
    link_.request("/api/auth/logout",
                  {.payload = json::Json::object(), .cookie = record->remote_cookie, .csrf = record->remote_csrf});
  } catch (const web::HttpError&) {
    // The local sign-out stands whatever the account service answered.
  }
}

}  // namespace torvik::service::accounts
