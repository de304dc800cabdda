// The classification leaderboards of a run's candidate bank: for each classification metric
// (net profit, daily and trailing drawdown, Sharpe ratio, profit factor, consistency) the genome
// ids of the best candidates, best first.
//
//   Json entries = Json::array({{{"genome_id", "g1"}, {"oos_metrics", metrics}}, ...});
//   Json c = classification_leaderboards(entries);
//   // {"filters": [...6 rows...], "leaderboards": {"net_profit": ["g1", ...], ...},
//   //  "definitions": {...}}
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>

namespace torvik::scoring {

using json::Json;

inline constexpr std::size_t kLeaderboardSize = 100;

// `entries`: a list of {"genome_id", "oos_metrics"} mappings in the bank's rank order. A
// candidate is left off a board when its value there is null or NaN; a null profit factor with
// a positive net return and at least one trade (no losing trade) ranks as plus infinity. Equal
// values keep the input order. An entry that reaches a board without `genome_id` throws
// MissingKeyError.
Json classification_leaderboards(const Json& entries);

}  // namespace torvik::scoring
