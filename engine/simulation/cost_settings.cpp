/*
 * Throws at the first setting that breaks its rule, in the order spread, commission, slippage,
 * swap, point size, so one call reports one problem and returns normally only when all five hold.
 */
#include "engine/simulation/cost_settings.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"

#include <cmath>
#include <string>

namespace torvik::simulation {

void check_cost_settings(const SearchConfig& cfg, double point) {
  const struct {
    const char* name;
    double value;
  } not_negative[] = {
      {"spread_multiplier", cfg.spread_multiplier},
      {"commission_bps", cfg.commission_bps},
      {"slippage_points", cfg.slippage_points},
  };
  for (const auto& s : not_negative) {
    // Positive infinity passes the first test, so isfinite is needed too; -0.0 compares equal to
    // 0.0 and is accepted.
    if (!(s.value >= 0.0) || !std::isfinite(s.value)) {
      throw DataValidationError(std::string("Execution cost ") + s.name + " must be a finite number of at least 0, got " +
                                json::repr_double(s.value));
    }
  }
  if (!std::isfinite(cfg.swap_points)) {
    throw DataValidationError("Execution cost swap_points must be a finite number, got " +
                              json::repr_double(cfg.swap_points));
  }
  // Unlike the costs above, 0.0 is refused here.
  if (!(point > 0.0) || !std::isfinite(point)) {
    throw DataValidationError("Point size must be a finite price distance above 0, got " + json::repr_double(point));
  }
}

}  // namespace torvik::simulation
