// The strategies and export requests the expert-advisor tests share: one specification per
// fixed family (the goldens, the structure table and the compiled test program all use them)
// and a default request.
#pragma once

#include "engine/json/json.hpp"
#include "exporters/exporters.hpp"

#include <string>
#include <vector>

namespace torvik::testing {

using json::Json;

// The slug also forms the golden file name, so "ema_crossover" is compared with
// ea_ema_crossover.mq5.
struct FamilyCase {
  std::string slug;  // file and namespace name
  Json spec;
};

// Builds a fresh list on each call, so a test may alter its copy. Family names must match exactly:
// the generator refuses "ema crossover" in lower case. A row added here also needs a golden file,
// and the structure test's expected count, which is built on 11 rows, must change with it.
inline std::vector<FamilyCase> family_cases() {
  auto spec = [](const char* family, Json params) { return Json{{"family", family}, {"params", std::move(params)}}; };
  return {
      {"ema_crossover", spec("EMA crossover", {{"fast", 12}, {"slow", 40}, {"slope_lookback", 2}})},
      {"ema_adx", spec("EMA + ADX trend following", {{"fast", 20}, {"slow", 80}, {"adx_period", 10}, {"min_adx", 22.0}})},
      {"rsi_reversion", spec("RSI mean reversion", {{"period", 14}, {"lower", 32}, {"upper", 68}})},
      {"bollinger", spec("Bollinger breakout", {{"period", 30}, {"deviations", 1.8}})},
      {"donchian", spec("Donchian breakout", {{"period", 45}, {"adx_period", 14}, {"adx_min", 18.0}})},
      {"supertrend", spec("Supertrend (ATR trend)", {{"atr_period", 10}, {"multiplier", 0.5}})},
      {"keltner", spec("Keltner (ATR channel breakout)", {{"period", 20}, {"atr_period", 10}, {"multiplier", 1.8}})},
      {"chandelier",
       spec("Chandelier (ATR trend reversal)", {{"period", 18}, {"atr_period", 12}, {"multiplier", 2.2}})},
      {"atr_impulse", spec("ATR impulse breakout", {{"atr_period", 14}, {"threshold", 1.3}, {"confirm_bars", 2}})},
      {"atr_pullback",
       spec("ATR pullback continuation", {{"fast", 20}, {"slow", 50}, {"atr_period", 14}, {"depth", 0.8}})},
      {"atr_expansion",
       spec("ATR expansion range breakout", {{"period", 20}, {"atr_period", 14}, {"expansion", 1.1}})},
  };
}

// Each number lies inside the range the generator accepts, so a test can spoil one field and know
// which check answered. Risk 0.5, for instance, sits between 0.10 and 2.00. Null time filters give
// the same output as an empty mapping.
inline exporters::EaRequest default_request(Json time_filters = nullptr) {
  return {.name = "Gold trend",
          .strategy_id = "0123456789abcdef0123456789abcdef",
          .risk_percent = 0.5,
          .stop_loss_points = 300,
          .reward_risk = 2.0,
          .max_spread_points = 40,
          .time_filters = std::move(time_filters)};
}

}  // namespace torvik::testing
