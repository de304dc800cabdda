// Loading the service, once: configuration and folders, the database's start-up block, the
// application with its layers, static mount and every route, then each subsystem's share (its
// state record, handlers and identity hooks), then the check that every route is answered.
#pragma once

#include "service/core/config.hpp"
#include "service/web/app.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

namespace torvik::service::web {

// A subsystem's share of loading the service.
using Installer = std::function<void(App&)>;

// Throws what the core's start-up throws, what an installer throws (a handler key the table
// lacks), and std::runtime_error naming a route left without a handler that is not pending.
std::unique_ptr<App> load_service(const Environment& env, const std::filesystem::path& program_dir,
                                  std::ostream& warnings, const std::vector<Installer>& subsystems = {});

}  // namespace torvik::service::web
