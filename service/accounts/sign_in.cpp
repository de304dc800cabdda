// Cookie sign-in. The per-address key counts failed attempts only: its slot is taken before the
// password work, so parallel guesses cannot pass the limit, and given back when the password was
// right. An unknown address, or one without a password, is checked against a dummy hash so it
// takes as long as a wrong password.
#include "service/accounts/accounts.hpp"

#include "service/core/database.hpp"
#include "service/web/http_error.hpp"

namespace torvik::service::accounts {

web::Reply Accounts::login(web::Call& call) {
  const std::string email = normalise_email(call.body["email"].get<std::string>());
  const std::string password = call.body["password"].get<std::string>();
  if (config_.DESKTOP) return desktop_login(call, email, password);
  take(kLoginIp, client_of(call.request));
  const std::string email_key = kLoginEmail.prefix + email;
  const auto slot = limits_.take(email_key, kLoginEmail.limit, kLoginEmail.window_seconds);
  if (!slot) throw web::HttpError(429, kTooManyAttempts);

  const auto rows = reads_.rows("SELECT password_hash,verified_at FROM users WHERE email=?", {email});
  const bool has_password = !rows.empty() && !rows[0].is_null("password_hash");
  const bool right = pw_verify(password, has_password ? rows[0].text("password_hash") : dummy_hash_) && has_password;
  if (!right) throw web::HttpError(401, "Invalid email or password");
  limits_.give_back(email_key, *slot);
  if (rows[0].is_null("verified_at") || rows[0].text("verified_at").empty()) {
    throw web::HttpError(403, "Verify your email before signing in");
  }
  create_session(email, call.reply);
  return json::Json{{"authenticated", true}, {"role", role(email)}};
}

}  // namespace torvik::service::accounts
