// Accounts through a real HTTP client against `torvik-quarn serve` in production mode, with mail
// going to the test SMTP server: sign-up with the mailed code, sign-in, identity, CSRF, sign-out,
// cookie attributes, expiry at the exact second, the model bounds and every refusal, the mail
// failures that leave an address free, the limits under parallel guessing, and a log free of
// every secret used. Then once in local mode.
#include "serve_fixture.hpp"
#include "service/accounts/accounts.hpp"
#include "engine/json/json.hpp"
#include "service/core/database.hpp"
#include "tests/support/smtp_server.hpp"

#include <atomic>
#include <functional>
#include <regex>

namespace torvik::service::accounts::testing {
namespace {

using torvik::testing::SmtpOptions;
using torvik::testing::SmtpServer;
using torvik::testing::TempDir;

// Both mail_login and with_mail_as read this constant, so the test server and the service agree on
// the password. Its text is distinctive, so searching the log for it cannot match ordinary words.
const std::string kSmtpPassword = "smtp-password-never-logged";
const std::string kPassword = "correct horse battery";

// Pass the same options here that built smtp. The service's settings and the server's behaviour
// then differ only where a test wants them to.
Env with_mail_as(Env env, const SmtpServer& smtp, const SmtpOptions& o) {
  return with_mail(std::move(env), smtp, o, kSmtpPassword);
}

// Only the login is set and the other fields keep their defaults, so a test can copy the result
// and change one setting.
SmtpOptions mail_login() { return SmtpOptions{.user = "mailer", .password = kSmtpPassword}; }

// A Result is false when no reply arrived, and dereferencing it then would be invalid. This keeps
// the failure messages printable in that case too.
std::string body_of(const httplib::Result& r) { return r ? r->body : "no reply"; }

TEST(AccountsServed, SignUpSignInIdentityCsrfAndSignOut) {
  TempDir dir;
  const auto o = mail_login();
  SmtpServer smtp(o, dir.path());
  auto env = with_mail_as(production_env(dir.path()), smtp, o);
  env["ADMIN_EMAILS"] = " STRASSE@Example.de ,, ";
  Service service(env, dir.path());
  auto c = service.client();
  // The list grows as the scenario produces codes and tokens. It is compared with the log only
  // after the service has stopped, so a new secret must be pushed here to be covered.
  std::vector<std::string> secrets = {kSessionSecret, kVerificationSecret, kSmtpPassword, kPassword};

  // Registration: one neutral reply, the code by mail to the normalised address.
  auto r = post(*c, "/api/auth/register", json_body({{"email", "  Ann@Example.COM "}, {"password", kPassword}}));
  ASSERT_EQ(r->status, 200) << body_of(r);
  EXPECT_EQ(r->body, R"({"message":"If the address is eligible, a verification code has been sent."})");
  // Mail leaves on a thread of its own, so the HTTP reply may come before the message does.
  // Reading messages() without this wait could index an empty list.
  ASSERT_TRUE(smtp.wait_for(1, std::chrono::seconds(20)));
  const auto mail = smtp.messages()[0];
  EXPECT_EQ(mail.to, std::vector<std::string>{"<ann@example.com>"});
  EXPECT_EQ(mail.from, "<no-reply@localhost>");
  EXPECT_EQ(mail.mechanism, "PLAIN");
  EXPECT_TRUE(mail.tls);
  const std::string code = code_in(mail);
  ASSERT_EQ(code.size(), 6u) << mail.data;
  secrets.push_back(code);

  // The same address again, in other capitals: the same reply, no second mail, the code kept.
  r = post(*c, "/api/auth/register", json_body({{"email", "ANN@example.com"}, {"password", "another password"}}));
  EXPECT_EQ(r->body, R"({"message":"If the address is eligible, a verification code has been sent."})");

  // Before confirmation: a wrong password is 401, the right one 403 and no session.
  r = post(*c, "/api/auth/login", json_body({{"email", "ann@example.com"}, {"password", "wrong password!"}}));
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"Invalid email or password"})");
  r = post(*c, "/api/auth/login", json_body({{"email", "ann@example.com"}, {"password", kPassword}}));
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"detail":"Verify your email before signing in"})");
  EXPECT_EQ(set_cookie(r, "tq_session"), "");

  // Verification: the code is not trimmed; the address is.
  r = post(*c, "/api/auth/verify", json_body({{"email", "ann@example.com"}, {"code", code + " "}}));
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"detail":"Verification code is invalid or expired"})");
  r = post(*c, "/api/auth/verify", json_body({{"email", " ANN@example.com"}, {"code", code}}));
  EXPECT_EQ(r->status, 200) << body_of(r);
  EXPECT_EQ(r->body, R"({"verified":true,"message":"Email verified."})");
  r = post(*c, "/api/auth/verify", json_body({{"email", "ann@example.com"}, {"code", code}}));
  EXPECT_EQ(r->status, 400);  // the code is gone
  EXPECT_EQ(smtp.messages().size(), 1u);

  // Sign-in: the reply and the two cookies with their attributes.
  r = post(*c, "/api/auth/login", json_body({{"email", " Ann@Example.com "}, {"password", kPassword}}));
  ASSERT_EQ(r->status, 200) << body_of(r);
  EXPECT_EQ(r->body, R"({"authenticated":true,"role":"user"})");
  const std::string session_header = set_cookie(r, "tq_session"), csrf_header = set_cookie(r, "tq_csrf");
  const std::string session = cookie_value(session_header), csrf = cookie_value(csrf_header);
  // Base64 turns three bytes into four characters, so 48 characters carry 36 bytes and 32 carry
  // 24.
  EXPECT_EQ(session.size(), 48u);
  EXPECT_EQ(csrf.size(), 32u);
  // 2592000 seconds are 30 days of 86400. Only the session cookie is HttpOnly: a page script has
  // to read tq_csrf to copy it into the request header. The comparison is exact, so the order of
  // the attributes counts as well.
  EXPECT_EQ(session_header, "tq_session=" + session + "; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict; Secure");
  EXPECT_EQ(csrf_header, "tq_csrf=" + csrf + "; Max-Age=2592000; Path=/; SameSite=strict; Secure");
  secrets.push_back(session);
  secrets.push_back(csrf);
  // The session cookie comes second on purpose, so the service has to find it by name and not by
  // its place at the front.
  const httplib::Headers cookie = {{"Cookie", "tq_csrf=" + csrf + "; tq_session=" + session}};

  // Identity.
  r = c->Get("/api/auth/me", cookie);
  EXPECT_EQ(r->body, R"({"email":"ann@example.com","role":"user"})");
  r = c->Get("/api/auth/me");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"Sign in is required"})");
  // An empty cookie counts as no cookie and gets the "Sign in" text. The next request sends a
  // token of the right length that belongs to no session, and gets the "expired" text instead.
  r = c->Get("/api/auth/me", {{"Cookie", "tq_session="}});
  EXPECT_EQ(r->body, R"({"detail":"Sign in is required"})");
  r = c->Get("/api/auth/me", {{"Cookie", "tq_session=" + std::string(48, 'A')}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"Session expired or account not verified"})");

  // An unsafe user route needs the CSRF token in its header (the session token is not it); with
  // it, the hand-off answers its link.
  struct Csrf {
    const char* name;
    httplib::Headers extra;
    int status;
  };
  // The session cookie goes with every row, so only the extra header decides the outcome. The
  // accepted row writes the header name in lower case, since HTTP header names ignore case.
  const Csrf csrf_cases[] = {
      {"none", {}, 403},
      {"empty", {{"X-CSRF-Token", ""}}, 403},
      {"session token", {{"X-CSRF-Token", session}}, 403},
      // The token with its last character changed (a random token may end in either).
      {"other case", {{"x-csrf-token", csrf.substr(0, 31) + (csrf.back() == '_' ? "-" : "_")}}, 403},
      {"the token", {{"x-csrf-token", csrf}}, 200},
  };
  for (const auto& k : csrf_cases) {
    SCOPED_TRACE(k.name);
    // A fresh copy for each row is needed because insert adds to a multimap. With one shared
    // object, the headers of earlier rows would be sent again with later ones.
    auto headers = cookie;
    for (const auto& h : k.extra) headers.insert(h);
    r = c->Post("/api/auth/desktop-handoff", headers, "", "application/json");
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status == 403) {
      EXPECT_EQ(r->body, R"({"detail":"CSRF validation failed"})");
    } else {
      // rfind with position 0 looks only at the start, so a result of 0 means "begins with". The
      // rest of the link differs on each run and cannot be compared.
      EXPECT_EQ(r->body.rfind(R"({"handoff_url":"http://127.0.0.1:8765/account/#desktop_handoff=)", 0), 0u) << r->body;
    }
  }

  // Sign-out needs no header, clears both cookies, and the old cookie is refused afterwards.
  r = c->Post("/api/auth/logout", cookie, "", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"logged_out":true})");
  EXPECT_EQ(set_cookie(r, "tq_session"),
            "tq_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=strict; Secure; HttpOnly");
  EXPECT_EQ(set_cookie(r, "tq_csrf"), "tq_csrf=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=strict; Secure");
  // The HTTP client keeps no cookies itself, so the old pair is sent by hand. The 401 shows that
  // the session ended on the server and was not merely cleared in the browser.
  r = c->Get("/api/auth/me", cookie);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"Session expired or account not verified"})");
  r = c->Post("/api/auth/logout", "", "application/json");  // no cookie at all
  EXPECT_EQ(r->body, R"({"logged_out":true})");
  EXPECT_NE(set_cookie(r, "tq_csrf"), "");

  // An administrator, folded the same way as the address: "Straße" is "strasse".
  const std::string admin_password = "Grüße aus Köln, 2026";
  secrets.push_back(admin_password);
  r = post(*c, "/api/auth/register", json_body({{"email", "Straße@Example.de"}, {"password", admin_password}}));
  ASSERT_TRUE(smtp.wait_for(2, std::chrono::seconds(20)));
  // Index 1 is the administrator's mail only because the first address got exactly one message, as
  // checked above.
  const std::string admin_code = code_in(smtp.messages()[1]);
  secrets.push_back(admin_code);
  EXPECT_EQ(smtp.messages()[1].to, std::vector<std::string>{"<strasse@example.de>"});
  r = post(*c, "/api/auth/verify", json_body({{"email", "STRASSE@example.de"}, {"code", admin_code}}));
  EXPECT_EQ(r->status, 200) << body_of(r);
  r = post(*c, "/api/auth/login", json_body({{"email", "straße@example.de"}, {"password", admin_password}}));
  EXPECT_EQ(r->body, R"({"authenticated":true,"role":"admin"})");
  const std::string admin_session = cookie_value(set_cookie(r, "tq_session"));
  secrets.push_back(admin_session);
  r = c->Get("/api/auth/me", {{"Cookie", "tq_session=" + admin_session}});
  EXPECT_EQ(r->body, R"({"email":"strasse@example.de","role":"admin"})");

  // The service's log holds none of the secrets of the whole scenario.
  EXPECT_EQ(service.stop(), 0);
  const std::string log = service.log();
  // This guards the loop below: an empty or uncaptured log would contain no secret either, and the
  // check would pass without testing anything.
  EXPECT_NE(log.find("serving on"), std::string::npos);
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log:\n" << log;
}

