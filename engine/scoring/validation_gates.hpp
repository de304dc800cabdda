// The validation verdict on one candidate: pass-or-fail gates over its out-of-sample metrics,
// its Monte Carlo report and its walk-forward report, with the thresholds that were applied.
//
//   Json report = robustness_report(oos_metrics, mc, wfo, cfg, prop_filter);
//   // {"passed": false, "checks": [gate, ...], "thresholds": {...}, "note": "..."}
//
// Gates, in the order they stand in `checks` (bracketed ones only under their condition):
//   oos_trades, oos_net_return, oos_profit_factor, [no_grid], [no_martingale], [prop_rules],
//   then mc_tail_drawdown and mc_negative_probability, or monte_carlo when the Monte Carlo
//   stage did not run, then wfo_positive_folds.
// A metric that is NaN in memory reads, and shows, as null.
#pragma once

#include "engine/json/json.hpp"

namespace torvik {
struct SearchConfig;
}

namespace torvik::scoring {

using json::Json;

inline constexpr const char* kRobustnessNote =
    "Gates use historical simulations only; passing them does not predict future results.";

// DEFAULT_VALIDATION_GATES with the run's own `validation_gates` values (converted to reals,
// unknown keys ignored, no range enforced), keys in the default order. A value that does not
// read as a number throws; a setting that is neither empty nor a mapping throws
// InvalidValueError.
Json validation_gate_thresholds(const SearchConfig& cfg);

// The gates that need only the out-of-sample metrics and the settings (three to six records).
// `gates` is a thresholds mapping as validation_gate_thresholds gives it.
Json basic_oos_gates(const Json& metrics, const SearchConfig& cfg, const Json& gates);

// The robustness report of one candidate. `prop_filter` is the run's resolved prop filter or
// null; its trailing drawdown, when set, is the limit of the Monte Carlo tail-drawdown gate.
Json robustness_report(const Json& oos_metrics, const Json& mc, const Json& wfo, const SearchConfig& cfg,
                       const Json& prop_filter);

}  // namespace torvik::scoring
