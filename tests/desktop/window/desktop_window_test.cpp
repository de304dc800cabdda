// The built program's desktop command in a real window under Xvfb, with a temporary home, data
// root and XDG folders, and an outside payload holding a test page. The page reports what it saw
// by opening an outside address, which reaches the recording default browser of the test's XDG
// folders; the test then talks to the service itself, starts a second instance and stops the
// first with SIGTERM. A page signed in to an account service (the real one behind a TLS front)
// runs a search and closes the window; stop signals come while the start-up is held at a known
// point; the save dialog is a stand-in that answers from a file.
#include "desktop/launcher/launcher.hpp"
#include "service/core/database.hpp"
#include "service/web/app.hpp"
#include "tests/desktop/window/desktop_rig.hpp"
#include "tests/service/accounts/serve_fixture.hpp"
#include "tests/support/random_walk.hpp"
#include "tests/support/serve_process.hpp"
#include "tests/support/tls_front.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

namespace torvik::desktop {
namespace {

using namespace testing;
namespace accounts = service::accounts;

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

// The account service a desktop window signs in to: the real `torvik-quarn serve` in production
// mode behind the stunnel TLS front, holding one confirmed account.
struct AccountService {
  TempDir dir;
  fs::path folder = made(dir.path() / "account");
  accounts::testing::Service service{accounts::testing::production_env(folder), folder};
  torvik::testing::TlsFront front{service.port(), dir.path() / "front"};