TEST(AccountsServed, ModelBoundsInCodePointsAndEveryRefusal) {
  TempDir dir;
  const auto o = mail_login();
  SmtpServer smtp(o, dir.path());
  Service service(with_mail_as(production_env(dir.path()), smtp, o), dir.path());
  auto c = service.client();
  // Two bytes per code point tell the two ways of counting apart: e(12) is 24 bytes and e(256) is
  // 512. A bound measured in bytes would refuse texts that these cases expect to be accepted.
  const auto e = [](int n) {  // n code points of two bytes each
    std::string s;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
  };
  const std::string pw12 = e(12);
  const char* const neutral = R"({"message":"If the address is eligible, a verification code has been sent."})";
  const char* const shape = R"({"detail":"Enter a valid email address"})";
  struct Case {
    const char* name;
    const char* path;
    std::map<std::string, std::string> body;
    int status;
    const char* reply;  // nullptr: a 422 list of field errors
  };
  // The pairs sit on both sides of a bound. "é@.é" has 4 code points but 6 bytes, so counting
  // bytes would wrongly let it pass a minimum of 5. "@x.io" adds 5, so e(249) gives 254 and e(250)
  // gives 255. The shape rows have at least 5 characters each, so the shape rule answers and not
  // the length bound.
  const Case cases[] = {
      {"register email 5", "/api/auth/register", {{"email", "é@é.é"}, {"password", pw12}}, 200, neutral},
      {"register email 4", "/api/auth/register", {{"email", "é@.é"}, {"password", pw12}}, 422, nullptr},
      {"register email 254", "/api/auth/register", {{"email", e(249) + "@x.io"}, {"password", pw12}}, 200, neutral},
      {"register email 255", "/api/auth/register", {{"email", e(250) + "@x.io"}, {"password", pw12}}, 422, nullptr},
      {"register password 11", "/api/auth/register", {{"email", "p11@x.io"}, {"password", e(11)}}, 422, nullptr},
      {"register password 256", "/api/auth/register", {{"email", "p256@x.io"}, {"password", e(256)}}, 200, neutral},
      {"register password 257", "/api/auth/register", {{"email", "p257@x.io"}, {"password", e(257)}}, 422, nullptr},
      {"register no password", "/api/auth/register", {{"email", "np@x.io"}}, 422, nullptr},
      {"verify code 5", "/api/auth/verify", {{"email", "v@x.io"}, {"code", "12345"}}, 422, nullptr},
      {"verify code 12", "/api/auth/verify", {{"email", "v@x.io"}, {"code", e(12)}}, 400,
       R"({"detail":"Verification code is invalid or expired"})"},
      {"verify code 13", "/api/auth/verify", {{"email", "v@x.io"}, {"code", e(13)}}, 422, nullptr},
      {"login password 0", "/api/auth/login", {{"email", "l@x.io"}, {"password", ""}}, 422, nullptr},
      {"login password 1", "/api/auth/login", {{"email", "l@x.io"}, {"password", "é"}}, 401,
       R"({"detail":"Invalid email or password"})"},
      {"login password 257", "/api/auth/login", {{"email", "l@x.io"}, {"password", e(257)}}, 422, nullptr},
      {"login email 255", "/api/auth/login", {{"email", e(250) + "@x.io"}, {"password", "x"}}, 422, nullptr},
      // The shape rule: an "@" and a "." after the last one, nothing that splits SMTP or headers.
      {"no dot", "/api/auth/register", {{"email", "a@bcd"}, {"password", pw12}}, 422, shape},
      {"no at", "/api/auth/register", {{"email", "abc.de"}, {"password", pw12}}, 422, shape},
      {"blank", "/api/auth/register", {{"email", "a b@c.de"}, {"password", pw12}}, 422, shape},
      {"line break", "/api/auth/register", {{"email", "a\r\nRCPT TO:<x@y.z>@c.de"}, {"password", pw12}}, 422, shape},
      {"angle", "/api/auth/register", {{"email", "a>@c.de"}, {"password", pw12}}, 422, shape},
      {"comma", "/api/auth/register", {{"email", "a,b@c.de"}, {"password", pw12}}, 422, shape},
      {"nothing before the at", "/api/auth/register", {{"email", "@c.de"}, {"password", pw12}}, 200, neutral},
      {"one letter and a dot", "/api/auth/register", {{"email", "ab@c."}, {"password", pw12}}, 200, neutral},
  };
  int client = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = post(*c, k.path, json_body(k.body), "203.0.113." + std::to_string(++client));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.reply) {
      EXPECT_EQ(r->body, k.reply);
    } else {
      // Only the start is compared, because the entries of the list depend on which field failed.
      EXPECT_EQ(r->body.rfind(R"({"detail":[)", 0), 0u) << r->body;
    }
  }
  // A body that is no JSON object, and one of another media type.
  EXPECT_EQ(c->Post("/api/auth/login", "[", "application/json")->status, 422);
  // The body itself is valid and would get 401 as JSON, so the 422 comes from the media type
  // alone.
  EXPECT_EQ(c->Post("/api/auth/login", R"({"email":"l@x.io","password":"x"})", "text/plain")->status, 422);
}

