/*
 * Exercises static delivery through a running service: bundle members first, then a folder on
 * disk, with the link source download as a separate route. Each test builds a StaticServed from a
 * payload, places files in its temporary folder, and sends requests over loopback, comparing
 * status, body and headers. Files are often written after the service has loaded, so the tests
 * also rely on folder lookups happening at request time. Damaged and keyless payloads are kept
 * apart here, because the first falls back to the folder and the second answers 500. One test
 * loads the service with the accounts installer as well and counts the routes that are built.
 */
#include "service/accounts/accounts.hpp"
#include "tests/service/static/bundle_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace torvik::service::bundle {
namespace {

using testing::StaticServed;

// The names are picked to collide or nearly collide. "app.js" and "static/app.js" show how many
// leading "static/" pieces are dropped, and "Logo.PNG" differs only by case from the "logo.png"
// that the fixture puts in the folder. "empty.css" separates an empty member from a missing one,
// and the three pages exist in the bundle so that their 404 under /static/ is a refusal rather
// than an absence.
const std::map<std::string, std::string> MEMBERS = {
    {"app.js", "app();"},        {"static/app.js", "nested();"}, {"css/site.css", "body{}"},
    {"empty.css", ""},           {"Logo.PNG", "bundle png"},     {"data.unknownext", "?"},
    {"index.html", "<p>i</p>"},  {"Page.HTM", "<p>p</p>"},       {"landing.html", "<p>l</p>"},
};

// The status line and the rest of the answer to a request line sent as written.
std::string raw_request(int port, const std::string& target) {
  // A plain socket is used so that dot pieces and percent escapes reach the server exactly as the
  // test spells them, with no client library in between that could tidy the path.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The error texts returned here and below do not begin with an HTTP status line, so a caller
  // that checks for the "HTTP/1.1 404" prefix fails and prints the text as the reason.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  // "Connection: close" matters to the read loop below: it ends when the server closes the
  // connection, and on a connection kept open it would go on waiting for more bytes.
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "not sent";
  std::string answer;
  char buffer[4096];
  // An answer may arrive in several chunks, so they are appended until read gives 0 at the end of
  // the stream or a negative value on error.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

// One row of the request table. An empty string in the two header fields means that the header
// must be absent or empty, while a null body skips the comparison altogether.
struct AssetCase {
  const char* method;
  const char* path;
  int status;
  const char* body;          // nullptr: not checked
  const char* media_type;    // "": none
  const char* cache_control; // "": none
};

// Puts a sealed bundle of MEMBERS in front of a folder whose files partly overlap it in name.
// GoogleTest builds a new fixture for each TEST_F, so a file added by one test is not seen by
// another.
class StaticDelivery : public ::testing::Test {
 protected:
  // The member s is built first, which creates the static folder and loads the service; the files
  // below are added to a service that is already loaded. "static/index.html" gives the folder a
  // page of its own, so a page refused from the bundle must not turn up from the folder instead.
  StaticDelivery() : s(testing::sealed(MEMBERS)) {
    std::filesystem::create_directories(s.folder() / "nested");
    s.files.write("static/folder.css", "folder{}");
    s.files.write("static/logo.png", "folder png");
    s.files.write("static/index.html", "<p>folder page</p>");
    s.files.write("secret.txt", "outside the folder");
    // The link sits inside the folder but points to a file next to it. The table expects 404 for
    // "/static/link.txt", so the lookup has to judge where the link leads and not just the name
    // that was asked for.
    std::filesystem::create_symlink(s.files.path() / "secret.txt", s.folder() / "link.txt");
  }
  StaticServed s;
};

// Sends each row through one client and compares status, body and headers. Two kinds of 404 are
// told apart: a refused name has an empty body and no media type, while an unknown path has the
// JSON detail.
TEST_F(StaticDelivery, RequestPathsTable) {
  const char* js = "text/javascript; charset=utf-8";
  const char* css = "text/css; charset=utf-8";
  // After the mount prefix one further "static/" is dropped, in any letter case:
  // "/static/static/app.js" gives "app();", and it takes "/static/static/static/app.js" to reach
  // the member "static/app.js" with "nested();". Member names themselves keep their case, so
  // "Logo.PNG" comes from the bundle and "logo.png" from the folder. A bundle member answers POST
  // and DELETE too, but a name the bundle lacks answers 405 to POST and PUT, even when no such
  // file exists, as "missing.js" shows.
  const std::vector<AssetCase> cases = {
      // bundle members, for any method
      {"GET", "/static/app.js", 200, "app();", js, "no-store"},
      {"GET", "/static/static/app.js", 200, "app();", js, "no-store"},
      {"GET", "/static/STATIC/app.js", 200, "app();", js, "no-store"},
      {"GET", "/static/static/static/app.js", 200, "nested();", js, "no-store"},
      {"GET", "/static/css//site.css", 200, "body{}", css, "no-store"},
      {"GET", "/static/css/./site.css", 200, "body{}", css, "no-store"},
      {"GET", "/static/x/../app.js", 200, "app();", js, "no-store"},
      {"GET", "/static/empty.css", 200, "", css, "no-store"},
      {"GET", "/static/data.unknownext", 200, "?", "application/octet-stream", "no-store"},
      {"GET", "/static/Logo.PNG", 200, "bundle png", "image/png", "no-store"},
      {"POST", "/static/app.js", 200, "app();", js, "no-store"},
      {"DELETE", "/static/css/site.css", 200, "body{}", css, "no-store"},
      // the folder behind it: GET and HEAD only
      {"GET", "/static/logo.png", 200, "folder png", "image/png", "no-store"},
      {"GET", "/static/folder.css", 200, "folder{}", css, "no-store"},
      {"HEAD", "/static/folder.css", 200, "", css, "no-store"},
      {"POST", "/static/folder.css", 405, "{\"detail\":\"Method Not Allowed\"}", "application/json", ""},
      {"PUT", "/static/missing.js", 405, nullptr, "application/json", ""},
      {"GET", "/static/missing.js", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/nested", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/link.txt", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      // refused names: pages, no piece, "." and ".." pieces
      {"GET", "/static/index.html", 404, "", "", ""},
      {"GET", "/static/Page.HTM", 404, "", "", ""},
      {"GET", "/static/landing.html", 404, "", "", ""},
      {"GET", "/static/sub/INDEX.Html", 404, "", "", ""},
      {"GET", "/static/", 404, "", "", ""},
      {"GET", "/static", 404, "", "", ""},
      {"GET", "/static/x%5C..%5Capp.js", 404, "", "", ""},
      {"GET", "/static/static/", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},  // the asset "static"
      // a control character anywhere, before any other check: the 404 of an unknown path
      {"GET", "/static/index.html%00.png", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/Logo.PNG%00", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/app.js%00.css", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/folder.css%00", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"POST", "/static/folder.css%00", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/%00/../app.js", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/app%09.js", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/%1Bapp.js", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/app.js%7F", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/app.js%C2%85", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/app.js%C2%9F", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},
      {"GET", "/static/Zu%CC%88rich%C2%A0x.js", 404, "{\"detail\":\"Not Found\"}", "application/json", ""},  // no control character: just absent
  };
  auto client = s.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The request is filled in by hand because the method is data in the table; one code path then
    // covers GET, HEAD, POST, PUT and DELETE.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    const auto res = client->send(req);
    // This has to be an ASSERT, since the lines after it dereference the result, which is empty
    // when the connection fails.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body) {
      EXPECT_EQ(res->body, c.body);
    }
    // httplib gives an empty string for a header that is not there, which is why "" in the table
    // can stand for none.
    EXPECT_EQ(res->get_header_value("Content-Type"), c.media_type);
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache_control);
    // This holds for each row, the refusals and the 405 answers included, so a new early return in
    // the delivery must still set the header.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    }
  }
}

// The four targets try to leave the mount directly, after a deeper piece, with nothing behind the
// dots, and with the dots percent-encoded. The secret file really exists beside the static folder,
// so a path that escaped would find it.
TEST_F(StaticDelivery, DotDotInTheRawRequestLineIsRefused) {
  for (const char* target : {"/static/../secret.txt", "/static/a/../../secret.txt", "/static/..", "/static/%2e%2e/secret.txt"}) {
    const auto answer = raw_request(s.served->port(), target);
    // rfind with position 0 can match only at the start, so this is a prefix test on the status
    // line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << target << "\n" << answer;
    // The status alone would not show a body that leaked the file's text, so the text is searched
    // for as well.
    EXPECT_EQ(answer.find("outside the folder"), std::string::npos) << target;
  }
}

// The first request must miss before the file is written. If that miss were remembered, or the
// folder listed once at loading, the second request would still give 404.
TEST_F(StaticDelivery, AFileAddedWhileServingIsServedAtOnce) {
  auto client = s.client();
  EXPECT_EQ(client->Get("/static/late.js")->status, 404);
  s.files.write("static/late.js", "late();");
  const auto res = client->Get("/static/late.js");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "late();");
}

