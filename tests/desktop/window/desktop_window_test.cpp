// The built program's desktop command in a real window under Xvfb, with a temporary home, data
// root and XDG folders, and an outside payload holding a test page. The page reports what it saw
// by opening an outside address, which reaches the recording default browser of the test's XDG
// folders; the test then talks to the service itself, starts a second instance and stops the
// first with SIGTERM.
#include "service/core/database.hpp"
#include "service/web/app.hpp"
#include "tests/desktop/window/desktop_rig.hpp"
#include "tests/support/random_walk.hpp"
#include "tests/support/serve_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

namespace torvik::desktop {
namespace {

using namespace testing;

const char* const kReportingPage = R"(<!doctype html>
<html><head><title>desktop test</title></head><body>
<a id="outside" href="https://outside.example/link?x=1">outside</a>
<a id="other-port" href="http://127.0.0.1:65001/other">another loopback origin</a>
<script>
const wait = (ms) => new Promise((done) => setTimeout(done, ms));
(async () => {
  const report = {};
  try {
    const info = await window.torvikDesktop.get_desktop_info();
    report.version = info.version;
    report.data = info.data_location;
    report.health = (await fetch('/api/health')).status;
    report.post = (await fetch('/api/runs', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})).status;
    const refused = await window.torvikDesktop.open_external('https://elsewhere.example/');
    report.refused = refused.ok === false ? refused.message : 'opened';
    try {
      await window.torvikDesktop.open_external('https://torvik-quarn.com:99999/');
      report.rejected = 'settled';
    } catch (e) {
      report.rejected = e.message;
    }
    report.cookie_visible = document.cookie.includes('torvik_launch');
    location.href = 'mailto:someone@example.org';
    await wait(300);
    document.getElementById('outside').click();
    await wait(300);
    document.getElementById('other-port').click();
    await wait(300);
  } catch (e) {
    report.error = String(e);
  }
  location.href = 'https://report.example/?' + new URLSearchParams(report);
})();
</script></body></html>)";

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), params);
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

TEST(DesktopWindow, ThePageDrivesTheServiceThroughTheWindowAndNothingElseDoes) {
  Xvfb x;
  Home h;
  const auto env = h.env(x.display(), payload_with_page(kReportingPage));
  Child desktop({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "first");
  ASSERT_TRUE(eventually([&] { return served_port(desktop) > 0; })) << desktop.errors();
  const int port = served_port(desktop);

  // What the page saw, reported through the outside address it opened last.
  std::string report_url;
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : h.opened_addresses()) {
      if (a.rfind("https://report.example/", 0) == 0) report_url = a;
    }
    return !report_url.empty();
  })) << desktop.errors();
  const auto report = query_of(report_url);
  EXPECT_EQ(report.count("error"), 0u) << report_url;
  EXPECT_EQ(report.at("version"), "0.2.0");
  EXPECT_EQ(report.at("data"), (h.data_root / "data").string());
  EXPECT_EQ(report.at("health"), "200");
  EXPECT_EQ(report.at("post"), "422");  // past the window gate, refused by the request model
  EXPECT_EQ(report.at("refused"), "This secure website is not allowed to open from the desktop app.");
  EXPECT_EQ(report.at("cookie_visible"), "false");  // HttpOnly
  EXPECT_EQ(report.at("rejected"), "Port could not be cast to integer value as '99999'");  // a failed call
  // The outside link went to the browser, and so did another port of this machine (another
  // origin); the mailto address was dropped.
  const auto opened = h.opened_addresses();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "https://outside.example/link?x=1"), opened.end());
  EXPECT_NE(std::find(opened.begin(), opened.end(), "http://127.0.0.1:65001/other"), opened.end());
  for (const auto& a : opened) EXPECT_EQ(a.rfind("mailto:", 0), std::string::npos) << a;

  // Anything but the window is refused at /api/, reads and plain-text posts alike.
  httplib::Client outside("127.0.0.1", port);
  const std::string refused = std::string(R"({"detail":")") + service::web::kNotFromWindow + "\"}";
  auto get = outside.Get("/api/health");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 403);
  EXPECT_EQ(get->body, refused);
  auto post = outside.Post("/api/runs", "{}", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);

  // The window module lives in the desktop process only: serve maps no toolkit.
  const std::string desktop_maps = mapped_files(desktop.pid);
  EXPECT_NE(desktop_maps.find("torvik-quarn-window.so"), std::string::npos);
  EXPECT_NE(desktop_maps.find("libwebkit2gtk-4.1"), std::string::npos);
  {
    torvik::testing::ServeProcess serve(TORVIK_QUARN_EXE);
    const std::string serve_maps = mapped_files(serve.pid());
    EXPECT_FALSE(serve_maps.empty());
    for (const char* library : {"torvik-quarn-window", "libwebkit2gtk", "libgtk-3"}) {
      EXPECT_EQ(serve_maps.find(library), std::string::npos) << library;
    }
  }

  // A second start ends quietly and at once, before the service loads.
  const auto database_before = fs::last_write_time(h.data_root / "torvik_quarn.sqlite3");
  Child second({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "second");
  EXPECT_EQ(second.wait(20s), 0) << second.errors();
  EXPECT_EQ(second.errors(), "");
  EXPECT_EQ(fs::last_write_time(h.data_root / "torvik_quarn.sqlite3"), database_before);

  // SIGTERM closes the window and ends the first with status 0.
  ASSERT_EQ(::kill(desktop.pid, SIGTERM), 0);
  EXPECT_EQ(desktop.wait(20s), 0) << desktop.errors();
  EXPECT_NE(desktop.errors().find("first page paint "), std::string::npos);
}

