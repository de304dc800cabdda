// Desktop sign-in inside a loaded service against a scripted account service: what each pair of
// sign-in and profile replies becomes, which remote cookies the session then sends on, when the
// offline road is taken, and the local account mirror that sign-in keeps.
#include "service/accounts/accounts.hpp"
#include "service/core/database.hpp"
#include "service/core/https_client.hpp"
#include "tests/service/web/served.hpp"
#include "tests/support/fake_https_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace torvik::service::accounts {
namespace {

using torvik::testing::FakeHttpsServer;
using torvik::testing::FakeReply;
using web::testing::Served;


const std::string kPassword = "correct horse battery";
const std::string kLogin = R"({"email":" Zed@X.io ","password":"correct horse battery"})";

// Runs the real account routes over HTTP, with the fake host as their account service. Each test
// scripts the host's replies by path, sends requests through the client of `s`, and then checks
// the answers, the requests the host recorded and the local database.
class DesktopSignIn : public ::testing::Test {
 protected:
  DesktopSignIn()
      : env_{{"TORVIK_DESKTOP", "1"}, {"TORVIK_ACCOUNT_API_URL", host.url("")}},
        s(env_, [this](web::App& app) { install_accounts(app, env_, log); }) {}
  // The CA file goes into the process environment, not into env_, so it must be set before the
  // first remote call and removed afterwards, or later tests in this process would inherit a
  // certificate path that belongs to this host.
  void SetUp() override { ::setenv(kCaFileSetting, host.ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv(kCaFileSetting); }

  // The instance the routes themselves use, so a test sees the sessions that its HTTP requests
  // opened.
  Accounts& accounts() { return s.app->states().get<Accounts>(); }
  std::vector<Row> mirror(const std::string& email) {
    return db(s.app->config().DB_PATH, [&](DatabaseConnection& c) {
      return c.execute("SELECT verified_at,password_hash,created_at FROM users WHERE email=?", {email});
    });
  }

  // Declaration order matters: env_ takes its URL from host, and the install callback given to s
  // uses env_ and log, so all three must be built before s and outlive it.
  FakeHttpsServer host;
  std::ostringstream log;
  Environment env_;
  Served s;
};

TEST_F(DesktopSignIn, EachPairOfRemoteRepliesGivesItsAnswer) {
  // The CSRF value holds an equals sign itself, so a cookie has to be split at its first one: name
  // tq_csrf, value a=b.
  const std::vector<std::pair<std::string, std::string>> session_cookies = {
      {"Set-Cookie", "tq_session=remote-s; HttpOnly; Path=/"}, {"Set-Cookie", "tq_csrf=a=b; Path=/"}};
  const std::string incomplete = R"({"detail":"The account service returned incomplete account status"})";
  const std::string no_session = R"({"detail":"The account service did not establish a secure session"})";
  struct Case {
    const char* name;
    FakeReply login, me;
    int status;
    std::string body;  // a failure's whole body, or the role and e-mail of a success
  };
  const Case cases[] = {
      {"no session cookie", FakeReply::json(200, "{}", {{"Set-Cookie", "tq_csrf=c"}}), FakeReply::json(200, "{}"), 502,
       no_session},
      {"the name only inside another value", FakeReply::json(200, "{}", {{"Set-Cookie", "tq_csrf=xtq_session=y"}}),
       FakeReply::json(200, "{}"), 502, no_session},
      {"a deleted session cookie", FakeReply::json(200, "{}", {{"Set-Cookie", "tq_session=; Max-Age=0"}}),
       FakeReply::json(200, "{}"), 502, no_session},
      {"a profile that is no object", FakeReply::json(200, "{}", session_cookies), FakeReply::json(200, R"(["zed@x.io"])"), 502,
       incomplete},
      {"a profile without an address", FakeReply::json(200, "{}", session_cookies), FakeReply::json(200, R"({"email":"  "})"), 502,
       incomplete},
      {"the profile's role and address", FakeReply::json(200, R"({"role":"user"})", session_cookies),
       FakeReply::json(200, R"({"email":" Zed@X.io ","role":"admin"})"), 200, "admin zed@x.io"},
      {"the sign-in reply's role", FakeReply::json(200, R"({"role":"admin"})", session_cookies),
       FakeReply::json(200, R"({"email":"zed@x.io"})"), 200, "admin zed@x.io"},
      {"no role at all", FakeReply::json(200, "{}", session_cookies), FakeReply::json(200, R"({"email":"zed@x.io"})"), 200,
       "user zed@x.io"},
      // Once the mirror exists, and still never offline.
      {"a refusal is passed on", FakeReply::json(401, R"({"detail":"Invalid email or password"})"), FakeReply::json(200, "{}"),
       401, R"({"detail":"Invalid email or password"})"},
  };
  // All cases share one service and one database, so sessions and the mirror row pile up from case
  // to case. That is why the session count is compared with the one taken just before the request,
  // not with a fixed number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.script("/api/auth/login", c.login);
    host.script("/api/auth/me", c.me);
    const auto sessions_before = accounts().desktop_sessions().size();
    auto r = s.client()->Post("/api/auth/login", kLogin, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(accounts().desktop_sessions().size(), sessions_before);
      // A failed sign-in must leave the client without cookies too, even where the remote login
      // had already set its own.
      EXPECT_FALSE(r->has_header("Set-Cookie"));
      continue;
    }
    const json::Json body = json::Json::parse(r->body);
    EXPECT_EQ(body["role"].get<std::string>() + " " + body["email"].get<std::string>(), c.body);
    EXPECT_EQ(body["offline"], false);
  }
  // The profile was asked for with the remote cookies; the login itself with none.
  for (const auto& seen : host.requests()) {
    if (seen.path == "/api/auth/me") {
      // Attributes such as Path are cut off and the order of arrival is kept. The check also
      // covers the cases without a usable session cookie: had they gone on to the profile, a
      // request with other cookies would be recorded here.
      EXPECT_EQ(seen.header("Cookie"), "tq_session=remote-s; tq_csrf=a=b");
    }
    if (seen.path == "/api/auth/login") {
      EXPECT_EQ(seen.header("Cookie"), "");
      EXPECT_EQ(seen.body, kLogin);  // the fields as typed
    }
  }
}

TEST_F(DesktopSignIn, TheSessionSendsTheRemoteCookiesAndCsrfValueOn) {
  // The cookies arrive in the opposite order to the table above, and the Cookie header expected
  // further down follows that order.
  host.script("/api/auth/login",
              FakeReply::json(200, "{}", {{"Set-Cookie", "tq_csrf=a=b"}, {"Set-Cookie", "tq_session=remote-s"}}));
  host.script("/api/auth/me", FakeReply::json(200, R"({"email":"zed@x.io"})"));
  host.script("/api/auth/desktop-handoff", FakeReply::json(200, R"({"handoff_url":"https://a.example/account/#desktop_handoff=t"})"));
  host.script("/api/auth/logout", FakeReply::json(500, "<html></html>"));
  auto c = s.client();
  auto r = c->Post("/api/auth/login", kLogin, "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string token = json::Json::parse(r->body)["desktop_session_token"];
  std::string csrf;
  for (const auto& [k, v] : r->headers) {
    // "tq_csrf=" is 8 characters long, so for "tq_csrf=abc; Path=/" the semicolon is at 11 and 3
    // characters are taken.
    if (k == "Set-Cookie" && v.rfind("tq_csrf=", 0) == 0) csrf = v.substr(8, v.find(';') - 8);
  }
  r = c->Post("/api/auth/desktop-handoff", {{"Authorization", "Bearer " + token}, {"X-CSRF-Token", csrf}}, "",
              "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"handoff_url":"https://a.example/account/#desktop_handoff=t"})");
  const auto handoff = host.requests().back();
  EXPECT_EQ(handoff.method, "POST");
  EXPECT_EQ(handoff.body, "");
  // The client sent its local token and local CSRF value; the host must see the remote pair in
  // their place.
  EXPECT_EQ(handoff.header("Cookie"), "tq_csrf=a=b; tq_session=remote-s");
  EXPECT_EQ(handoff.header("X-CSRF-Token"), "a=b");

  // A refused remote sign-out does not stop the local one, and is not asked again.
  r = c->Post("/api/auth/logout", {{"Cookie", "tq_session=" + token}}, "", "application/json");
  EXPECT_EQ(r->body, R"({"logged_out":true})");
  EXPECT_EQ(host.hits("/api/auth/logout"), 1u);
  EXPECT_EQ(host.requests().back().body, "{}");
  EXPECT_EQ(host.requests().back().header("X-CSRF-Token"), "a=b");
  r = c->Post("/api/auth/logout", {{"Cookie", "tq_session=" + token}}, "", "application/json");
  // The first sign-out removed the local record, and the remote cookies with it, so the repeat has
  // nothing to send and the count stays at 1.
  EXPECT_EQ(host.hits("/api/auth/logout"), 1u);
  EXPECT_EQ(c->Get("/api/auth/me", {{"Authorization", "Bearer " + token}})->status, 401);
}

TEST_F(DesktopSignIn, TheServicesOwn503TakesTheOfflineRoad) {
  host.script("/api/auth/login", FakeReply::json(503, R"({"detail":"Maintenance"})"));
  // No online sign-in has happened in this test, so the mirror row that offline sign-in checks the
  // password against is written directly.
  accounts().sync_desktop_account("zed@x.io", kPassword);
  auto r = s.client()->Post("/api/auth/login", kLogin, "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::Json::parse(r->body)["offline"], true);
  // A wrong password offline answers 503 and not 401, and the text is the desktop's own, not the
  // host's "Maintenance".
  r = s.client()->Post("/api/auth/login", R"({"email":"zed@x.io","password":"wrong"})", "application/json");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, std::string(R"({"detail":")") + kOfflineUnavailable + R"("})");
}

TEST_F(DesktopSignIn, TheMirrorKeepsWhatAnEmptyPasswordOrAnEarlierConfirmationLeft) {
  // Two starting rows: one confirmed at a known time, one with a password but no confirmation
  // time.
  db(s.app->config().DB_PATH, [](DatabaseConnection& c) {
    c.execute("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
              {std::string("kept@x.io"), pw_hash("first password"), std::string("2026-01-01T00:00:00Z"),
               std::string("2025-12-01T00:00:00Z")});
    c.execute("INSERT INTO users(email,password_hash,created_at) VALUES(?,?,?)",
              {std::string("pending@x.io"), pw_hash("first password"), std::string("2025-12-01T00:00:00Z")});
  });
  accounts().sync_desktop_account("kept@x.io", "");
  auto row = mirror("kept@x.io");
  EXPECT_TRUE(pw_verify("first password", row[0].text("password_hash")));
  EXPECT_EQ(row[0].text("verified_at"), "2026-01-01T00:00:00Z");
  accounts().sync_desktop_account("kept@x.io", "second password");
  row = mirror("kept@x.io");
  EXPECT_TRUE(pw_verify("second password", row[0].text("password_hash")));
  // Still the first confirmation time: a later sync replaces the password hash but does not move
  // this date.
  EXPECT_EQ(row[0].text("verified_at"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(row[0].text("created_at"), "2025-12-01T00:00:00Z");

  // An empty password still confirms the account; it just leaves the stored hash alone.
  accounts().sync_desktop_account("pending@x.io", "");
  row = mirror("pending@x.io");
  EXPECT_FALSE(row[0].is_null("verified_at"));
  EXPECT_TRUE(pw_verify("first password", row[0].text("password_hash")));

  accounts().sync_desktop_account("new@x.io", "");
  row = mirror("new@x.io");
  ASSERT_EQ(row.size(), 1u);
  // With no earlier row and no password, the hash stays NULL; a hash of the empty string would be
  // a password that could match.
  EXPECT_TRUE(row[0].is_null("password_hash"));
  EXPECT_FALSE(row[0].is_null("verified_at"));
}

}  // namespace
}  // namespace torvik::service::accounts
