// The synthetic bars the indicator benchmarks run on: one million one-minute bars of a random walk
// around 2000 with bars of random range, made once per program.
#pragma once

#include "engine/series/series.hpp"

#include <algorithm>
#include <cstdint>

namespace torvik::bench {

inline constexpr std::size_t kIndicatorBars = 1'000'000;

struct IndicatorBars {
  series::Series high, low, close;
};

inline const IndicatorBars& indicator_bars() {
  static const IndicatorBars b = [] {
    IndicatorBars out;
    out.high.reserve(kIndicatorBars);
    out.low.reserve(kIndicatorBars);
    out.close.reserve(kIndicatorBars);
    std::uint64_t state = 42;
    auto uniform = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    double price = 2000.0;
    for (std::size_t i = 0; i < kIndicatorBars; ++i) {
      const double open = price;
      price += uniform() - 0.5;
      out.high.push_back(std::max(open, price) + 0.3 * uniform());
      out.low.push_back(std::min(open, price) - 0.3 * uniform());
      out.close.push_back(price);
    }
    return out;
  }();
  return b;
}

}  // namespace torvik::bench
