// The desktop's service: the HTTP/JSON service loaded in this process from the prepared
// environment with the window's launch cookie, served on 127.0.0.1 at a port the system picks,
// with the link listener for the terminal beside it, and the research engine's stop for the
// window's close.
//
//   auto service = std::make_shared<LocalService>(env, cookie, service_installers);
#pragma once

#include "desktop/launcher/launcher.hpp"
#include "service/static/embedded_ui.hpp"
#include "service/web/web.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace torvik::desktop {

// The subsystems' shares of loading; `ui` receives the interface bundle reader when the static
// delivery is among them.
using ServiceInstallers = std::function<std::vector<service::web::Installer>(
    const service::Environment& env, std::shared_ptr<const service::bundle::EmbeddedUi>& ui)>;

// How often a close looks whether the cancelled runs have recorded their end.
inline constexpr std::chrono::milliseconds kRecordPoll{20};

class LocalService final : public DesktopService {
 public:
  // Loads the service (what loading throws passes on). TORVIK_LINK_PORT names the link
  // listener's port (default 8765, 0: any); std::runtime_error for one that is no port.
  LocalService(const service::Environment& env, const std::string& launch_cookie, const ServiceInstallers& installers);
  ~LocalService() override;

  int bind() override;
  void start() override;
  void stop() override;
  void shutdown_engine() override;
  // Until no run holds its live records any more: each has written its final row.
  void await_engine(std::chrono::steady_clock::time_point deadline) override;
  std::optional<std::string> link_source() override;

  service::web::App& app() { return *app_; }

 private:
  void start_link_listener();

  service::Environment env_;
  int link_port_;
  std::shared_ptr<const service::bundle::EmbeddedUi> ui_;
  std::unique_ptr<service::web::App> app_;
  std::unique_ptr<service::web::HttpServer> server_;
  std::unique_ptr<service::web::App> link_app_;
  std::unique_ptr<service::web::HttpServer> link_server_;
};

}  // namespace torvik::desktop
