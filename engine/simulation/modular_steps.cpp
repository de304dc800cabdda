#include "engine/simulation/modular_steps.hpp"

#include "engine/errors/errors.hpp"
#include "engine/market/resample.hpp"
#include "engine/series/series.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace torvik::simulation {
namespace {

using series::Timestamp;

// First position at or after `from` whose time is at or after `t`, by galloping from `from`:
// cheap when consecutive searches land close together, as the strategy bars' minutes do.
std::size_t gallop_lower_bound(std::span<const Timestamp> times, std::size_t from, Timestamp t) {
  const std::size_t n = times.size();
  if (from >= n || times[from] >= t) return from;
  std::size_t step = 1;
  std::size_t lo = from;  // times[lo] < t
  std::size_t hi = from + step;
  while (hi < n && times[hi] < t) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  if (hi > n) hi = n;
  return static_cast<std::size_t>(std::lower_bound(times.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                                                   times.begin() + static_cast<std::ptrdiff_t>(hi), t) -
                                  times.begin());
}

bool has_price_columns(const BarView& bars) {
  const std::size_t rows = std::max({bars.datetime.size(), bars.open.size(), bars.high.size(),
                                     bars.low.size(), bars.close.size()});
  return bars.datetime.size() == rows && bars.open.size() == rows && bars.high.size() == rows &&
         bars.low.size() == rows && bars.close.size() == rows;
}

}  // namespace

int minutes_per_bar(const std::optional<std::string>& timeframe) {
  return timeframe ? market::timeframe_minutes(*timeframe).value_or(1) : 1;
}

StepPlan strategy_bar_steps(std::size_t bar_count) {
  StepPlan plan;
  plan.first_row = 0;
  plan.count = bar_count;
  plan.bar_begin.resize(bar_count + 1);
  for (std::size_t b = 0; b <= bar_count; ++b) plan.bar_begin[b] = b;
  return plan;
}

StepPlan align_minute_steps(const BarView& strategy_bars, const BarView& minutes, int minutes_per_bar) {
  if (!has_price_columns(minutes)) {
    throw DataValidationError("M1 replay requires timestamp and OHLC columns");
  }
  const std::span<const Timestamp> bar_times = strategy_bars.datetime;
  const std::span<const Timestamp> minute_times = minutes.datetime;
  if (bar_times.empty() || minute_times.size() < 2) {
    throw DataValidationError("M1 replay needs strategy bars and at least two execution bars");
  }
  const Timestamp span_end_time =
      series::add_saturating(bar_times.back(), Timestamp{minutes_per_bar} * series::kNanosPerMinute);
  const std::size_t start = static_cast<std::size_t>(
      std::lower_bound(minute_times.begin(), minute_times.end(), bar_times.front()) - minute_times.begin());
  const std::size_t end = static_cast<std::size_t>(
      std::lower_bound(minute_times.begin(), minute_times.end(), span_end_time) - minute_times.begin());
  if (end < start + 2) {
    throw DataValidationError("M1 execution history does not overlap the selected strategy timeframe");
  }

  // A minute at or after bar b's time belongs to bar b or later, so bar b's steps begin at the
  // first window minute stamped at or after it. Every window minute lies at or after the first
  // bar and belongs to some bar, so all of them are kept.
  const std::span<const Timestamp> window = minute_times.subspan(start, end - start);
  StepPlan plan;
  plan.first_row = start;
  plan.count = window.size();
  plan.bar_begin.resize(bar_times.size() + 1);
  std::size_t position = 0;
  plan.bar_begin[0] = 0;
  // A full strategy bar holds `minutes_per_bar` minutes, so the next bar's first minute is
  // usually that many rows on: a guess that is checked, and a gallop where it fails.
  const auto per_bar = static_cast<std::size_t>(std::max(minutes_per_bar, 1));
  // The guesses a few bars ahead are fetched early: each lies in a cache line of its own, and
  // waiting for one at a time would make the alignment a walk of memory latencies.
  const std::size_t ahead = 16 * per_bar;
  for (std::size_t b = 1; b < bar_times.size(); ++b) {
    if (position + ahead < window.size()) __builtin_prefetch(window.data() + position + ahead);
    const Timestamp t = bar_times[b];
    const std::size_t guess = position + per_bar;
    if (guess < window.size() && window[guess] >= t && window[guess - 1] < t) {
      position = guess;
    } else {
      position = gallop_lower_bound(window, position, t);
    }
    plan.bar_begin[b] = position;
  }
  plan.bar_begin[bar_times.size()] = window.size();
  if (plan.count < 2) {
    throw DataValidationError("At least two M1 bars must overlap the selected strategy timeframe");
  }
  return plan;
}

StepExtremes step_extremes(const StepPlan& plan, const BarView& steps) {
  const std::size_t bars = plan.bar_begin.empty() ? 0 : plan.bar_begin.size() - 1;
  if (steps.high.size() < plan.count || steps.low.size() < plan.count) {
    throw InvalidValueError("step extremes need " + std::to_string(plan.count) + " steps, the table has " +
                            std::to_string(std::min(steps.high.size(), steps.low.size())));
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  StepExtremes out;
  out.high.assign(bars, -kInf);
  out.low.assign(bars, kInf);
  for (std::size_t b = 0; b < bars; ++b) {
    double high = -kInf;
    double low = kInf;
    // A NaN compares false and is passed over.
    for (std::size_t k = plan.bar_begin[b]; k < plan.bar_begin[b + 1]; ++k) {
      high = steps.high[k] > high ? steps.high[k] : high;
      low = steps.low[k] < low ? steps.low[k] : low;
    }
    out.high[b] = high;
    out.low[b] = low;
  }
  return out;
}

}  // namespace torvik::simulation