  AccountService(const std::string& email, const std::string& password) {
    accounts::testing::Store{folder / "store.sqlite3"}.confirmed(email, password);
  }
  static fs::path made(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  // The desktop's settings that point it at this service.
  void serve(std::map<std::string, std::string>& env) const {
    env["TORVIK_ACCOUNT_API_URL"] = front.url();
    env["TORVIK_CA_FILE"] = front.ca_file().string();
  }
};

TEST(DesktopWindow, ClosingWhileARunExecutesLeavesItsRowCancelled) {
  AccountService accounts("ann@example.com", "correct horse battery");
  Xvfb x;
  Home h;
  fs::create_directories(h.data_root / "data");
  torvik::testing::write_random_walk_file(h.data_root / "data" / "XAUUSD_M1.csv",
                                          torvik::testing::generate_random_walk({.seed = 7, .minutes = 20'000}));
  // Signs in, starts a run with the session's CSRF token, waits until it runs, reports and
  // closes the window (also when something went wrong, so the test ends at once).
  const char* const page = R"(<!doctype html><script>
const wait = (ms) => new Promise((done) => setTimeout(done, ms));
const csrf = () => (document.cookie.match(/(?:^|; )tq_csrf=([^;]*)/) || [])[1] || '';
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body),
    headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf()}});
(async () => {
  const report = {};
  try {
    report.login = (await post('/api/auth/login', {email: 'ann@example.com', password: 'correct horse battery'})).status;
    const created = await post('/api/runs', {dataset: 'XAUUSD_M1.csv'});
    report.create = created.status;
    const run = await created.json();
    report.run = run.run_id;
    for (let i = 0; i < 600 && report.status !== 'running'; ++i) {
      report.status = (await (await fetch('/api/runs/' + run.run_id)).json()).status;
      if (['completed', 'failed', 'cancelled'].includes(report.status)) break;
      await wait(25);
    }
  } catch (e) {
    report.error = String(e);
  }
  location.href = 'https://report.example/?' + new URLSearchParams(report);
  await wait(200);  // lets the report out before the window goes; nothing waits on it
  window.torvikDesktop.close_app();
})();
</script>)";
  auto env = h.env(x.display(), payload_with_page(page));
  accounts.serve(env);
  Child desktop({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "run");
  EXPECT_EQ(desktop.wait(30s), 0) << desktop.errors();
  std::string report;
  for (const auto& a : h.opened_addresses()) {
    if (a.rfind("https://report.example/", 0) == 0) report = a;
  }
  // The row the next start finds: the run was running when the window closed, and is cancelled.
  const auto rows = service::db(h.data_root / "torvik_quarn.sqlite3", [&](service::DatabaseConnection& c) {
    return c.execute("SELECT id, status, owner_email FROM runs", {});
  });
  ASSERT_EQ(rows.size(), 1u) << report << "\n" << desktop.errors();
  EXPECT_EQ(rows[0].text("status"), "cancelled") << report;
  EXPECT_EQ(rows[0].text("owner_email"), "ann@example.com");
  if (!report.empty()) {
    const auto seen = query_of(report);
    EXPECT_EQ(seen.count("error"), 0u) << report;
    EXPECT_EQ(seen.at("run"), rows[0].text("id"));
    EXPECT_EQ(seen.at("status"), "running");
  }
}

TEST(DesktopWindow, AStopSignalWhileTheProgramStartsEndsItWithZero) {
  Xvfb x;
  // Held right after the service answers, and right before the window platform runs (where the
  // window's own handlers are not in yet): SIGTERM there, then the start-up goes on.
  for (const std::string stage : {"serving", "window"}) {
    SCOPED_TRACE(stage);
    Home h;
    const fs::path hold = h.dir.path() / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    auto env = h.env(x.display(), payload_with_page("<!doctype html><p>never shown</p>"));
    env[kHoldVariable] = stage + ":" + hold.string();
    Child desktop({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "held");
    // A writer can open the fifo once the program holds its other end.
    int writer = -1;
    ASSERT_TRUE(eventually([&] {
      writer = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0 || desktop.wait(0ms).has_value();
    })) << desktop.errors();
    ASSERT_GE(writer, 0) << desktop.errors();
    ASSERT_EQ(::kill(desktop.pid, SIGTERM), 0);
    ::close(writer);
    EXPECT_EQ(desktop.wait(20s), 0) << desktop.errors();
    const std::string err = desktop.errors();
    EXPECT_NE(err.find("serving on "), std::string::npos) << err;
    EXPECT_NE(err.find(stage == "serving" ? "SIGTERM came before the window opened"
                                          : "a stop signal came before the window opened"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("window open "), std::string::npos) << err;
    EXPECT_EQ(err.find("could not start"), std::string::npos) << err;
  }
}

// The save dialog's stand-in: what it was asked, and each name's answers in their order.
struct SaveDialog {
  fs::path folder;
  explicit SaveDialog(const fs::path& f) : folder(f) { fs::create_directories(folder); }
  void answer(const std::vector<std::pair<std::string, std::string>>& answers) const {
    std::ofstream out(folder / "answers.txt");
    for (const auto& [name, path] : answers) out << name << "\t" << path << "\n";
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> lines;
    std::ifstream in(folder / "asked.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST(DesktopWindow, SavesGoWhereTheSaveDialogSaysUnderTheServersNameAndNowhereOnCancel) {
  // Bytes a text conversion would change.
  const std::string link_source = "// TORVIK link\r\n// caf\xc3\xa9\r\n\x01\x7f end";
  const std::string kLinkEa = "TORVIK_MT5_Link.mq5";
  struct Case {
    const char* what;
    const char* script;  // what the page does once loaded
    std::vector<std::pair<std::string, std::string>> answers;  // path names relative to saved/
    std::vector<std::string> asked;
    std::map<std::string, std::string> saved;
  };
  const Case cases[] = {
      {"the bridge's save, saved then cancelled, then a download link as the interface has it",
       R"(await window.torvikDesktop.save_mt5_link_ea();
          await window.torvikDesktop.save_mt5_link_ea();
          const link = Object.assign(document.createElement('a'), {href: '/api/mt5/ea', download: ''});
          document.body.append(link);
          link.click();)",
       {{kLinkEa, "bridge.mq5"}, {kLinkEa, ""}, {kLinkEa, "download.mq5"}},
       // The bridge's dialog offers its file type; the download's name is the server's header's.
       {kLinkEa + "\tMQL5 source (*.mq5)", kLinkEa + "\tMQL5 source (*.mq5)", kLinkEa + "\t"},
       {{"bridge.mq5", link_source}, {"download.mq5", link_source}}},
      {"a page opening a file of no known type, cancelled", "location.href = '/static/report.bin';",
       {{"report.bin", ""}},
       {"report.bin\t"},
       {}},
  };
  Xvfb x;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Home h;
    const fs::path saved = h.dir.path() / "saved";
    fs::create_directories(saved);
    SaveDialog dialog(h.dir.path() / "dialog");
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& [name, path] : k.answers) answers.emplace_back(name, path.empty() ? "" : (saved / path).string());
    dialog.answer(answers);
    const std::string page = std::string("<!doctype html><body><script>(async () => {") + k.script + "})();</script></body>";
    auto env = h.env(x.display(), payload_with({{"index.html", page}, {"report.bin", std::string("\x00\x01 bytes", 8)}},
                                               link_source));
    env[kSaveDialogStandIn] = dialog.folder.string();
    Child desktop({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "saving");
    const auto all_saved = [&] {
      for (const auto& [name, bytes] : k.saved) {
        if (!fs::exists(saved / name) || read_file(saved / name) != bytes) return false;
      }
      return true;
    };
    EXPECT_TRUE(eventually([&] { return dialog.asked().size() >= k.asked.size() && all_saved(); }))
        << desktop.errors();
    EXPECT_EQ(dialog.asked(), k.asked);
    ASSERT_EQ(::kill(desktop.pid, SIGTERM), 0);
    EXPECT_EQ(desktop.wait(20s), 0) << desktop.errors();
    // Read once the program has ended: what it saved, and nothing where a cancel was answered,
    // neither under a proposed name nor as a partial download.
    std::map<std::string, std::string> in_saved;
    for (const auto& entry : fs::directory_iterator(saved)) in_saved[entry.path().filename()] = read_file(entry.path());
    EXPECT_EQ(in_saved, k.saved);
    for (const auto& entry : fs::recursive_directory_iterator(h.dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find("TORVIK_MT5_Link") == std::string::npos && name.find("report.bin") == std::string::npos &&
                  name.find(".download") == std::string::npos)
          << entry.path();
    }
  }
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
