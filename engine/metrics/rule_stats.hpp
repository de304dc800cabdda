// Rule statistics, classification measures and the Sortino ratio: the last keys of every
// result's metrics, attached once its returns are final (after account sizing), always as
// attach_rule_stats then add_sortino_metric.
//
//   attach_rule_stats  max_open_positions, lot_increases_after_loss, position_management_rules,
//                      (the four classification keys), rule_violation
//   add_sortino_metric sortino_daily_annualized (written every time)
#pragma once

#include "engine/metrics/sim_result.hpp"

#include <optional>
#include <span>

namespace torvik {
struct SearchConfig;
}

namespace torvik::metrics {

// Writes the rule keys and the classification keys into sim.metrics. `lots` and `pnls` are the
// lot and the account result of each sized trade, in trade order; without lots the number of
// lot increases after a loss is 0 (nothing is known of sizes), and without pnls the result's
// own trade returns stand for them. Throws MissingKeyError("metrics") when the result has no
// metrics mapping.
void attach_rule_stats(SimResult& sim, const SearchConfig& cfg,
                       std::optional<std::span<const double>> lots = std::nullopt,
                       std::optional<std::span<const double>> pnls = std::nullopt);

// expectancy, max_daily_drawdown_pct, max_trailing_drawdown_pct, consistency_factor.
void attach_classification_metrics(SimResult& sim);

// sortino_daily_annualized; creates the metrics mapping when the result has none.
void add_sortino_metric(SimResult& sim);

// The largest number of trades open at once; a trade that exits on the unit where the next one
// enters is closed by then. Order of the intervals does not matter.
std::int64_t max_open_positions(std::span<const TradeInterval> intervals);

// Trades whose lot is larger than the previous trade's while that previous trade lost
// (pnl < 0). A trade whose predecessor has no known result is not counted.
std::int64_t lot_increases_after_loss(std::span<const double> lots, std::span<const double> pnls);

struct ClassificationMetrics {
  std::optional<double> expectancy;
  std::optional<double> max_daily_drawdown_pct;
  std::optional<double> max_trailing_drawdown_pct;
  std::optional<double> consistency_factor;
};
ClassificationMetrics classification_metrics(std::span<const double> trades,
                                             std::span<const double> daily);

// Mean over downside deviation sqrt((1/n) x sum of min(d, 0)^2) (all n days in the divisor) of
// the finite daily values, times sqrt(252); nullopt without values or without a losing day.
std::optional<double> sortino_daily_annualized(std::span<const double> daily);

}  // namespace torvik::metrics