TEST(AccountsServed, EachMailFailureLeavesTheAddressFree) {
  struct Case {
    const char* name;
    SmtpOptions options;
  };
  // Each case starts from a working login and changes one setting, so a failure can be traced to
  // that setting.
  const auto with = [](auto change) {
    SmtpOptions o = mail_login();
    change(o);
    return o;
  };
  // The faults hit different stages of the mail exchange. Without STARTTLS, or with a certificate
  // for another name, the service must give up rather than deliver, which the empty message list
  // below confirms.
  const Case cases[] = {
      {"refused login", with([](SmtpOptions& o) { o.refuse = "AUTH"; })},
      {"refused recipient", with([](SmtpOptions& o) { o.refuse = "RCPT"; })},
      {"no STARTTLS", with([](SmtpOptions& o) { o.offer_starttls = false; })},
      {"certificate for another name", with([](SmtpOptions& o) { o.certificate_name = "mail.other.example"; })},
      {"stall", with([](SmtpOptions& o) { o.stall = "MAIL"; })},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    SmtpServer smtp(k.options, dir.path());
    Service service(with_mail_as(production_env(dir.path()), smtp, k.options), dir.path());
    // This reads the same database file as the running service, because the neutral reply does not
    // show whether the rows were removed.
    const Store store{dir.path() / "store.sqlite3"};
    auto c = service.client();
    auto r = post(*c, "/api/auth/register", json_body({{"email", "free@x.io"}, {"password", kPassword}}));
    // The status is 200 although the mail is bound to fail: the failure appears only in the log
    // and the tables, not to the caller.
    EXPECT_EQ(r->status, 200) << body_of(r);
    // The mail thread gives up (a stall within its 15 s time-out) and removes the rows.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // The loop ends as soon as the row is gone, so quick failures cost little time. The 40 seconds
    // leave room for the 15 second stall, and the steady clock is not moved by changes to the
    // system time.
    while (!store.rows("SELECT email FROM users").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop may also have ended at its deadline, so the result has to be checked again here.
    EXPECT_TRUE(store.rows("SELECT email FROM users").empty());
    EXPECT_TRUE(store.rows("SELECT email FROM verifications").empty());
    EXPECT_TRUE(smtp.messages().empty());
    EXPECT_EQ(service.stop(), 0);
    const std::string log = service.log();
    // Empty tables would also fit a registration that never stored anything. This line shows that
    // the mail was really attempted and failed.
    EXPECT_NE(log.find("verification mail to free@x.io not sent"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSmtpPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  }
}

TEST(AccountsServed, BothTlsModesDeliverAndMissingSmtpIs503) {
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "ssl" : "starttls");
    TempDir dir;
    SmtpOptions o = mail_login();
    o.implicit_tls = implicit;
    // The server offers a single mechanism in each round, so the service has no choice. Two rounds
    // then cover both TLS modes and both mechanisms: STARTTLS with PLAIN, implicit TLS with LOGIN.
    o.mechanisms = {implicit ? "LOGIN" : "PLAIN"};
    SmtpServer smtp(o, dir.path());
    Service service(with_mail_as(production_env(dir.path()), smtp, o), dir.path());
    auto c = service.client();
    auto r = post(*c, "/api/auth/register", json_body({{"email", "tls@x.io"}, {"password", kPassword}}));
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(smtp.wait_for(1, std::chrono::seconds(20)));
    EXPECT_TRUE(smtp.messages()[0].tls);
    EXPECT_EQ(smtp.messages()[0].mechanism, implicit ? "LOGIN" : "PLAIN");
  }
  // Production without SMTP, or with an SMTP_PORT that is no port: 503, and nothing stored.
  for (const char* port : {"", "smtp"}) {
    SCOPED_TRACE(port);
    TempDir dir;
    auto env = production_env(dir.path());
    // The empty string stands for the round without SMTP: neither variable is set. The other round
    // has a host, but a port that is not a number.
    if (*port) {
      env["SMTP_HOST"] = "127.0.0.1";
      env["SMTP_PORT"] = port;
    }
    Service service(env, dir.path());
    auto c = service.client();
    // The second try must get the same 503 as the first, so a refused registration may not leave
    // the address looking taken.
    for (int i = 0; i < 2; ++i) {
      auto r = post(*c, "/api/auth/register", json_body({{"email", "nosmtp@x.io"}, {"password", kPassword}}));
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->body, R"({"detail":"Email verification is unavailable until SMTP is configured"})");
    }
    EXPECT_TRUE(Store{dir.path() / "store.sqlite3"}.rows("SELECT email FROM users").empty());
  }
}

