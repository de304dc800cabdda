// The entry and exit rules of the eleven fixed families (internal to the families folder).
//
// Each rule returns the raw series of one family on a bar table, from the family's params
// mapping; signals() dispatches to them and finishes the series. Parameters are read in the
// order of the family's parameter table, so a missing one is named in that order.
#pragma once

#include "engine/json/json_fwd.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/series/series.hpp"

#include <span>

namespace torvik::families::rules {

using json::Json;
using series::Series;

// State rules and loops carrying a state.
Series ema_crossover(const BarView& df, const Json& p);
Series ema_adx_trend(const BarView& df, const Json& p);
Series rsi_mean_reversion(const BarView& df, const Json& p);
Series supertrend(const BarView& df, const Json& p);
Series chandelier(const BarView& df, const Json& p);
Series atr_pullback(const BarView& df, const Json& p);

// Breakout rules: the last breakout event, held until one the other way.
Series bollinger_breakout(const BarView& df, const Json& p);
Series donchian_breakout(const BarView& df, const Json& p);
Series keltner_breakout(const BarView& df, const Json& p);
Series atr_impulse_breakout(const BarView& df, const Json& p);
Series atr_expansion_breakout(const BarView& df, const Json& p);

// Shared pieces.

// Highest high / lowest low of the `n` rows before each row (the row itself excluded); missing
// at rows 0 .. n-1.
Series previous_channel_high(std::span<const double> high, int n);
Series previous_channel_low(std::span<const double> low, int n);

// The most recent non-zero event at or before each row, 0 before the first one.
Series held_events(std::span<const double> events);

}  // namespace torvik::families::rules
