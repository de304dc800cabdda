// torvik-quarn desktop: the workbench as one application. One instance per user, the service in
// this process on a private loopback port, the interface in the native window with the script
// bridge, and a stop that cancels running runs when the window closes. The launcher
// (desktop/launcher) does the course; this file gives it the real service, engine, window module
// and failure box.
#include "app/commands.hpp"
#include "app/service_installers.hpp"
#include "desktop/launcher/launcher.hpp"
#include "engine/workers/limits_at_start.hpp"
#include "service/builtin_ui/builtin_ui.hpp"
#include "service/core/log.hpp"
#include "service/datasets/link_install.hpp"
#include "service/datasets/link_state.hpp"
#include "service/runs/runs_service.hpp"
#include "service/static/static.hpp"
#include "service/web/web.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace torvik::app {

namespace {

constexpr const char* kDesktopHelp =
    "usage: torvik-quarn desktop\n"
    "\n"
    "Opens the workbench in its window over a private loopback service. A second start while one\n"
    "runs exits at once. Data goes to \"TORVIK Quarn\" in LOCALAPPDATA, $XDG_DATA_HOME or\n"
    "~/.local/share; TORVIK_LINK_PORT (default 8765, 0 for any) is where the link expert advisor\n"
    "reaches the service.\n";

// The link listener's port: TORVIK_LINK_PORT when it names one, else the default.
int link_port(const service::Environment& env) {
  const auto it = env.find("TORVIK_LINK_PORT");
  if (it == env.end() || it->second.empty()) return service::datasets::kDefaultLinkPort;
  try {
    std::size_t used = 0;
    const int port = std::stoi(it->second, &used);
    if (used == it->second.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("TORVIK_LINK_PORT must be a port number, not \"" + it->second + "\"");
}

class LocalService final : public desktop::DesktopService {
 public:
  LocalService(const service::Environment& env, const std::string& launch_cookie) : env_(env) {
    app_ = service::web::load_service(env_, service::program_folder(), std::cerr, service_installers(env_, ui_));
    app_->set_launch_cookie(launch_cookie);
    server_ = std::make_unique<service::web::HttpServer>(*app_, service::web::ServerOptions{});
  }

  int bind() override { return server_->bind(); }

  void start() override {
    start_link_listener();
    server_->start();
  }

  void stop() override {
    if (link_server_) link_server_->stop();
    server_->stop();
  }

  void shutdown_engine() override {
    if (app_->states().has<service::runs::RunsService>()) app_->states().get<service::runs::RunsService>().stop();
  }

  void await_engine(std::chrono::steady_clock::time_point) override {}

  std::optional<std::string> link_source() override { return ui_ ? ui_->read_mt5_link_source() : std::nullopt; }

 private:
  // The terminal's allow-list cannot follow a port that changes at every start: the link routes
  // also answer on a fixed one. A busy port is reported and the desktop runs without it.
  void start_link_listener() {
    const int port = link_port(env_);
    link_app_ = service::datasets::link_listener_app(*app_);
    service::web::ServerOptions options;
    options.port = port;
    link_server_ = std::make_unique<service::web::HttpServer>(*link_app_, options);
    try {
      const std::string address = "http://127.0.0.1:" + std::to_string(link_server_->bind());
      link_server_->start();
      app_->states().get<service::datasets::LinkState>().set_link_address(address);
      service::log_line(std::cerr, "link listener on " + address);
    } catch (const std::exception& e) {
      link_server_.reset();
      service::log_line(std::cerr, "link listener not started, the desktop runs without it: " + std::string(e.what()));
    }
  }

  service::Environment env_;
  std::shared_ptr<const service::bundle::EmbeddedUi> ui_;
  std::unique_ptr<service::web::App> app_;
  std::unique_ptr<service::web::HttpServer> server_;
  std::unique_ptr<service::web::App> link_app_;
  std::unique_ptr<service::web::HttpServer> link_server_;
};

}  // namespace

int desktop_command(CommandArgs args) {
  for (const char* arg : args) {
    if (std::string_view(arg) == "--help" || std::string_view(arg) == "-h") {
      std::cout << kDesktopHelp;
      return 0;
    }
    std::cerr << "torvik-quarn desktop: unexpected argument \"" << arg << "\"\n" << kDesktopHelp;
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  // Loaded once, on the first need: for the window, or for the failure box.
  std::optional<desktop::WindowPlatform> window;
  std::optional<std::string> window_failure;
  const auto load_window = [&]() -> desktop::WindowPlatform& {
    if (!window) window = desktop::load_window_module(desktop::window_module_path());
    return *window;
  };
  desktop::LauncherSeams seams;
  seams.started = started;
  seams.log = &std::cerr;
  seams.has_bundle = [](const service::Environment& env) {
    return service::bundle::has_embedded_bundle(service::bundle::payload_source(env, &ui_payload::embedded_ui_payload()));
  };
  seams.apply_resource_limits = [] {
    std::ostringstream ignored;
    workers::apply_resource_limits_at_start(ignored);
  };
  seams.load_window = [&] { return load_window(); };
  seams.load_service = [](const service::Environment& env, const std::string& cookie) {
    return std::make_shared<LocalService>(env, cookie);
  };
  seams.show_error = [&](const std::string& text) {
    service::log_line(std::cerr, text);
    try {
      auto& w = load_window();
      if (w.open_display()) w.show_error(desktop::kAppTitle, text);
    } catch (const std::exception&) {
      // No window platform: the standard error is all there is.
    }
  };
  seams.exit_now = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
  try {
    seams.install_root = desktop::project_root();
  } catch (const std::exception& e) {
    seams.show_error(desktop::failure_text(std::current_exception()));
    return 1;
  }
  return desktop::run_launcher(seams);
}

}  // namespace torvik::app
