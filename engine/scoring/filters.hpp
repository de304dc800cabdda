// The in-sample and out-of-sample threshold filters of a run: minimum profit factor, minimum net
// profit, maximum drawdown, maximum trailing drawdown, minimum trade count, minimum expectancy
// (in sample only) and minimum win rate.
//
//   Json f = resolve_oos_filters(space["oos_filters"]);  // {"profit_factor": 1.2, ...}
//   Json code = oos_filter_rejection_reason(metrics, f);  // "oos_profit_factor", or null
//
// The filters are tested in the order above and the first failing one names the rejection. A
// value equal to its threshold passes. Metrics that are absent, null, NaN, zero or false read
// as 0.
#pragma once

#include "engine/json/json.hpp"

namespace torvik::scoring {

using json::Json;

// The enabled filters with a finite value, as {key: threshold} in the side's key order; an
// empty mapping means no filter. Malformed settings and entries are skipped; only a `value` that
// does not read as a number throws (InvalidValueError for a text, TypeMismatchError otherwise).
Json resolve_is_filters(const Json& is_filters);
Json resolve_oos_filters(const Json& oos_filters);

// The reason code of the first filter the metrics fail ("is_profit_factor", ...), or null.
Json is_filter_rejection_reason(const Json& metrics, const Json& filters);
// Out of sample the metrics arrive stored, where a profit factor of plus infinity (no losing
// trade) has become null: a null profit factor with a positive net return and at least one
// trade reads as plus infinity again.
Json oos_filter_rejection_reason(const Json& metrics, const Json& filters);

}  // namespace torvik::scoring
