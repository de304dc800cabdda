// The modular expert advisor (internal to the exporters): generate_ea's branch for a modular
// genome, after the request checks and the genome's reading (export_strategy.hpp). Each entry
// block's parameters are read as its code is written (modular_blocks.hpp).
#pragma once

#include "exporters/export_strategy.hpp"
#include "exporters/exporters.hpp"

#include <string>

namespace torvik::exporters {

std::string generate_modular_gp_ea(const ModularGenome& genome, const EaRequest& request);

}  // namespace torvik::exporters
