// The core's share of loading the service, run once on the loading thread: the settings and
// folders, then the database's schema, migration and interrupted-run recovery.
#pragma once

#include "service/core/config.hpp"

#include <filesystem>
#include <iosfwd>

namespace torvik::service {

// Loads the configuration, shows its warnings on `warnings` once, prepares the database.
Config start_core(const Environment& env, const std::filesystem::path& program_dir, std::ostream& warnings);

}  // namespace torvik::service
