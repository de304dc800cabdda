// The accounts inside a loaded service with a mail sender of the test's own: a full mail queue
// refuses with the attempt-limit reply and keeps nothing, and desktop mode without a secure
// account service address sends nothing.
#include "service/accounts/accounts.hpp"
#include "service/core/database.hpp"
#include "tests/service/web/served.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace torvik::service::accounts {
namespace {

using web::testing::PRODUCTION_ENV;
using web::testing::Served;

TEST(AccountsInProcess, AFullMailQueueRefusesAndKeepsNothing) {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> sent{0};
  // Blocks on its first message until open is set, so the queue can only fill while the clients
  // register. The count goes up after the wait and therefore stays 0 until the release.
  const MailQueue::Sender held = [&](const MailMessage&) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
    ++sent;
  };
  Environment env = PRODUCTION_ENV;
  env["SMTP_HOST"] = "127.0.0.1";
  env["TORVIK_TRUSTED_PROXIES"] = "127.0.0.1";
  std::ostringstream log;
  // Declared after the mutex, the flag, the counter and the log, which are used by reference, so
  // the service is destroyed before them.
  Served s(env, [&](web::App& app) { install_accounts(app, env, log, held); });

  // One message in flight and kMailQueueCapacity waiting: the next registration is refused.
  const int total = static_cast<int>(kMailQueueCapacity) + 2;
  // With a capacity of 100 the total would be 102: one message held by the sender, 100 waiting and
  // one refused. The threads write to different elements, so the vector needs no lock.
  std::vector<int> status(total, 0);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto c = s.client();
      // The atomic increment hands an index to exactly one thread, and a thread stops at the first
      // index past the end.
      for (int i = next++; i < total; i = next++) {
        const std::string body = R"({"email":"q)" + std::to_string(i) + R"(@x.io","password":"correct horse battery"})";
        auto r = c->Post("/api/auth/register", {{"X-Forwarded-For", "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200)}},
                         body, "application/json");
        status[i] = r ? r->status : -1;
      }
    });
  }
  for (auto& t : threads) t.join();
  int refused = 0;
  std::string refused_address;
  for (int i = 0; i < total; ++i) {
    if (status[i] == 429) {
      ++refused;
      refused_address = "q" + std::to_string(i) + "@x.io";
    } else {
      EXPECT_EQ(status[i], 200) << i;
    }
  }
  EXPECT_EQ(refused, 1);
  const auto db_path = s.app->config().DB_PATH;
  // One query covers both tables, so an empty result shows that the refusal left neither an
  // account nor a pending verification.
  const auto rows = db(db_path, [&](DatabaseConnection& c) {
    return c.execute("SELECT email FROM users WHERE email=? UNION ALL SELECT email FROM verifications WHERE email=?",
                     {refused_address, refused_address});
  });
  EXPECT_TRUE(rows.empty());
  {
    // The flag is set under the sender's mutex. Otherwise the change could fall between the
    // sender's check and its wait, the notification would be missed and the sender would stay
    // blocked.
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  s.app->states().get<Accounts>().mail().drain();
  // Every accepted registration led to one message and the refused one to none.
  EXPECT_EQ(sent, total - 1);
}

TEST(AccountsInProcess, EveryBranchDoesThePasswordWork) {
  // Registration hashes for new and existing addresses alike, and sign-in checks one derivation
  // for unknown addresses and accounts without a password as for a wrong password: the time of
  // a reply tells nothing about the address.
  Environment env = PRODUCTION_ENV;
  env["SMTP_HOST"] = "127.0.0.1";
  env["TORVIK_TRUSTED_PROXIES"] = "127.0.0.1";
  std::ostringstream log;
  Served s(env, [&](web::App& app) { install_accounts(app, env, log, [](const MailMessage&) {}); });
  db(s.app->config().DB_PATH, [](DatabaseConnection& c) {
    c.execute("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
              {"known@x.io", pw_hash("correct horse battery"), iso_now(), iso_now()});
    // The NULL hash makes this an account without a password, which the "no password" case signs
    // in to.
    c.execute("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,NULL,?,?)",
              {"openid@x.io", iso_now(), iso_now()});
  });
  auto c = s.client();
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"new address", "/api/auth/register", R"({"email":"new@x.io","password":"correct horse battery"})", 200},
      {"existing address", "/api/auth/register", R"({"email":"known@x.io","password":"correct horse battery"})", 200},
      {"pending address", "/api/auth/register", R"({"email":"new@x.io","password":"correct horse battery"})", 200},
      {"unknown address", "/api/auth/login", R"({"email":"nobody@x.io","password":"guess"})", 401},
      {"no password", "/api/auth/login", R"({"email":"openid@x.io","password":"guess"})", 401},
      {"wrong password", "/api/auth/login", R"({"email":"known@x.io","password":"guess"})", 401},
      {"right password", "/api/auth/login", R"({"email":"known@x.io","password":"correct horse battery"})", 200},
  };
  int client = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Read right before the request, because the counter runs for the whole process and pw_hash in
    // the setup may have raised it already; only the difference belongs to this reply.
    const auto before = derivations_run();
    auto r = c->Post(k.path, {{"X-Forwarded-For", "10.9.9." + std::to_string(++client)}}, k.body, "application/json");
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_EQ(derivations_run() - before, 1u);
  }
}

