// Accounts and sessions: the account store's routes and the request identity of every `User`
// route. Registration stores an unconfirmed account and mails a six-digit code (one mail thread,
// a bounded queue), verification confirms the address, sign-in opens a cookie session
// (`tq_session` HttpOnly, `tq_csrf` for the X-CSRF-Token header), sign-out ends it, Google
// sign-in (google_sign_in.hpp) opens the same session for an address the provider verified, and
// the attempt limits bound guessing. Local mode answers the fixed identity "local"; production
// checks the session cookie and, on unsafe methods, the CSRF header. Desktop mode keeps the web
// core's stub answer until the desktop link exists.
//
//   load_service(env, dir, std::cerr, {accounts::installer(env, std::cerr), ...});
//
// Nothing here writes a password, code, token, cookie value or secret to a log line or an error
// text.
#pragma once

#include "service/accounts/addresses.hpp"
#include "service/accounts/attempt_limits.hpp"
#include "service/accounts/credentials.hpp"
#include "service/accounts/mail.hpp"
#include "service/core/database.hpp"
#include "service/web/app.hpp"
#include "service/web/service.hpp"

#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace torvik::service::accounts {

inline constexpr int kSessionSeconds = 30 * 24 * 3600;
inline constexpr int kCodeSeconds = 15 * 60;
inline constexpr std::size_t kSessionTokenBytes = 36;
inline constexpr std::size_t kCsrfTokenBytes = 24;
inline constexpr int kPurgeSeconds = 3600;
inline constexpr const char* kSessionCookie = "tq_session";
inline constexpr const char* kCsrfCookie = "tq_csrf";
inline constexpr const char* kNeutralReply = "If the address is eligible, a verification code has been sent.";

// One attempt key's rule.
struct Limit {
  const char* prefix;
  int limit;
  int window_seconds;
};
inline constexpr Limit kRegisterIp{"register-ip:", 20, 3600};
inline constexpr Limit kRegisterEmail{"register:", 4, 3600};
inline constexpr Limit kVerifyIp{"verify-ip:", 30, 900};
inline constexpr Limit kVerifyEmail{"verify:", 5, 900};
inline constexpr Limit kLoginIp{"login-ip:", 60, 900};
inline constexpr Limit kLoginEmail{"login:", 10, 900};  // failures only

// What the accounts read of the environment besides the core's settings.
struct AccountSettings {
  MailSettings mail;
  // Local mode without SMTP_HOST and TORVIK_DEV_VERIFICATION_CODE "1": the reply carries the code.
  bool development_code = false;
  std::vector<AddressRange> trusted_proxies;  // TORVIK_TRUSTED_PROXIES
};
// Throws std::invalid_argument for a bad TORVIK_TRUSTED_PROXIES entry.
AccountSettings account_settings(const Config& config, const Environment& env);

struct SessionTokens {
  std::string session, csrf;
};

// Kept connections for the reads every request makes (the session look-up): opening a
// connection costs several times the look-up itself. A connection that failed is dropped.
class ReadConnections {
 public:
  explicit ReadConnections(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<Row> rows(std::string_view sql, const std::vector<SqlValue>& parameters);

 private:
  static constexpr std::size_t kKept = 16;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DatabaseConnection>> idle_;
};

// The accounts' state record and their operations; handlers and the identity hook call these.
class Accounts {
 public:
  Accounts(const Config& config, AccountSettings settings, std::ostream& log, MailQueue::Sender sender = {},
           AttemptLimits::Now now = {});
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  web::Identity current_user(const web::Request& request) const;
  SessionTokens create_session(const std::string& email, web::Response& reply) const;

  web::Reply register_account(web::Call& call);
  web::Reply verify_email(web::Call& call);
  web::Reply login(web::Call& call);
  web::Reply logout(web::Call& call) const;
  web::Reply auth_me(web::Call& call) const;

  std::string role(const std::string& identity) const;
  std::string client_of(const web::Request& request) const;
  AttemptLimits& limits() { return limits_; }
  MailQueue& mail() { return *mail_; }
  bool mail_configured() const { return settings_.mail.configured(); }
  // Removes expired sessions, codes and tickets, unconfirmed accounts without a live code and
  // attempt keys without a counted attempt.
  void purge();

 private:
  void take(const Limit& limit, const std::string& subject);
  void purge_loop();

  const Config& config_;
  AccountSettings settings_;
  mutable ReadConnections reads_;
  std::ostream& log_;
  AttemptLimits limits_;
  const std::string dummy_hash_;  // checked for unknown addresses, so they take as long
  std::unique_ptr<MailQueue> mail_;
  std::mutex purge_mutex_;
  std::condition_variable purge_wake_;
  bool stopping_ = false;
  std::thread purge_thread_;
};

// Desktop mode's answer until the desktop link exists: the web core's 501 "Not implemented yet".
[[noreturn]] void desktop_stub();

// Removes what has expired by `now` (a time text) from the account tables.
void purge_account_tables(const std::filesystem::path& db_path, const std::string& now);

// Sets the model fields, the handlers of the account routes and the `User` identity hook. Mail
// goes out through `sender` when one is given (tests), else over SMTP.
void install_accounts(web::App& app, const Environment& env, std::ostream& log, MailQueue::Sender sender = {});
web::Installer installer(const Environment& env, std::ostream& log);

}  // namespace torvik::service::accounts
