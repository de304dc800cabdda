// Closing the window with a run executing and one waiting: the desktop's real service with the
// runs routes on a scripted driver, driven through the window's cookie like the page would, then
// closed. Both rows must read "cancelled", so the next start finds nothing to mark failed.
#include "desktop/launcher/local_service.hpp"

#include "service/core/database.hpp"
#include "service/runs/install.hpp"
#include "tests/service/runs/fixtures.hpp"
#include "tests/service/web/served.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
using service::runs::testing::ScriptedDriver;
using service::runs::testing::Script;

std::string row_status(const fs::path& db_path, const std::string& id) {
  return service::db(db_path, [&](service::DatabaseConnection& c) {
    auto rows = c.execute("SELECT status FROM runs WHERE id=?", {id});
    return rows.empty() ? std::string("(none)") : rows[0].text("status");
  });
}

TEST(DesktopClose, CancelsTheRunsAndWaitsUntilTheirRowsSaySo) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "share" / kDataRootName;
  fs::create_directories(static_folder_of(dir.path() / "install"));
  fs::create_directories(root / "data");
  service::runs::testing::write_file(root / "data" / "XAUUSD_M1.csv", service::runs::testing::bars_csv(6000, 1));

  auto script = std::make_shared<Script>();
  script->steps = {service::runs::testing::hold()};
  const ServiceInstallers installers = [script](const service::Environment&,
                                                std::shared_ptr<const service::bundle::EmbeddedUi>&) {
    return std::vector<service::web::Installer>{
        [script](service::web::App& app) {
          app.set_identity_hook(service::web::Caller::User, [](service::web::Call&) { return service::web::Identity{"owner@example.org"}; });
          service::runs::install_runs(app, std::make_unique<ScriptedDriver>(script));
        },
        service::web::testing::unbuilt_as_501};
  };

  std::vector<std::string> ids;
  std::thread writer;
  std::string executing_status;
  LauncherSeams seams;
  seams.install_root = dir.path() / "install";
  seams.environment = service::Environment{{"XDG_DATA_HOME", (dir.path() / "share").string()},
                                           {"HOME", dir.path().string()},
                                           {"TORVIK_LINK_PORT", "0"},
                                           {"SESSION_SECRET", "a test secret"}};
  seams.publish = [](const std::vector<EnvironmentWrite>&) {};
  // Kept past the launcher's return: the rows must say "cancelled" before anything is torn
  // down, as the process may end right after (the stop's time limit ends it at once).
  std::shared_ptr<LocalService> kept;
  seams.load_service = [&](const service::Environment& env, const std::string& cookie) {
    kept = std::make_shared<LocalService>(env, cookie, installers);
    return kept;
  };
  seams.load_window = [&] {
    return WindowPlatform{
        .open_display = [] { return true; },
        .prepare = {},
        .run =
            [&](const WindowSpec& spec, WindowHost& host) {
              httplib::Client page("127.0.0.1", std::stoi(spec.origin.substr(spec.origin.rfind(':') + 1)));
              const httplib::Headers window = {{"Cookie", spec.cookie_name + "=" + spec.launch_cookie}};
              for (int i = 0; i < 2; ++i) {
                auto r = page.Post("/api/runs", window, R"({"dataset": "XAUUSD_M1.csv"})", "application/json");
                ASSERT_TRUE(r);
                ASSERT_EQ(r->status, 200) << r->body;
                ids.push_back(json::parse(r->body)["run_id"].get<std::string>());
              }
              ASSERT_TRUE(script->wait_holding());
              executing_status = row_status(root / "torvik_quarn.sqlite3", ids[0]);
              // Another writer holds the database for a moment, so the cancelled run's final
              // write has to wait: a close that does not wait for it ends before it lands.
              std::promise<void> locked;
              writer = std::thread([&] {
                service::db(root / "torvik_quarn.sqlite3", [&](service::DatabaseConnection& c) {
                  c.execute("BEGIN IMMEDIATE", {});
                  locked.set_value();
                  std::this_thread::sleep_for(std::chrono::milliseconds(500));
                  return 0;
                });
              });
              locked.get_future().wait();
              host.closed();  // the window has gone (close_app, the close button, SIGTERM)
            },
        .show_error = {}};
  };
  std::vector<std::string> errors;
  seams.show_error = [&](const std::string& text) { errors.push_back(text); };
  std::ostringstream log;
  seams.log = &log;

  EXPECT_EQ(run_launcher(seams), 0);
  const std::string executing_after = row_status(root / "torvik_quarn.sqlite3", ids.at(0));
  if (writer.joinable()) writer.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(executing_status, "running");
  // Read right after the launcher returned: nothing is left for a later moment to record.
  EXPECT_EQ(executing_after, "cancelled");
  EXPECT_EQ(row_status(root / "torvik_quarn.sqlite3", ids[1]), "cancelled");
  script->release();
  kept.reset();
}

}  // namespace
}  // namespace torvik::desktop