TEST(StaticDeliveryDamage, WrongSharesFallBackToTheFolderAndSayItOnce) {
  auto payload = testing::sealed(MEMBERS);
  // A share of the right length but with the wrong bytes gives a different key, so unsealing runs
  // and yields bytes that are not the archive. That is damage, unlike a missing share, which is an
  // error.
  payload.K2 = std::string(32, 'w');
  StaticServed s(payload);
  // The folder copy has a different text from the member of the same name, so the body shows which
  // of the two answered.
  s.files.write("static/app.js", "folder app();");
  auto client = s.client();
  for (int i = 0; i < 3; ++i) {
    const auto res = client->Get("/static/app.js");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "folder app();");
  }
  // This member exists only in the unreadable bundle and has no copy in the folder, so the
  // fallback ends in an ordinary 404.
  EXPECT_EQ(client->Get("/static/css/site.css")->status, 404);
  const auto log = s.log.str();
  EXPECT_NE(log.find("damaged"), std::string::npos);
  // The first and last positions of the word are equal only if it occurs once, although the bundle
  // was asked for four times by now.
  EXPECT_EQ(log.find("damaged"), log.rfind("damaged"));
}

// Without K1 the archive cannot be unsealed at all, and this is not treated as damage: there is no
// fallback, and both an asset and the index page answer 500.
TEST(StaticDeliveryDamage, SealedArchiveWithoutKeySharesIsAServerError) {
  auto payload = testing::sealed(MEMBERS);
  payload.K1.reset();
  StaticServed s(payload);
  auto client = s.client();
  EXPECT_EQ(client->Get("/static/app.js")->status, 500);
  EXPECT_EQ(client->Get("/")->status, 500);
}

