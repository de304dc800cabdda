// torvik-quarn desktop: the workbench as one application. One instance per user, the service in
// this process on a private loopback port, the interface in the native window with the script
// bridge, and a stop that cancels running runs when the window closes. The launcher
// (desktop/launcher) does the course; this file gives it the real service, engine, window module
// and failure box.
#include "app/commands.hpp"
#include "app/service_installers.hpp"
#include "desktop/launcher/launcher.hpp"
#include "desktop/launcher/local_service.hpp"
#include "engine/workers/limits_at_start.hpp"
#include "service/builtin_ui/builtin_ui.hpp"
#include "service/core/log.hpp"
#include "service/static/static.hpp"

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
    return std::make_shared<desktop::LocalService>(env, cookie, service_installers);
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
    seams.at_stage = desktop::hold_from(service::process_environment());
  } catch (const std::exception& e) {
    seams.show_error(desktop::failure_text(std::current_exception()));
    return 1;
  }
  return desktop::run_launcher(seams);
}

}  // namespace torvik::app
