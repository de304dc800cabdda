// DesktopApi's replies: desktop facts, outside sites, the link expert advisor, and the update
// steps against the signed feed on the loopback HTTPS fake.
#include "desktop/bridge/bridge.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::sha256_hex;
using testing::UpdateFeed;

using testing::read_file;

// A window whose close is seen and whose save dialog answers what the test sets.
struct FakeWindow {
  // Guards closes, since the close callback may run on another thread than the one waiting in
  // closed_within.
  std::mutex mutex;
  std::condition_variable cv;
  int closes = 0;
  std::vector<SaveDialogRequest> dialogs;
  // Called for each dialog. No value or an empty list stands for a cancelled dialog, and a test
  // may also return paths or throw.
  std::function<std::optional<std::vector<std::string>>()> answer = [] { return std::nullopt; };

  // Both callbacks hold a pointer to this object, so they may be called only while the FakeWindow
  // lives.
  DesktopWindow window() {
    return {.save_dialog =
                [this](const SaveDialogRequest& r) {
                  dialogs.push_back(r);
                  return answer();
                },
            .close =
                [this] {
                  std::lock_guard lock(mutex);
                  ++closes;
                  cv.notify_all();
                }};
  }
  // The count is checked before waiting, so a close that came before this call is seen too. False
  // means none came within the limit.
  bool closed_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, wait, [this] { return closes > 0; });
  }
};

// The order of the members matters: api is built from feed and config and its seams read the
// others, so it comes last and is destroyed first.
struct Desktop : ::testing::Test {
  UpdateFeed feed;
  testing::TempDir config;
  // Read through a seam at each call, so a test can switch it after api has been built.
  std::atomic<bool> packaged{false};
  std::vector<std::string> opened;
  std::optional<std::string> link = std::string("// link EA\n");
  DesktopApi api{feed.root.path(), seams()};

  // Captures the fixture and not its values, so later changes to packaged and link are seen. The
  // feed's own public key makes its signatures verify, and the key file with the keyring off keeps
  // the tests away from the user's keyring.
  DesktopSeams seams() {
    return {.is_packaged = [this] { return packaged.load(); },
            .open_browser =
                [this](const std::string& url) {
                  // The address steers the fake: one containing "throw" fails before it is
                  // recorded, while one containing "refuse" is recorded and then reported as not
                  // opened.
                  if (url.find("throw") != std::string::npos) throw std::runtime_error("no browser");
                  opened.push_back(url);
                  return url.find("refuse") == std::string::npos;
                },
            .link_source = [this] { return link; },
            .updates = {.public_key_pem = feed.key.public_pem()},
            .protector = {.key_file = config.path() / "login.key", .use_keyring = false}};
  }
  // Replies are compared as whole text, so the order of the keys, the spacing and the escapes are
  // checked along with the values.
  static std::string text(const Json& j) { return json::dumps(j); }
};

TEST_F(Desktop, DesktopFactsFollowThePackagedTestAndTheSettings) {
  // Written after the fixture has built api, so false can reach the reply only if the settings are
  // read later than construction.
  feed.root.write("settings.json", "{\"auto_update\": false}");
  EXPECT_EQ(text(api.get_desktop_info()),
            "{\"desktop\": true, \"version\": \"0.2.0\", \"channel\": \"stable\", \"store_managed\": false, "
            "\"auto_update\": false, \"update_manifest_url\": \"" + feed.manifest_url() +
                "\", \"update_url_pinned_by_build\": true, \"data_location\": \"" + (feed.root.path() / "data").string() +
                "\"}");
  // The same api now answers as a store install: the feed address is empty and no longer pinned,
  // while auto_update still comes from the settings file.
  packaged = true;
  EXPECT_EQ(text(api.get_desktop_info()),
            "{\"desktop\": true, \"version\": \"0.2.0\", \"channel\": \"microsoft-store\", \"store_managed\": true, "
            "\"auto_update\": false, \"update_manifest_url\": \"\", \"update_url_pinned_by_build\": false, "
            "\"data_location\": \"" + (feed.root.path() / "data").string() + "\"}");
}

