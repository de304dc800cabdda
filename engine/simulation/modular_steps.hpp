// The steps the modular simulator walks through, and which strategy bar each belongs to.
//
// Without execution data every strategy bar is one step. With one-minute execution bars the
// steps are the minute rows from the first strategy bar's time up to the end of the last
// strategy bar; a minute belongs to the last strategy bar stamped at or before it, so minutes in
// a gap between strategy bars go to the bar before the gap, and a strategy bar without minutes
// has no step at all. The plan holds row ranges, not copies of the bars.
#pragma once

#include "engine/records/bar_table.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace torvik::simulation {

struct StepPlan {
  std::size_t first_row = 0;  // row of step 0 in the stepped table
  std::size_t count = 0;      // number of steps
  // Steps of strategy bar b are [bar_begin[b], bar_begin[b + 1]); one entry more than bars.
  std::vector<std::size_t> bar_begin;
};

// Minutes per strategy bar: M1 1, M5 5, M15 15, M30 30, H1 60, H4 240; missing, empty or any
// other timeframe 1.
int minutes_per_bar(const std::optional<std::string>& timeframe);

// One step per strategy bar.
StepPlan strategy_bar_steps(std::size_t bar_count);

// Aligns the minute bars to the strategy bars; both tables' times must be ascending. Throws
// DataValidationError when the minute table lacks a price or time column, when there is no
// strategy bar or fewer than two minutes, or when fewer than two minutes overlap the bars.
StepPlan align_minute_steps(const BarView& strategy_bars, const BarView& minutes, int minutes_per_bar);

// The highest high and the lowest low of each strategy bar's steps, NaN left out (-infinity and
// +infinity for a bar with no number). A level the bar's highest high does not reach (x >= level
// false) is reached by none of its steps, and the same for the lowest low (x <= level), so a walk
// may pass such a bar by without reading its steps.
struct StepExtremes {
  std::vector<double> high;  // one per strategy bar
  std::vector<double> low;
};

// The extremes of the plan's bars; `steps` are the plan's rows (step 0 first).
StepExtremes step_extremes(const StepPlan& plan, const BarView& steps);

}  // namespace torvik::simulation
