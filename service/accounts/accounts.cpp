/*
 * Sets up the accounts inside the web app and runs their background clean-up. install_accounts()
 * places one Accounts object in the app's state; the route handlers and the identity hook capture
 * a reference to it, so it must stay in place while routes answer. Its thread purges expired rows
 * and attempt keys at once, then every kPurgeSeconds until the destructor stops it. The attempt
 * limiter is shared by requests and this thread.
 */
#include "service/accounts/accounts.hpp"

#include "service/accounts/google_sign_in.hpp"
#include "service/core/database.hpp"
#include "service/core/log.hpp"
#include "service/web/http_error.hpp"
#include "service/web/routes.hpp"

#include <chrono>

namespace torvik::service::accounts {

namespace {

std::string env_value(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

void set_text_field(web::App& app, const char* model, const char* name, std::size_t min, std::size_t max) {
  auto field = web::required_field(name, web::FieldType::Text);
  field.min_length = min;
  field.max_length = max;
  app.model(model).fields.push_back(std::move(field));
}

}  // namespace

// The lock covers the list of idle connections but not the query, so reads can run side by side.
// With 20 reads at once, 20 connections may be open; 16 are kept and the rest close when their
// read ends.
std::vector<Row> ReadConnections::rows(std::string_view sql, const std::vector<SqlValue>& parameters) {
  std::unique_ptr<DatabaseConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!connection) connection = std::make_unique<DatabaseConnection>(path_);
  auto result = connection->execute(sql, parameters);  // a failure drops the connection
  std::lock_guard lock(mutex_);
  if (idle_.size() < kKept) idle_.push_back(std::move(connection));
  return result;
}

AccountSettings account_settings(const Config& config, const Environment& env) {
  AccountSettings s;
  s.mail = mail_settings(env, config.PUBLIC_BASE_URL);
  // SMTP_HOST is tested besides configured(): a host that is set keeps the code out of replies
  // even when the mail settings do not count as configured.
  s.development_code = !config.PRODUCTION && !config.DESKTOP && !s.mail.configured() &&
                       env_value(env, "SMTP_HOST").empty() && env_value(env, "TORVIK_DEV_VERIFICATION_CODE") == "1";
  s.trusted_proxies = parse_trusted_proxies(env_value(env, "TORVIK_TRUSTED_PROXIES"));
  return s;
}

Accounts::Accounts(const Config& config, AccountSettings settings, std::ostream& log, MailQueue::Sender sender,
                   AttemptLimits::Now now)
    : config_(config),
      settings_(std::move(settings)),
      reads_(config.DB_PATH),
      log_(log),
      limits_(std::move(now)),
      dummy_hash_(pw_hash(random_token(24))) {
  if (!sender) {
    sender = [mail = settings_.mail](const MailMessage& m) { send_mail(mail, m); };
  }
  mail_ = std::make_unique<MailQueue>(std::move(sender));
  // Started last, because the thread uses the other members at once.
  purge_thread_ = std::thread([this] { purge_loop(); });
}

Accounts::~Accounts() {
  {
    // Without the mutex the change could fall between the loop's test of stopping_ and its sleep,
    // and the join would then wait for up to an hour.
    std::lock_guard lock(purge_mutex_);
    stopping_ = true;
  }
  purge_wake_.notify_all();
  purge_thread_.join();
  mail_.reset();  // what is still queued is undone
}

void Accounts::purge_loop() {
  std::unique_lock lock(purge_mutex_);
  while (!stopping_) {
    lock.unlock();
    // The mutex is free during the purge. An exception leaving the thread would end the process,
    // so a failure is logged and the next round tries again.
    try {
      purge();
    } catch (const std::exception& e) {
      log_line(log_, std::string("account clean-up failed: ") + e.what());
    }
    lock.lock();
    purge_wake_.wait_for(lock, std::chrono::seconds(kPurgeSeconds), [&] { return stopping_; });
  }
}

// Times compare as text, so `now` must have the format of the stored ones. A row that expires
// exactly at `now` stays.
void purge_account_tables(const std::filesystem::path& db_path, const std::string& now) {
  db_immediate(db_path, [&](DatabaseConnection& c) {
    c.execute("DELETE FROM sessions WHERE expires_at < ?", {now});
    // Must run before the delete on users, which spares an unconfirmed account while it has a
    // verification row: an account whose code has just expired then goes in the same pass.
    c.execute("DELETE FROM verifications WHERE expires_at < ?", {now});
    c.execute("DELETE FROM desktop_auth_handoffs WHERE expires_at < ? OR used_at IS NOT NULL", {now});
    c.execute(
        "DELETE FROM users WHERE verified_at IS NULL AND NOT EXISTS "
        "(SELECT 1 FROM verifications v WHERE v.email = users.email)");
  });
}

void Accounts::purge() {
  limits_.prune();
  purge_account_tables(config_.DB_PATH, iso_now());
}

std::string Accounts::role(const std::string& identity) const {
  return is_admin_email(config_, identity) ? "admin" : "user";
}

std::string Accounts::client_of(const web::Request& request) const {
  return client_address(request.remote_addr, request.headers.all("X-Forwarded-For"), settings_.trusted_proxies);
}

// The prefix keeps the counts of different rules apart for one subject. Under kVerifyEmail (5 in
// 900 seconds) the sixth attempt within the window raises the 429. The attempt's time is dropped
// here, so a caller that wants give_back() must take from limits_ directly.
void Accounts::take(const Limit& limit, const std::string& subject) {
  if (!limits_.take(limit.prefix + subject, limit.limit, limit.window_seconds)) {
    throw web::HttpError(429, kTooManyAttempts);
  }
}

void install_accounts(web::App& app, const Environment& env, std::ostream& log, MailQueue::Sender sender) {
  set_text_field(app, "RegisterRequest", "email", 5, 254);
  set_text_field(app, "RegisterRequest", "password", 12, 256);
  set_text_field(app, "VerifyRequest", "email", 5, 254);
  set_text_field(app, "VerifyRequest", "code", 6, 12);
  set_text_field(app, "LoginRequest", "email", 5, 254);
  set_text_field(app, "LoginRequest", "password", 1, 256);

  auto& accounts =
      app.states().emplace<Accounts>(app.config(), account_settings(app.config(), env), log, std::move(sender));
  const Config& config = app.config();
  if (!config.DESKTOP && !accounts.mail_configured()) {
    log_line(log, config.PRODUCTION ? "warning: SMTP_HOST is not set (or SMTP_PORT is no port): registration answers 503"
                                    : "warning: SMTP_HOST is not set: verification codes are not mailed");
  }
  auto& router = app.router();
  router.set_handler(web::HandlerKey("register"), [&accounts](web::Call& c) { return accounts.register_account(c); });
  router.set_handler(web::HandlerKey("verify_email"), [&accounts](web::Call& c) { return accounts.verify_email(c); });
  router.set_handler(web::HandlerKey("login"), [&accounts](web::Call& c) { return accounts.login(c); });
  router.set_handler(web::HandlerKey("logout"), [&accounts](web::Call& c) { return accounts.logout(c); });
  router.set_handler(web::HandlerKey("auth_me"), [&accounts](web::Call& c) { return accounts.auth_me(c); });
  app.set_identity_hook(web::Caller::User, [&accounts](web::Call& c) { return accounts.current_user(c.request); });
  install_google_sign_in(app, accounts, env, log);
}

// The environment is copied, but `log` is held by reference here and in Accounts, so the stream
// must outlive the app.
web::Installer installer(const Environment& env, std::ostream& log) {
  return [env, &log](web::App& app) { install_accounts(app, env, log); };
}

}  // namespace torvik::service::accounts
