// The minute-bar replay: the positions a family holds on its strategy bars, executed on the
// one-minute bars of the same history. Signals are decided on the strategy bars; fills, costs,
// weekend flattening, swap, trades and metrics are worked out minute by minute.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace torvik::simulation {

// Minutes a strategy bar of this timeframe lasts; unknown, empty or missing count as 1.
std::int64_t timeframe_minutes(std::string_view timeframe);

// The minute bars a replay runs over: rows [begin, begin + positions.size()) of the minute
// table, and the position of the strategy bar each of them belongs to.
struct MinuteWindow {
  std::size_t begin = 0;
  std::vector<double> positions;
  std::size_t size() const { return positions.size(); }
};

// Aligns the minute bars with the strategy bars: from the first minute at or after the first
// strategy bar to the end of the last one, each minute taking the position of the latest
// strategy bar started at or before it, minutes beyond the positions dropped. Throws
// DataValidationError with the replay's alignment messages.
MinuteWindow align_minutes(const BarView& df, std::span<const double> bar_positions, const BarView& minutes,
                           std::string_view timeframe);

// `bar_positions`: the position held during each strategy bar. With "fixed_sl_tp" the kept
// minutes go to the bracket simulator; otherwise the signal-reversal replay runs. Either way
// `m1_execution_bars` (the number of kept minutes) ends the simulator's metrics.
metrics::SimResult simulate_m1_replay(const BarView& df, std::span<const double> bar_positions,
                                      const BarView& execution_data, const DatasetInfo& info,
                                      const SearchConfig& cfg, double point);

}  // namespace torvik::simulation
