// Simulators of the fixed strategy families, and the dispatch that picks one of them.
//
// A family specification holds on bar i the signal of bar i - 1. simulate() turns the signal
// into those positions and runs, the first that applies:
//   - the tick replay, when ticks are given (tick_replay.hpp, tick_bracket.hpp);
//   - the minute-bar replay, when one-minute execution bars are given (minute_replay.hpp);
//   - the fixed stop-loss / take-profit brackets on the strategy bars (bracket_simulator.hpp);
//   - the signal-reversal bar model (family_bar_model.hpp).
// Every result then passes through account sizing (bar_sizing.hpp), which attaches the rule
// statistics and the Sortino ratio, so it leaves here with the complete metrics mapping.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <span>

namespace torvik::simulation {

// Simulates a family specification's signal (one value per row of `df`) and sizes the result.
// `tick_data` and `execution_data` are used when not null; an empty table still selects its
// replay, which then reports its own error. Throws DataValidationError with a user-facing
// message for unusable settings or data ("Unsupported exit logic", the replay alignment
// messages, the bracket and sizing messages), InvalidValueError when the signal's length is not
// the table's.
metrics::SimResult simulate(const BarView& df, std::span<const double> signal,
                            const DatasetInfo& info, const SearchConfig& cfg,
                            double initial_signal = 0.0, const TickTable* tick_data = nullptr,
                            const BarView* execution_data = nullptr);

}  // namespace torvik::simulation
