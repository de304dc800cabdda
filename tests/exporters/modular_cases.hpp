// Modular genomes the expert-advisor tests share: a parameter set per entry block kind, and
// genomes built from blocks with a market or a stop order and the default exits.
#pragma once

#include "engine/genome/genome.hpp"
#include "engine/json/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace torvik::testing {

using json::Json;

// Parameters of each entry block kind that trade often on generated minute bars; `mode_variant`
// picks the other mode of rsi_level and bollinger_band_signal.
inline Json block_params(std::string_view kind, int shift, bool mode_variant = false) {
  Json p;
  if (kind == "ema_cross") p = {{"fast", 5}, {"slow", 20}};
  if (kind == "price_vs_ema") p = {{"period", 20}, {"slope_bars", 3}};
  if (kind == "supertrend_state") p = {{"multiplier", 0.5}, {"atr_period", 10}};
  if (kind == "rsi_level") p = {{"period", 14}, {"level", 40.0}, {"mode", mode_variant ? "momentum" : "reversion"}};
  if (kind == "macd_signal_cross") p = {{"fast", 12}, {"slow", 26}, {"signal", 9}};
  if (kind == "stochastic_cross") p = {{"k_period", 14}, {"d_period", 3}, {"oversold", 20.0}};
  if (kind == "adx_trend_filter") p = {{"period", 14}, {"min_adx", 20.0}};
  if (kind == "bollinger_band_signal") {
    p = {{"period", 20}, {"deviations", mode_variant ? 1.5 : 2.0}, {"mode", mode_variant ? "reversion" : "breakout"}};
  }
  if (kind == "donchian_channel_breakout") p = {{"period", 20}};
  if (kind == "atr_volatility_expansion") p = {{"ma_period", 10}, {"ratio", 1.05}, {"atr_period", 14}};
  if (kind == "bar_range_breakout") p = {{"body_atr_mult", 0.3}, {"atr_period", 14}};
  p["shift"] = shift;
  return p;
}

using Entry = std::pair<std::string, Json>;

inline Json modular_genome(const std::vector<Entry>& entries, bool stop_order, Json exits = nullptr) {
  Json conditions = Json::array();
  for (const auto& [kind, params] : entries) conditions.push_back({{"block", kind}, {"params", params}});
  Json order = stop_order ? Json{{"block", "order_stop_atr_breakout"}, {"params", {{"atr_period", 14}, {"atr_mult", 0.3}}}}
                          : Json{{"block", "order_market_next_open"}, {"params", Json::object()}};
  if (exits.is_null()) {
    exits = {{"sl_tp", {{"block", "exit_atr_sl_tp"}, {"params", {{"atr_period", 14}, {"sl_mult", 2.0}, {"tp_mult", 4.0}}}}},
             {"management",
              {{"block", "exit_trailing_and_time"},
               {"params", {{"trail_atr_mult", 1.0}, {"be_trigger_r", 1.0}, {"max_bars", 30}}}}}};
  }
  return {{"family", "Modular GP Strategy"}, {"architecture", "modular_gp"}, {"entry_conditions", conditions},
          {"order_type", order},           {"exit_blocks", exits}};
}

// The genome whose RawSignal is checked for one kind at one shift: the kind alone, except the
// volatility gate, which never trades alone and is checked as the gate of another block.
inline Json execution_genome(std::string_view kind, int shift) {
  std::vector<Entry> entries{{std::string(kind), block_params(kind, shift, shift == 2)}};
  if (kind == "atr_volatility_expansion") entries.push_back({"price_vs_ema", block_params("price_vs_ema", 1)});
  return modular_genome(entries, false);
}

}  // namespace torvik::testing
