// SearchConfig: the settings of one research run, read by every engine stage.
//
// A plain record with a default for every field; it validates nothing (the service's request
// model and the readers do). It is input only: a run reads it and never writes it, and what a
// run learns (the in-sample sketches of its genomes) comes back in the run's own records. The
// mapping-valued fields are values, so a copy shares nothing with its original.
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace torvik {

struct SearchConfig {
  double is_fraction = 0.7;
  double commission_bps = 0.0;
  double slippage_points = 3.0;
  double spread_multiplier = 1.0;
  std::optional<double> point_size;
  std::int64_t min_is_trades = 12;
  json::Json is_prop_rules;                 // a mapping or null; not part of equality or text form
  bool trailing_stop = false;
  bool no_grid = true;
  bool no_martingale = true;
  std::int64_t max_is_trades = 0;
  std::int64_t mc_iterations = 1000;
  std::int64_t mc_seed = 73021;
  double mc_extra_slippage_points = 5.0;
  std::int64_t wfo_folds = 4;
  json::Json candidate_space = json::Json::object();
  std::int64_t genetic_islands = 3;
  std::int64_t genetic_population = 75;
  double genetic_crossover_rate = 0.7;
  std::int64_t genetic_generations = 40;
  std::string exit_mode = "signal_reversal";
  double stop_loss_pips = 10.0;
  std::optional<double> exit_unit_size;
  double reward_risk = 2.0;
  std::optional<double> take_profit_points;
  double swap_points = 0.0;
  bool swap_free = false;
  bool weekend_off = false;
  std::int64_t swap_triple_weekday = 4;
  std::string sizing_mode = "fixed_lot";
  double risk_per_trade_pct = 0.5;
  double fixed_lot_size = 0.02;
  double account_balance = 5000.0;
  double contract_size_oz = 100.0;
  std::string session_filter = "all";
  std::string data_timezone = "UTC";
  bool skip_friday = false;
  bool skip_monday_open = false;
  std::optional<std::int64_t> friday_flat_hour;

  // The candidate space mapping.
  const json::Json& space() const { return candidate_space; }
};

// The first out-of-sample row of a table of `n_rows` bars: n_rows x is_fraction cut toward zero
// (999 rows at 0.7 give 699). InvalidValueError "IS fraction must be between 0 and 1, got <v>"
// for a fraction outside [0, 1], NaN included.
std::size_t in_sample_split(std::size_t n_rows, double is_fraction);

// Equality over the 38 fields that take part (all but is_prop_rules); mapping fields compare by
// content.
bool operator==(const SearchConfig& a, const SearchConfig& b);
// Text form: the 38 fields in order, e.g. "SearchConfig(is_fraction=0.7, ...)".
std::string to_string(const SearchConfig& cfg);
// The 38 fields as a mapping in field order.
json::Json to_json(const SearchConfig& cfg);

}  // namespace torvik
