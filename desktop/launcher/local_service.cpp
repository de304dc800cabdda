/*
 * Runs the HTTP service inside this process. The constructor loads the app and builds its server,
 * bind() returns the port, and start() opens the optional link listener before starting the main
 * server. The listener has an app of its own made from the main one, and a failure to start it is
 * logged without stopping the rest. On close, await_engine() polls the runs' cancel events until
 * none are left or the deadline passes.
 */
#include "desktop/launcher/local_service.hpp"

#include "service/core/log.hpp"
#include "service/datasets/link_install.hpp"
#include "service/datasets/link_state.hpp"
#include "service/runs/install.hpp"
#include "service/runs/runs_service.hpp"

#include <iostream>
#include <thread>

namespace torvik::desktop {

namespace {

// An unset or empty variable gives the default. The whole text must be consumed: "8765x" parses as
// 8765 but uses 4 of 5 characters, so it is refused. Text that makes stoi throw falls through to
// the same error as a number outside 0 to 65535.
int link_port_of(const service::Environment& env) {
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

}  // namespace

LocalService::LocalService(const service::Environment& env, const std::string& launch_cookie,
                           const ServiceInstallers& installers)
    : env_(env), link_port_(link_port_of(env_)) {
  // The installers receive ui_ by reference and may leave it null, which is why link_source()
  // tests it first.
  app_ = service::web::load_service(env_, service::program_folder(), std::cerr, installers(env_, ui_));
  app_->set_launch_cookie(launch_cookie);
  server_ = std::make_unique<service::web::HttpServer>(*app_, service::web::ServerOptions{});
}

LocalService::~LocalService() {
  if (link_server_) link_server_->stop();
  server_->stop();
}

int LocalService::bind() { return server_->bind(); }

void LocalService::start() {
  start_link_listener();
  server_->start();
}

void LocalService::stop() {
  if (link_server_) link_server_->stop();
  server_->stop();
}

void LocalService::shutdown_engine() { service::runs::shutdown_local_engine(*app_); }

void LocalService::await_engine(std::chrono::steady_clock::time_point deadline) {
  if (!app_->states().has<service::runs::RunsService>()) return;
  auto& runs = app_->states().get<service::runs::RunsService>();
  while (!runs.maps().cancel_events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRecordPoll);
  }
}

std::optional<std::string> LocalService::link_source() { return ui_ ? ui_->read_mt5_link_source() : std::nullopt; }

// The terminal's allow-list cannot follow a port that changes at every start: the link routes
// also answer on a fixed one. A busy port is reported and the desktop runs without it.
void LocalService::start_link_listener() {
  if (!app_->states().has<service::datasets::LinkState>()) return;
  link_app_ = service::datasets::link_listener_app(*app_);
  service::web::ServerOptions options;
  options.port = link_port_;
  link_server_ = std::make_unique<service::web::HttpServer>(*link_app_, options);
  try {
    const std::string address = "http://127.0.0.1:" + std::to_string(link_server_->bind());
    link_server_->start();
    // Recorded only once the listener runs, and with the port bind() returned, so a configured
    // port of 0 still gives a real address.
    app_->states().get<service::datasets::LinkState>().set_link_address(address);
    service::log_line(std::cerr, "link listener on " + address);
  } catch (const std::exception& e) {
    // Dropping the server makes stop() and the destructor skip it.
    link_server_.reset();
    service::log_line(std::cerr, "link listener not started, the desktop runs without it: " + std::string(e.what()));
  }
}

}  // namespace torvik::desktop
