/*
 * Runs a specification through the simulator for its kind and leaves a sized or notional result.
 * The by-value function calls the filling one on a fresh result, so both share one path. For a
 * modular genome the simulator must fill the result before the sizing step, which works on that
 * same object.
 */
#include "engine/simulation/entry_point.hpp"

#include "engine/genome/genome.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/metrics/rule_stats.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/bar_sizing.hpp"
#include "engine/simulation/family_simulators.hpp"
#include "engine/simulation/modular_simulator.hpp"
#include "engine/simulation/modular_sizing.hpp"

namespace torvik::simulation {

void simulate_for_spec_into(metrics::SimResult& sim, const BarView& df, const json::Json& spec,
                            std::span<const double> signal, const DatasetInfo& info,
                            const SearchConfig& cfg, const SimulateOptions& options) {
  if (!genome::is_modular_genome(spec)) {
    // The cache and history options are not passed on, so they have no effect on a family
    // specification.
    sim = simulate(df, signal, info, cfg_for_spec(cfg, spec), options.initial_signal, options.tick_data,
                   options.execution_data);
    return;
  }
  // Tested before the simulator runs, so sim is still untouched when this throws.
  if (options.tick_data != nullptr) {
    throw DataValidationError(
        "Modular GP strategies currently support OHLC/M1 simulation only; turn off tick-level "
        "execution validation to evaluate this architecture.");
  }
  const double point = metrics::point_in_use(cfg, info);
  // Any mode other than exactly "notional" counts as sized. The simulator gets the same flag that
  // picks the step after it, so the two must agree.
  const bool sized = cfg.sizing_mode != "notional";
  simulate_modular_gp_into(sim, df, signal, spec, info, cfg, point, options.initial_signal, options.execution_data,
                           sized, options.cache, options.history);
  if (!sized) {
    keep_notional_returns(sim, cfg);
    return;
  }
  // The result is the caller's scratch, 0.0 outside its trades: sized in its own storage.
  apply_account_sizing_in_place(sim, cfg,
                                info.symbols.empty() ? std::string_view() : std::string_view(info.symbols.front()));
}

metrics::SimResult simulate_for_spec(const BarView& df, const json::Json& spec,
                                     std::span<const double> signal, const DatasetInfo& info,
                                     const SearchConfig& cfg, const SimulateOptions& options) {
  metrics::SimResult sim;
  simulate_for_spec_into(sim, df, spec, signal, info, cfg, options);
  return sim;
}

// The reference is to the caller's own object, so it must not outlive cfg.
const SearchConfig& cfg_for_spec(const SearchConfig& cfg, const json::Json& /*spec*/) { return cfg; }

}  // namespace torvik::simulation
