/*
 * Checks the pages and small public texts that the service answers outside the static mount. A
 * bundle of PAGES or a part of it is sealed into a StaticServed, and the environment passed with
 * it selects local, desktop or production behaviour. The page tests share expect_pages, which
 * reads a table row differently for each status. The others look at robots, sitemap, health and
 * the indicator catalogue, whose contents depend on the public base URL, the mode or a file under
 * the root.
 */
#include "tests/service/static/bundle_fixture.hpp"

#include <gtest/gtest.h>

namespace torvik::service::bundle {
namespace {

using testing::StaticServed;

// Each page has a text of its own, so a body shows which page was chosen. The "é" is there to show
// that text outside ASCII arrives unchanged.
const std::map<std::string, std::string> PAGES = {
    {"index.html", "<p>index é</p>"},
    {"landing.html", "<p>landing</p>"},
    {"account.html", "<p>account</p>"},
    {"learn_strategy_generator.html", "<p>generator</p>"},
    {"learn_monte_carlo.html", "<p>monte carlo</p>"},
    {"learn_pearson.html", "<p>pearson</p>"},
};

// Starts from a copy of the shared production settings and replaces only the base URL, so the
// redirects can be compared with a known address.
Environment production(std::string base = "https://quarn.example") {
  Environment env = web::testing::PRODUCTION_ENV;
  env["PUBLIC_BASE_URL"] = std::move(base);
  return env;
}

// The meaning of body depends on status: the exact body for 200 and for errors, the Location
// header for 301.
struct PageCase {
  const char* path;
  int status;
  const char* body;  // for 200; for 301 the Location
};

// Pages must come without a Cache-Control header, unlike the assets under /static/, which are sent
// with "no-store". For a redirect just the Location is compared.
void expect_pages(const StaticServed& s, const std::vector<PageCase>& cases) {
  auto client = s.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = client->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_FALSE(res->has_header("Cache-Control"));
    } else if (c.status == 301) {
      EXPECT_EQ(res->get_header_value("Location"), c.body);
    } else {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

// Both modes must give the same answers, so one table is run twice. The article names are matched
// exactly: a capital letter or an added ".html" gives the 404 for articles instead of a page.
TEST(Pages, LocalAndDesktopModesServeTheShellAndAccountPages) {
  const std::vector<PageCase> cases = {
      {"/", 200, "<p>index é</p>"},
      {"/?desktop=1", 200, "<p>index é</p>"},
      {"/app", 200, "<p>index é</p>"},
      {"/account", 200, "<p>account</p>"},
      {"/learn/strategy-generator", 200, "<p>generator</p>"},
      {"/learn/monte-carlo-validation", 200, "<p>monte carlo</p>"},
      {"/learn/pearson-correlation", 200, "<p>pearson</p>"},
      {"/learn/Strategy-Generator", 404, "{\"detail\":\"Learning article not found\"}"},
      {"/learn/strategy-generator.html", 404, "{\"detail\":\"Learning article not found\"}"},
  };
  // The temporary service lives until the end of the full expression, so it keeps running while
  // expect_pages sends its requests.
  expect_pages(StaticServed(testing::sealed(PAGES)), cases);
  expect_pages(StaticServed(testing::sealed(PAGES), {{"TORVIK_DESKTOP", "1"}}), cases);
}

// The same bundle answers "/" with the landing page here and with the index page in local mode.
// The app and account pages are not served but redirected to the account address under the base
// URL, while the articles stay in place.
TEST(Pages, ProductionServesTheLandingPageAndRedirectsTheRest) {
  StaticServed s(testing::sealed(PAGES), production("https://quarn.example"));
  expect_pages(s, {
                      {"/", 200, "<p>landing</p>"},
                      {"/app", 301, "https://quarn.example/account/"},
                      {"/account", 301, "https://quarn.example/account/"},
                      {"/learn/pearson-correlation", 200, "<p>pearson</p>"},
                  });
}

TEST(Pages, APageMissingFromTheBundleComesFromTheFolder) {
  // The bundle opens without trouble but lacks the articles, and its account page is two bytes
  // that are not valid UTF-8. The test thus separates a missing page, which may come from the
  // folder, from one that is present but unreadable.
  StaticServed s(testing::sealed({{"index.html", "<p>bundle</p>"}, {"account.html", std::string("\xff\xfe", 2)}}));
  s.files.write("static/learn_pearson.html", "<p>folder pearson</p>");
  auto client = s.client();
  const auto folder = client->Get("/learn/pearson-correlation");
  EXPECT_EQ(folder->status, 200);
  EXPECT_EQ(folder->body, "<p>folder pearson</p>");
  EXPECT_EQ(folder->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // A known article whose page is in neither place is a fault of the installation, so it answers
  // 500 and not the 404 given to an unknown article name.
  EXPECT_EQ(client->Get("/learn/monte-carlo-validation")->status, 500);  // nowhere
  const auto bad_utf8 = client->Get("/account");
  EXPECT_EQ(bad_utf8->status, 500);
  EXPECT_EQ(bad_utf8->body, "Internal Server Error");
}

TEST(PublicTexts, RobotsAndSitemapNameThePublicBaseUrl) {
  for (const auto& [env, base] : std::vector<std::pair<Environment, std::string>>{
           {{}, "http://127.0.0.1:8765"}, {{{"PUBLIC_BASE_URL", "https://quarn.example//"}}, "https://quarn.example"}}) {
    StaticServed s(testing::sealed(PAGES), env);
    auto client = s.client();
    const auto robots = client->Get("/robots.txt");
    EXPECT_EQ(robots->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(robots->body, "User-agent: *\nAllow: /\nDisallow: /api/\nDisallow: /account\nDisallow: /app\nSitemap: " +
                                base + "/sitemap.xml\n");
    const auto sitemap = client->Get("/sitemap.xml");
    EXPECT_EQ(sitemap->get_header_value("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(sitemap->body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
              "<url><loc>" + base + "/</loc></url><url><loc>" + base + "/learn/strategy-generator</loc></url>"
              "<url><loc>" + base + "/learn/monte-carlo-validation</loc></url><url><loc>" + base +
              "/learn/pearson-correlation</loc></url></urlset>");
  }
}

TEST(PublicTexts, HealthPerModeWithThatModesHeaders) {
  // Desktop reports "local" like the plain mode. Strict-Transport-Security is expected for the
  // hosted mode alone, whereas X-Frame-Options is the same in all three rows.
  const std::vector<std::tuple<Environment, std::string, bool>> modes = {
      {{}, "local", false}, {{{"TORVIK_DESKTOP", "1"}}, "local", false}, {production(), "hosted", true}};
  for (const auto& [env, mode, strict] : modes) {
    SCOPED_TRACE(mode);
    StaticServed s(testing::sealed(PAGES), env);
    const auto res = s.client()->Get("/api/health");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"status\":\"ok\",\"product\":\"TORVIK Quarn\",\"version\":\"0.2.0\",\"deployment_mode\":\"" +
                             mode + "\"}");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->has_header("Strict-Transport-Security"), strict);
  }
}

// Uses one running service for three states of the catalogue path: nothing there, a directory and
// a file. The answer must follow each change, so the path has to be looked at on each request.
TEST(PublicTexts, IndicatorCatalogPresentAndAbsent) {
  StaticServed s(testing::sealed(PAGES));
  auto client = s.client();
  const auto absent = client->Get("/api/indicators/catalog");
  EXPECT_EQ(absent->status, 404);
  EXPECT_EQ(absent->body, "{\"detail\":\"Indicator registry is unavailable\"}");
  const auto root = s.served->app->config().ROOT;
  std::filesystem::create_directories(root / "output" / "research" / "IndicatorsCatalog.md");  // a folder, not a file
  EXPECT_EQ(client->Get("/api/indicators/catalog")->status, 404);
  // The empty directory has to go first, since a file cannot be opened for writing under a name
  // that a directory holds.
  std::filesystem::remove(root / "output" / "research" / "IndicatorsCatalog.md");
  std::ofstream(root / "output" / "research" / "IndicatorsCatalog.md") << "# Indicators\n";
  const auto present = client->Get("/api/indicators/catalog");
  EXPECT_EQ(present->status, 200);
  EXPECT_EQ(present->body, "# Indicators\n");
  EXPECT_EQ(present->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(present->get_header_value("Content-Disposition"), "attachment; filename=\"TORVIK_Quarn_IndicatorsCatalog.md\"");
}

}  // namespace
}  // namespace torvik::service::bundle
