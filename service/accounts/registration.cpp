// Registration and e-mail verification. New, renewed and existing addresses get one reply; the
// password is hashed in every branch; the mail thread sends, and a failed send removes what the
// registration stored while it is still unconfirmed. An unconfirmed address whose code has
// expired is free again: registering it replaces the hash and mails a new code.
#include "service/accounts/accounts.hpp"

#include "service/core/database.hpp"
#include "service/core/log.hpp"
#include "service/web/http_error.hpp"

namespace torvik::service::accounts {

namespace {

// The rows one registration stored, removed again when its mail cannot be sent.
void forget_registration(const std::filesystem::path& db_path, const std::string& email, const std::string& hash,
                         const std::string& code_hash) {
  // A mail that fails late must undo just its own registration, so both deletes name the hashes
  // that registration stored as well as the address.
  db_immediate(db_path, [&](DatabaseConnection& c) {
    // If the address was registered again in the meantime, its row holds the newer password hash,
    // does not match and stays. A confirmed account stays as well.
    c.execute("DELETE FROM users WHERE email=? AND verified_at IS NULL AND password_hash=?", {email, hash});
    // The same rule for the code: a newer registration has stored another code hash, and its row
    // is kept.
    c.execute("DELETE FROM verifications WHERE email=? AND code_hash=?", {email, code_hash});
  });
}

}  // namespace

// Stores the account and the hash of its code first, then queues the mail. When nothing was
// stored, the mail step is skipped and the caller still gets the neutral message.
web::Reply Accounts::register_account(web::Call& call) {
  const std::string email = normalise_email(call.body["email"].get<std::string>());
  const std::string password = call.body["password"].get<std::string>();
  if (config_.DESKTOP) {
    // Forwarded as received: the account service normalises and counts.
    return link_.request("/api/auth/register", {.payload = json::Json{{"email", call.body["email"]}, {"password", password}}}).body;
  }
  // Both limits are charged before the address is checked, so malformed addresses use up attempts
  // too. The second key is the normalised address, so spellings that normalise alike share one
  // limit.
  take(kRegisterIp, client_of(call.request));
  take(kRegisterEmail, email);
  if (!valid_address_shape(email)) throw web::HttpError(422, "Enter a valid email address");
  // Refused before anything is stored, because in production the code could not reach its owner.
  if (config_.PRODUCTION && !settings_.mail.configured()) {
    throw web::HttpError(503, "Email verification is unavailable until SMTP is configured");
  }

  const std::string code = verification_code();
  // The table gets the keyed hash, not the code. verify_email computes the same HMAC from what the
  // user types, so changing VERIFICATION_SECRET makes the codes still outstanding useless.
  const std::string code_hash = hmac_sha256_hex(config_.VERIFICATION_SECRET, code);
  const std::string hash = pw_hash(password);
  // Times are compared as text below, so iso_now and time_text must keep one format that sorts in
  // time order.
  const std::string now = iso_now();
  const std::string expires = time_text(Clock::now() + std::chrono::seconds(kCodeSeconds));

  // The lookup and the writes share one callback. It yields true when this registration's rows
  // were written, and false for a confirmed address or one whose code is still live.
  const bool stored = db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
    const auto user = c.execute("SELECT verified_at FROM users WHERE email=?", {email});
    if (!user.empty()) {
      // A confirmed account is left untouched here; otherwise anyone who knows the address could
      // replace its password.
      if (!user[0].is_null("verified_at")) return false;
      const auto code_row = c.execute("SELECT expires_at FROM verifications WHERE email=?", {email});
      // A code that expires exactly now still counts as live, which agrees with verify_email: it
      // refuses a code only when expires_at is smaller than now.
      if (!code_row.empty() && code_row[0].text("expires_at") >= now) return false;  // a live code
      c.execute("UPDATE users SET password_hash=?, created_at=? WHERE email=? AND verified_at IS NULL",
                {hash, now, email});
    } else {
      c.execute("INSERT INTO users(email,password_hash,created_at) VALUES(?,?,?)", {email, hash, now});
    }
    c.execute("INSERT OR REPLACE INTO verifications(email,code_hash,expires_at) VALUES(?,?,?)",
              {email, code_hash, expires});
    return true;
  });

  // Outside production the mail may be unconfigured. The rows then stay, and the code can only
  // come back through the development reply below.
  if (stored && settings_.mail.configured()) {
    // The failure callback may run after this call has returned, so it holds copies of the address
    // and both hashes. It also holds a bare this pointer, so the Accounts object must outlive the
    // queued job.
    MailQueue::Job job{MailMessage{email, kMailSubject, verification_body(code)},
                       [this, email, hash, code_hash](const std::string& error) {
                         log_line(log_, "verification mail to " + email + " not sent: " + error);
                         forget_registration(config_.DB_PATH, email, hash, code_hash);
                       }};
    // A refused job will not send the mail, so the rows are removed here. The local strings are
    // still intact after the move because the job took copies.
    if (!mail_->submit(std::move(job))) {
      forget_registration(config_.DB_PATH, email, hash, code_hash);
      throw web::HttpError(429, kTooManyAttempts);
    }
  }
  json::Json reply{{"message", kNeutralReply}};
  // Added only when rows were stored, since otherwise this code matches nothing in the table.
  if (stored && settings_.development_code) reply["development_verification_code"] = code;
  return reply;
}

// Confirms an address with its mailed code. The check, the update and the removal of the code run
// in one callback, so a code that was accepted cannot be used again.
web::Reply Accounts::verify_email(web::Call& call) {
  const std::string email = normalise_email(call.body["email"].get<std::string>());
  const std::string code = call.body["code"].get<std::string>();
  if (config_.DESKTOP) {
    return link_.request("/api/auth/verify", {.payload = json::Json{{"email", call.body["email"]}, {"code", code}}}).body;
  }
  take(kVerifyIp, client_of(call.request));
  take(kVerifyEmail, email);
  const std::string code_hash = hmac_sha256_hex(config_.VERIFICATION_SECRET, code);
  const bool verified = db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
    const std::string now = iso_now();
    const auto row = c.execute("SELECT code_hash,expires_at FROM verifications WHERE email=?", {email});
    // The empty test must come first because the others read row[0]. A missing, expired or wrong
    // code gives the same false and so the same 400 reply.
    if (row.empty() || row[0].text("expires_at") < now || !same_secret(code_hash, row[0].text("code_hash"))) {
      return false;
    }
    c.execute("UPDATE users SET verified_at=? WHERE email=?", {now, email});
    // Read before the DELETE, which would set a count of its own. If the account row is gone the
    // count is 0, and the call reports failure although the code matched.
    const bool confirmed = c.changes() == 1;
    c.execute("DELETE FROM verifications WHERE email=?", {email});
    return confirmed;
  });
  if (!verified) throw web::HttpError(400, "Verification code is invalid or expired");
  return json::Json{{"verified", true}, {"message", "Email verified."}};
}

}  // namespace torvik::service::accounts
