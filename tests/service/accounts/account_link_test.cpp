// The desktop's link to the account service against a scripted TLS server: what each kind of
// reply becomes, the request it sends, the base addresses that send nothing, and the readers it
// is built from (Set-Cookie headers, error details, path segments).
#include "service/accounts/account_link.hpp"
#include "service/accounts/set_cookie.hpp"
#include "service/core/https_client.hpp"
#include "service/web/http_error.hpp"
#include "tests/support/fake_https_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdlib>

namespace torvik::service::accounts {
namespace {

using torvik::testing::FakeHttpsServer;
using torvik::testing::FakeReply;
using web::HttpError;

// One comparable pair for both ways a request can end, so that successes and failures fit in the
// same case table.
struct Outcome {
  int status = 0;  // 0: a success
  std::string text;  // the detail of a failure, the cookie text of a success
};

// Turns the exception of a failed request into a value. Only HttpError is caught, so an exception
// of another type still fails the test that made the call.
Outcome outcome_of(const AccountServiceLink& link, const std::string& path, const RemoteCall& call = {}) {
  try {
    return {0, link.request(path, call).cookie};
  } catch (const HttpError& e) {
    return {e.status(), e.detail()};
  }
}

// A loopback listener that nobody serves; it counts the connections that reached it.
class AcceptCounter {
 public:
  AcceptCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for any free one, and getsockname below reads back which it
    // chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections to a listening socket by itself and queues them, so an
    // attempt can be counted later without a thread that accepts.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~AcceptCounter() { ::close(fd_); }
  int port() const { return port_; }
  // The connections waiting in the backlog, taken now.
  int accepted() {
    int count = 0;
    // The constructor made the socket non-blocking, so accept returns -1 on an empty backlog
    // instead of waiting, and that ends the loop. Accepted connections are closed at once, so a
    // second call counts only newer ones.
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(c);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class AccountLink : public ::testing::Test {
 protected:
  // The fake server's CA file has to be in the environment before a test sends anything, as the
  // links are given nothing but an address.
  void SetUp() override { ::setenv(kCaFileSetting, host.ca_file().c_str(), 1); }
  // The environment belongs to the whole process; left in place, the setting would point later
  // tests at the file of a server that is gone.
  void TearDown() override { ::unsetenv(kCaFileSetting); }
  FakeHttpsServer host;
};


// A success has to carry valid JSON, otherwise it becomes a 503 with the unreachable text, and so
// does a redirect. An error keeps its own status and passes its detail on, or the general
// verification text when there is no usable detail.
TEST_F(AccountLink, EachReplyBecomesItsAnswer) {
  const std::string unreachable = kAccountServiceUnreachable;
  FakeReply html = FakeReply::json(500, "<html><body>Internal error</body></html>");
  html.content_type = "text/html";
  struct Case {
    const char* name;
    FakeReply reply;
    Outcome expected;
  };
  // In the first row tq_session is set twice: it takes its last value, s2, but keeps its first
  // place, after tq_csrf. The theme cookie is dropped, and the final header, which has no equals
  // sign, leaves c1 untouched.
  const Case cases[] = {
      {"session cookies in first-set order, last value, unquoted, others dropped",
       FakeReply::json(200, R"({"ok":1})",
                  {{"Set-Cookie", "tq_csrf=c1; Path=/; SameSite=strict"},
                   {"Set-Cookie", "tq_session=\"s1\"; HttpOnly; Secure"},
                   {"Set-Cookie", "theme=dark"},
                   {"Set-Cookie", "tq_session=s2; Max-Age=60"},
                   {"Set-Cookie", "tq_csrf"}}),
       {0, "tq_csrf=c1; tq_session=s2"}},
      {"no Set-Cookie", FakeReply::json(200, "{}"), {0, ""}},
      {"a deleted cookie keeps its place", FakeReply::json(200, "[]", {{"Set-Cookie", "tq_session=; Max-Age=0"}}),
       {0, "tq_session="}},
      {"a success with an empty body", FakeReply::json(200, ""), {503, unreachable}},
      {"a success that is not JSON", FakeReply::json(200, "<html></html>"), {503, unreachable}},
      {"a success that is not UTF-8", FakeReply::json(200, "\"\xff\xfe\""), {503, unreachable}},
      {"an HTML 500", html, {500, kAccountVerificationFailed}},
      {"an empty detail", FakeReply::json(422, R"({"detail":""})"), {422, kAccountVerificationFailed}},
      {"a list detail", FakeReply::json(422, R"({"detail":[{"loc":["body","email"],"msg":"too short"}]})"),
       {422, R"([{"loc":["body","email"],"msg":"too short"}])"}},
      {"a detail passed on", FakeReply::json(429, R"({"detail":"Too many attempts. Wait and try again."})"),
       {429, "Too many attempts. Wait and try again."}},
      {"a wrong password", FakeReply::json(401, R"({"detail":"Invalid email or password"})"),
       {401, "Invalid email or password"}},
      {"the service's own 503", FakeReply::json(503, R"({"detail":"Maintenance"})"), {503, "Maintenance"}},
      {"an error that is a list", FakeReply::json(400, R"(["detail"])"), {400, kAccountVerificationFailed}},
      {"a redirect is not followed", FakeReply::redirect(host.url("/elsewhere")), {503, unreachable}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix of its own, /case0, /case1 and so on, keeps the reply scripted for one row from
    // answering another. It also shows that a path in the base address is kept in front of the
    // request path.
    const std::string prefix = "/case" + std::to_string(n++);
    host.script(prefix + "/api/auth/login", c.reply);
    const Outcome got = outcome_of(AccountServiceLink(host.url(prefix)), "/api/auth/login", {.payload = json::Json::object()});
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.text, c.expected.text);
  }
  // The 503 of the redirect row does not show by itself whether the target was requested; the hit
  // count does.
  EXPECT_EQ(host.hits("/elsewhere"), 0u);
}

TEST_F(AccountLink, AStalledOrClosedServiceIsUnreachable) {
  // The reply is a valid success, so nothing but the delay can make the service count as
  // unreachable.
  FakeReply stalled = FakeReply::json(200, "{}");
  // Well past the time-out, which the client checks about once a second.
  stalled.delay_before = std::chrono::seconds(11);
  host.script("/api/auth/me", stalled);
  EXPECT_EQ(outcome_of(AccountServiceLink(host.url("")), "/api/auth/me").text, kAccountServiceUnreachable);

  // Declared outside the block because the number is needed after the listener's destructor has
  // given the port back.
  int port = 0;
  {
    AcceptCounter gone;  // nothing listens on the port once it is closed
    port = gone.port();
  }
  const Outcome refused = outcome_of(AccountServiceLink("https://127.0.0.1:" + std::to_string(port)), "/api/auth/me");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.text, kAccountServiceUnreachable);
}

// The bases that name a host lead to a live listener, so a link that tried one would leave a
// connection to count. Without the listener, a refused connection would look much like no attempt.
TEST_F(AccountLink, ABaseThatIsNotPlainHttpsOpensNoConnection) {
  AcceptCounter listener;
  const std::string at = "127.0.0.1:" + std::to_string(listener.port());
  for (const std::string& base : std::vector<std::string>{"http://" + at, "HTTP://" + at, "https://user:secret@" + at, "https://user@" + at,
                                 "https://:secret@" + at, "https://", "https:///api", "https://" + at + "?x=1",
                                 "ftp://" + at, at}) {
    SCOPED_TRACE(base);
    const AccountServiceLink link(base);
    EXPECT_FALSE(link.configured());
    const Outcome got = outcome_of(link, "/api/auth/login", {.payload = json::Json::object()});
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.text, kAccountServiceNotConfigured);
    // The raw request is checked separately from request, since it also has to refuse by exception
    // before connecting; getting past the call is the failure.
    try {
      link.raw_request("/api/exports/x/download", {}, 1024);
      ADD_FAILURE() << "the raw request went out";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.detail(), kAccountServiceNotConfigured);
    }
  }
  // One count after the loop is enough, because connections wait in the backlog until they are
  // accepted.
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_TRUE(AccountServiceLink("HTTPS://" + at).configured());
}

TEST_F(AccountLink, TheRequestCarriesItsMethodBodyAndSessionHeaders) {
  host.script("/api/x", FakeReply::json(200, "{}"));
  const AccountServiceLink link(host.url(""));
  struct Case {
    const char* name;
    RemoteCall call;
    const char* method;
    const char* body;
    const char* content_type;
  };
  // Without a method the payload decides: present means POST, absent means GET. A given method
  // wins either way. An empty object still counts as a payload and sends {}, and the content type
  // goes along only with a body. The PUT row also fixes the body text: keys keep their written
  // order and é is sent as it is, not escaped.
  const Case cases[] = {
      {"an empty payload posts {}", {.payload = json::Json::object()}, "POST", "{}", "application/json"},
      {"no payload and no method", {}, "GET", "", ""},
      {"an explicit method without a body", {.method = "DELETE"}, "DELETE", "", ""},
      {"an explicit method with a body", {.payload = json::Json{{"b", 1}, {"a", "é"}}, .method = "PUT"}, "PUT",
       R"({"b":1,"a":"é"})", "application/json"},
      {"a POST without a body", {.cookie = "tq_session=s; tq_csrf=c", .csrf = "c", .method = "POST"}, "POST", "", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    link.request("/api/x", c.call);
    // The calls run one after another, so the last recorded request is the one just sent. Rows
    // without a cookie or token expect empty text for those headers.
    const auto seen = host.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("User-Agent"), "TORVIK-Quarn-Desktop");
    EXPECT_EQ(seen.header("Cookie"), c.call.cookie);
    EXPECT_EQ(seen.header("X-CSRF-Token"), c.call.csrf);
  }
}

// Where request throws on an error status, raw_request returns it: the 404 arrives as a value, and
// remote_detail then takes the message out of its body.
TEST_F(AccountLink, TheRawRequestAnswersAnyStatusWithItsHeaders) {
  FakeReply file = FakeReply::json(200, "input double Lots = 0.1;\n", {{"Content-Disposition", "attachment; filename=\"a.mq5\""}});
  file.content_type = "text/plain; charset=utf-8";
  host.script("/api/exports/e/download", file);
  host.script("/api/exports/gone/download", FakeReply::json(404, R"({"detail":"Export not found"})"));
  // The body is 2048 bytes against the cap of 1024 passed below. It is refused whole, as an
  // unreachable service, and not cut to fit.
  FakeReply big = FakeReply::json(200, std::string(2048, 'x'));
  host.script("/api/exports/big/download", big);
  const AccountServiceLink link(host.url(""));
  const RemoteRawReply ok = link.raw_request("/api/exports/e/download", {}, 1024);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(ok.content_disposition, "attachment; filename=\"a.mq5\"");
  EXPECT_EQ(ok.body, "input double Lots = 0.1;\n");
  const RemoteRawReply missing = link.raw_request("/api/exports/gone/download", {}, 1024);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(remote_detail(missing.body), "Export not found");
  try {
    link.raw_request("/api/exports/big/download", {}, 1024);
    ADD_FAILURE() << "a reply over the cap was relayed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.detail(), kAccountServiceUnreachable);
  }
}

TEST(SetCookieReader, ParsesOrSkipsEachHeader) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  // The split is at the first equals sign and both sides are trimmed, so v=w survives as a value.
  // Outer quotes and backslash escapes are resolved before the value is checked: "a\bc" becomes
  // abc, while "a\"b" leaves a bare quote and is skipped. A line break is skipped too, as it would
  // begin a new header line when the value is sent on. An empty value is valid, since that is how
  // a cookie is cleared.
  const Case cases[] = {
      {"tq_session=abc; Path=/; HttpOnly", std::pair("tq_session", "abc")},
      {"  tq_csrf = v=w ; Secure", std::pair("tq_csrf", "v=w")},
      {"tq_session=\"quoted\"", std::pair("tq_session", "quoted")},
      {"tq_session=\"a\\\"b\"", std::nullopt},  // an unquoted quote cannot go in a Cookie header
      {"tq_session=\"a\\bc\"", std::pair("tq_session", "abc")},
      {"tq_session=\"a\"b\"", std::nullopt},
      {"tq_session=; Max-Age=0", std::pair("tq_session", "")},
      {"tq_session", std::nullopt},
      {"=value", std::nullopt},
      {"tq session=x", std::nullopt},
      {"tq_session=a b", std::nullopt},
      {"tq_session=a\r\nX-Injected: 1", std::nullopt},
      {"tq_session=a,b", std::nullopt},
      {"tq_session=\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = parse_set_cookie(c.header);
    // This has to be an ASSERT: on a mismatch the lines below could read an empty c.parsed.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.parsed->first);
      EXPECT_EQ(got->value, c.parsed->second);
    }
  }
}

