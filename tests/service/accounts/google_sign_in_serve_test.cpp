// Google sign-in through `torvik-quarn serve` in production mode against an OpenID provider of
// the test's own. The test plays the browser: it keeps cookies by name and path, follows no
// redirect by itself, and walks start -> the provider's authorisation -> the callback. Then the
// provider's switches as one table, what a sign-in does to existing accounts, and the settings
// that turn the feature off or choose the callback address.
#include "serve_fixture.hpp"
#include "service/accounts/credentials.hpp"
#include "service/core/database.hpp"
#include "service/web/session.hpp"
#include "tests/support/fake_https_server.hpp"
#include "tests/support/fake_identity_server.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace torvik::service::accounts::testing {
namespace {

using torvik::testing::FakeHttpsServer;
using torvik::testing::FakeIdentityServer;
using torvik::testing::FakeReply;
using torvik::testing::IdentityBehaviour;
using torvik::testing::TempDir;

// Runs the service against a local OpenID provider and checks sign-in from the outside, through
// replies, cookies and rows of the store. google_env ties the two together by discovery address,
// certificate file and client credentials. A test tells the provider how to behave, then drives a
// Browser whose cookie jar carries the attempt from the start reply to the callback. Two Browsers
// share the service and the provider but no cookies, which is how the tests model separate people.
// The tests outside the fixture build their own environment, because it is handed to Service at
// construction.
const std::string kClientId = "quarn-test.apps.example.test";
const std::string kClientSecret = "client-secret-never-in-a-url";
const std::string kStartAgain = "Google sign-in could not be completed; start again";
const std::string kUnavailable = "Google sign-in is unavailable; try again later";
const std::string kUnverified = "Google must confirm a verified email address";

// Starts from the production settings and adds only what the sign-in needs. The CA file comes from
// the provider itself, so the service can verify a certificate made for the test. The time-out
// also bounds how long the stalled provider row below can take.
Env google_env(const std::filesystem::path& dir, const FakeIdentityServer& idp) {
  Env env = production_env(dir);
  env["GOOGLE_CLIENT_ID"] = kClientId;
  env["GOOGLE_CLIENT_SECRET"] = kClientSecret;
  env["TORVIK_OPENID_DISCOVERY_URL"] = idp.discovery_url();
  env["TORVIK_CA_FILE"] = idp.ca_file().string();
  env["TORVIK_OPENID_TIMEOUT_MS"] = "4000";
  return env;
}

// "/p?q" of "https://host:port/p?q".
std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// An address without a question mark gives an empty map. The tests read the result with at(), so a
// parameter that was not sent throws and fails the test instead of comparing as empty.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

// A status of 0 means that no reply came at all, so a broken connection fails an ordinary status
// check without a case of its own.
struct Step {
  int status = 0;
  std::string location, body;
  std::vector<std::string> set_cookies;
};

// A browser that keeps cookies (by name and path) and follows no redirect by itself.
class Browser {
 public:
  // Each Browser has a client of its own but only refers to the provider, which must outlive it.
  Browser(const Service& service, const FakeIdentityServer& idp) : service_(service.client()), idp_(idp) {}

  // Sends the cookies the jar holds for this path, then lets record update the jar from the reply.
  // The order of calls therefore matters: a callback carries the attempt only after a start.
  Step get(const std::string& path) { return record(service_->Get(path, cookie_header(path))); }

  // The provider's answer to the authorisation address the start route sent the browser to.
  Step authorize(const std::string& url) {
    const auto authority = url.substr(8, url.find('/', 8) - 8);
    httplib::SSLClient c(authority.substr(0, authority.find(':')), std::stoi(authority.substr(authority.find(':') + 1)));
    c.set_ca_cert_path(idp_.ca_file().c_str());
    c.enable_server_certificate_verification(true);
    // No cookies are sent to the provider, but its reply passes through the same record, so a
    // cookie it set would land in the one jar.
    return record(c.Get(path_of(url)));
  }

