// A desktop installation and its account service, both the real `torvik-quarn serve`: the account
// service in production mode (its own database, mail to the test SMTP server) behind a stunnel4
// TLS front with a certificate made at start, and a desktop instance (TORVIK_DESKTOP=1) whose
// account service address is that front and whose CA file is the front's certificate.
//
//   DesktopRig rig;
//   const std::string code = rig.register_through_desktop("ann@example.com", kPassword);
//   auto signed_in = rig.sign_in("ann@example.com", kPassword);  // token and CSRF of the desktop
#pragma once

#include "engine/json/json.hpp"
#include "tests/service/accounts/serve_fixture.hpp"
#include "tests/support/tls_front.hpp"

#include <memory>

namespace torvik::service::accounts::testing {

inline const std::string kAccountServiceBase = "https://accounts.quarn.test";

struct DesktopSignIn {
  int status = 0;
  json::Json body;
  std::string token, csrf;  // of the desktop's local session
  httplib::Headers cookie() const { return {{"Cookie", "tq_session=" + token}}; }
  httplib::Headers unsafe() const { return {{"Cookie", "tq_session=" + token}, {"X-CSRF-Token", csrf}}; }
};

class DesktopRig {
 public:
  DesktopRig() : smtp_({}, dir_.path()) {
    Env account = with_mail(production_env(dir_.path() / "account"), smtp_, {}, "");
    account["PUBLIC_BASE_URL"] = kAccountServiceBase;
    std::filesystem::create_directories(dir_.path() / "account");
    account_ = std::make_unique<Service>(account, dir_.path() / "account");
    front_ = std::make_unique<torvik::testing::TlsFront>(account_->port(), dir_.path() / "front");
    start_desktop();
  }

  Service& account_service() { return *account_; }
  Service& desktop() { return *desktop_; }
  torvik::testing::TlsFront& front() { return *front_; }
  std::filesystem::path account_dir() const { return dir_.path() / "account"; }
  Store account_store() const { return {dir_.path() / "account" / "store.sqlite3"}; }
  Store desktop_store() const { return {dir_.path() / "desktop" / "store.sqlite3"}; }
  const torvik::testing::SmtpServer& smtp() const { return smtp_; }

  // The desktop's settings: a fresh one after restart_desktop keeps its database.
  Env desktop_env() const {
    const auto d = dir_.path() / "desktop";
    return {{"TORVIK_DESKTOP", "1"},
            {"TORVIK_ACCOUNT_API_URL", front_->url() + "//"},
            {"TORVIK_CA_FILE", front_->ca_file().string()},
            {"TORVIK_DB_PATH", (d / "store.sqlite3").string()},
            {"TORVIK_DATA_DIR", (d / "data").string()},
            {"TORVIK_RESULT_DIR", (d / "results").string()},
            {"TORVIK_EXPORT_DIR", (d / "exports").string()}};
  }
  void restart_desktop() {
    desktop_.reset();
    start_desktop();
  }
  // The account service cannot be reached from now on (the front refuses connections).
  void stop_account_service() { front_->stop(); }
  void restore_account_service() { front_->start(); }

  // Registers through the desktop and answers the mailed code ("" when none came).
  std::string register_through_desktop(const std::string& email, const std::string& password) {
    const std::size_t before = smtp_.messages().size();
    auto c = desktop_->client();
    auto r = c->Post("/api/auth/register", json_body({{"email", email}, {"password", password}}), "application/json");
    EXPECT_EQ(r ? r->status : -1, 200) << (r ? r->body : "no reply");
    if (!smtp_.wait_for(before + 1, std::chrono::seconds(20))) return "";
    return code_in(smtp_.messages().back());
  }
  DesktopSignIn sign_in(const std::string& email, const std::string& password) {
    auto c = desktop_->client();
    auto r = c->Post("/api/auth/login", json_body({{"email", email}, {"password", password}}), "application/json");
    DesktopSignIn out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::Json::parse(r->body, nullptr, false);
    out.token = cookie_value(set_cookie(r, "tq_session"));
    out.csrf = cookie_value(set_cookie(r, "tq_csrf"));
    return out;
  }
  // A confirmed account on the account service, signed in once through the desktop.
  DesktopSignIn confirmed_and_signed_in(const std::string& email, const std::string& password) {
    account_store().confirmed(email, password);
    return sign_in(email, password);
  }

 private:
  void start_desktop() {
    std::filesystem::create_directories(dir_.path() / "desktop");
    desktop_ = std::make_unique<Service>(desktop_env(), dir_.path() / "desktop");
  }

  torvik::testing::TempDir dir_;
  torvik::testing::SmtpServer smtp_;
  std::unique_ptr<Service> account_;
  std::unique_ptr<torvik::testing::TlsFront> front_;
  std::unique_ptr<Service> desktop_;
};

}  // namespace torvik::service::accounts::testing