TEST(StaticLoading, ABundleNeedsNoFolderAndNoBundleNeedsOne) {
  // The last argument keeps the folder from being created, while TORVIK_STATIC_DIR still names it.
  StaticServed bundled(testing::plain(MEMBERS), {}, false);
  auto client = bundled.client();
  EXPECT_EQ(client->Get("/static/app.js")->body, "app();");
  EXPECT_EQ(client->Get("/")->body, "<p>i</p>");
  // With the folder not there, what the bundle lacks is an unknown path, with the usual headers.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/static/missing.js";
    const auto missing = client->send(req);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // A HEAD answer has no body, yet its status and headers must match those of GET.
    EXPECT_EQ(missing->body, std::string(method) == "GET" ? "{\"detail\":\"Not Found\"}" : "");
    EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(missing->get_header_value("Content-Security-Policy").empty(), false);
  }
  // The method is judged without looking at the folder, so a name in neither place is still 405
  // for POST.
  EXPECT_EQ(client->Post("/static/missing.js", "", "text/plain")->status, 405);

  // A payload that has only the link source does not count as a bundle. With no folder either,
  // loading itself must fail, which surfaces as an exception from the StaticServed constructor.
  Payload ea_only;
  ea_only.MT5_EA = "ea";
  try {
    StaticServed neither(ea_only, {}, false);
    ADD_FAILURE() << "loaded without a bundle or a static folder";
  } catch (const std::runtime_error& e) {
    // The message has to name the folder and the problem, so that whoever starts the service can
    // tell what to create.
    EXPECT_NE(std::string(e.what()).find("static"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
}

// Loads the service with both installers and walks its routes. A pending route must still have a
// handler, and its flag must agree with is_pending_route for that name.
TEST(StaticLoading, TheRealTableLoadsWithTheStaticDeliveryAndTheAccounts) {
  torvik::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "static");
  const Environment env = {{"TORVIK_DB_PATH", (dir.path() / "store.sqlite3").string()},
                           {"TORVIK_STATIC_DIR", (dir.path() / "static").string()}};
  std::ostringstream warnings, log;
  auto app = web::load_service(env, dir.path() / "bin", warnings,
                               {[&](web::App& a) { install_static(a, env, nullptr, log); },
                                accounts::installer(env, log)});
  std::size_t built = 0;
  for (const web::Route* r : app->router().all_routes()) {
    SCOPED_TRACE(r->name);
    EXPECT_TRUE(r->handler);
    EXPECT_EQ(r->pending, web::is_pending_route(r->name));
    built += r->pending ? 0 : 1;
  }
  // The pages, health, catalogue, link source, static mount, the three documentation routes and
  // the seven account routes (Google sign-in's two included).
  EXPECT_EQ(built, 20u);
}

TEST(LinkSource, DownloadAnswersTheSourceOrItsNotFound) {
  // The source text is sealed along with the archive, so the body has to come back exactly as
  // given, final line break included.
  StaticServed with(testing::sealed(MEMBERS, "// link EA\n"));
  const auto res = with.client()->Get("/api/mt5/ea");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "// link EA\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"TORVIK_MT5_Link.mq5\"");

  // An empty source text is passed here and neither folder holds a copy, so the route has nothing
  // to send.
  StaticServed without(testing::sealed(MEMBERS));
  const auto none = without.client()->Get("/api/mt5/ea");
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "{\"detail\":\"MT5 Link EA source is unavailable\"}");
}