TEST(AccountsServed, AnExpiredUnconfirmedAddressIsFreeAndRacesNeverFail) {
  TempDir dir;
  const auto o = mail_login();
  SmtpServer smtp(o, dir.path());
  Service service(with_mail_as(production_env(dir.path()), smtp, o), dir.path());
  const Store store{dir.path() / "store.sqlite3"};
  auto c = service.client();

  // Four registrations of one new address at once (the address's hourly limit): all answered
  // alike, one account, one mail.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread has its own client and client address, so the requests can overlap and only the limit
    // per address applies to them together.
    threads.emplace_back([&, i] {
      auto own = service.client();
      auto r = post(*own, "/api/auth/register", json_body({{"email", "race@x.io"}, {"password", kPassword}}),
                    "198.51.100." + std::to_string(10 + i));
      // The condition covers the missing reply as well, which adds 0. The threads only count, and
      // the main thread checks the sum after joining them.
      ok += r && r->status == 200 ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  ASSERT_TRUE(smtp.wait_for(1, std::chrono::seconds(20)));
  // wait_for returns at the first message. The pause gives a wrongly sent second one time to
  // arrive before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(store.rows("SELECT email FROM users WHERE email='race@x.io'").size(), 1u);

  // A pending address whose code expired unused is free: a new registration replaces the
  // password and mails a new code, and only the new code confirms it.
  auto r = post(*c, "/api/auth/register", json_body({{"email", "squat@x.io"}, {"password", kPassword}}));
  ASSERT_TRUE(smtp.wait_for(2, std::chrono::seconds(20)));
  const std::string first_code = code_in(smtp.messages()[1]);
  // Moving the stored expiry one second into the past replaces a real wait. time_text writes the
  // same format that the service compares.
  store.run("UPDATE verifications SET expires_at=? WHERE email=?",
            {time_text(Clock::now() - std::chrono::seconds(1)), "squat@x.io"});
  r = post(*c, "/api/auth/register", json_body({{"email", "squat@x.io"}, {"password", "the owner's password"}}));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"message":"If the address is eligible, a verification code has been sent."})");
  ASSERT_TRUE(smtp.wait_for(3, std::chrono::seconds(20)));
  const std::string code = code_in(smtp.messages()[2]);
  // Two random six-digit codes can be equal, if rarely, and the old one would then be right. The
  // old code has to be tried first, because a successful verification uses up the new one.
  if (first_code != code) {
    EXPECT_EQ(post(*c, "/api/auth/verify", json_body({{"email", "squat@x.io"}, {"code", first_code}}))->status, 400);
  }
  EXPECT_EQ(post(*c, "/api/auth/verify", json_body({{"email", "squat@x.io"}, {"code", code}}))->status, 200);
  // The password of the first registration must be dead after the replacement. Otherwise whoever
  // registered the address first could enter the owner's account.
  EXPECT_EQ(post(*c, "/api/auth/login", json_body({{"email", "squat@x.io"}, {"password", kPassword}}))->status, 401);
  EXPECT_EQ(post(*c, "/api/auth/login", json_body({{"email", "squat@x.io"}, {"password", "the owner's password"}}))->status,
            200);
}

