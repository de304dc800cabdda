/*
 * Takes the held-steps walk when the caller vouches for zero returns outside the trades, and
 * otherwise, or when that walk declines, the whole-array pass.
 */
#include "engine/simulation/family_measures.hpp"

#include "engine/simulation/held_measures.hpp"

#include <optional>

namespace torvik::simulation {

void attach_core_metrics_flat_known(metrics::SimResult& result, std::size_t active_units, bool flat_zero,
                                    metrics::NoTradeWinRate no_trade) {
  std::optional<metrics::CoreMetrics> core;
  if (flat_zero) {
    core = held_core_metrics(result.returns, result.unit_times(), result.trades, active_units,
                             HeldSteps{result.trade_intervals}, result.daily);
  }
  // Empty when flat_zero is false or the walk gave nullopt, for example on a NaN held return.
  if (!core) {
    metrics::attach_core_metrics(result, active_units, no_trade);
    return;
  }
  if (!result.metrics.is_object()) result.metrics = metrics::Json::object();
  metrics::write_core_metrics(result.metrics, *core, no_trade);
}

}  // namespace torvik::simulation
