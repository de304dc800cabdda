// Small bar tables, specifications and pool data for the evaluation tests.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/search/task_pool.hpp"
#include "engine/series/time.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace torvik::search::testing {

using json::Json;

// Hourly bars from 2024-01-01 00:00 with the given closes; each bar opens at the previous close.
inline BarTable bars_from_closes(const std::vector<double>& closes) {
  BarTable t;
  const auto start = series::make_timestamp(2024, 1, 1);
  double prev = closes.empty() ? 0.0 : closes.front();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    t.datetime.push_back(start + static_cast<series::Timestamp>(i) * 3600 * series::kNanosPerSecond);
    t.open.push_back(prev);
    t.high.push_back(std::max(prev, closes[i]) + 0.5);
    t.low.push_back(std::min(prev, closes[i]) - 0.5);
    t.close.push_back(closes[i]);
    prev = closes[i];
  }
  return t;
}

// A price swinging around 2000 with a period of 24 bars.
inline std::vector<double> swinging(std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(2000.0 + 15.0 * std::sin(static_cast<double>(i) * 0.26));
  return out;
}

// Closes that rise, fall and rise again, `leg` bars each, for `legs` legs.
inline std::vector<double> legs_of(std::size_t legs, std::size_t leg) {
  std::vector<double> out;
  double price = 2000.0;
  for (std::size_t k = 0; k < legs; ++k) {
    for (std::size_t i = 0; i < leg; ++i) {
      price += (k % 2 == 0 ? 1.0 : -1.0);
      out.push_back(price);
    }
  }
  return out;
}

inline Json block(const std::string& id, Json params) { return Json{{"block", id}, {"params", std::move(params)}}; }

// A modular genome entering on EMA crosses (none when `crosses` is false).
inline Json modular_genome(bool crosses = true, const std::string& entry_block = "ema_cross") {
  Json conditions = Json::array();
  if (crosses) conditions.push_back(block(entry_block, {{"fast", 3}, {"slow", 8}, {"shift", 1}}));
  const Json order = block("order_market_next_open", {{"atr_period", 14}, {"atr_mult", 0.0}});
  const Json exits = {{"sl_tp", block("exit_atr_sl_tp", {{"atr_period", 5}, {"sl_mult", 2.0}, {"tp_mult", 3.0}})},
                      {"management", block("exit_trailing_and_time",
                                           {{"trail_atr_mult", 0.0}, {"be_trigger_r", 0.0}, {"max_bars", 0}})}};
  return Json{{"family", "Modular GP Strategy"},
              {"architecture", "modular_gp"},
              {"entry_conditions", conditions},
              {"order_type", order},
              {"exit_blocks", exits},
              {"params", {{"entry_conditions", conditions}, {"order_type", order}, {"exit_blocks", exits}}}};
}

inline Json ema_family(int fast = 3, int slow = 5) {
  return Json{{"family", "EMA crossover"}, {"params", {{"fast", fast}, {"slow", slow}}}};
}

inline DatasetInfo dataset() {
  return DatasetInfo{.name = "XAUUSD_H1.csv", .source = "test", .rows = 0, .start = "", .end = "",
                     .timeframe = "H1", .symbols = {"XAUUSD"}, .volume_column = std::nullopt,
                     .volume_type = "", .spread_column = std::nullopt, .spread_unit = "points",
                     .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = std::nullopt,
                     .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
}

// Pool data over `bars`, split at `split`; the table and the info must outlive it.
inline PoolData pool_data(const BarTable& bars, std::size_t split, const DatasetInfo& info) {
  PoolData d;
  d.df = bars.view();
  d.is_df = d.df.slice(0, split);
  d.oos_df = d.df.slice(split, d.df.size());
  d.split = split;
  d.info = &info;
  d.cfg.slippage_points = 0.0;
  d.cfg.sizing_mode = "notional";
  return d;
}

inline std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace torvik::search::testing
