// The modular strategy simulator: one modular genome's entry signal turned into orders, fills,
// trades and a simulation result.
//
// Signals, ATR values and stop-order levels live on the strategy bars; fills, exits and costs are
// worked out on the steps the simulator walks through: the strategy bars themselves, or the
// one-minute execution bars that overlap them. Every decision taken at or inside strategy bar i
// reads only what was known at its open: the ATR, high and low of the last completed bar i - 1.
//
// Order of events within one step:
//   1. carry of an open position from its last mark (the previous step's open, or the fill on
//      the step it filled in), overnight swap on a new date;
//   2. the requested signal (initial signal on step 0, re-entry block after an exit);
//   3. a pending stop order expires, or triggers and fills;
//   4. entry, or reversal at the step open (never on the step a stop order filled);
//   5. exit side: stop-loss / take-profit (stop first), bar-count exit, break-even, trailing,
//      Friday close.
// After the last step an open position closes at the last close.
//
// A step's return is the change of the equity holding its trades over that equity at the step's
// start, so the returns of a trade's steps compound to the trade's return (a reversal step
// chains the exit of one trade and the entry of the next).
//
// Inputs are read-only views: nothing of the bars is copied into step arrays, and the per-step
// work allocates nothing, so worker processes can run this on bars in shared read-only memory.
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace torvik::simulation {

class SimulationCache;

// What the simulator reads of a genome's order and exit blocks, converted, with the defaults
// of a missing key or `params` mapping.
struct ModularGenomeSettings {
  json::Json order_block;  // as stored; null when missing
  bool is_stop_order = false;
  double stop_atr_mult = 0.3;
  int entry_atr_period = 14;
  std::string sl_tp_block;
  std::string management_block;
  int exit_atr_period = 14;
  double sl_mult = 2.0;
  double tp_mult = 4.0;
  double trail_mult = 0.0;    // 0 or less: no trailing
  double be_trigger_r = 0.0;  // 0 or less: no break-even
  std::int64_t max_bars = 0;  // 0 or less: no bar-count exit
};

// Reads the settings from a modular genome specification. MissingKeyError when `order_type`,
// `exit_blocks`, `sl_tp` or `management` is missing; InvalidValueError "Unsupported modular_gp
// sl_tp exit block" / "Unsupported modular_gp management exit block" for another exit block id;
// InvalidValueError or TypeMismatchError for a parameter that does not read as a number.
ModularGenomeSettings read_modular_genome_settings(const json::Json& spec);

// Simulates one modular genome. `df` are the strategy bars, `entry_signal` one value per
// strategy bar (+1 long, -1 short, 0 nothing), acted on at the bar's open; `point` the price of
// one point; `initial_signal` the signal in force before the first bar. With `execution_data`
// the steps are its minute bars inside the strategy bars' span, aligned by `info.timeframe`.
// Returns the result with `trade_sl_distances` and the metrics: the seven core measures,
// `stability_r2`, `sqn` and `exit_logic`; its unit times and prices are lent from the stepped
// bars (SimResult::unit_times), so the result reads them only while those bars live. Throws the settings errors above and
// DataValidationError for execution data that cannot be aligned.
metrics::SimResult simulate_modular_gp(const BarView& df, std::span<const double> entry_signal,
                                       const json::Json& spec, const DatasetInfo& info,
                                       const SearchConfig& cfg, double point,
                                       double initial_signal = 0.0,
                                       const BarView* execution_data = nullptr);

// The same into `result`, whose vectors keep their storage: a caller that simulates genome after
// genome on the same bars with one result per thread allocates nothing in the steady state. No
// content of the earlier result survives. With `sized_next` the caller sizes the result on an
// account right after (apply_account_sizing_modular), which rebuilds the daily returns and six
// of the core measures of a result with trades: those are then not computed, and their keys
// hold placeholders in their places until the sizing writes them.
// A `cache` (simulation_cache.hpp) gives the minute alignment and ATR series of tables it has
// seen before instead of making them again; the result is the same.
// With `history`, the rows of the same table from its first through df's last, df being their
// tail, the ATR series and the stop-order levels are those of the whole history: df's first bar
// knows the ATR, high and low of the row before it and may place a stop order. InvalidValueError
// when df is not the tail of `history`.
void simulate_modular_gp_into(metrics::SimResult& result, const BarView& df,
                              std::span<const double> entry_signal, const json::Json& spec,
                              const DatasetInfo& info, const SearchConfig& cfg, double point,
                              double initial_signal = 0.0, const BarView* execution_data = nullptr,
                              bool sized_next = false, SimulationCache* cache = nullptr,
                              const BarView* history = nullptr);

}  // namespace torvik::simulation
