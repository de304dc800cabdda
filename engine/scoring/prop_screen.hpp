// The prop-firm rule screen: a run's prop filter setting resolved into one flat rule mapping,
// and a simulation result judged against those rules the way a funded-account challenge judges
// a trading record (worst day, loss from the start, trailing and peak-to-valley drawdown, active
// and profitable days, profit target).
//
// The screen works on daily close-to-close equity built from the daily returns (the trailing
// drawdown also looks at per-unit equity); intraday floating equity is not modelled.
//
//   Json rules = resolve_prop_filter(Json{{"preset_id", "hs1"}, {"daily_loss_pct", 4}});
//   // {"daily_loss_pct": 4.0, "trailing_drawdown_pct": 10.0, "target_pct": 10.0,
//   //  "min_profitable_days": 3, "preset_id": "hs1"}
//   Json record = prop_rule_screen(sim, rules);   // {"eligible", "violations", "metrics", "method"}
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"

#include <span>
#include <string>

namespace torvik {
struct SearchConfig;
}

namespace torvik::scoring {

using json::Json;

inline constexpr const char* kPropMethod =
    "daily close-to-close normalized equity approximation; intraday floating equity is not modeled";

// The `prop_filter` setting as a flat rule mapping, or null when it sets no rule.
// A preset's rules come first in the preset's order, then the user's rules for keys the preset
// lacks in rule-key order, then `preset_id` as passed. Percentage rules become reals in (0, 100],
// day rules whole numbers clamped to 0..365. Throws InvalidValueError for a value that is not a
// mapping, a non-empty `preset_id` that names no preset (so a mistyped preset cannot switch every
// rule off) and a percentage rule out of range; a rule value that is no number fails its
// conversion (InvalidValueError for a text, TypeMismatchError otherwise).
Json resolve_prop_filter(const Json& prop_filter);

// The screen record of one result against `rules` (any mapping with rule keys; an absent or
// null percentage rule is off, a day rule defaults to 0). Without a finite daily return the
// record holds only `eligible` false, the one violation "No daily observations" or "No finite
// daily observations", and empty `metrics`. An empty `returns` means no per-unit series.
// Throws only for rule values that do not read as numbers.
Json prop_rule_screen(std::span<const double> daily, std::span<const double> returns, const Json& rules);
Json prop_rule_screen(const metrics::SimResult& sim, const Json& rules);

// The in-sample prop verdict of the genetic search over the rules in `cfg.is_prop_rules`.
// It fails closed: a screen that cannot be evaluated rejects the result, and `reason` says why
// (the violations, or the error that stopped the screen). Without rules every result passes.
struct PropVerdict {
  bool ok = true;
  std::string reason;  // empty when ok
};
PropVerdict is_prop_ok(const metrics::SimResult& sim, const SearchConfig& cfg);

}  // namespace torvik::scoring
