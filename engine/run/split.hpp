// Where a run's history divides: the in-sample part the search sees, the out-of-sample rest, and
// the walk-forward test windows over the whole history that the run result lists.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"

#include <cstddef>
#include <cstdint>

namespace torvik::run {

// The first out-of-sample row: n_rows x is_fraction cut toward zero (999 rows at 0.7 give 699).
// A fraction that is not in [0, 1] (NaN included) gives 0 rather than an undefined cast; the
// settings checks refuse such fractions before a split is used.
std::size_t split_index(std::size_t n_rows, double is_fraction);

// {"bars": n_bars, "is_end": split, "wfo": [{"fold", "start", "end"}, ...]}: the anchored
// walk-forward test windows, `wfo_folds` clamped to 2..8, each listed only when it starts at bar
// 300 or later and spans at least 100 bars.
json::Json run_timeline(std::int64_t n_bars, std::int64_t split, const SearchConfig& cfg);

}  // namespace torvik::run