TEST_F(Desktop, OutsideSitesOnlyFromTheAllowList) {
  const std::string refused = "{\"ok\": false, \"message\": \"This secure website is not allowed to open from the desktop app.\"}";
  struct Case {
    Json url;
    std::string reply;
    std::string opened;  // what reached the browser
  };
  // The accepted rows show that only the scheme is rewritten: HTTPS becomes https, while the
  // host's capitals, the explicit 443, the query and the fragment reach the browser as given. The
  // refused rows place an allowed name where it is not the host, such as a prefix, a query or user
  // info, or use another scheme, port, subdomain, a backslash, white space or a value that is not
  // text.
  const Case cases[] = {
      {"https://torvik-quarn.com/pricing?x=1#a", "{\"ok\": true}", "https://torvik-quarn.com/pricing?x=1#a"},
      {"HTTPS://WWW.TORVIK-QUARN.COM:443/a", "{\"ok\": true}", "https://WWW.TORVIK-QUARN.COM:443/a"},
      {"https://quarnfunded.com", "{\"ok\": true}", "https://quarnfunded.com"},
      {"https://www.quarnfunded.com/refuse", "{\"ok\": false}", "https://www.quarnfunded.com/refuse"},
      {"https://torvik-quarn.com/throw", "{\"ok\": false, \"message\": \"Could not open the website in your browser: no browser\"}", ""},
      {"http://torvik-quarn.com/", refused, ""},
      {"https://shop.torvik-quarn.com/", refused, ""},
      {"https://torvik-quarn.com.evil.example/", refused, ""},
      {"https://evil.example/?torvik-quarn.com", refused, ""},
      {"https://torvik-quarn.com@evil.example/", refused, ""},
      {"https://evil.example@torvik-quarn.com/", refused, ""},
      {"https://evil.example\\@torvik-quarn.com/", refused, ""},
      {"https://torvik-quarn.com\\.evil.example/", refused, ""},
      {"https://torvik-quarn.com/a b", refused, ""},
      {"https://torvik-quarn.com\t/", refused, ""},
      {"https://torvik-quarn.com:8443/", refused, ""},
      {"javascript:alert(1)", refused, ""},
      {"", refused, ""},
      {42, refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.url));
    opened.clear();
    EXPECT_EQ(text(api.open_external(c.url)), c.reply);
    // An empty expectation means nothing was recorded. opened.empty() is tested first, so the row
    // with the number 42 does not reach get<std::string>(), which throws for a number.
    if (c.opened.empty()) {
      EXPECT_TRUE(opened.empty() || c.url.get<std::string>().find("throw") != std::string::npos);
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    }
  }
  // A port that cannot be parsed, being above 65535 or not a number, fails the call itself, unlike
  // 8443 in the table, which gets the ordinary refusal reply.
  EXPECT_THROW(api.open_external("https://torvik-quarn.com:99999/"), BridgeCallError);
  EXPECT_THROW(api.open_external("https://torvik-quarn.com:x/"), BridgeCallError);
}

TEST_F(Desktop, SavingTheLinkEa) {
  const fs::path target = feed.root.path() / "chosen.mq5";
  // No window has been set yet, so there is no dialog to ask.
  EXPECT_EQ(text(api.save_mt5_link_ea()), "{\"ok\": false, \"message\": \"The desktop save dialog is unavailable.\"}");
  FakeWindow w;
  api.set_window(w.window());
  EXPECT_EQ(text(api.save_mt5_link_ea()), "{\"ok\": false, \"cancelled\": true}");
  ASSERT_EQ(w.dialogs.size(), 1u);
  EXPECT_EQ(w.dialogs[0].file_name, "TORVIK_MT5_Link.mq5");
  EXPECT_EQ(w.dialogs[0].file_types, std::vector<std::string>{"MQL5 source (*.mq5)"});
  // A dialog that returns an empty list counts as cancelled, just like one that returns no value.
  w.answer = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(text(api.save_mt5_link_ea()), "{\"ok\": false, \"cancelled\": true}");
  EXPECT_FALSE(fs::exists(target));

  // The old text has 24 characters and the new one 11, so a write that did not truncate would
  // leave a tail behind. The temporary stream is closed at the end of this statement, before the
  // save.
  std::ofstream(target) << "older and longer content";
  // Only the first path is used; the second must have no effect.
  w.answer = [&] { return std::vector<std::string>{target.string(), "/ignored"}; };
  EXPECT_EQ(text(api.save_mt5_link_ea()), "{\"ok\": true}");
  EXPECT_EQ(read_file(target), "// link EA\n");

  // The folder does not exist, so the write fails. Only the start of the message is compared, as
  // the path after it changes with each run.
  w.answer = [&] { return std::vector<std::string>{(feed.root.path() / "no" / "such.mq5").string()}; };
  EXPECT_EQ(text(api.save_mt5_link_ea()).rfind("{\"ok\": false, \"message\": \"Could not save the MT5 Link EA: Could not write ", 0), 0u);
  w.answer = []() -> std::optional<std::vector<std::string>> { throw std::runtime_error("dialog gone"); };
  EXPECT_EQ(text(api.save_mt5_link_ea()), "{\"ok\": false, \"message\": \"Could not save the MT5 Link EA: dialog gone\"}");

  // A missing source and an empty one get the same reply, so an empty file is never saved as the
  // EA.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    link = none;
    EXPECT_EQ(text(api.save_mt5_link_ea()), "{\"ok\": false, \"message\": \"The bundled MT5 Link EA is unavailable.\"}");
  }
  // A link source that throws makes the call fail with BridgeCallError, while a dialog that
  // throws, as above, becomes a reply. The seams are fixed at construction, hence the second api.
  DesktopSeams broken = seams();
  broken.link_source = []() -> std::optional<std::string> { throw std::runtime_error("payload damaged"); };
  DesktopApi failing(feed.root.path(), broken);
  EXPECT_THROW(failing.save_mt5_link_ea(), BridgeCallError);
}

