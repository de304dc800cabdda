// The modular Pine Script strategy (internal to the exporters): generate_pinescript's branch for
// a modular genome. The entry blocks' conditions are joined into one signal; entries are market
// orders or a pending ATR stop order re-placed every bar; an open position carries an ATR
// stop-loss and take-profit, an optional break-even move, an ATR trailing stop and a time exit.
#pragma once

#include "exporters/exporters.hpp"

#include <string>

namespace torvik::exporters::pine {

// Refusals in order, each an InvalidValueError raised before any text is built:
//   "A modular_gp strategy must carry 1 to 3 entry_conditions blocks"
//   "Unsupported modular_gp exit blocks"
//   "Unsupported modular_gp order block"
//   "Unsupported modular_gp entry block"   (every condition is tested before any block is written)
// then the failures of the blocks' parameters (modular_gp_entry_pine) and of the trade settings.
std::string generate_modular_gp_pinescript(const Json& strategy, const PineRequest& request);

}  // namespace torvik::exporters::pine
