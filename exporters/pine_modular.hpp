// The modular Pine Script strategy (internal to the exporters): generate_pinescript's branch for
// a modular genome. The entry blocks' conditions are joined into one signal; entries are market
// orders or a pending ATR stop order re-placed every bar; an open position carries an ATR
// stop-loss and take-profit, an optional break-even move, an ATR trailing stop and a time exit.
#pragma once

#include "exporters/export_strategy.hpp"
#include "exporters/exporters.hpp"

#include <string>

namespace torvik::exporters::pine {

// The genome has been read and checked (export_strategy.hpp); the refusals left are those of the
// blocks' parameters (modular_gp_entry_pine), block by block, then of the trade settings.
std::string generate_modular_gp_pinescript(const ModularGenome& genome, const PineRequest& request);

}  // namespace torvik::exporters::pine