TEST_F(Desktop, APackagedInstallNeverTouchesTheFeed) {
  packaged = true;
  EXPECT_EQ(text(api.check_for_updates()),
            "{\"ok\": true, \"configured\": true, \"update_available\": false, \"message\": \"Updates for this "
            "installation are delivered through Microsoft Store.\"}");
  EXPECT_EQ(text(api.download_update()), "{\"ok\": false, \"message\": \"Microsoft Store manages updates for this installation.\"}");
  EXPECT_EQ(text(api.install_update()), "{\"ok\": false, \"message\": \"Open Microsoft Store and choose Library > Get updates.\"}");
  EXPECT_EQ(text(api.save_update_settings(true, "https://x.example/m.json")),
            "{\"ok\": false, \"message\": \"Microsoft Store manages updates for this installation.\"}");
  // The replies alone would not show this: the fake host saw no request at all, and the refused
  // save left no settings file.
  EXPECT_TRUE(feed.host.requests().empty());
  EXPECT_FALSE(fs::exists(feed.root.path() / "settings.json"));
}

TEST_F(Desktop, UpdateSettingsAndTheCheckRecord) {
  ::unsetenv(kUpdateUrlSetting);
  // With kUpdateUrlSetting removed just above, the saved address takes effect and is reported as
  // not pinned.
  EXPECT_EQ(text(api.save_update_settings(false, feed.manifest_url())),
            "{\"ok\": true, \"auto_update\": false, \"update_manifest_url\": \"" + feed.manifest_url() +
                "\", \"update_url_pinned_by_build\": false}");
  // The refused save must change nothing: auto_update is still false in the record checked below,
  // although this call asked for true.
  EXPECT_EQ(text(api.save_update_settings(true, "http://x.example/m.json")),
            "{\"ok\": false, \"message\": \"Update feed URL must use HTTPS\"}");
  // Offers the version already running, so there is no update. The hash only needs the 64 hex
  // digits of a SHA-256, as nothing is downloaded.
  feed.publish(UpdateFeed::manifest("0.2.0", feed.installer_url(), std::string(64, 'a')));
  const Json record = api.check_for_updates();
  EXPECT_FALSE(record.contains("ok"));
  EXPECT_EQ(record["message"], "TORVIK Quarn is up to date.");
  EXPECT_EQ(record["auto_update"], false);
  // With nothing to install, both steps pass on the message of the check.
  EXPECT_EQ(text(api.download_update()), "{\"ok\": false, \"message\": \"TORVIK Quarn is up to date.\"}");
  EXPECT_EQ(text(api.install_update()), "{\"ok\": false, \"message\": \"TORVIK Quarn is up to date.\"}");
}

