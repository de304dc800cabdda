/*
 * Turns a prop filter setting into one flat rule mapping and judges a return series against it.
 * resolve_prop_filter lays the user's values over a preset and normalises them. prop_rule_screen
 * drops non-finite days, lets measure_days compound the rest, and adds one violation text for each
 * broken rule. is_prop_ok runs that screen on a simulation result and turns its exceptions into a
 * rejection. The screen converts each limit again, so it also takes rules that did not pass
 * through resolve_prop_filter.
 */
#include "engine/scoring/prop_screen.hpp"

#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/scoring/tables.hpp"
#include "engine/metrics/fill_cost.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace torvik::scoring {
namespace {

// Together with kDayRules this covers the seven PROP_RULE_KEYS. A key added there but to neither
// list would be copied into the rules unconverted and without a range check.
constexpr std::array<std::string_view, 5> kPercentRules = {
    "daily_loss_pct", "max_loss_pct", "trailing_drawdown_pct", "max_drawdown_pct", "target_pct"};
constexpr std::array<std::string_view, 2> kDayRules = {"min_trading_days", "min_profitable_days"};
constexpr std::int64_t kMaxDays = 365;
// Slack in percentage points for the four loss and drawdown limits: rounding that makes a loss
// 5.000000000001 does not break a limit of 5. The target and the day counts are compared without
// it.
constexpr double kRuleTolerance = 1e-9;

std::string rule_name(std::string_view key) { return "Prop rule " + std::string(key); }

Json short_record(const char* violation) {
  Json record = Json::object();
  record["eligible"] = false;
  record["violations"] = Json::array({violation});
  record["metrics"] = Json::object();
  return record;
}

// A percentage limit, or nullopt when the rule is off.
std::optional<double> percent_limit(const Json& rules, std::string_view key) {
  const Json& v = value_or_null(rules, key);
  if (v.is_null()) return std::nullopt;
  return setting_real(v, rule_name(key));
}

// An absent rule becomes 0, which no day count can fall below, so callers need no separate "off"
// state.
std::int64_t day_minimum(const Json& rules, std::string_view key) {
  const Json& v = value_or_null(rules, key);
  return v.is_null() ? 0 : setting_whole(v, rule_name(key));
}

// Percentages are magnitudes, zero or positive. highest_equity is a multiple of the starting
// equity 1.0, so 1.08 means 8 % up.
struct DailyMeasures {
  double max_daily_loss_pct = 0.0;
  double max_loss_from_initial_pct = 0.0;
  double max_peak_to_valley_drawdown_pct = 0.0;
  std::int64_t trading_days = 0;
  std::int64_t profitable_days = 0;
  double highest_equity = 0.0;
};

DailyMeasures measure_days(std::span<const double> days) {
  DailyMeasures out;
  double lowest_return = std::numeric_limits<double>::infinity();
  double lowest_equity = std::numeric_limits<double>::infinity();
  double lowest_ratio = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  double equity = 1.0;
  double peak = -std::numeric_limits<double>::infinity();  // the starting 1.0 is no peak
  for (const double r : days) {
    equity *= 1.0 + r;
    // The peak takes in the current day before the ratio is formed. A first day of -0.05 therefore
    // sets the peak to 0.95 instead of being measured against the starting 1.0.
    peak = std::max(peak, equity);
    lowest_return = std::min(lowest_return, r);
    lowest_equity = std::min(lowest_equity, equity);
    lowest_ratio = std::min(lowest_ratio, equity / metrics::floored(peak));
    highest = std::max(highest, equity);
    // Returns within 1e-12 of zero count as idle days, so rounding noise does not make a trading
    // day.
    if (std::abs(r) > 1e-12) ++out.trading_days;
    if (r > 0.0) ++out.profitable_days;
  }
  out.max_daily_loss_pct = std::max(0.0, -lowest_return * 100.0);
  out.max_loss_from_initial_pct = std::max(0.0, (1.0 - lowest_equity) * 100.0);
  out.max_peak_to_valley_drawdown_pct = std::max(0.0, -(lowest_ratio - 1.0) * 100.0);
  out.highest_equity = highest;
  return out;
}

// Drawdown of per-unit equity from a high-water mark floored at the starting equity, so losses
// from the very start count; non-finite unit returns are flat units.
double unit_trailing_drawdown_pct(std::span<const double> returns) {
  // Starting the high at 1.0 also keeps the division below away from zero. A first return of -0.04
  // gives 0.96 / 1.0, a drawdown of 4.
  double equity = 1.0;
  double high = 1.0;
  double lowest_ratio = std::numeric_limits<double>::infinity();
  for (const double x : returns) {
    equity *= 1.0 + (std::isfinite(x) ? x : 0.0);
    high = std::max(high, std::max(equity, 1.0));
    lowest_ratio = std::min(lowest_ratio, equity / high);
  }
  return std::max(0.0, -(lowest_ratio - 1.0) * 100.0);
}

// Builds texts such as "daily loss 5.31% exceeds 5.00%"; the note, if given, follows the measured
// value.
std::string exceeds(std::string_view what, double measure, double limit, std::string_view note = "") {
  std::string text(what);
  text += ' ';
  text += two_decimals(measure);
  text += '%';
  text += note;
  text += " exceeds " + two_decimals(limit) + "%";
  return text;
}

}  // namespace

