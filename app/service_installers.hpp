// The subsystems' shares of loading the service, in their order: one list for `serve` and the
// desktop, so both answer the same routes.
#pragma once

#include "service/core/config.hpp"
#include "service/static/embedded_ui.hpp"
#include "service/web/service.hpp"

#include <memory>
#include <vector>

namespace torvik::app {

// `env` and `ui` must outlive loading; `ui` receives the program's interface bundle reader once
// the static delivery is installed.
std::vector<service::web::Installer> service_installers(const service::Environment& env,
                                                       std::shared_ptr<const service::bundle::EmbeddedUi>& ui);

}  // namespace torvik::app
