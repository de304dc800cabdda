// Strategy export: the source text of a MetaTrader 5 expert advisor (MQL5) or of a TradingView
// Pine Script version 6 strategy for a strategy specification, following the engine's signal,
// order and exit rules (and, in the expert advisors, its trading-time filter).
//
// The generators are pure functions of their arguments: no file, clock, random source or engine
// state, so equal arguments give identical bytes. Texts use line feeds only, end with one line
// feed and indent with blanks. A refusal is an InvalidValueError whose message is one sentence
// for the user; a missing key is a MissingKeyError naming it and a value of the wrong kind a
// TypeMismatchError.
//
//   EaRequest request{.name = "Gold trend", .strategy_id = "0123456789abcdef0123456789abcdef",
//                     .risk_percent = 0.5, .stop_loss_points = 300, .reward_risk = 2.0,
//                     .max_spread_points = 40, .time_filters = run_result["selection_config"]};
//   std::string source = generate_ea(spec, request);
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <string>

namespace torvik::exporters {

using json::Json;

// The named arguments of an expert-advisor export. `name` and `strategy_id` come from a stored
// strategy record and must be texts; `time_filters` is the source run's selection_config (or
// null / an empty mapping for every time filter off).
struct EaRequest {
  Json name;
  Json strategy_id;
  double risk_percent = 0.0;          // 0.1 .. 2.0
  std::int64_t stop_loss_points = 0;  // 1 .. 1,000,000
  double reward_risk = 0.0;           // 0.5 .. 10
  std::int64_t max_spread_points = 0; // 1 .. 1,000,000
  Json time_filters = nullptr;
};

// The expert advisor of `strategy`: the modular expert advisor (magic 770014) for a modular
// genome, the classic template with the family's signal (magic 770013) for the eleven fixed
// families. Checks, in order: the risk, stop-loss, reward/risk and spread settings, the strategy
// id, then the family or genome (export_strategy.hpp); a strategy or a params that is not a
// mapping is a TypeMismatchError.
std::string generate_ea(const Json& strategy, const EaRequest& request);

// The named arguments of a Pine Script export: the stored strategy record's name and id (texts).
struct PineRequest {
  Json name;
  Json strategy_id;
};

// The Pine Script strategy of `strategy`: the modular script for a modular genome (whatever its
// family says), the family's inputs, indicators and `signal` for the eleven fixed families.
// Refusals are InvalidValueError with the first failing check's sentence; a strategy or a params
// that is not a mapping, or a name or id that is not a text, is a TypeMismatchError.
//
//   std::string pine = generate_pinescript(spec, {.name = "Gold trend", .strategy_id = record_id});
std::string generate_pinescript(const Json& strategy, const PineRequest& request);

}  // namespace torvik::exporters