Json resolve_prop_filter(const Json& prop_filter) {
  // The truth test comes before the type test, so false, 0 or an empty list also mean "no filter";
  // only a truthy value that is no mapping throws.
  if (!is_truthy(prop_filter)) return nullptr;
  if (!prop_filter.is_object()) throw InvalidValueError("Prop firm filter must be an object or omitted");

  const Json& preset_id = value_or_null(prop_filter, "preset_id");
  Json rules = Json::object();
  if (is_truthy(preset_id)) {
    // An id that is not a text, such as 7, ends in the same error as an unknown name.
    const PropPreset* preset =
        preset_id.is_string() ? find_prop_preset(preset_id.get_ref<const std::string&>()) : nullptr;
    if (preset == nullptr) {
      throw InvalidValueError("Prop firm preset must be one of hs1, hs2 or hsfunded");
    }
    rules = prop_rules_json(*preset);
  }

  // A non-null user value replaces the preset's: hs1 with daily_loss_pct 4 yields 4, not 5. A null
  // leaves the preset's limit in force, so it cannot switch that rule off. Keys outside
  // PROP_RULE_KEYS are ignored.
  for (const std::string_view key : PROP_RULE_KEYS) {
    const Json& v = value_or_null(prop_filter, key);
    if (!v.is_null()) rules[std::string(key)] = v;
  }

  for (const std::string_view key : kPercentRules) {
    const auto it = rules.find(key);
    if (it == rules.end()) continue;
    const double limit = setting_real(*it, rule_name(key));
    // The finite test is needed because setting_real accepts the text "nan", and a NaN would slip
    // through both range comparisons.
    if (!std::isfinite(limit) || limit <= 0.0 || limit > 100.0) {
      throw InvalidValueError(rule_name(key) + " must be between 0 and 100");
    }
    *it = limit;
  }
  // Day rules are clamped where percentages are rejected: -3 becomes 0 and 400 becomes 365.
  for (const std::string_view key : kDayRules) {
    const auto it = rules.find(key);
    if (it == rules.end()) continue;
    *it = std::clamp<std::int64_t>(setting_whole(*it, rule_name(key)), 0, kMaxDays);
  }

  // Tested before preset_id is added, since that is a label and not a rule: a filter holding only
  // null or unknown keys becomes null.
  if (rules.empty()) return nullptr;
  if (is_truthy(preset_id)) rules["preset_id"] = preset_id;
  return rules;
}

