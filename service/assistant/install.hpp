// Wires the local AI routes into a loaded service.
#pragma once

#include "service/web/app.hpp"

namespace torvik::service::assistant {

// Sets the handlers of the eight /api/ai/ routes (the route table refuses them in production
// mode) and removes partial downloads left by an earlier process.
void install_assistant(web::App& app);

}  // namespace torvik::service::assistant
