// The desktop's accounts end to end: a desktop instance of `torvik-quarn serve` talking to a
// production instance behind a TLS front. Sign-up with the mailed code, sign-in, identity by
// cookie and bearer token, CSRF, the hand-off to the browser and sign-out; then the account
// service gone: offline sign-in, its limit, and a restart. Then the ticket exchange on the account
// service alone: its limit, the expiry second, one use under a race, and the sweep at creation.
#include "tests/service/accounts/desktop_rig.hpp"

#include "service/accounts/accounts.hpp"

#include <atomic>
#include <thread>

namespace torvik::service::accounts::testing {
namespace {

const std::string kPassword = "correct horse battery";
const std::string kTicketRefused =
    R"({"detail":"This desktop sign-in link has expired or was already used. Open a new link from TORVIK Quarn."})";

std::string detail_of(const std::string& text) { return R"({"detail":")" + text + R"("})"; }

std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(DesktopAccounts, SignUpSignInIdentityHandOffAndSignOutGoThroughTheAccountService) {
  DesktopRig rig;
  auto desktop = rig.desktop().client();

  // Registration and verification are the account service's: nothing is stored on the desktop.
  const std::string code = rig.register_through_desktop("  Ann@Example.com", kPassword);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(rig.desktop_store().rows("SELECT email FROM users").empty());
  auto r = desktop->Post("/api/auth/verify", json_body({{"email", "ann@example.com"}, {"code", code + " "}}),
                         "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, detail_of("Verification code is invalid or expired"));
  r = desktop->Post("/api/auth/verify", json_body({{"email", "ANN@example.com"}, {"code", code}}), "application/json");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"verified":true,"message":"Email verified."})");

  // Sign-in online: the profile's address, and the token the cookie carries.
  const DesktopSignIn in = rig.sign_in("ANN@example.com", kPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(keys_of(in.body), (std::vector<std::string>{"authenticated", "role", "email", "offline", "desktop_session_token"}));
  EXPECT_EQ(in.body["email"], "ann@example.com");
  EXPECT_EQ(in.body["role"], "user");
  EXPECT_EQ(in.body["offline"], false);
  EXPECT_EQ(in.body["desktop_session_token"], in.token);
  EXPECT_EQ(in.token.size(), 48u);
  const auto mirror = rig.desktop_store().rows("SELECT verified_at,password_hash FROM users WHERE email='ann@example.com'");
  ASSERT_EQ(mirror.size(), 1u);
  EXPECT_FALSE(mirror[0].is_null("verified_at"));
  EXPECT_FALSE(mirror[0].is_null("password_hash"));

  // Identity by cookie or bearer token; a cookie that names no session wins over a good bearer.
  struct Who {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const std::string me = R"({"email":"ann@example.com","role":"user"})";
  const std::string sign_in_text = detail_of("Sign in with your TORVIK account to continue");
  const std::string again_text = detail_of(kSignInAgain);
  const Who who[] = {
      {"cookie", in.cookie(), 200, me},
      {"bearer in capitals, blanks around", {{"Authorization", "BEARER  " + in.token + " "}}, 200, me},
      {"bearer", {{"Authorization", "bearer " + in.token}}, 200, me},
      {"basic", {{"Authorization", "Basic " + in.token}}, 401, sign_in_text},
      {"empty bearer", {{"Authorization", "Bearer   "}}, 401, sign_in_text},
      {"nothing", {}, 401, sign_in_text},
      {"unknown cookie wins", {{"Cookie", "tq_session=" + std::string(48, 'A')}, {"Authorization", "Bearer " + in.token}},
       401, again_text},
  };
  for (const auto& w : who) {
    SCOPED_TRACE(w.name);
    r = desktop->Get("/api/auth/me", w.headers);
    EXPECT_EQ(r->status, w.status);
    EXPECT_EQ(r->body, w.body);
  }

  // Unsafe calls need the local CSRF token; sign-out does not.
  const std::string csrf_text = detail_of("CSRF validation failed");
  for (const auto& [path, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
           {"/api/auth/desktop-handoff", in.cookie()},
           {"/api/runs/0123456789abcdef0123456789abcdef/cancel", in.cookie()},
           {"/api/runs/0123456789abcdef0123456789abcdef/cancel", {{"Cookie", "tq_session=" + in.token}, {"X-CSRF-Token", in.token}}},
           {"/api/auth/desktop-handoff", {{"Authorization", "Bearer " + in.token}, {"X-CSRF-Token", in.csrf + "x"}}}}) {
    SCOPED_TRACE(path);
    r = desktop->Post(path, headers, "{}", "application/json");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, csrf_text);
  }

  // The hand-off: a ticket in the link's fragment, good once on the account service.
  r = desktop->Post("/api/auth/desktop-handoff", in.unsafe(), "", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string link = json::Json::parse(r->body)["handoff_url"];
  const std::string prefix = kAccountServiceBase + "/account/#desktop_handoff=";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string ticket = link.substr(prefix.size());
  EXPECT_EQ(ticket.size(), 48u);
  r = desktop->Post("/api/auth/desktop-exchange", json_body({{"ticket", ticket.substr(0, 31)}}), "application/json");
  EXPECT_EQ(r->status, 422);  // the model before the desktop's refusal
  r = desktop->Post("/api/auth/desktop-exchange", json_body({{"ticket", ticket}}), "application/json");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, detail_of("Desktop handoff exchange is available on the account service"));
  auto browser = rig.account_service().client();
  r = browser->Post("/api/auth/desktop-exchange", json_body({{"ticket", ticket}}), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"authenticated":true,"email":"ann@example.com","role":"user"})");
  const std::string browser_session = cookie_value(set_cookie(r, "tq_session"));
  r = browser->Get("/api/auth/me", {{"Cookie", "tq_session=" + browser_session}});
  EXPECT_EQ(r->body, me);
  r = browser->Post("/api/auth/desktop-exchange", json_body({{"ticket", ticket}}), "application/json");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, kTicketRefused);

