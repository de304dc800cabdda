/*
 * Lays equal test windows back to back so that the last ends at the final bar, leaving the
 * division's remainder to the first training part.
 */
#include "engine/run/split.hpp"

#include <algorithm>
#include <cmath>

namespace torvik::run {

json::Json run_timeline(std::int64_t n_bars, std::int64_t split, const SearchConfig& cfg) {
  const std::int64_t folds = std::clamp<std::int64_t>(cfg.wfo_folds, 2, 8);
  const std::int64_t test_len = std::max<std::int64_t>(1, n_bars / (folds + 2));
  const std::int64_t initial_train_end = n_bars - folds * test_len;
  json::Json windows = json::Json::array();
  for (std::int64_t i = 0; i < folds; ++i) {
    const std::int64_t a = initial_train_end + i * test_len;
    const std::int64_t b = std::min(n_bars, a + test_len);
    // Skipped windows keep their numbers: 1000 bars in 8 folds start at 200, so the first listed
    // is fold 2.
    if (a >= 300 && b - a >= 100) windows.push_back({{"fold", i + 1}, {"start", a}, {"end", b}});
  }
  return {{"bars", n_bars}, {"is_end", split}, {"wfo", std::move(windows)}};
}

}  // namespace torvik::run
