// The fixed stop-loss and take-profit settings shared by the bar and tick bracket simulators:
// their validation, the two price distances and the `exit_logic` description.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"

#include <string_view>

namespace torvik::simulation {

// Throws DataValidationError "Fixed SL/TP requires positive stop-loss pips and reward/risk"
// when the stop or the target would not be a positive distance.
void check_bracket_settings(const SearchConfig& cfg);

// Target in exit units: `take_profit_points` when set, else `stop_loss_pips` x `reward_risk`.
double take_profit_units(const SearchConfig& cfg);

struct BracketDistances {
  double stop = 0.0;
  double target = 0.0;
};
BracketDistances bracket_distances(const SearchConfig& cfg, double exit_unit);

// The nine `exit_logic` keys; `collision` is "stop_first" on bars, "quote_ordered" on ticks.
json::Json bracket_exit_logic(const SearchConfig& cfg, double exit_unit, std::string_view collision,
                              bool trailing_stop);

}  // namespace torvik::simulation