  // Sign-out by bearer token ends the desktop session, its local row and the remote session;
  // the browser's session of the hand-off stays.
  const auto sessions = [&] {
    return rig.account_store().rows("SELECT token_hash FROM sessions WHERE email='ann@example.com'").size();
  };
  EXPECT_EQ(sessions(), 2u);
  r = desktop->Post("/api/auth/logout", {{"Authorization", "Bearer " + in.token}}, "", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"logged_out":true})");
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(browser->Get("/api/auth/me", {{"Cookie", "tq_session=" + browser_session}})->body, me);
  EXPECT_TRUE(rig.desktop_store().rows("SELECT token_hash FROM sessions").empty());
  r = desktop->Get("/api/auth/me", in.cookie());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, again_text);
}

TEST(DesktopAccounts, WithTheAccountServiceGoneAnAccountSignedInBeforeSignsInOffline) {
  DesktopRig rig;
  ASSERT_EQ(rig.confirmed_and_signed_in("bo@example.com", kPassword).status, 200);
  // A refusal of the account service is passed on; it never takes the offline road.
  DesktopSignIn wrong = rig.sign_in("bo@example.com", "wrong password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body.dump(), detail_of("Invalid email or password"));

  rig.stop_account_service();
  auto desktop = rig.desktop().client();
  const DesktopSignIn offline = rig.sign_in(" BO@example.com", kPassword);
  ASSERT_EQ(offline.status, 200) << offline.body;
  EXPECT_EQ(offline.body.dump(), json::Json({{"authenticated", true},
                                             {"role", "user"},
                                             {"email", "bo@example.com"},
                                             {"offline", true},
                                             {"desktop_session_token", offline.token}})
                                     .dump());
  EXPECT_EQ(desktop->Get("/api/auth/me", offline.cookie())->body, R"({"email":"bo@example.com","role":"user"})");
  auto r = desktop->Post("/api/auth/desktop-handoff", offline.unsafe(), "", "application/json");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, detail_of(kAccountServiceUnreachable));

  const std::string unavailable = detail_of(kOfflineUnavailable);
  const DesktopSignIn never = rig.sign_in("cy@example.com", kPassword);
  EXPECT_EQ(never.status, 503);
  EXPECT_EQ(never.body.dump(), unavailable);
  // Ten failed offline attempts per address; then even the right password waits.
  for (int i = 0; i < 10; ++i) {
    const DesktopSignIn guess = rig.sign_in("bo@example.com", "guess " + std::to_string(i));
    EXPECT_EQ(guess.status, 503) << i;
    EXPECT_EQ(guess.body.dump(), unavailable);
  }
  for (const std::string& password : {std::string("guess 10"), kPassword}) {
    const DesktopSignIn refused = rig.sign_in("bo@example.com", password);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body.dump(), detail_of("Too many attempts. Wait and try again."));
  }

  // A restart forgets every desktop session.
  rig.restart_desktop();
  r = rig.desktop().client()->Get("/api/auth/me", offline.cookie());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, detail_of(kSignInAgain));
}

// The exchange on the account service alone, with tickets the test writes itself.
class HandoffExchange : public ::testing::Test {
 protected:
  HandoffExchange() : service(production_env(dir.path()), dir.path()), store{dir.path() / "store.sqlite3"} {}