TEST_F(Desktop, DownloadThenInstallReusesTheVerifiedInstaller) {
  const fs::path record = feed.root.path() / "installer-ran.txt";
  // The installer is a shell script that writes its arguments to a file, which lets the test see
  // both that it ran and how it was called.
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n";
  feed.offer("0.3.0", installer);
  EXPECT_EQ(text(api.download_update()),
            "{\"ok\": true, \"version\": \"0.3.0\", \"message\": \"Version 0.3.0 is ready. Restart TORVIK Quarn to install it.\"}");
  EXPECT_EQ(feed.host.hits("/setup.run"), 1u);

  FakeWindow w;
  api.set_window(w.window());
  // Without kDesktopSetting the install is refused even though a verified installer is waiting,
  // and the window must stay open.
  const std::string not_desktop = text(api.install_update());
  EXPECT_EQ(not_desktop, "{\"ok\": false, \"message\": \"Update could not be installed: Updates can only be installed by the Windows desktop app\"}");

  ::setenv(kDesktopSetting, "1", 1);
  EXPECT_EQ(text(api.install_update()),
            "{\"ok\": true, \"version\": \"0.3.0\", \"message\": \"Verified update downloaded. Restarting TORVIK Quarn to install it\\u2026\"}");
  EXPECT_EQ(feed.host.hits("/setup.run"), 1u);  // reused, not fetched again
  // The close may come after the reply, so the test waits for it instead of reading the count at
  // once.
  EXPECT_TRUE(w.closed_within(5s));
  // The shell creates the file before echo fills it, so the loop waits for content, for at most
  // 500 turns of 10 ms, or 5 s.
  for (int i = 0; i < 500 && read_file(record).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(record), "/SILENT /SUPPRESSMSGBOXES /NORESTART /SP-\n");
  EXPECT_EQ(w.closes, 1);  // the refused install did not close the window
}

TEST_F(Desktop, DownloadFailuresCarryTheirText) {
  // The manifest promises the hash of "expected" while the host sends an empty body, so the
  // download completes and then fails verification.
  feed.publish(UpdateFeed::manifest("0.3.0", feed.installer_url(), sha256_hex("expected")));
  feed.host.script("/setup.run", {.body = ""});
  EXPECT_EQ(text(api.download_update()),
            "{\"ok\": false, \"message\": \"Update could not be downloaded: Downloaded installer SHA-256 verification failed\"}");
  // The signature is made with the right key but over another text, so it does not match the
  // manifest. The install fails in its check, before any installer is fetched.
  feed.host.script(std::string(UpdateFeed::kManifestPath) + ".sig", {.body = feed.key.sign("another body")});
  EXPECT_EQ(text(api.install_update()),
            "{\"ok\": false, \"message\": \"Could not check updates: ValueError: Update manifest signature is missing or invalid\"}");
}

TEST_F(Desktop, OneUpdateStepAtATime) {
  const std::string installer = "#!/bin/sh\n";
  feed.offer("0.3.0", installer);
  // The fake holds this reply until release is called, which keeps the first download in progress
  // while the other calls are made.
  feed.host.script("/setup.run", {.body = installer, .pause_at = 0});
  auto first = std::async(std::launch::async, [&] { return api.download_update(); });
  // Once the request has arrived, the first download is surely under way. Without this wait the
  // call below could start first and be the one that hangs.
  for (int i = 0; i < 500 && feed.host.hits("/setup.run") == 0; ++i) std::this_thread::sleep_for(10ms);
  // The second step is turned away at once and not queued, and the lock is shared: a running
  // download blocks an install too.
  EXPECT_EQ(text(api.download_update()), "{\"ok\": false, \"message\": \"An update is already being prepared.\"}");
  EXPECT_EQ(text(api.install_update()), "{\"ok\": false, \"message\": \"An update is already being installed.\"}");
  // The check and the settings take no lock.
  EXPECT_EQ(api.check_for_updates()["update_available"], true);
  // Must come before first.get(), which would otherwise wait for a reply that is still held.
  feed.host.release();
  EXPECT_EQ(first.get()["ok"], true);
}

TEST_F(Desktop, CloseBeforeTheWindowExistsDoesNothing) {
  EXPECT_NO_THROW(api.close_app());
  FakeWindow w;
  // An exception from the window's close stays inside close_app, so a window that has already gone
  // cannot fail the call.
  api.set_window({.save_dialog = {}, .close = [] { throw std::runtime_error("already closed"); }});
  EXPECT_NO_THROW(api.close_app());
  api.set_window(w.window());
  api.close_app();
  EXPECT_EQ(w.closes, 1);
}

}  // namespace
}  // namespace torvik::desktop
