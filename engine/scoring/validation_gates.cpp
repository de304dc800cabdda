/*
 * Checks out-of-sample metrics, Monte Carlo results and walk-forward folds against thresholds and
 * gathers the outcome in one report. robustness_report first settles the thresholds and the
 * drawdown limit. basic_oos_gates then starts the list of checks, and the Monte Carlo and
 * walk-forward helpers append to it in that order. An unavailable simulation or an empty fold list
 * adds a failed gate instead of being left out, so absent evidence cannot pass.
 */
#include "engine/scoring/validation_gates.hpp"

#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/scoring/tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace torvik::scoring {
namespace {

const Json& required(const Json& mapping, const char* key) {
  if (!mapping.is_object()) throw MissingKeyError(key);
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw MissingKeyError(key);
  return *it;
}

// A null threshold is present for `required` but fails in real_of, so it throws instead of reading
// as 0.
double threshold_of(const Json& gates, const char* name) { return real_of(required(gates, name), name); }

bool is_known_gate(const std::string& name) {
  return std::any_of(DEFAULT_VALIDATION_GATES.begin(), DEFAULT_VALIDATION_GATES.end(),
                     [&](const GateThreshold& g) { return g.name == name; });
}

// A trailing drawdown rule replaces the gate threshold even when it is the tighter or looser of
// the two: 10 from a preset wins over the default 20. A null or 0 rule falls back to the gate.
double drawdown_limit(const Json& prop_filter, const Json& gates) {
  if (is_truthy(prop_filter)) {
    const Json& trailing = value_or_null(prop_filter, "trailing_drawdown_pct");
    if (is_truthy(trailing)) return setting_real(trailing, "Prop rule trailing_drawdown_pct");
  }
  return threshold_of(gates, "max_mc_p95_drawdown_pct");
}

void add_monte_carlo_gates(Json& checks, const Json& mc, double limit, const Json& gates) {
  if (!is_truthy(value_or_null(mc, "available"))) {
    // The reason for the missing simulation is shown as the gate's value, and the two numeric
    // gates are not added.
    checks.push_back(gate("monte_carlo", "Monte Carlo available", value_or_null(mc, "reason"),
                          "at least 5 OOS trades", false));
    return;
  }
  // The 5th percentile is the deep tail: drawdowns are zero or negative.
  const Json& tail = required(required(mc, "max_drawdown_pct_percentiles"), "5");
  // Reading a missing tail as 0 would pass any limit that is not negative, so it gets a failed
  // gate of its own.
  if (is_missing_metric(tail)) {
    checks.push_back(gate("mc_tail_drawdown", "Monte Carlo 95% worst-case drawdown", nullptr, limit, false));
  } else {
    const double p95 = std::abs(real_of(tail, "5"));
    // Only the displayed value is rounded. A drawdown of 20.0004 shows as 20.0 and still fails a
    // limit of 20.
    checks.push_back(gate("mc_tail_drawdown", "Monte Carlo 95% worst-case drawdown", round_decimals(p95, 3),
                          limit, p95 <= limit));
  }

  const Json& negative = value_or_null(mc, "probability_negative_return_pct");
  // A missing probability counts as the worst case, 100, which fails every threshold below that.
  const double neg = is_missing_metric(negative) ? 100.0 : real_of(negative, "probability_negative_return_pct");
  const double max_neg = threshold_of(gates, "max_mc_probability_negative_pct");
  checks.push_back(gate("mc_negative_probability", "Monte Carlo probability of a losing path",
                        round_decimals(neg, 2), required(gates, "max_mc_probability_negative_pct"),
                        neg <= max_neg));
}

void add_walk_forward_gate(Json& checks, const Json& wfo, const Json& gates) {
  const Json& folds = value_or_null(value_or_null(wfo, "anchored"), "folds");
  // The threshold is read as a real for the comparison and again as its JSON value for the record.
  const double min_ratio = threshold_of(gates, "min_wfo_positive_fold_ratio");
  const Json& threshold = required(gates, "min_wfo_positive_fold_ratio");
  if (!folds.is_array() || folds.empty()) {
    checks.push_back(gate("wfo_positive_folds", "Walk-forward positive test folds", "0 usable folds",
                          threshold, false));
    return;
  }
  std::int64_t positive = 0;
  for (const Json& fold : folds) {
    // A fold whose net return is null (not finite when stored) counts, but not as positive.
    const Json& net = value_or_null(value_or_null(fold, "test_metrics"), "net_return_pct");
    if (!is_missing_metric(net) && real_of(net, "net_return_pct") > 0.0) ++positive;
  }
  const auto total = static_cast<std::int64_t>(folds.size());
  // The division is by all folds, including those without a usable net return. With the default
  // 0.6, 3 of 5 passes and 2 of 4 (0.5) fails. `total` is above zero because empty lists returned
  // earlier.
  const double ratio = static_cast<double>(positive) / static_cast<double>(total);
  checks.push_back(gate("wfo_positive_folds", "Walk-forward positive test folds",
                        std::to_string(positive) + "/" + std::to_string(total), threshold,
                        ratio >= min_ratio));
}

}  // namespace

