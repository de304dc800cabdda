// The in-sample ranking a run hands on after its search: every row sorted by score, the rows
// that qualified, and the minimum-trade fallback when none did.
//
// The rows are held once: sorted by score, the qualified ones come first, so they are a prefix
// of all_ranked. Only the fallback keeps a second, rescored list. A run's search leaves
// thousands of rows of metrics, so a copy of them would be a large share of its memory.
#pragma once

#include "engine/search/islands.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace torvik::run {

struct InSampleRanking {
  std::vector<search::RankedRow> all_ranked;  // every row of the search, sorted
  std::size_t qualified = 0;                  // the rows of all_ranked above the validity line
  std::vector<search::RankedRow> rescored;    // the fallback's rows; empty otherwise
  std::int64_t best_trade_count = 0;          // largest in-sample trade count over all rows
  bool minimum_trade_fallback = false;        // no row qualified; `ranked` is every row rescored

  // What the out-of-sample ranking starts from: the qualified rows, or in the fallback every row
  // rescored. Valid while the rows are held.
  std::span<const search::RankedRow> ranked() const {
    if (minimum_trade_fallback) return rescored;
    return std::span<const search::RankedRow>(all_ranked).first(qualified);
  }
  // Frees the rows once nothing reads them any more; the counts and the fallback flag stay.
  void release_rows();
};

// Sorts the rows by score (descending, stable; a NaN score counts as rejected), keeps those
// above the validity line, and when none is left rescores every row by the plain score with no
// trade minimum. A row whose metrics cannot be scored (no net return or drawdown) is rejected
// in that rescoring rather than ending the run.
InSampleRanking rank_in_sample(std::vector<search::RankedRow> rows);

}  // namespace torvik::run
