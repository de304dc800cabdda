// Walk-forward validation: does a strategy keep working when it is chosen on one stretch of
// history and traded on the stretch that follows? The whole bar table is cut into equal test
// windows at its end, each preceded by a training window that starts at the first bar
// (anchored) or has a fixed length (rolling). On every training window the given
// specifications are scored, the best qualifying one is simulated on the test window, and the
// test days of all folds are compounded into one aggregate.
//
//   Json result = wfo(df, info, {spec}, cfg, {.execution_data = &minutes});
//   // {"anchored": {method, requested_folds, folds, aggregate}, "rolling": {...}}
//   Json stored = wfo_report(result);   // the seven-key form kept in results and reports
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace torvik::simulation {
class SimulationCache;
}

namespace torvik::validation {

using json::Json;

// The smallest training and test windows a fold is run on.
inline constexpr std::size_t kMinTrainBars = 300;
inline constexpr std::size_t kMinTestBars = 100;

enum class WfoMode { Anchored, Rolling };

// One fold's rows: training [train_begin, train_end), test [test_begin, test_end). Signed: on a
// table shorter than the fold count the first windows would start before row 0.
struct FoldWindow {
  std::int64_t fold = 0;  // 1-based over all folds, skipped ones included
  std::int64_t train_begin = 0, train_end = 0;
  std::int64_t test_begin = 0, test_end = 0;
  // Large enough to be run: kMinTrainBars training bars and kMinTestBars test bars.
  bool runs() const {
    return train_end - train_begin >= static_cast<std::int64_t>(kMinTrainBars) &&
           test_end - test_begin >= static_cast<std::int64_t>(kMinTestBars);
  }
};

// `wfo_folds` clamped to 2..8.
std::int64_t clamped_folds(std::int64_t wfo_folds);
// Every fold of a table of n bars: test windows of max(1, n // (folds + 2)) bars at its end,
// training windows from bar 0 (anchored) or of the length before the first test window
// (rolling).
std::vector<FoldWindow> fold_windows(std::size_t n_bars, std::int64_t wfo_folds, WfoMode mode);

// (stage, current, total, message), the progress calls of a pass: stage "wfo_anchored" or
// "wfo_rolling", current the fold number, total the clamped fold count.
using WfoProgress = std::function<void(const std::string& stage, std::int64_t current, std::int64_t total,
                                       const std::string& message)>;

struct WfoOptions {
  WfoProgress progress = {};               // none by default
  const TickTable* tick_data = nullptr;     // passed to every simulation
  const BarView* execution_data = nullptr;  // one-minute bars, passed to every simulation
  // Work the simulations of the windows share (the minute alignment, ATR series and entry-block
  // conditions of each window): kept for calls on the same tables, such as a bank's members, by
  // the one thread that uses it. The report is the same with or without it.
  simulation::SimulationCache* cache = nullptr;
  // The result every simulation of a call is made into, its storage kept from one to the next
  // (and from call to call when the caller keeps it); none is kept past the call when null.
  metrics::SimResult* scratch = nullptr;
};

// {"anchored": mode report, "rolling": mode report}; a mode report is {method, requested_folds,
// folds, aggregate} with one fold record {fold, train_start, train_end, test_start, test_end,
// selected_strategy, test_metrics} per tested fold and aggregate {net_return_pct,
// max_drawdown_pct, test_folds, test_days}, null when nothing was tested. Non-finite test
// metrics and aggregate values are null. Failures of signals, simulation, scoring and the
// progress callback propagate.
// What the two passes have in common is simulated once: the first fold's training window (the
// same rows in both), each test window of a specification chosen in both, and the whole-table
// signal of a chosen specification.
Json wfo(const BarView& df, const DatasetInfo& info, std::span<const Json> specs, const SearchConfig& cfg,
         const WfoOptions& options = {});

// The stored walk-forward report: the anchored method, requested_folds, folds and aggregate,
// then rolling_folds, rolling_aggregate and rolling_method.
Json wfo_report(const Json& result);

// The aggregate of the joined test days in fold order, or null for none: compounded net return
// and the deepest fall from the running peak (which starts at the starting equity 1.0), both in
// percent and null when not finite, then test_folds and test_days.
Json wfo_aggregate(std::span<const std::vector<double>> fold_days, std::int64_t test_folds);

}  // namespace torvik::validation