TEST(DesktopWindow, CloseAppFromThePageClosesTheWindowAndEndsTheProgram) {
  Xvfb x;
  Home h;
  Child desktop({TORVIK_QUARN_EXE, "desktop"},
                h.env(x.display(), payload_with_page("<!doctype html><script>"
                                                     "window.torvikDesktop.get_desktop_info()"
                                                     ".then(() => window.torvikDesktop.close_app());"
                                                     "</script>")),
                h.dir.path(), "closing");
  EXPECT_EQ(desktop.wait(30s), 0) << desktop.errors();
  EXPECT_NE(desktop.errors().find("first page paint "), std::string::npos) << desktop.errors();
  EXPECT_EQ(desktop.errors().find("could not start"), std::string::npos) << desktop.errors();
}

// Disabled: a page can start a run in desktop mode only once the desktop sign-in answers the
// runs routes' identity (the account service link); until then create_run answers 501 here.
// The close's effect on runs is covered in process by DesktopClose.
TEST(DesktopWindow, DISABLED_ClosingWhileARunExecutesLeavesItsRowCancelled) {
  Xvfb x;
  Home h;
  fs::create_directories(h.data_root / "data");
  torvik::testing::write_random_walk_file(h.data_root / "data" / "XAUUSD_M1.csv",
                                          torvik::testing::generate_random_walk({.seed = 7, .minutes = 20'000}));
  const char* const page = R"(<!doctype html><script>
(async () => {
  const r = await fetch('/api/runs', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                      body: JSON.stringify({dataset: 'XAUUSD_M1.csv'})});
  const run = await r.json();
  for (;;) {
    const s = await (await fetch('/api/runs/' + run.run_id)).json();
    if (s.status === 'running') break;
    await new Promise((done) => setTimeout(done, 50));
  }
  location.href = 'https://report.example/?run=' + run.run_id;
  setTimeout(() => window.torvikDesktop.close_app(), 300);
})();
</script>)";
  Child desktop({TORVIK_QUARN_EXE, "desktop"}, h.env(x.display(), payload_with_page(page)), h.dir.path(), "run");
  std::string run_id;
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : h.opened_addresses()) {
      if (a.rfind("https://report.example/?run=", 0) == 0) run_id = a.substr(a.find('=') + 1);
    }
    return !run_id.empty();
  })) << desktop.errors();
  EXPECT_EQ(desktop.wait(30s), 0) << desktop.errors();
  const std::string status = service::db(h.data_root / "torvik_quarn.sqlite3", [&](service::DatabaseConnection& c) {
    auto rows = c.execute("SELECT status FROM runs WHERE id=?", {run_id});
    return rows.empty() ? std::string("(none)") : rows[0].text("status");
  });
  EXPECT_EQ(status, "cancelled");
}

TEST(DesktopWindow, WithoutADisplayAStartFailureGoesToStandardError) {
  Home h;
  const fs::path exe_folder = fs::canonical(TORVIK_QUARN_EXE).parent_path();
  service::bundle::Payload no_interface;
  no_interface.MT5_EA = "// only the link source";
  const struct {
    const char* what;
    std::string payload;
    std::string message;
  } cases[] = {
      {"no interface and no static folder", service::bundle::encode_payload(no_interface),
       "The bundled application UI is missing: " + (exe_folder / "torvik_quarn" / "static").string() +
           ". Copy the complete portable folder and keep its subfolders together."},
      {"an interface but no display", payload_with_page("<!doctype html>"),
       "No display could be opened for the window (DISPLAY unset, WAYLAND_DISPLAY unset)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Child desktop({TORVIK_QUARN_EXE, "desktop"}, h.env(std::nullopt, k.payload), h.dir.path(), "nodisplay");
    EXPECT_EQ(desktop.wait(20s), 1);
    const std::string err = desktop.errors();
    EXPECT_NE(err.find("TORVIK Quarn could not start.\n\n"), std::string::npos) << err;
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(h.data_root / "torvik_quarn.sqlite3"));
  }
}

}  // namespace
}  // namespace torvik::desktop
