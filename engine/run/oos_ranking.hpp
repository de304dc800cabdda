// The out-of-sample ranking of a research run: the candidate bank of at most 100 rows, strongest
// first, that the bank validation works through.
//
// Bank road: when the candidate bank was fed during the search and holds rows (in its bank or
// its prop-rule pool), those rows are the ranking and nothing is simulated again.
// Stream road: otherwise every row of the in-sample ranking is simulated out of sample and put
// through the same screens the bank applies on its way in: a net return at or below zero and
// the run's out-of-sample filters exclude a candidate (its event names the code), then the prop
// rules, when the run has them, send a candidate to the prop-rule pool.
// When nothing passes, the best rows of the prop-rule pool become the bank as diagnostics, and
// failing that the best rows the out-of-sample screen excluded, each with its own warning.
#pragma once

#include "engine/json/json.hpp"
#include "engine/search/bank.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/run_environment.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvik::run {

inline constexpr std::size_t kFallbackPoolTrimAt = 160;
inline constexpr std::size_t kFallbackPoolTrimTo = 100;

// The ranking's own settings; the bars, the pool and the callbacks come from the run environment.
struct OosRankingInputs {
  json::Json oos_filters = json::Json::object();  // resolved out-of-sample filters
  json::Json prop_filter;                          // resolved prop rules, or null
};

struct OosRanking {
  // At most 100, bank-key order, every simulation present (returns may be packed: row_returns).
  std::vector<search::OosRow> candidate_bank;
  json::Json prop_filter;                      // the run's resolved prop rules, or null
  std::int64_t prop_rejected = 0;              // candidates that failed the prop-rule screen
  bool prop_fallback = false;                  // the bank is the prop-rule pool's best rows
  bool oos_screen_fallback = false;            // the bank is the screen-excluded candidates' best rows
  std::optional<std::string> fallback_warning;
};

// The screen code of out-of-sample metrics: "net_negative" for a net return at or below zero
// (absent, null and NaN read as 0), else the first failing out-of-sample filter, else nullopt.
std::optional<std::string> oos_screen_code(const json::Json& metrics, const json::Json& oos_filters);

// DataValidationError when no candidate is left at all. Cancellation (stream road only) and
// failures of simulations and callbacks propagate. The bank's rows are taken over, not copied:
// each holds a whole out-of-sample simulation.
OosRanking rank_out_of_sample(std::span<const search::RankedRow> ranked, search::BankState bank,
                              const OosRankingInputs& in, const search::RunEnvironment& env);

// What a bank member keeps of its out-of-sample simulation once the ranking is made: the
// per-bar returns, the daily returns, the trades and the metrics. The valuation times and
// prices of every bar are dropped.
void keep_what_validation_reads(metrics::SimResult& sim);

}  // namespace torvik::run
