#include "engine/simulation/family_simulators.hpp"

#include "engine/market/exit_unit.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/bar_sizing.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/cost_settings.hpp"
#include "engine/simulation/family_bar_model.hpp"
#include "engine/simulation/minute_replay.hpp"
#include "engine/simulation/tick_replay.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace torvik::simulation {

metrics::SimResult simulate(const BarView& df, std::span<const double> signal, const DatasetInfo& info,
                            const SearchConfig& cfg, double initial_signal, const TickTable* tick_data,
                            const BarView* execution_data) {
  if (signal.size() != df.size()) {
    throw InvalidValueError("the signal needs one value per bar (" + std::to_string(df.size()) +
                            " bars, " + std::to_string(signal.size()) + " signal values)");
  }
  const double point = metrics::point_in_use(cfg, info);
  check_cost_settings(cfg, point);
  const double exit_unit = market::exit_unit_size(info, cfg);

  // Bar i holds the signal of bar i - 1; the first bar holds the position carried in.
  std::vector<double> positions(signal.size());
  for (std::size_t i = 1; i < signal.size(); ++i) {
    positions[i] = std::isnan(signal[i - 1]) ? 0.0 : signal[i - 1];
  }
  if (!positions.empty()) positions[0] = initial_signal;

  if (cfg.exit_mode != "signal_reversal" && cfg.exit_mode != "fixed_sl_tp") {
    throw DataValidationError("Unsupported exit logic");
  }
  // Signal-reversal exits can only be sized as notional returns: an account mode is refused
  // before any simulation runs, with the message sizing would give. Bracket results are sized,
  // so their sizing settings are tested by sizing, after the simulator.
  if (cfg.exit_mode != "fixed_sl_tp") check_account_sizing_settings(cfg);

  metrics::SimResult result;
  if (tick_data != nullptr) {
    result = simulate_tick_replay(df, positions, *tick_data, info, cfg, point, exit_unit);
  } else if (execution_data != nullptr) {
    result = simulate_m1_replay(df, positions, *execution_data, info, cfg, point);
  } else if (cfg.exit_mode == "fixed_sl_tp") {
    result = simulate_fixed_brackets(df, positions, info, cfg, point);
  } else {
    result = simulate_bar_model(df, positions, cfg, point);
  }
  const std::string symbol = info.symbols.empty() ? std::string() : info.symbols.front();
  apply_account_sizing(result, result.unit_times(), result.unit_prices(), cfg, exit_unit, symbol);
  return result;
}

}  // namespace torvik::simulation