TEST(AccountsServed, SessionsAndCodesExpireAtTheExactSecond) {
  TempDir dir;
  const auto o = mail_login();
  SmtpServer smtp(o, dir.path());
  Service service(with_mail_as(production_env(dir.path()), smtp, o), dir.path());
  const Store store{dir.path() / "store.sqlite3"};
  auto c = service.client();
  // The account is put straight into the database, so no mail is sent for it and the two messages
  // awaited further down are those of code1 and code2.
  store.confirmed("exp@x.io", kPassword);
  auto r = post(*c, "/api/auth/login", json_body({{"email", "exp@x.io"}, {"password", kPassword}}));
  ASSERT_EQ(r->status, 200);
  const httplib::Headers cookie = {{"Cookie", "tq_session=" + cookie_value(set_cookie(r, "tq_session"))}};
  // Thirty days from now, cut to the second.
  const auto expires = store.rows("SELECT expires_at FROM sessions")[0].text("expires_at");
  // The texts have a fixed width and run from year to second, so comparing them as strings orders
  // them by time. The 5 seconds allow for the cut fraction and for the time since the sign-in.
  EXPECT_GE(expires, time_text(Clock::now() + std::chrono::seconds(kSessionSeconds - 5)));

  // The current second is still valid.
  EXPECT_EQ(status_in_the_expiry_second([&](const std::string& t) { store.run("UPDATE sessions SET expires_at=?", {t}); },
                                        [&] { return c->Get("/api/auth/me", cookie)->status; }),
            200);
  store.run("UPDATE sessions SET expires_at=?", {time_text(Clock::now() - std::chrono::seconds(1))});
  EXPECT_EQ(c->Get("/api/auth/me", cookie)->body, R"({"detail":"Session expired or account not verified"})");
  // A session of an account that is no longer confirmed is refused as well.
  store.run("UPDATE sessions SET expires_at=?", {time_text(Clock::now() + std::chrono::seconds(60))});
  // This 200 shows that the session works again after the expiry was moved forward, so the 401
  // below can only come from the cleared verified_at.
  EXPECT_EQ(c->Get("/api/auth/me", cookie)->status, 200);
  // The update has no WHERE and touches every user. It has to run before code1 and code2 are
  // registered.
  store.run("UPDATE users SET verified_at=NULL");
  EXPECT_EQ(c->Get("/api/auth/me", cookie)->status, 401);

  // A code: valid in the second of its expiry, refused one second later.
  for (const char* email : {"code1@x.io", "code2@x.io"}) {
    post(*c, "/api/auth/register", json_body({{"email", email}, {"password", kPassword}}));
  }
  ASSERT_TRUE(smtp.wait_for(2, std::chrono::seconds(20)));
  std::map<std::string, std::string> codes;
  for (const auto& m : smtp.messages()) codes[m.to[0]] = code_in(m);
  EXPECT_EQ(status_in_the_expiry_second(
                [&](const std::string& t) {
                  store.run("UPDATE verifications SET expires_at=? WHERE email='code1@x.io'", {t});
                },
                [&] {
                  return post(*c, "/api/auth/verify",
                              json_body({{"email", "code1@x.io"}, {"code", codes["<code1@x.io>"]}}))
                      ->status;
                }),
            200);
  // The expired case needs an address of its own: the code of code1 was used up by the successful
  // verification above.
  store.run("UPDATE verifications SET expires_at=? WHERE email='code2@x.io'",
            {time_text(Clock::now() - std::chrono::seconds(1))});
  r = post(*c, "/api/auth/verify", json_body({{"email", "code2@x.io"}, {"code", codes["<code2@x.io>"]}}));
  EXPECT_EQ(r->status, 400) << r->body;
}

