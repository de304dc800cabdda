// Fixed stop-loss and take-profit brackets on bid and ask quotes, one tick at a time.
//
// A position opens at the quote a market order meets (buy at the ask, sell at the bid), gets a
// stop and a target at fixed distances from that fill, is marked at its closing quote (bid for a
// long, ask for a short) and ends at the first of: a change of the desired exposure, the first
// closing quote that reaches a level (filled at that quote), the last tick of a Friday with
// `weekend_off`, the end of the data. Weekend ticks request no position with `weekend_off`.
// A tick's return is the change of the trade's value over the tick (trade_value.hpp), from the
// fill on its first tick: a trade's ticks compound to its return.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/series.hpp"

#include <span>

namespace torvik::simulation {

// One desired exposure, bid and ask per time. Returns the unit result: core metrics, then
// `tick_observations` and `exit_logic`. Throws DataValidationError for a trailing stop (not
// supported on ticks) and for unusable bracket settings, InvalidValueError without ticks.
metrics::SimResult simulate_tick_brackets(std::span<const series::Timestamp> times,
                                          std::span<const double> desired, std::span<const double> bid,
                                          std::span<const double> ask, const SearchConfig& cfg,
                                          double point, double exit_unit_size);

}  // namespace torvik::simulation
