// Core metrics of a family result whose simulator tracked, on its own walk, whether every unit
// outside its trades returned exactly 0.0: the held-steps measures then need no scan of the
// flat units (the check zero_outside makes).
#pragma once

#include "engine/metrics/sim_result.hpp"

#include <cstddef>

namespace torvik::simulation {

// attach_core_metrics_over_trades, given the answer of zero_outside. `flat_zero` must be true
// only when each unit outside the trade intervals returned exactly 0.0 (either sign) and every
// interval lies inside the returns; false takes the whole-array pass.
void attach_core_metrics_flat_known(metrics::SimResult& result, std::size_t active_units, bool flat_zero,
                                    metrics::NoTradeWinRate no_trade = metrics::NoTradeWinRate::Real);

}  // namespace torvik::simulation