TEST(AccountsInProcess, CookieDomainOnBothCookiesAndTheirClearing) {
  Environment env = PRODUCTION_ENV;
  // The spaces are deliberate: the cookies below carry the domain trimmed.
  env["COOKIE_DOMAIN"] = " quarn.example ";
  std::ostringstream log;
  Served s(env, [&](web::App& app) { install_accounts(app, env, log); });
  db(s.app->config().DB_PATH, [](DatabaseConnection& c) {
    c.execute("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
              {"known@x.io", pw_hash("correct horse battery"), iso_now(), iso_now()});
  });
  auto c = s.client();
  auto r = c->Post("/api/auth/login", R"({"email":"known@x.io","password":"correct horse battery"})", "application/json");
  ASSERT_EQ(r->status, 200);
  std::vector<std::string> set;
  for (const auto& [k, v] : r->headers) {
    // Keeps the part from the first semicolon on, since the cookie values are not known in advance
    // and only the attributes can be compared.
    if (k == "Set-Cookie") set.push_back(v.substr(v.find(';')));
  }
  // The first cookie is HttpOnly and the second is not, so page scripts can read the second. The
  // lifetime of 2592000 seconds is 30 days.
  EXPECT_EQ(set, (std::vector<std::string>{"; HttpOnly; Max-Age=2592000; Domain=quarn.example; Path=/; SameSite=strict; Secure",
                                          "; Max-Age=2592000; Domain=quarn.example; Path=/; SameSite=strict; Secure"}));
  r = c->Post("/api/auth/logout", "", "application/json");
  set.clear();
  for (const auto& [k, v] : r->headers) {
    if (k == "Set-Cookie") set.push_back(v);
  }
  // A browser replaces a stored cookie only when name, domain and path agree, so the clearing
  // headers have to repeat the Domain and Path used at sign-in.
  EXPECT_EQ(set, (std::vector<std::string>{
                     "tq_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Domain=quarn.example; Path=/; "
                     "SameSite=strict; Secure; HttpOnly",
                     "tq_csrf=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Domain=quarn.example; Path=/; "
                     "SameSite=strict; Secure"}));
}

TEST(AccountsInProcess, DesktopModeWithoutASecureAccountServiceSendsNothingAndCountsOnlyOfflineFailures) {
  std::ostringstream log;
  // The address is plain http, so the link counts as not configured, and registration, which needs
  // the service, ends in a 503.
  const Environment env = {{"TORVIK_DESKTOP", "1"}, {"TORVIK_ACCOUNT_API_URL", "http://127.0.0.1:9/"}};
  Served s(env, [&](web::App& app) { install_accounts(app, env, log); });
  auto c = s.client();
  auto r = c->Post("/api/auth/register", R"({"email":"d@x.io","password":"correct horse battery"})", "application/json");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"detail":"The secure TORVIK account service is not configured"})");
  // Sign-in takes the offline road, and this machine holds no mirror of the account.
  r = c->Post("/api/auth/login", R"({"email":" D@x.io","password":"x"})", "application/json");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, std::string(R"({"detail":")") + kOfflineUnavailable + R"("})");
  r = c->Get("/api/auth/me");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"Sign in with your TORVIK account to continue"})");
  // Validation still comes first.
  EXPECT_EQ(c->Post("/api/auth/login", R"({"email":"d@x.io"})", "application/json")->status, 422);
  auto& limits = s.app->states().get<Accounts>().limits();
  EXPECT_EQ(limits.keys(), 1u);
  EXPECT_EQ(limits.counted("login-offline:d@x.io", kLoginOffline.window_seconds), 1u);
}

}  // namespace
}  // namespace torvik::service::accounts
