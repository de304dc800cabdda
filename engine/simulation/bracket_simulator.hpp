// Fixed stop-loss and take-profit brackets on a bar table (strategy bars or one-minute bars).
//
// A position opens at a bar's open from the desired exposure, gets a stop and a target at fixed
// distances from its entry and ends at the first of: a level touched inside a bar (the stop first
// when both are touched; a gap beyond a level fills at the open), a change of the desired
// exposure (at the open), the last bar of a Friday with `weekend_off` (at its close; the weekend
// bars that follow stay flat and the position is taken again at the open of the next weekday
// when still wanted), the end of the data (at the last close). After a bracket exit the same
// exposure is not re-entered until the desired value changes. Swap follows swap_weekend.hpp.
// A bar's return is the change of the trade's value over the bar (trade_value.hpp): marked from
// open to open, an exit ending the bar at its exit price, so a trade's bars compound to its return.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstddef>
#include <span>

namespace torvik::simulation {

// `desired`: the exposure wanted from each bar's open (+1, -1, 0), one per bar of `df`. Returns
// the unit result: core metrics then `exit_logic`. Throws DataValidationError for unusable
// bracket settings and passes on the exit-unit error.
metrics::SimResult simulate_fixed_brackets(const BarView& df, std::span<const double> desired,
                                           const DatasetInfo& info, const SearchConfig& cfg,
                                           double point);

// The same on the one-minute bars of a replay, each minute desiring the position of the latest
// strategy bar started at or before it (`bar_times`, ascending; `first_bar` is one past the
// strategy bar of the first minute): the minute positions are taken on the walk, not copied.
metrics::SimResult simulate_fixed_brackets_on_minutes(const BarView& minutes, std::span<const Timestamp> bar_times,
                                                      std::span<const double> bar_positions, std::size_t first_bar,
                                                      const DatasetInfo& info, const SearchConfig& cfg,
                                                      double point);

}  // namespace torvik::simulation
