// Loading the service, once: configuration and folders, the database's start-up block, the
// process-wide state, the application with its layers, static mount and every route.
#pragma once

#include "service/core/config.hpp"
#include "service/web/app.hpp"

#include <filesystem>
#include <iosfwd>
#include <memory>

namespace torvik::service::web {

std::unique_ptr<App> load_service(const Environment& env, const std::filesystem::path& program_dir,
                                  std::ostream& warnings);

}  // namespace torvik::service::web
