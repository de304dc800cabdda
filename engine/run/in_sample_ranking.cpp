/*
 * Turns the rows a search leaves into one list ordered by score and counts how many of them
 * qualify. Sorting comes first, because the count is found by walking from the front to the first
 * score that is not valid. When the count is zero, copies of the rows get a fallback score and go
 * through the same sort into a second list, so both lists follow one order.
 */
#include "engine/run/in_sample_ranking.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/scoring/score.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/search_records.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace torvik::run {

namespace {

// Stable, best first. The order is found over the scores alone and the rows moved once: a row
// holds two mappings, which a sort would move many times.
void sort_by_score(std::vector<search::RankedRow>& rows) {
  // Each score travels with its row's index, so scores 1, 3, 3 give the order 1, 2, 0 and equal
  // scores keep their incoming order.
  std::vector<std::pair<double, std::size_t>> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order[i] = {search::sortable_score(rows[i].score), i};
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<search::RankedRow> sorted;
  sorted.reserve(rows.size());
  for (const auto& [score, i] : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

double fallback_score(const json::Json& metrics) {
  const bool scorable = metrics.is_object() && metrics.contains(metrics::kNetReturnPct) &&
                        metrics[metrics::kNetReturnPct].is_number() && metrics.contains(metrics::kMaxDrawdownPct) &&
                        metrics[metrics::kMaxDrawdownPct].is_number();
  return scorable ? search::sortable_score(scoring::score(metrics, 0)) : scoring::kRejected;
}

}  // namespace

InSampleRanking rank_in_sample(std::vector<search::RankedRow> rows) {
  InSampleRanking out;
  sort_by_score(rows);
  for (const search::RankedRow& row : rows) {
    out.best_trade_count = std::max(out.best_trade_count, search::ordering_count(row.metrics, metrics::kTrades));
  }
  // Sorted by their sortable score, every valid row comes before every other one.
  while (out.qualified < rows.size() && search::is_valid_score(rows[out.qualified].score)) ++out.qualified;
  out.all_ranked = std::move(rows);
  if (out.qualified == 0) {
    out.minimum_trade_fallback = true;
    out.rescored.reserve(out.all_ranked.size());
    for (const search::RankedRow& row : out.all_ranked) {
      // A copy, because all_ranked must keep the score the search gave.
      search::RankedRow rescored = row;
      rescored.score = fallback_score(row.metrics);
      out.rescored.push_back(std::move(rescored));
    }
    sort_by_score(out.rescored);
  }
  return out;
}

void InSampleRanking::release_rows() {
  // Swapping with an empty vector gives the storage back, which clear() would not. The count must
  // drop to 0 as well, since ranked() takes that many rows from all_ranked.
  std::vector<search::RankedRow>().swap(all_ranked);
  std::vector<search::RankedRow>().swap(rescored);
  qualified = 0;
}

}  // namespace torvik::run
