// The candidate score of family specifications with its trade-count bound, the storable form of
// a metric value and the gate record.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace torvik {
struct SearchConfig;
}

namespace torvik::scoring {

using json::Json;

// What a rejected candidate gets, and the line at or below which callers treat a score or
// fitness as not qualified.
inline constexpr double kRejected = -1e9;
inline constexpr double kNotQualified = -1e8;

// net / max(|drawdown|, 1), less 5 when net <= 0; kRejected for a rule violation, a non-finite
// net or drawdown, fewer than `min_trades` trades or (with max_trades > 0) more than max_trades.
// `net_return_pct` and `max_drawdown_pct` must be present numbers (MissingKeyError,
// TypeMismatchError otherwise).
double score(const Json& m, std::int64_t min_trades = 12, std::int64_t max_trades = 0);

// The largest acceptable in-sample trade count: `max_is_trades` when set above 0, else
// max(2 x min_is_trades, n_bars // 20).
std::int64_t max_trades(const SearchConfig& cfg, std::int64_t n_bars);

// A metric as it may be stored: non-finite reals become null, other values are kept.
Json json_metric(const Json& value);
// json_metric applied to every value of a metrics mapping, keys in their order (nested mappings
// are kept as they are).
Json json_metrics(const Json& metrics);

// {"id", "label", "value", "threshold", "passed"} in this order; passed nullopt is null.
Json gate(std::string gate_id, std::string label, Json value, Json threshold,
          std::optional<bool> passed);

}  // namespace torvik::scoring
