// The checks every simulator makes of the execution-cost settings before it runs, so a cost
// that cannot be real is refused instead of simulated (a negative commission would be credited
// as profit). Each comparison is written so that NaN fails it.
#pragma once

#include "engine/records/search_config.hpp"

namespace torvik::simulation {

// spread_multiplier, commission_bps and slippage_points must be finite and not negative;
// swap_points finite (a signed broker rate: negative is charged, positive credited); the point
// size in use finite and above zero. DataValidationError naming the setting and its value.
void check_cost_settings(const SearchConfig& cfg, double point);

}  // namespace torvik::simulation