TEST(SetCookieReader, ACookieValueIsTheTextAfterTheFirstEqualsSign) {
  EXPECT_EQ(cookie_value("tq_session=s; tq_csrf=a=b", "tq_csrf"), "a=b");
  // A cookie that is present but empty gives empty text, and a missing one gives nullopt, so
  // callers can tell the two apart.
  EXPECT_EQ(cookie_value("tq_csrf=; tq_session=s", "tq_csrf"), "");
  EXPECT_EQ(cookie_value("tq_session=s", "tq_csrf"), std::nullopt);
  // The whole name has to match; a longer name that merely ends or begins with it does not count.
  EXPECT_EQ(cookie_value("xtq_csrf=1; tq_csrfx=2", "tq_csrf"), std::nullopt);
  EXPECT_EQ(cookie_value("", "tq_csrf"), std::nullopt);
}

TEST(RemotePaths, ASegmentIsEncodedOrRefusedBeforeAnyRequest) {
  EXPECT_EQ(remote_path_segment("0123456789abcdef0123456789ABCDEF"), "0123456789abcdef0123456789ABCDEF");
  // A space becomes %20 and not a plus, because this is a path and not form data; the tilde and
  // the dot need no encoding.
  EXPECT_EQ(remote_path_segment("a b+c~d.e"), "a%20b%2Bc~d.e");
  // Encoding goes byte by byte, so é, two bytes in UTF-8, gives two escapes.
  EXPECT_EQ(remote_path_segment("\xc3\xa9"), "%C3%A9");
  // Slashes, question marks, hashes and dot segments could change which path is requested, so they
  // are refused and not encoded. The explicit length of 3 keeps the zero byte inside its string,
  // which would otherwise end after the a.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a?b", "a#b", "50%", std::string("a\0b", 3), "a\nb", "\x7f"}) {
    SCOPED_TRACE(bad);
    try {
      remote_path_segment(bad);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "Invalid identifier");
    }
  }
}

TEST(RemoteDetail, TheDetailTextOfAnErrorBody) {
  // A detail that is not text is written back as compact JSON, so the number 7 gives "7". Null, an
  // empty list, a missing key and a body that is not JSON all give the general text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"detail":"Export not found"})", "Export not found"},
      {R"({"detail":{"field":"x"}})", R"({"field":"x"})"},
      {R"({"detail":7})", "7"},
      {R"({"detail":null})", kAccountVerificationFailed},
      {R"({"detail":[]})", kAccountVerificationFailed},
      {R"({"other":"x"})", kAccountVerificationFailed},
      {"not json", kAccountVerificationFailed},
      {"", kAccountVerificationFailed},
  };
  for (const auto& [body, detail] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(remote_detail(body), detail);
  }
}

}  // namespace
}  // namespace torvik::service::accounts
