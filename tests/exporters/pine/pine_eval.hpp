// An evaluator of the Pine the entry blocks write (test-only), over the engine's own indicator
// series: declarations of the built-ins ta.ema, ta.sma, ta.stdev, ta.rsi, ta.atr, ta.highest,
// ta.lowest, ta.supertrend, ta.macd, ta.stoch and ta.dmi (plain and tuple forms), and
// expressions of series with history offsets, numbers, + - * /, comparisons, and, or, not and
// parentheses. A value is one double per bar, NaN for na; a comparison with na is false and
// true/false are 1/0. ta.supertrend's direction is Pine's: -1 in an up-trend, 1 in a down-trend.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/series/series.hpp"

#include <map>
#include <string>
#include <string_view>

namespace torvik::testing::pine {

using series::Series;

class Evaluator {
 public:
  explicit Evaluator(const BarView& bars);

  // One declaration line: "name = expression" or "[a, b] = ta.call(...)".
  void declare(std::string_view line);
  // The value of an expression on every bar.
  Series evaluate(std::string_view expression) const;

 private:
  BarView bars_;
  std::map<std::string, Series, std::less<>> names_;
};

}  // namespace torvik::testing::pine
