// The small records that name and summarise candidates wherever the search, the evaluation
// workers, the run driver and the service meet:
//   - the genome key: the canonical JSON text of a strategy specification, the identity of a
//     genome within a run (the search keys its cache and its parent pool by it);
//   - the genome id: 12 upper-case hex digits of the key's SHA-1, naming a candidate in events
//     and stored results;
//   - the equity sketch: a short compounded-equity curve in percent;
//   - the rejection codes and the in-sample selection: why a candidate did not qualify.
//
//   genome_key({{"b", 1}, {"a", 2.0}})   -> {"a":2.0,"b":1}
//   genome_id(spec)                      -> "3F2A9C01B7DE"
//   equity_sketch({0.01, -0.02})         -> {1.0, -1.02}
//
// Everything here is pure: no state, no random draws, arguments never changed.
#pragma once

#include "engine/json/json_fwd.hpp"
#include "engine/metrics/sim_result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::search {

using json::Json;

// ---- scores --------------------------------------------------------------------------------

// The score of a rejected candidate, and the line a score must pass to count as valid.
inline constexpr double kRejectedScore = -1e9;
inline constexpr double kValidScoreFloor = -1e8;

// True when the score is greater than kValidScoreFloor (a NaN never is).
inline bool is_valid_score(double score) { return score > kValidScoreFloor; }

// A score as every ordering and every record reads it: NaN becomes kRejectedScore, so no sort
// ever compares a NaN and no record carries one.
inline double sortable_score(double score) { return score != score ? kRejectedScore : score; }

// The ranking value of an evaluated genome: its fitness, or kRejectedScore when it failed the
// in-sample prop screen; a NaN fitness reads as kRejectedScore.
inline double row_score(double fitness, bool prop_ok) {
  return prop_ok ? sortable_score(fitness) : kRejectedScore;
}

// ---- genome key and id ---------------------------------------------------------------------

// The canonical text of a specification: keys sorted by code point at every level, no blanks,
// every character outside printable ASCII escaped (\n \r \t \b \f, else \u with four lower-case
// digits, surrogate pairs above U+FFFF; the solidus is not escaped), integers in decimal, reals
// as their shortest round-trip text with ".0" or an exponent (1e-05), NaN, Infinity and
// -Infinity as bare words. 14 and 14.0 give different keys. A value without a canonical form
// (a text or key that is no valid UTF-8, binary data) throws InvalidValueError naming where it
// is, e.g. "params.period".
std::string genome_key(const Json& spec);

// First 12 hexadecimal digits of the SHA-1 of genome_key(spec), upper case.
std::string genome_id(const Json& spec);
// The same from a key already computed.
std::string genome_id_of_key(std::string_view key);

// ---- equity sketch -------------------------------------------------------------------------

inline constexpr std::int64_t kSketchPoints = 64;
inline constexpr std::int64_t kOosEquityPoints = 48;  // the bank members' stored curve

// The compounded equity change in percent after each return, thinned to at most `points` values
// (the first and the last always kept for two points or more) and rounded to 3 decimals.
// Non-finite returns count as 0. Once the equity reaches a total loss (-100 % or below) it stays
// at -100 for every later point: a ruined account does not recover.
std::vector<double> equity_sketch(std::span<const double> returns, std::int64_t points = kSketchPoints);
// The same sketch of returns that are exactly 0.0 outside `spans` (ascending unit intervals,
// both ends included, neighbours possibly sharing an end unit, as a modular result's trade
// intervals): only the units inside them are compounded.
std::vector<double> equity_sketch(std::span<const double> returns, std::span<const metrics::TradeInterval> spans,
                                  std::int64_t points = kSketchPoints);
// The in-sample sketch of a simulation result: a modular genome's returns are 0.0 outside its
// trades (`modular`), so only its trades' units are compounded.
std::vector<double> result_sketch(const metrics::SimResult& sim, bool modular);
// The sketch as a JSON list of reals.
Json sketch_json(const std::vector<double>& sketch);

// ---- rejection codes -----------------------------------------------------------------------

inline constexpr std::string_view kRejectPropRules = "prop_rules";
inline constexpr std::string_view kRejectRules = "rules";
inline constexpr std::string_view kRejectMinTrades = "min_trades";
inline constexpr std::string_view kRejectMaxTrades = "max_trades";
inline constexpr std::string_view kRejectInvalidMetrics = "invalid_metrics";
inline constexpr std::string_view kRejectNetNegative = "net_negative";
// Filter codes ("is_profit_factor", "oos_min_trades", ...) come from the scoring filters.

// Why a candidate with this score is not valid, or nullopt when score > kValidScoreFloor:
// "rules" (a truthy rule_violation), "min_trades" (trades, cut toward zero, below min_trades),
// "max_trades" (above a non-zero max_trades), else "invalid_metrics". Reads only
// `rule_violation` and `trades`; a trade count that is not a whole number (NaN) throws
// InvalidValueError.
std::optional<std::string> rejection_reason(const Json& metrics, double score, std::int64_t min_trades,
                                            std::int64_t max_trades = 0);

// The verdict on one evaluated in-sample genome.
struct IsSelection {
  bool qualified = false;
  std::optional<std::string> rejection;  // nullopt exactly when qualified
};

// The in-sample selection: the first that applies of "prop_rules" (prop screen failed), the
// rejection_reason of the metrics and row score against min_trades and the trade ceiling,
// "net_negative" (net_return_pct at or below 0, absent and null read as 0), and the first failed
// in-sample filter of `is_filters` (resolved filters). Qualified when none applies.
IsSelection select_in_sample(const Json& metrics, double row_score, bool prop_ok, std::int64_t min_trades,
                             std::int64_t max_trades, const Json& is_filters);

}  // namespace torvik::search
