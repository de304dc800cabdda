/*
 * Loads the settings, logs their warnings, then prepares the database; the warnings come first, so
 * they are shown even when the database step throws.
 */
#include "service/core/startup.hpp"

#include "service/core/log.hpp"
#include "service/core/schema.hpp"

#include <ostream>

namespace torvik::service {

Config start_core(const Environment& env, const std::filesystem::path& program_dir, std::ostream& warnings) {
  Config config = load_config(env, program_dir);
  for (const auto& w : config.warnings) log_line(warnings, "warning: " + w);
  prepare_database(config.DB_PATH);
  return config;
}

}  // namespace torvik::service
