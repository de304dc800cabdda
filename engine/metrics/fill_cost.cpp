/*
 * Chooses the point size and turns spread, slippage and commission into one cost fraction.
 */
#include "engine/metrics/fill_cost.hpp"

#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cmath>

namespace torvik::metrics {

double point_in_use(const SearchConfig& cfg, const DatasetInfo& info) {
  return cfg.point_size ? *cfg.point_size : info.inferred_point_size;
}

double fill_cost(double spread_points, double point, const SearchConfig& cfg, double price) {
  const double spread = std::isnan(spread_points) ? 0.0 : spread_points;
  return (spread * point * 0.5 * cfg.spread_multiplier + cfg.slippage_points * point) / price +
         cfg.commission_bps / 10000.0;
}

}  // namespace torvik::metrics