  // The whole walk: start, authorisation, callback; answers the callback's reply.
  Step sign_in() {
    // Stops at the first reply that is not a 302 and returns it, so the caller's status check sees
    // where the walk ended. path_of drops the scheme and host of the callback, so the request
    // reaches the service under test whatever public address it was configured with.
    const Step start = get("/api/auth/google/start");
    if (start.status != 302) return start;
    const Step grant = authorize(start.location);
    if (grant.status != 302) return grant;
    return get(path_of(grant.location));
  }

  std::optional<std::string> cookie(const std::string& name) const {
    for (const auto& c : jar_) {
      if (c.name == name) return c.value;
    }
    return std::nullopt;
  }
  // Matches by name alone, whatever the path.
  void forget(const std::string& name) {
    std::erase_if(jar_, [&](const Cookie& c) { return c.name == name; });
  }
  // Plants a cookie as if a reply had set it. Forgetting first keeps one entry per name, so a
  // planted value replaces the one the service issued instead of being sent beside it.
  void set(const std::string& name, const std::string& value, const std::string& path) {
    forget(name);
    jar_.push_back({name, value, path});
  }

  // Asks who is signed in without touching the jar, since the reply does not go through record. On
  // failure it answers plain text such as "status 401", or "status -1" when no reply came; that is
  // not JSON, so a caller that parses it fails.
  std::string me() {
    auto r = service_->Get("/api/auth/me", cookie_header("/api/auth/me"));
    return r && r->status == 200 ? r->body : "status " + std::to_string(r ? r->status : -1);
  }

 private:
  struct Cookie {
    std::string name, value, path;
  };

  httplib::Headers cookie_header(const std::string& path) const {
    std::string text;
    for (const auto& c : jar_) {
      // The cookie's path must be a prefix of the requested one. A cookie for /api/auth/google/
      // goes to the start and callback routes but not to /api/auth/me.
      if (path.rfind(c.path, 0) != 0) continue;
      text += (text.empty() ? "" : "; ") + c.name + "=" + c.value;
    }
    // With nothing to send there is no Cookie header at all, rather than an empty one.
    if (text.empty()) return {};
    return {{"Cookie", text}};
  }

  Step record(const httplib::Result& r) {
    Step s;
    // Keeps the default status of 0 and leaves the jar as it was.
    if (!r) return s;
    s.status = r->status;
    s.location = r->get_header_value("Location");
    s.body = r->body;
    // A reply can carry several Set-Cookie headers, and a lookup by name would give just one, so
    // the loop walks all headers.
    for (const auto& [k, v] : r->headers) {
      if (k != "Set-Cookie") continue;
      s.set_cookies.push_back(v);
      // For "a=b; Path=/" the equals sign is at 1 and the semicolon at 3, so the value has length
      // 3 - 1 - 1 = 1. Without a semicolon the length becomes huge and substr stops at the end of
      // the text.
      const auto eq = v.find('='), semi = v.find(';');
      const std::string name = v.substr(0, eq), value = v.substr(eq + 1, semi - eq - 1);
      std::string path = "/";
      // Skips the five characters of "Path=" and reads to the next semicolon or, by the same
      // clamping, to the end. A cookie that names no path is kept for "/".
      if (const auto p = v.find("Path="); p != std::string::npos) path = v.substr(p + 5, v.find(';', p) - p - 5);
      // The old value goes in either case; Max-Age=0 is how the service deletes a cookie, so then
      // nothing takes its place. Other lifetimes are not tracked, and a cookie stays until it is
      // replaced or removed.
      forget(name);
      if (v.find("Max-Age=0") == std::string::npos) jar_.push_back({name, value, path});
    }
    return s;
  }