  void open_ticket(const std::string& ticket, const std::string& email, const std::string& expires_at) const {
    store.run("INSERT OR REPLACE INTO desktop_auth_handoffs(token_hash,email,expires_at,used_at) VALUES(?,?,?,NULL)",
              {token_hash(ticket), email, expires_at});
  }
  httplib::Result exchange(const std::string& ticket, const std::string& client) const {
    auto c = service.client();
    return post(*c, "/api/auth/desktop-exchange", json_body({{"ticket", ticket}}), client);
  }

  torvik::testing::TempDir dir;
  Service service;
  Store store;
};

TEST_F(HandoffExchange, TheLimitCountsEveryWellFormedExchange) {
  const std::string ticket(48, 't');
  open_ticket(ticket, "dee@example.com", time_text(utc_now() + std::chrono::minutes(5)));
  // A malformed ticket is refused by the model and not counted.
  for (const std::size_t length : {31u, 257u}) {
    auto r = exchange(std::string(length, 'x'), "203.0.113.5");
    EXPECT_EQ(r->status, 422);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(std::string(40, 'n'), "203.0.113.5")->status, 401) << i;
  auto r = exchange(ticket, "203.0.113.5");
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, detail_of("Too many attempts. Wait and try again."));
  // Blanks are part of the ticket, and another client address has its own count.
  EXPECT_EQ(exchange(" " + ticket, "203.0.113.6")->body, kTicketRefused);
  EXPECT_EQ(exchange(ticket, "203.0.113.6")->status, 200);
}

TEST_F(HandoffExchange, ATicketIsGoodUpToItsExpirySecondAndOnlyOnce) {
  int n = 0;
  const int in_second = status_in_the_expiry_second(
      [&](const std::string& second) { open_ticket("ticket-of-the-second-" + std::to_string(++n) + std::string(20, 's'), "ed@example.com", second); },
      [&] { return exchange("ticket-of-the-second-" + std::to_string(n) + std::string(20, 's'), "203.0.113.7")->status; });
  EXPECT_EQ(in_second, 200);
  const std::string late(48, 'l');
  open_ticket(late, "ed@example.com", time_text(utc_now() - std::chrono::seconds(1)));
  EXPECT_EQ(exchange(late, "203.0.113.7")->body, kTicketRefused);

  // Two exchanges of one ticket at once: one session, one refusal.
  for (int round = 0; round < 3; ++round) {
    const std::string raced = std::string(47, 'r') + std::to_string(round);
    open_ticket(raced, "ed@example.com", time_text(utc_now() + std::chrono::minutes(5)));
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> both;
    for (int t = 0; t < 2; ++t) {
      both.emplace_back([&, t] {
        const int status = exchange(raced, "198.51.100." + std::to_string(10 * round + t))->status;
        if (status == 200) ++ok;
        if (status == 401) ++refused;
      });
    }
    for (auto& t : both) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 1);
  }
  EXPECT_EQ(store.rows("SELECT token_hash FROM sessions WHERE email='ed@example.com'").size(), 4u);
}

TEST_F(HandoffExchange, CreationSweepsUsedAndExpiredTicketsOfEveryUserAndKeepsOpenOnes) {
  store.confirmed("fay@example.com", kPassword);
  auto c = service.client();
  auto r = post(*c, "/api/auth/login", json_body({{"email", "fay@example.com"}, {"password", kPassword}}));
  ASSERT_EQ(r->status, 200);
  const std::string session = cookie_value(set_cookie(r, "tq_session"));
  const std::string csrf = cookie_value(set_cookie(r, "tq_csrf"));
  const std::string soon = time_text(utc_now() + std::chrono::minutes(4));
  open_ticket("open-of-fay-" + std::string(30, 'o'), "fay@example.com", soon);
  open_ticket("open-of-gus-" + std::string(30, 'o'), "gus@example.com", soon);
  open_ticket("expired-of-gus-" + std::string(30, 'e'), "gus@example.com", time_text(utc_now() - std::chrono::seconds(1)));
  open_ticket("used-of-hal-" + std::string(30, 'u'), "hal@example.com", soon);
  store.run("UPDATE desktop_auth_handoffs SET used_at=? WHERE email='hal@example.com'", {iso_now()});

  r = post(*c, "/api/auth/desktop-handoff", "", "198.51.100.1",
           {{"Cookie", "tq_session=" + session}, {"X-CSRF-Token", csrf}});
  ASSERT_EQ(r->status, 200) << r->body;
  std::vector<std::string> left;
  for (const auto& row : store.rows("SELECT token_hash,email FROM desktop_auth_handoffs ORDER BY email, expires_at")) {
    left.push_back(row.text("email"));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"fay@example.com", "fay@example.com", "gus@example.com"}));
  EXPECT_FALSE(store.rows("SELECT 1 FROM desktop_auth_handoffs WHERE token_hash=?",
                          {token_hash("open-of-gus-" + std::string(30, 'o'))})
                   .empty());
}

}  // namespace
}  // namespace torvik::service::accounts::testing
