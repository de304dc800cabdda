// The modular expert advisor (internal to the exporters): generate_ea's branch for a modular
// genome, after the request checks.
#pragma once

#include "exporters/exporters.hpp"

#include <string>

namespace torvik::exporters {

std::string generate_modular_gp_ea(const Json& strategy, const EaRequest& request);

}  // namespace torvik::exporters
