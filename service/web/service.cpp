/*
 * Builds the App in an order that matters: it is made from what start_core returns, routes are
 * registered before the installers run, and check_handlers comes last, once every subsystem has
 * had its turn.
 */
#include "service/web/service.hpp"

#include "service/core/startup.hpp"
#include "service/web/routes.hpp"

namespace torvik::service::web {

std::unique_ptr<App> load_service(const Environment& env, const std::filesystem::path& program_dir,
                                  std::ostream& warnings, const std::vector<Installer>& subsystems) {
  auto app = std::make_unique<App>(start_core(env, program_dir, warnings));
  register_routes(*app);
  for (const auto& install : subsystems) install(*app);
  check_handlers(*app);
  return app;
}

}  // namespace torvik::service::web