// Shows the order of lookup when the payload has no source: the static folder's "downloads" first,
// then "mt5" under the root. In the first case both copies exist with different texts, so the body
// proves which one won.
TEST(LinkSource, WithoutASealedSourceTheStaticThenTheRootFolderServesIt) {
  struct Case {
    const char* name;
    bool in_static, in_root;
    const char* body;
  };
  const Case cases[] = {{"static folder first", true, true, "// static copy\n"},
                        {"root folder", false, true, "// root copy\n"},
                        {"a folder named like the file is no file", false, false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticServed served(testing::sealed(MEMBERS));
    const auto& config = served.served->app->config();
    // The parent folders are made first because ofstream does not create them. The temporary
    // stream closes at the end of its statement, so the text is on disk before the request goes
    // out.
    const auto write = [](const std::filesystem::path& file, const char* text) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << text;
    };
    if (c.in_static) write(config.STATIC_DIR / "downloads" / "TORVIK_MT5_Link.mq5", "// static copy\n");
    if (c.in_root) write(config.ROOT / "mt5" / "TORVIK_MT5_Link.mq5", "// root copy\n");
    // Creates a directory at the very path where the file is expected. A test for mere existence
    // would accept it, and the expected 404 requires a check for a regular file.
    if (!c.in_static && !c.in_root) std::filesystem::create_directories(config.ROOT / "mt5" / "TORVIK_MT5_Link.mq5");
    const auto res = served.client()->Get("/api/mt5/ea");
    if (!c.body) {
      EXPECT_EQ(res->status, 404);
      continue;
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"TORVIK_MT5_Link.mq5\"");
  }
}

}  // namespace
}  // namespace torvik::service::bundle
