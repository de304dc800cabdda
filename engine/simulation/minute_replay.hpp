// The minute-bar replay: the positions a family holds on its strategy bars, executed on the
// one-minute bars of the same history. Signals are decided on the strategy bars; fills, costs,
// weekend flattening, swap, trades and metrics are worked out minute by minute. A minute's return
// is the change of the trade's value over the minute (trade_value.hpp), so a trade's minutes
// compound to its return.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace torvik::simulation {

// Minutes a strategy bar of this timeframe lasts (market::timeframe_minutes); unknown, empty or
// missing count as 1.
std::int64_t timeframe_minutes(std::string_view timeframe);

// The minute bars a replay runs over: rows [begin, begin + count) of the minute table. Each
// belongs to the latest strategy bar started at or before it; `first_bar` is one past the
// strategy bar of the first of them (the strategy bars started by then).
struct MinuteWindow {
  std::size_t begin = 0;
  std::size_t count = 0;
  std::size_t first_bar = 0;
  std::size_t size() const { return count; }
};

// Aligns the minute bars with the strategy bars: from the first minute at or after the first
// strategy bar to the end of the last one, minutes whose strategy bar has no position (beyond
// `position_count`) dropped. Bisections only: both tables are in ascending time order, so the
// kept minutes are one run of the window. Throws DataValidationError with the replay's
// alignment messages.
MinuteWindow align_minutes(const BarView& df, std::size_t position_count, const BarView& minutes,
                           std::string_view timeframe);

// `bar_positions`: the position held during each strategy bar. With "fixed_sl_tp" the kept
// minutes go to the bracket simulator; otherwise the signal-reversal replay runs. Either way
// `m1_execution_bars` (the number of kept minutes) ends the simulator's metrics.
metrics::SimResult simulate_m1_replay(const BarView& df, std::span<const double> bar_positions,
                                      const BarView& execution_data, const DatasetInfo& info,
                                      const SearchConfig& cfg, double point);

}  // namespace torvik::simulation
