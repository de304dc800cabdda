// The in-sample ranking a run hands on after its search: every row sorted by score, the rows
// that qualified, and the minimum-trade fallback when none did.
#pragma once

#include "engine/search/islands.hpp"

#include <cstdint>
#include <vector>

namespace torvik::run {

struct InSampleRanking {
  std::vector<search::RankedRow> ranked;      // what the out-of-sample ranking starts from
  std::vector<search::RankedRow> all_ranked;  // every row of the search, sorted
  std::int64_t best_trade_count = 0;          // largest in-sample trade count over all rows
  bool minimum_trade_fallback = false;        // no row qualified; `ranked` is every row rescored
};

// Sorts the rows by score (descending, stable; a NaN score counts as rejected), keeps those
// above the validity line, and when none is left rescores every row by the plain score with no
// trade minimum. A row whose metrics cannot be scored (no net return or drawdown) is rejected
// in that rescoring rather than ending the run.
InSampleRanking rank_in_sample(std::vector<search::RankedRow> rows);

}  // namespace torvik::run
