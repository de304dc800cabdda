// The sign-in hand-off to the browser: a one-time ticket, valid five minutes, that the account
// page exchanges for a cookie session. The link carries it in its fragment, which a browser never
// sends to a server (no log, proxy or Referer sees it). A desktop installation asks the account
// service for the ticket with its session's cookies and refuses the exchange itself.
#include "service/accounts/accounts.hpp"

#include "service/core/database.hpp"
#include "service/web/http_error.hpp"

namespace torvik::service::accounts {

namespace {

constexpr const char* kTicketRefused =
    "This desktop sign-in link has expired or was already used. Open a new link from TORVIK Quarn.";

}  // namespace

web::Reply Accounts::create_handoff(web::Call& call) const {
  const std::string email = call.identity ? call.identity->email : current_user(call.request).email;
  if (config_.DESKTOP) {
    const auto record = desktop_session(call.request);
    if (!record) throw web::HttpError(401, "Sign in again to verify your account online");
    return link_
        .request("/api/auth/desktop-handoff",
                 {.cookie = record->remote_cookie, .csrf = record->remote_csrf, .method = "POST"})
        .body;
  }
  const std::string ticket = random_token(kTicketBytes);
  const std::string expires = time_text(utc_now() + std::chrono::seconds(kHandoffSeconds));
  db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("DELETE FROM desktop_auth_handoffs WHERE expires_at < ? OR used_at IS NOT NULL", {iso_now()});
    c.execute("INSERT INTO desktop_auth_handoffs(token_hash,email,expires_at,used_at) VALUES(?,?,?,NULL)",
              {token_hash(ticket), email, expires});
  });
  // The ticket's URL-safe Base64 characters need no percent-encoding.
  return json::Json{{"handoff_url", config_.PUBLIC_BASE_URL + kHandoffLinkPath + ticket}};
}

web::Reply Accounts::exchange_handoff(web::Call& call) {
  // The web core answers 404 in desktop mode before this runs.
  take(kHandoffExchange, client_of(call.request));
  const std::string digest = token_hash(call.body["ticket"].get<std::string>());
  const std::string email = db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
    const std::string now = iso_now();
    const auto rows = c.execute("SELECT email,expires_at,used_at FROM desktop_auth_handoffs WHERE token_hash=?", {digest});
    if (rows.empty() || !rows[0].is_null("used_at") || rows[0].text("expires_at") < now) {
      throw web::HttpError(401, kTicketRefused);
    }
    c.execute(
        "UPDATE desktop_auth_handoffs SET used_at=? WHERE token_hash=? AND used_at IS NULL AND expires_at >= ?",
        {now, digest, now});
    if (c.changes() != 1) throw web::HttpError(401, kTicketRefused);
    return rows[0].text("email");
  });
  create_session(email, call.reply);
  return json::Json{{"authenticated", true}, {"email", email}, {"role", role(email)}};
}

}  // namespace torvik::service::accounts
