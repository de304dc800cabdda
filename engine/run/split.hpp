// Where a run's history divides: the in-sample part the search sees, the out-of-sample rest, and
// the walk-forward test windows over the whole history that the run result lists.
#pragma once

#include "engine/json/json_fwd.hpp"
#include "engine/records/search_config.hpp"

#include <cstddef>
#include <cstdint>

namespace torvik::run {

// The split itself is in_sample_split (engine/records/search_config.hpp), the one rule for every
// stage that divides a history.

// {"bars": n_bars, "is_end": split, "wfo": [{"fold", "start", "end"}, ...]}: the anchored
// walk-forward test windows, `wfo_folds` clamped to 2..8, each listed only when it starts at bar
// 300 or later and spans at least 100 bars.
json::Json run_timeline(std::int64_t n_bars, std::int64_t split, const SearchConfig& cfg);

}  // namespace torvik::run
