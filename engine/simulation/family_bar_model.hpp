// The signal-reversal bar model: a family position taken from the previous bar's signal is held
// from one bar open to the next; every change of position fills at the bar open, and a trade is
// a maximal run of bars holding one and the same non-zero position. A bar's return is the change
// of the trade's value over the bar (trade_value.hpp), so a trade's bars compound to its return.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/search_config.hpp"

#include <span>

namespace torvik::simulation {

// Simulates `positions` (one per bar of `df`: the position held during the bar) and returns
// the unit result with the seven core metrics. Each fill pays the fill cost at its own price
// (metrics::floored(open)), in the bar returns and in the trade list alike; a position still open at
// the last bar closes at that bar's open. No swap, no weekend flattening.
metrics::SimResult simulate_bar_model(const BarView& df, std::span<const double> positions,
                                      const SearchConfig& cfg, double point);

}  // namespace torvik::simulation