  std::unique_ptr<httplib::Client> service_;
  const FakeIdentityServer& idp_;
  std::vector<Cookie> jar_;
};

// Returns the whole header line, so that callers can check its attributes as well as its value.
// The equals sign in the comparison keeps a longer name with the same beginning from matching, and
// an empty string means the reply did not set the cookie.
std::string set_cookie_named(const Step& s, const std::string& name) {
  for (const auto& c : s.set_cookies) {
    if (c.rfind(name + "=", 0) == 0) return c;
  }
  return "";
}

// A JSON object without a detail gives an empty string. A body that does not parse is returned as
// it is, so a failed comparison shows what the service really said.
std::string detail_of(const Step& s) {
  try {
    return json::Json::parse(s.body).value("detail", "");
  } catch (const std::exception&) {
    return s.body;
  }
}

// Members are built in the order written and destroyed in reverse. The directory and the provider
// must exist before the service that is configured from them, and the service stops before either
// goes away. The store comes last because it opens the database file in the service's directory.
class GoogleSignInServed : public ::testing::Test {
 protected:
  TempDir dir;
  FakeIdentityServer idp{kClientId, kClientSecret};
  Service service{google_env(dir.path(), idp), dir.path()};
  Store store{dir.path() / "store.sqlite3"};
};

// Takes the walk one step at a time instead of calling sign_in, because the replies in between are
// what is checked.
TEST_F(GoogleSignInServed, ANewAddressWalksThroughToASignedInSession) {
  idp.behave({.email = "ada@example.test"});
  Browser browser(service, idp);

  const Step start = browser.get("/api/auth/google/start");
  ASSERT_EQ(start.status, 302) << start.body << service.log();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  ASSERT_EQ(start.location.rfind(idp.issuer() + "/authorize?", 0), 0u) << start.location;
  const auto asked = query_of(start.location);
  EXPECT_EQ(asked.at("client_id"), kClientId);
  EXPECT_EQ(asked.at("scope"), "openid email profile");
  EXPECT_EQ(asked.at("response_type"), "code");
  EXPECT_EQ(asked.at("code_challenge_method"), "S256");
  EXPECT_EQ(asked.at("redirect_uri"), "http://127.0.0.1:8765/api/auth/google/callback");
  // The lengths are a floor and not an exact size: both values must be too long to guess, but
  // their encoding is left open.
  EXPECT_GE(asked.at("state").size(), 40u);
  EXPECT_GE(asked.at("nonce").size(), 40u);
  // Looks for the secret twice, as a parameter of its own and then as text anywhere in the
  // address, since a browser sees and stores all of it.
  EXPECT_EQ(asked.count("client_secret"), 0u);
  EXPECT_EQ(start.location.find(kClientSecret), std::string::npos);
  // The whole header line is kept: its attributes are checked here and its value is used again in
  // the replay further down.
  const std::string attempt = set_cookie_named(start, "tq_oidc");
  for (const char* attribute : {"; HttpOnly", "; SameSite=Lax", "; Path=/api/auth/google/", "; Max-Age=600", "; Secure"}) {
    EXPECT_NE(attempt.find(attribute), std::string::npos) << attribute << " in " << attempt;
  }

  const Step grant = browser.authorize(start.location);
  ASSERT_EQ(grant.status, 302) << grant.body;
  const Step back = browser.get(path_of(grant.location));
  ASSERT_EQ(back.status, 303) << back.body << service.log();
  EXPECT_EQ(back.location, "http://127.0.0.1:8765/account/");
  EXPECT_NE(set_cookie_named(back, "tq_session"), "");
  EXPECT_NE(set_cookie_named(back, "tq_csrf"), "");
  // The attempt cookie is removed on success as well, so it serves one callback and no more.
  EXPECT_NE(set_cookie_named(back, "tq_oidc").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(idp.last_token_refusal(), "");
  EXPECT_GE(idp.connections(), 1u);
  // Compares the whole object, so an extra field in the answer fails the test as much as a wrong
  // one.
  EXPECT_EQ(json::Json::parse(browser.me()), (json::Json{{"email", "ada@example.test"}, {"role", "user"}}));

  const auto row = store.rows("SELECT password_hash, verified_at, created_at FROM users WHERE email=?", {"ada@example.test"});
  ASSERT_EQ(row.size(), 1u);
  // An account made by the sign-in has no password, and it counts as verified from the moment it
  // exists, hence the two equal times.
  EXPECT_TRUE(row[0].is_null("password_hash"));
  EXPECT_FALSE(row[0].is_null("verified_at"));
  EXPECT_EQ(row[0].text("verified_at"), row[0].text("created_at"));

  // The same answer again, with the attempt cookie an onlooker kept: the code is spent.
  const std::string used_callback = path_of(grant.location);
  // A fresh Browser holds no session, so a session cookie in its reply could only come from the
  // replay. "tq_oidc=" is eight characters long, so the cookie's value starts at 8 and ends before
  // the first semicolon.
  Browser replay(service, idp);
  replay.set("tq_oidc", attempt.substr(8, attempt.find(';') - 8), "/api/auth/google/");
  const Step again = replay.get(used_callback);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(detail_of(again), kStartAgain);
  EXPECT_EQ(set_cookie_named(again, "tq_session"), "");
  // And a victim's browser given the attacker's callback holds no attempt of its own.
  Browser victim(service, idp);
  EXPECT_EQ(victim.get(used_callback).status, 400);
  // The one session is that of the first walk; neither refused callback added another.
  EXPECT_EQ(store.count("sessions", "ada@example.test"), 1u);
}

TEST_F(GoogleSignInServed, EveryProviderSwitchHasItsAnswerAndOnlySuccessWritesAnything) {
  // The status is that of the last reply of the walk. The detail is compared only for refusals, so
  // the rows that succeed leave it empty.
  struct Row {
    const char* name;
    IdentityBehaviour behaviour;
    int status;
    std::string detail;
  };
  // Begins with the true issuer and goes on, so a check that compared only the beginning would let
  // it through.
  const std::string other = idp.issuer() + "/other";
  // The statuses fall into three groups: 403 when the provider vouches for no verified address,
  // 400 when the attempt or the token does not hold, 503 when the provider does not do its part.
  // The spellings of email_verified form an exact list: "true" and "True" pass, while "TRUE" does
  // not.
  std::vector<Row> rows = {
      {"email_verified true", {.email_verified = true}, 303, ""},
      {"email_verified \"true\"", {.email_verified = "true"}, 303, ""},
      {"email_verified \"True\"", {.email_verified = "True"}, 303, ""},
      {"email_verified false", {.email_verified = false}, 403, kUnverified},
      {"email_verified \"false\"", {.email_verified = "false"}, 403, kUnverified},
      {"email_verified \"TRUE\"", {.email_verified = "TRUE"}, 403, kUnverified},
      {"no e-mail", {.email = ""}, 403, kUnverified},
      {"wrong aud", {.aud = "another-client"}, 400, kStartAgain},
      {"wrong iss", {.iss = other}, 400, kStartAgain},
      {"wrong nonce", {.nonce = "a-nonce-of-another-attempt"}, 400, kStartAgain},
      {"wrong kid", {.kid = "key-9"}, 400, kStartAgain},
      {"signature of a key outside the set", {.foreign_signature = true}, 400, kStartAgain},
      {"expired", {.issued_at_offset = -4000}, 400, kStartAgain},
      {"state missing", {.omit_state = true}, 400, kStartAgain},
      {"state changed", {.state = "a-state-of-another-attempt"}, 400, kStartAgain},
      {"provider error (consent refused)", {.authorize_error = "access_denied"}, 400, kStartAgain},
      {"no claims in the token: user information", {.claims_in_token = false}, 303, ""},
      {"user information of another subject", {.claims_in_token = false, .userinfo_sub = "20002"}, 400, kStartAgain},
      {"token endpoint fails", {.token_status = 500}, 503, kUnavailable},
      {"stalled provider", {.stall_token = true}, 503, kUnavailable},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    SCOPED_TRACE(row.name);
    // An address per row keeps the counts below free of what earlier rows wrote.
    const std::string email = "switch" + std::to_string(i) + "@example.test";
    if (!row.behaviour.email.empty()) row.behaviour.email = email;
    idp.behave(row.behaviour);
    // The provider counts hits over its whole life, so a row is judged by the difference.
    const std::size_t userinfo_before = idp.hits("/userinfo");
    Browser browser(service, idp);
    const Step back = browser.sign_in();
    EXPECT_EQ(back.status, row.status) << back.body;
    if (row.status == 303) {
      EXPECT_EQ(json::Json::parse(browser.me())["email"], email);
      EXPECT_EQ(store.count("users", email), 1u);
      // The user information endpoint is asked once when the token carries no claims, and not at
      // all when it does.
      EXPECT_EQ(idp.hits("/userinfo") - userinfo_before, row.behaviour.claims_in_token ? 0u : 1u);
    } else {
      EXPECT_EQ(detail_of(back), row.detail);
      EXPECT_EQ(set_cookie_named(back, "tq_session"), "");
      // A refusal also clears the attempt cookie, so the browser has to begin again from the start
      // route.
      EXPECT_NE(set_cookie_named(back, "tq_oidc").find("Max-Age=0"), std::string::npos);
      EXPECT_EQ(store.count("users", email), 0u);
      EXPECT_EQ(store.count("sessions", email), 0u);
    }
  }
  // Four rows expect a 303: the three accepted spellings of email_verified and the one that reads
  // user information. Counting the whole table also catches a user written under an address that
  // the row checks did not look for.
  EXPECT_EQ(store.rows("SELECT COUNT(*) AS n FROM users")[0].integer("n"), 4);
  // Nothing of the attempt's secrets reaches the log.
  EXPECT_EQ(service.log().find(kClientSecret), std::string::npos);
}

// The blocks share one store and run in order. The third signs in to the same owner account as the
// first and checks that no second row appears.
TEST_F(GoogleSignInServed, AccountEffects) {
  const std::string password = "correct horse battery";
  // A fixed time in the past, so a column that the sign-in stamps anew can be told from one it
  // leaves alone.
  const std::string old = "2026-01-01T00:00:00Z";
  // A confirmed password account, and an address someone registered without proving it, with
  // a pending code and a session row.
  store.run("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
            {"owner@example.test", pw_hash(password), old, old});
  store.run("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,NULL,?)",
            {"squat@example.test", pw_hash(password), old});
  // The far expiry here and on the session below means that these rows can vanish only because the
  // sign-in removed them, not because they ran out.
  store.run("INSERT INTO verifications(email,code_hash,expires_at) VALUES(?,?,?)",
            {"squat@example.test", "0", "2999-01-01T00:00:00Z"});
  store.run("INSERT INTO sessions(token_hash,email,csrf_hash,expires_at) VALUES(?,?,?,?)",
            {token_hash("planted"), "squat@example.test", token_hash("c"), "2999-01-01T00:00:00Z"});
  // Tries the one password that both accounts were given, so the status tells whether that
  // password still opens the account.
  auto login = [&](const std::string& email) {
    auto c = service.client();
    return post(*c, "/api/auth/login", json_body({{"email", email}, {"password", password}}))->status;
  };

  {
    SCOPED_TRACE("a verified password account keeps its password");
    idp.behave({.email = "owner@example.test"});
    Browser b(service, idp);
    ASSERT_EQ(b.sign_in().status, 303);
    const auto row = store.rows("SELECT password_hash, verified_at, created_at FROM users WHERE email=?", {"owner@example.test"});
    EXPECT_FALSE(row[0].is_null("password_hash"));
    // The earlier proof stands: signing in through Google does not move the time of verification.
    EXPECT_EQ(row[0].text("verified_at"), old);
    EXPECT_EQ(row[0].text("created_at"), old);
    EXPECT_EQ(login("owner@example.test"), 200);
  }
  {
    SCOPED_TRACE("an unverified account loses password, code and sessions");
    idp.behave({.email = "squat@example.test"});
    Browser b(service, idp);
    ASSERT_EQ(b.sign_in().status, 303);
    const auto row = store.rows("SELECT password_hash, verified_at, created_at FROM users WHERE email=?", {"squat@example.test"});
    // The password was chosen before anyone had proved the address, so it must not survive the
    // proof. The creation time stays, which shows that the row was updated and not replaced by a
    // new one.
    EXPECT_TRUE(row[0].is_null("password_hash"));
    EXPECT_NE(row[0].text("verified_at"), "");
    EXPECT_EQ(row[0].text("created_at"), old);
    EXPECT_EQ(store.count("verifications", "squat@example.test"), 0u);
    // The planted row is looked up by its hash, because the count below would also be 1 if the old
    // session had stayed and no new one had been made.
    EXPECT_TRUE(store.rows("SELECT 1 FROM sessions WHERE token_hash=?", {token_hash("planted")}).empty());
    EXPECT_EQ(store.count("sessions", "squat@example.test"), 1u);  // the new one alone
    EXPECT_EQ(login("squat@example.test"), 401);
  }
  {
    SCOPED_TRACE("capitals fold to the stored address");
    idp.behave({.email = "Owner@Example.TEST"});
    Browser b(service, idp);
    ASSERT_EQ(b.sign_in().status, 303);
    EXPECT_EQ(json::Json::parse(b.me())["email"], "owner@example.test");
    // Lowering the stored address in the query finds a second row even if it had been saved with
    // its capitals.
    EXPECT_EQ(store.rows("SELECT COUNT(*) AS n FROM users WHERE lower(email)='owner@example.test'")[0].integer("n"), 1);
  }
  {
    SCOPED_TRACE("two parallel callbacks for one new address");
    idp.behave({.email = "twice@example.test"});
    Browser first(service, idp), second(service, idp);
    std::string callbacks[2];
    Browser* browsers[2] = {&first, &second};
    // Both walks are taken up to the callback before a thread starts, so that only the callbacks
    // race to create the account.
    for (int i = 0; i < 2; ++i) {
      const Step start = browsers[i]->get("/api/auth/google/start");
      callbacks[i] = path_of(browsers[i]->authorize(start.location).location);
    }
    int status[2] = {0, 0};
    // Each thread uses its own Browser and writes its own slot, and the slots are read only after
    // both joins, so the test needs no lock.
    std::thread t0([&] { status[0] = first.get(callbacks[0]).status; });
    std::thread t1([&] { status[1] = second.get(callbacks[1]).status; });
    t0.join();
    t1.join();
    EXPECT_EQ(status[0], 303);
    EXPECT_EQ(status[1], 303);
    EXPECT_EQ(store.count("users", "twice@example.test"), 1u);
    // The race must leave one account, yet each browser gets a session of its own.
    EXPECT_EQ(store.count("sessions", "twice@example.test"), 2u);
  }
}

// The code and the state come from a real walk, so the cookie is the only thing wrong with the
// callback.
TEST_F(GoogleSignInServed, AnAttemptCookieTheServiceDidNotSignIsNoAttempt) {
  idp.behave({.email = "forged@example.test"});
  Browser browser(service, idp);
  const Step start = browser.get("/api/auth/google/start");
  ASSERT_EQ(start.status, 302);
  const std::string state = query_of(start.location).at("state");
  const Step grant = browser.authorize(start.location);
  ASSERT_EQ(grant.status, 302);
  // The attempt rewritten and signed with the service's session secret itself, the key of the
  // web core's own session cookie: it must not pass for an attempt cookie.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The state matches the callback and the expiry lies 600 seconds ahead, so neither can be the
  // cause of the refusal. The nonce and verifier are fillers.
  const json::Json attempt{{"state", state}, {"nonce", "n"}, {"verifier", "v"}, {"redirect_uri", ""}, {"expires", now + 600}};
  // Replaces the genuine attempt cookie from the start reply, under the same path, so the callback
  // carries the forged one alone.
  browser.set("tq_oidc", web::sign_session(attempt, kSessionSecret, now), "/api/auth/google/");
  const Step back = browser.get(path_of(grant.location));
  EXPECT_EQ(back.status, 400) << back.body;
  EXPECT_EQ(detail_of(back), kStartAgain);
  // The refusal comes before the code exchange: the provider's token endpoint was never asked.
  EXPECT_EQ(idp.hits("/token"), 0u);
  EXPECT_EQ(store.count("users", "forged@example.test"), 0u);
}

// One service runs through all the cases, so the test also shows that a failed discovery is not
// remembered and that a good document works after a run of bad ones.
TEST(GoogleSignInDiscovery, ADiscoveryDocumentThatCannotBeUsedMakesTheSignInUnavailable) {
  FakeHttpsServer host;
  const std::string path = "/.well-known/openid-configuration";
  const std::string base = "https://127.0.0.1:" + std::to_string(host.port());
  // Builds a usable document and then applies one change, so a case that goes through here differs
  // from the good one in a single field.
  const auto document = [&](const std::function<void(json::Json&)>& change) {
    json::Json d{{"issuer", base},
                 {"authorization_endpoint", base + "/authorize"},
                 {"token_endpoint", base + "/token"},
                 {"jwks_uri", base + "/jwks"}};
    change(d);
    return FakeReply{.body = d.dump(), .content_type = "application/json"};
  };
  struct Case {
    const char* name;
    FakeReply reply;
  };
  const Case cases[] = {
      {"status 500", {.status = 500, .body = "down"}},
      {"not JSON", {.body = "<html>a portal</html>", .content_type = "text/html"}},
      {"a JSON list", {.body = "[]", .content_type = "application/json"}},
      {"an issuer that does not publish it here", document([](json::Json& d) { d["issuer"] = "https://idp.example.test"; })},
      {"a plain-http token endpoint", document([&](json::Json& d) { d["token_endpoint"] = "http://127.0.0.1:1/token"; })},
      {"no key set address", document([](json::Json& d) { d.erase("jwks_uri"); })},
      {"a redirect elsewhere", FakeReply::redirect(base + "/elsewhere")},
      {"a stall past the time-out", {.body = "{}", .delay_before = std::chrono::milliseconds(2500)}},
  };
  TempDir dir;
  Env env = production_env(dir.path());
  env["GOOGLE_CLIENT_ID"] = kClientId;
  env["GOOGLE_CLIENT_SECRET"] = kClientSecret;
  env["TORVIK_OPENID_DISCOVERY_URL"] = base + path;
  env["TORVIK_CA_FILE"] = host.ca_file().string();
  // Well below the 2500 ms delay of the stalled case, so that case ends in a time-out and not in a
  // late reply.
  env["TORVIK_OPENID_TIMEOUT_MS"] = "1000";
  Service service(env, dir.path());
  auto c = service.client();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    host.script(path, row.reply);
    // The difference checked below must be 1: each start asks for the document again, and does so
    // without a second try.
    const std::size_t before = host.hits(path);
    auto r = c->Get("/api/auth/google/start");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(json::Json::parse(r->body)["detail"], kUnavailable);
    // No attempt begins when there is nowhere to send the browser, so no cookie is left behind.
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "");
    EXPECT_EQ(host.hits(path) - before, 1u);
  }
  // The document in order, so the rows above failed for their own fault.
  host.script(path, document([](json::Json&) {}));
  auto r = c->Get("/api/auth/google/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302) << r->body;
}

// A setting that is empty must count the same as one that is absent, for the client id and for the
// secret alike.
TEST(GoogleSignInSettings, WithoutClientIdOrSecretNeitherRouteContactsTheProvider) {
  FakeIdentityServer idp(kClientId, kClientSecret);
  const std::vector<std::pair<const char*, Env>> cases = {
      {"no client id", {{"GOOGLE_CLIENT_SECRET", kClientSecret}}},
      {"no client secret", {{"GOOGLE_CLIENT_ID", kClientId}}},
      {"empty client id", {{"GOOGLE_CLIENT_ID", ""}, {"GOOGLE_CLIENT_SECRET", kClientSecret}}},
      {"empty client secret", {{"GOOGLE_CLIENT_ID", kClientId}, {"GOOGLE_CLIENT_SECRET", ""}}},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    Env env = google_env(dir.path(), idp);
    // insert does not overwrite a key that is already there. Without erasing both first, the valid
    // values from google_env would stay and the cases with an empty value would test nothing.
    env.erase("GOOGLE_CLIENT_ID");
    env.erase("GOOGLE_CLIENT_SECRET");
    env.insert(settings.begin(), settings.end());
    Service service(env, dir.path());
    Browser browser(service, idp);
    // The callback is given a code and a state, so the missing settings and not missing parameters
    // decide the answer.
    for (const char* path : {"/api/auth/google/start", "/api/auth/google/callback?code=c&state=s"}) {
      const Step s = browser.get(path);
      EXPECT_EQ(s.status, 503) << path;
      EXPECT_EQ(detail_of(s), "Google OAuth is not configured") << path;
    }
  }
  // Checked once after all cases, since they share the provider. A connection made while a service
  // started up would show here too.
  EXPECT_EQ(idp.connections(), 0u);
  EXPECT_EQ(idp.requests(), 0u);
}

TEST(GoogleSignInSettings, TheCallbackAddressSentToTheProvider) {
  FakeIdentityServer idp(kClientId, kClientSecret);
  // No value leaves the variable out of the environment, which is not the same as setting it to an
  // empty text.
  struct Case {
    const char* name;
    std::optional<std::string> redirect_setting;
    std::string sent;
  };
  // API_BASE_URL ends in a slash and the expected address has only one at the join. A setting that
  // is present is sent as written, and an empty one is sent empty instead of falling back to the
  // base address.
  const Case cases[] = {
      {"absent: the API base address", std::nullopt, "https://api.example.test/api/auth/google/callback"},
      {"present", "https://www.example.test/back", "https://www.example.test/back"},
      {"present but empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Env env = google_env(dir.path(), idp);
    env["PUBLIC_BASE_URL"] = "https://www.example.test";
    env["API_BASE_URL"] = "https://api.example.test/";
    if (c.redirect_setting) env["GOOGLE_REDIRECT_URI"] = *c.redirect_setting;
    Service service(env, dir.path());
    Browser browser(service, idp);
    const Step start = browser.get("/api/auth/google/start");
    ASSERT_EQ(start.status, 302) << start.body;
    EXPECT_EQ(query_of(start.location).at("redirect_uri"), c.sent);
    // The code exchange names the same address, so the provider accepts it.
    idp.behave({.email = "cb@example.test"});
    const Step grant = browser.authorize(start.location);
    ASSERT_EQ(grant.status, 302);
    // Only the query is taken from the provider's redirect. Its path follows the configured
    // address, which may be /back or nothing, while the service answers on its own callback route.
    const auto query = grant.location.substr(grant.location.find('?'));
    const Step back = browser.get("/api/auth/google/callback" + query);
    EXPECT_EQ(back.status, 303) << back.body << idp.last_token_refusal();
    // The landing page is built on the public base address, whatever the API base or the callback
    // setting says.
    EXPECT_EQ(back.location, "https://www.example.test/account/");
  }
}

}  // namespace
}  // namespace torvik::service::accounts::testing
