// The engine's fixed scoring tables. They are compile-time constants, so nothing can change
// them at run time; the *_json functions give the mapping forms the service lists and the
// screens start from (fresh copies, safe to change).
#pragma once

#include "engine/json/json_fwd.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace torvik::scoring {

using json::Json;

struct PropRule {
  std::string_view key;
  std::int64_t limit;  // every preset limit is a whole number
};

struct PropPreset {
  std::string_view id;
  std::string_view label;
  std::span<const PropRule> rules;
};

// The labels separate their parts with " \u00b7 " (a middle dot between blanks).
inline constexpr PropRule kHs1Rules[] = {
    {"daily_loss_pct", 5}, {"trailing_drawdown_pct", 10}, {"target_pct", 10}, {"min_profitable_days", 3}};
inline constexpr PropRule kHs2Rules[] = {
    {"daily_loss_pct", 5}, {"trailing_drawdown_pct", 10}, {"target_pct", 6}, {"min_profitable_days", 3}};
// The funded stage applies a 10 % target although its label names none.
inline constexpr PropRule kHsFundedRules[] = {
    {"daily_loss_pct", 5}, {"trailing_drawdown_pct", 10}, {"target_pct", 10}};

inline constexpr std::array<PropPreset, 3> PROP_PRESETS = {{
    {"hs1", "High-stakes step 1 \xC2\xB7 5% daily \xC2\xB7 10% trailing \xC2\xB7 10% target", kHs1Rules},
    {"hs2", "High-stakes step 2 \xC2\xB7 5% daily \xC2\xB7 10% trailing \xC2\xB7 6% target", kHs2Rules},
    {"hsfunded", "Funded stage \xC2\xB7 5% daily \xC2\xB7 10% trailing", kHsFundedRules},
}};

// The rule keys a prop filter may set.
inline constexpr std::array<std::string_view, 7> PROP_RULE_KEYS = {
    "daily_loss_pct",   "max_loss_pct",     "trailing_drawdown_pct", "max_drawdown_pct",
    "target_pct",       "min_trading_days", "min_profitable_days"};

inline constexpr std::array<std::string_view, 6> OOS_FILTER_KEYS = {
    "profit_factor", "net_profit_pct",   "max_drawdown_pct",
    "max_trailing_drawdown_pct", "min_trades", "min_win_rate_pct"};

inline constexpr std::array<std::string_view, 7> IS_FILTER_KEYS = {
    "profit_factor", "net_profit_pct", "max_drawdown_pct", "max_trailing_drawdown_pct",
    "min_trades",    "expectancy",     "min_win_rate_pct"};

struct GateThreshold {
  std::string_view name;
  double value;
};

inline constexpr std::array<GateThreshold, 4> DEFAULT_VALIDATION_GATES = {{
    {"min_oos_profit_factor", 1.0},
    {"max_mc_p95_drawdown_pct", 20.0},
    {"max_mc_probability_negative_pct", 40.0},
    {"min_wfo_positive_fold_ratio", 0.6},
}};

struct ClassificationFilter {
  std::string_view key;
  std::string_view label;
  std::string_view field;      // the metrics key ranked
  std::string_view direction;  // "desc": high values first, "asc": low values first
  std::string_view unit;
};

inline constexpr std::array<ClassificationFilter, 6> CLASSIFICATION_FILTERS = {{
    {"net_profit", "Net profit", "net_return_pct", "desc", "%"},
    {"max_daily_dd", "Max daily drawdown", "max_daily_drawdown_pct", "asc", "%"},
    {"max_trailing_dd", "Max trailing drawdown", "max_trailing_drawdown_pct", "asc", "%"},
    {"sharpe", "Sharpe ratio", "sharpe_daily_annualized", "desc", ""},
    {"profit_factor", "Profit factor", "profit_factor", "desc", ""},
    {"consistency", "Consistency factor", "consistency_factor", "desc", ""},
}};

// The preset with this id, or nullptr.
const PropPreset* find_prop_preset(std::string_view id);

// {id: {"label": ..., "rules": {key: limit, ...}}, ...} in table order.
Json prop_presets_json();
// {key: limit, ...} of one preset.
Json prop_rules_json(const PropPreset& preset);
// {name: value, ...} in table order.
Json default_validation_gates_json();

}  // namespace torvik::scoring
