// The one door through which the engine simulates a strategy specification.
//
// A modular genome ("architecture" is "modular_gp") goes to the modular simulator and is then
// sized for the account, or, in "notional" sizing, keeps its one-unit returns; a family
// specification goes to the family dispatch. Either way the result leaves with the full metrics
// mapping: sizing, rule statistics, classification measures and the Sortino ratio.
//
//   auto sim = simulate_for_spec(is_bars, spec, signal, info, cfg,
//                                {.initial_signal = 0.0, .execution_data = &minutes});
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <span>

namespace torvik::simulation {

class SimulationCache;

// The arguments that are passed by name.
struct SimulateOptions {
  double initial_signal = 0.0;             // position carried into the first bar
  const TickTable* tick_data = nullptr;    // ticks to replay on
  const BarView* execution_data = nullptr;  // one-minute bars to replay on
  SimulationCache* cache = nullptr;         // shared work of modular genomes on these tables
  // The table's rows from its first through the last row of `df`, which are its tail: a modular
  // genome's ATR and stop-order levels then see the rows before `df`, as a trader at its first
  // bar would (a later part of a history, such as the out-of-sample part, is simulated so).
  const BarView* history = nullptr;
};

// Simulates `spec` with its signal (one value per row of `df`). A modular genome with ticks is
// refused with DataValidationError; every other failure comes from the simulators and sizing.
metrics::SimResult simulate_for_spec(const BarView& df, const json::Json& spec,
                                     std::span<const double> signal, const DatasetInfo& info,
                                     const SearchConfig& cfg, const SimulateOptions& options = {});

// The same into `result`, reusing its storage (see simulate_modular_gp_into); a family
// specification's result is moved in.
void simulate_for_spec_into(metrics::SimResult& result, const BarView& df, const json::Json& spec,
                            std::span<const double> signal, const DatasetInfo& info,
                            const SearchConfig& cfg, const SimulateOptions& options = {});

// The settings to simulate `spec` with: the run's settings object itself.
const SearchConfig& cfg_for_spec(const SearchConfig& cfg, const json::Json& spec);

}  // namespace torvik::simulation
