// The tick replay: the positions a family holds on its strategy bars, executed on bid and ask
// quotes. A trade buys at the ask and sells at the bid, paying the part of the spread multiplier
// above 1 and the slippage on each fill; a held position is marked at its closing quote, and a
// tick's return is the change of the trade's value over the tick (trade_value.hpp), so a trade's
// ticks compound to its return. No swap and no weekend flattening on the signal-reversal road.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <span>

namespace torvik::simulation {

// `bar_positions`: the position held during each strategy bar. The ticks replayed run from the
// first at or after the first strategy bar to the last at or before the last strategy bar's
// time. With "fixed_sl_tp" they go to the tick bracket simulator, whose result comes back
// unchanged. Throws DataValidationError with the tick alignment messages.
metrics::SimResult simulate_tick_replay(const BarView& df, std::span<const double> bar_positions,
                                        const TickTable& tick_data, const DatasetInfo& info,
                                        const SearchConfig& cfg, double point, double exit_unit_size);

}  // namespace torvik::simulation