TEST(AccountsServed, LimitsHoldUnderParallelGuessesAndRightPasswordsSpendNothing) {
  TempDir dir;
  // No mail settings are needed: the accounts are inserted directly, and the registrations below
  // are all refused before any mail would be sent.
  Service service(production_env(dir.path()), dir.path());
  const Store store{dir.path() / "store.sqlite3"};
  store.confirmed("target@x.io", kPassword);

  // 50 wrong sign-ins for one address from 8 threads: exactly 10 are checked, the rest refused.
  std::atomic<int> unauthorized{0}, limited{0}, other{0}, next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto c = service.client();
      // Each thread claims an attempt by raising the shared counter, so exactly 50 requests are
      // sent, however the threads interleave. All use one client address, but 50 stays below the
      // 60 allowed per client, so the refusals come from the limit per address.
      while (next++ < 50) {
        auto r = post(*c, "/api/auth/login", json_body({{"email", "target@x.io"}, {"password", "wrong password"}}),
                       "198.51.100.50");
        if (r && r->status == 401) ++unauthorized;
        else if (r && r->status == 429 && r->body == R"({"detail":"Too many attempts. Wait and try again."})") ++limited;
        else ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 10 and 40 must be exact. A limiter that checked and counted in separate steps could let
  // several threads through on the last free attempt and give more than 10.
  EXPECT_EQ(unauthorized, 10);
  EXPECT_EQ(limited, 40);
  EXPECT_EQ(other, 0);
  auto c = service.client();
  // The address stays blocked even for its right password, and from another client.
  EXPECT_EQ(post(*c, "/api/auth/login", json_body({{"email", "target@x.io"}, {"password", kPassword}}), "192.0.2.1")->status,
            429);

  // Right passwords do not count against the address: twelve sign-ins in a row all succeed.
  store.confirmed("owner@x.io", kPassword);
  // Twelve is above the ten failures allowed per address, so counting successes would refuse the
  // eleventh. Each sign-in uses another client address, to keep the other limit out of it.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(post(*c, "/api/auth/login", json_body({{"email", "owner@x.io"}, {"password", kPassword}}),
                   "192.0.2." + std::to_string(10 + i))->status,
              200)
        << i;
  }
  // Every attempt counts against the client: the 61st from one client is refused, whatever address.
  int refused_at = 0;
  // i % 6 spreads the attempts over u0 to u5. After 60 of them each address has had ten, so the
  // limit per address refuses none up to that point. refused_at stays 0 if nothing is refused,
  // which fails the check below.
  for (int i = 1; i <= 61 && !refused_at; ++i) {
    auto r = post(*c, "/api/auth/login",
                  json_body({{"email", "u" + std::to_string(i % 6) + "@x.io"}, {"password", "x"}}), "192.0.2.200");
    if (r->status == 429) refused_at = i;
  }
  EXPECT_EQ(refused_at, 61);
  // Verification: five guesses per address, the sixth refused.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(post(*c, "/api/auth/verify", json_body({{"email", "target@x.io"}, {"code", "00000" + std::to_string(i)}}),
                   "192.0.2." + std::to_string(100 + i))->status,
              i < 5 ? 400 : 429);
  }
  // An IPv6 client counts under its /64.
  for (int i = 0; i < 20; ++i) {
    post(*c, "/api/auth/register", json_body({{"email", "v6-" + std::to_string(i) + "@x.io"}, {"password", "p"}}),
         "2001:db8:5:6::" + std::to_string(i + 1));  // 422 by the model: not counted
  }
  // "v6@bad" passes the model but not the shape rule, so these requests do count. The varying
  // group lies in the lower half of the IPv6 address, so all 20 share one /64. Those refused with
  // 429 still count against that client.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(post(*c, "/api/auth/register", json_body({{"email", "v6@bad"}, {"password", kPassword}}),
                   "2001:db8:5:6:" + std::to_string(i + 1) + "::9")->status,
              i < 4 ? 422 : 429);  // the address key: four per hour
  }
  // A new email address rules out the limit per address, so this 429 can only come from the
  // client's count of 20.
  EXPECT_EQ(post(*c, "/api/auth/register", json_body({{"email", "v6-other@bad"}, {"password", kPassword}}),
                 "2001:db8:5:6:ffff::1")->status,
            429);  // the 21st from one /64
  // Only the /64 differs from the request before. The 422 shows that the request got past the
  // limits to the shape rule.
  EXPECT_EQ(post(*c, "/api/auth/register", json_body({{"email", "v6-other@bad"}, {"password", kPassword}}),
                 "2001:db8:5:7::1")->status,
            422);  // the next /64 is another client
}