Json validation_gate_thresholds(const SearchConfig& cfg) {
  Json gates = default_validation_gates_json();
  const Json& overrides = value_or_null(cfg.candidate_space, "validation_gates");
  if (!is_truthy(overrides)) return gates;
  if (!overrides.is_object()) throw InvalidValueError("Validation gates must be an object or omitted");
  for (const auto& [name, value] : overrides.items()) {
    // Names outside the default table are skipped, so the result holds just the default keys and a
    // misspelt name leaves its default in force. Numeric texts are accepted and become reals.
    if (is_known_gate(name)) gates[name] = setting_real(value, "Validation gate " + name);
  }
  return gates;
}

Json basic_oos_gates(const Json& metrics, const SearchConfig& cfg, const Json& gates) {
  // Half the in-sample minimum, but at least 5: a minimum of 12 asks for 6 trades, while 7 halves
  // to 3 and is raised to 5.
  const std::int64_t min_trades = std::max<std::int64_t>(5, floor_div(cfg.min_is_trades, 2));
  const std::int64_t trades = whole_metric_or_zero(metrics, "trades");
  const Json pf = stored_metric(metrics, "profit_factor");
  const Json net = stored_metric(metrics, "net_return_pct");
  const bool net_positive = !net.is_null() && real_of(net, "net_return_pct") > 0.0;
  const double min_pf = threshold_of(gates, "min_oos_profit_factor");
  // A stored null profit factor with gains and trades is the plus infinity of "no losing trade".
  const bool pf_passed =
      pf.is_null() ? net_positive && trades > 0 : real_of(pf, "profit_factor") > min_pf;

  Json checks = Json::array();
  checks.push_back(gate("oos_trades", "OOS completed trades", trades, min_trades, trades >= min_trades));
  checks.push_back(gate("oos_net_return", "OOS net return positive", net, 0, net_positive));
  checks.push_back(gate("oos_profit_factor", "OOS profit factor", pf, required(gates, "min_oos_profit_factor"),
                        pf_passed));
  // This gate and the next are added only when their setting is on. An absent count reads as 0 and
  // so meets the limit.
  if (cfg.no_grid) {
    const std::int64_t open = whole_metric_or_zero(metrics, "max_open_positions");
    checks.push_back(gate("no_grid", "No grid trading \xC2\xB7 max simultaneous open positions", open, 1,
                          open <= 1));
  }
  if (cfg.no_martingale) {
    const std::int64_t increases = whole_metric_or_zero(metrics, "lot_increases_after_loss");
    checks.push_back(gate("no_martingale", "No martingale \xC2\xB7 lot increases after a loss", increases, 0,
                          increases == 0));
  }
  const Json& screen = value_or_null(metrics, "prop_rule_screen");
  // Metrics without a screen record get no prop gate. A record that lacks `eligible` fails it.
  if (!screen.is_null()) {
    const Json& violations = value_or_null(screen, "violations");
    checks.push_back(gate("prop_rules", "Prop rule screen", is_truthy(violations) ? violations : Json::array(),
                          "no violations", is_truthy(value_or_null(screen, "eligible"))));
  }
  return checks;
}

Json robustness_report(const Json& oos_metrics, const Json& mc, const Json& wfo, const SearchConfig& cfg,
                       const Json& prop_filter) {
  const Json gates = validation_gate_thresholds(cfg);
  const double limit = drawdown_limit(prop_filter, gates);

  Json checks = basic_oos_gates(oos_metrics, cfg, gates);
  add_monte_carlo_gates(checks, mc, limit, gates);
  add_walk_forward_gate(checks, wfo, gates);

  // A gate whose `passed` is null counts as not passed. This must run before `checks` is moved
  // into the report.
  const bool passed = std::all_of(checks.begin(), checks.end(), [](const Json& g) {
    return g["passed"].is_boolean() && g["passed"].get<bool>();
  });
  Json thresholds = gates;
  // Records the limit really applied, which differs from max_mc_p95_drawdown_pct when a trailing
  // rule took its place.
  thresholds["drawdown_limit_pct"] = limit;

  Json report = Json::object();
  report["passed"] = passed;
  report["checks"] = std::move(checks);
  report["thresholds"] = std::move(thresholds);
  report["note"] = kRobustnessNote;
  return report;
}

}  // namespace torvik::scoring