Json prop_rule_screen(std::span<const double> daily, std::span<const double> returns, const Json& rules) {
  if (daily.empty()) return short_record("No daily observations");
  std::vector<double> days;
  days.reserve(daily.size());
  for (const double r : daily) {
    // One NaN would spoil the compounded equity of all later days, so such days are left out and
    // add to neither day count.
    if (std::isfinite(r)) days.push_back(r);
  }
  if (days.empty()) return short_record("No finite daily observations");

  const DailyMeasures d = measure_days(days);
  const auto target = percent_limit(rules, "target_pct");
  // The highest equity decides, not the final one: with a target of 10, days of 0.11 and -0.05
  // reach it at 1.11 although they end at 1.0545. Without a target rule this is true.
  const bool target_reached = !target || d.highest_equity >= 1.0 + *target / 100.0;
  double trailing = d.max_peak_to_valley_drawdown_pct;
  // The trailing rule uses the worse of the daily and per-unit drawdowns, while max_drawdown_pct
  // below looks at the daily one alone.
  if (!returns.empty()) trailing = std::max(trailing, unit_trailing_drawdown_pct(returns));

  std::vector<std::string> violations;
  if (const auto limit = percent_limit(rules, "daily_loss_pct");
      limit && d.max_daily_loss_pct > *limit + kRuleTolerance) {
    violations.push_back(exceeds("daily loss", d.max_daily_loss_pct, *limit));
  }
  if (const auto limit = percent_limit(rules, "max_loss_pct");
      limit && d.max_loss_from_initial_pct > *limit + kRuleTolerance) {
    violations.push_back(exceeds("maximum loss", d.max_loss_from_initial_pct, *limit));
  }
  if (const auto limit = percent_limit(rules, "trailing_drawdown_pct");
      limit && trailing > *limit + kRuleTolerance) {
    violations.push_back(exceeds("trailing drawdown", trailing, *limit, " (peak of balance/equity)"));
  }
  if (const auto limit = percent_limit(rules, "max_drawdown_pct");
      limit && d.max_peak_to_valley_drawdown_pct > *limit + kRuleTolerance) {
    violations.push_back(exceeds("maximum drawdown", d.max_peak_to_valley_drawdown_pct, *limit));
  }
  if (const std::int64_t minimum = day_minimum(rules, "min_trading_days"); d.trading_days < minimum) {
    violations.push_back("only " + std::to_string(d.trading_days) + " active trading days; " +
                         std::to_string(minimum) + " required");
  }
  if (const std::int64_t minimum = day_minimum(rules, "min_profitable_days"); d.profitable_days < minimum) {
    violations.push_back("only " + std::to_string(d.profitable_days) + " profitable days; " +
                         std::to_string(minimum) + " required");
  }
  // Reading *target is valid here because target_reached can be false only when a target is set.
  if (!target_reached) violations.push_back("profit target " + two_decimals(*target) + "% not reached");

  Json measures = Json::object();
  measures["max_daily_loss_pct"] = d.max_daily_loss_pct;
  measures["max_loss_from_initial_pct"] = d.max_loss_from_initial_pct;
  measures["max_peak_to_valley_drawdown_pct"] = d.max_peak_to_valley_drawdown_pct;
  measures["trading_days"] = d.trading_days;
  measures["profitable_days"] = d.profitable_days;
  measures["target_reached"] = target_reached;
  measures["trailing_drawdown_balance_or_equity_pct"] = trailing;

  Json record = Json::object();
  record["eligible"] = violations.empty();
  record["violations"] = violations;
  record["metrics"] = std::move(measures);
  record["method"] = kPropMethod;
  return record;
}

Json prop_rule_screen(const metrics::SimResult& sim, const Json& rules) {
  return prop_rule_screen(sim.daily.values, sim.returns, rules);
}

PropVerdict is_prop_ok(const metrics::SimResult& sim, const SearchConfig& cfg) {
  if (!is_truthy(cfg.is_prop_rules)) return {};
  const Json& rules = cfg.is_prop_rules;
  // Checked before the screen runs: value_or_null reads a non-mapping as lacking every key, so all
  // rules would be off and the result could pass.
  if (!rules.is_object()) {
    return {false, "prop screen could not be evaluated: the rules are not a mapping: " + json::dumps(rules)};
  }
  Json record;
  // A rule value that is no number makes the screen throw. Catching it here rejects this one
  // result and keeps the message as its reason.
  try {
    record = prop_rule_screen(sim, rules);
  } catch (const std::exception& e) {
    return {false, std::string("prop screen could not be evaluated: ") + e.what()};
  }
  // The default false means a record without the key counts as rejected.
  if (record.value("eligible", false)) return {};
  std::string reason;
  for (const Json& v : record["violations"]) {
    if (!reason.empty()) reason += "; ";
    reason += v.get<std::string>();
  }
  return {false, reason};
}

}  // namespace torvik::scoring