TEST(AccountsServed, LocalModeGivesTheCodeOnlyOnRequest) {
  struct Case {
    const char* name;
    bool flag;
    bool smtp;
    bool code;
  };
  // The code may appear in the reply only with the flag set and no SMTP configured. The last row
  // matters most: the flag must not expose a code that is also sent by mail.
  const Case cases[] = {
      {"flag, no SMTP", true, false, true},
      {"no flag", false, false, false},
      {"flag and SMTP", true, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const auto o = mail_login();
    SmtpServer smtp(o, dir.path());
    Env env = production_env(dir.path());
    // Removing APP_ENV is what switches the service to local mode. The remaining settings stay
    // those of production.
    env.erase("APP_ENV");
    if (k.smtp) env = with_mail_as(env, smtp, o);
    if (k.flag) env["TORVIK_DEV_VERIFICATION_CODE"] = "1";
    Service service(env, dir.path());
    auto c = service.client();
    auto r = post(*c, "/api/auth/register", json_body({{"email", "dev@x.io"}, {"password", kPassword}}));
    ASSERT_EQ(r->status, 200) << r->body;
    const auto reply = json::parse(r->body);
    EXPECT_EQ(reply["message"], "If the address is eligible, a verification code has been sent.");
    EXPECT_EQ(reply.contains("development_verification_code"), k.code);
    if (k.smtp) {
      EXPECT_TRUE(smtp.wait_for(1, std::chrono::seconds(20)));
    }
    // Only the case with the code goes on, so the key read below is known to be present.
    if (!k.code) continue;
    const std::string code = reply["development_verification_code"];
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(post(*c, "/api/auth/verify", json_body({{"email", "dev@x.io"}, {"code", code}}))->status, 200);
    r = post(*c, "/api/auth/login", json_body({{"email", "dev@x.io"}, {"password", kPassword}}));
    EXPECT_EQ(r->body, R"({"authenticated":true,"role":"user"})");
    // Local mode: every request is "local", cookies or not.
    EXPECT_EQ(c->Get("/api/auth/me")->body, R"({"email":"local","role":"user"})");
    EXPECT_EQ(c->Get("/api/auth/me", {{"Cookie", "tq_session=whatever"}})->body, R"({"email":"local","role":"user"})");
  }
}

}  // namespace
}  // namespace torvik::service::accounts::testing
