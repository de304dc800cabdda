// The window means of every indicator and window function depend on the values in the window
// alone: a mean that equals the newest value in exact arithmetic equals it bit for bit (so
// %K > %D and %K < %D both fail, and a stochastic cross gives no signal), and the same window
// gives the same bits wherever it stands in a column.
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::indicators {
namespace {

// One bar per %K value p / q: low 0, high q, close p, so that with a %K period of 1 the bar's %K
// is 100 * p / q rounded once, as the stochastic computes it.
struct Ratio {
  int p;
  int q;
};

struct Bars {
  Series high, low, close;
  void add(Ratio r) {
    high.push_back(r.q);
    low.push_back(0.0);
    close.push_back(r.p);
  }
};

double percent(Ratio r) { return 100.0 * r.p / r.q; }

// Windows of %K values whose exact mean is the newest value. Apart from the first (the three
// values of an H1 bar where a drifting running sum broke the tie), even a fresh window summed in
// doubles misses it.
const std::vector<std::vector<Ratio>> kTies = {
    {{406, 723}, {52, 241}, {281, 723}},
    {{445, 999}, {509, 999}, {53, 111}},
    {{18, 31}, {7, 11}, {415, 682}},
    {{104, 251}, {38, 251}, {71, 251}},
    {{8, 31}, {25, 31}, {3, 31}, {12, 31}},
    {{24, 29}, {12, 29}, {4, 29}, {40, 87}},
    {{8, 11}, {9, 11}, {4, 11}, {1, 11}, {1, 2}},
    {{3, 19}, {1, 19}, {12, 19}, {9, 19}, {25, 76}},
    {{56, 97}, {40, 97}, {67, 97}, {75, 97}, {63, 97}, {59, 97}, {33, 97}, {75, 97}, {117, 194}},
    {{3, 7}, {2, 7}, {6, 7}, {2, 7}, {5, 7}, {6, 7}, {2, 7}, {4, 7}, {15, 28}},
};

std::string describe(const std::vector<Ratio>& tie) {
  std::string out;
  for (Ratio r : tie) out += std::to_string(r.p) + "/" + std::to_string(r.q) + " ";
  return out;
}

// Every road a window mean of a column takes, at the column's last row.
using MeanAtEnd = std::function<double(const Series&, int)>;
const std::vector<std::pair<const char*, MeanAtEnd>> kMeans = {
    {"rolling_mean", [](const Series& x, int w) { return series::rolling_mean(x, w).back(); }},
    {"rolling_mean_into",
     [](const Series& x, int w) {
       Series out(x.size());
       series::rolling_mean_into(x, w, out);
       return out.back();
     }},
    {"RollingSumWindow::next_mean",
     [](const Series& x, int w) {
       series::RollingSumWindow window(x, w);
       double last = series::kNaN;
       for (std::size_t i = 0; i < x.size(); ++i) last = window.next_mean();
       return last;
     }},
    {"RollingMeanStdWindow",
     [](const Series& x, int w) {
       double last = series::kNaN;
       series::RollingMeanStdWindow(x, w).each_row([&](std::size_t, double mean, double) { last = mean; });
       return last;
     }},
    {"sma", [](const Series& x, int w) { return sma(x, w).back(); }},
    {"bollinger middle band", [](const Series& x, int w) { return bollinger(x, w, 2.0).mid.back(); }},
};

TEST(WindowMeans, ExactTiesStayTies) {
  for (const auto& tie : kTies) {
    SCOPED_TRACE(describe(tie));
    Bars bars;
    Series k;
    for (Ratio r : tie) {
      bars.add(r);
      k.push_back(percent(r));
    }
    const int w = static_cast<int>(tie.size());
    const double newest = k.back();
    const Stochastic st = stochastic(bars.high, bars.low, bars.close, 1, w);
    ASSERT_EQ(st.k.back(), newest);
    EXPECT_EQ(st.d.back(), newest) << "%D";
    EXPECT_FALSE(st.k.back() > st.d.back() || st.k.back() < st.d.back());
    for (const auto& [name, mean] : kMeans) EXPECT_EQ(mean(k, w), newest) << name;
  }
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Rows before the window: a random walk around 2000 with a stretch a million times larger and
// missing values, the history a running sum keeps the rounding of.
Bars history(std::size_t rows) {
  Bars out;
  std::uint64_t state = 99;
  double price = 2000.0;
  for (std::size_t i = 0; i < rows; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    price += static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    const double scale = (i / 1000) % 7 == 3 ? 1e6 : 1.0;
    const double close = i % 997 == 5 ? series::kNaN : price * scale;
    out.high.push_back(close + 0.75);
    out.low.push_back(close - 0.5);
    out.close.push_back(close);
  }
  return out;
}

// What each window user gives at the last row of a column.
struct AtEnd {
  std::vector<double> values;
};

AtEnd window_users(const Bars& bars, int w) {
  const Series& x = bars.close;
  const Bollinger bands = bollinger(x, w, 2.0);
  return {{series::rolling_mean(x, w).back(), series::rolling_sum(x, w).back(),
           series::rolling_std(x, w).back(), sma(x, w).back(), bands.mid.back(), bands.upper.back(),
           bands.lower.back(), stochastic(bars.high, bars.low, bars.close, 1, w).d.back()}};
}

TEST(WindowMeans, TheSameWindowGivesTheSameBitsWherever) {
  const char* const kUsers[] = {"rolling_mean", "rolling_sum", "rolling_std", "sma",
                                "bollinger mid", "bollinger upper", "bollinger lower", "%D"};
  Bars walk_window;  // twenty closes of the walk, well inside a window of their own
  const Bars walk = history(20);
  for (std::size_t i = 0; i < 20; ++i) {
    walk_window.high.push_back(walk.high[i]);
    walk_window.low.push_back(walk.low[i]);
    walk_window.close.push_back(walk.close[i] + 0.125 * static_cast<double>(i % 3));
  }
  std::vector<Bars> windows = {walk_window};
  for (const auto& tie : {kTies[0], kTies[8]}) {
    Bars b;
    for (Ratio r : tie) b.add(r);
    windows.push_back(b);
  }
  for (const Bars& window : windows) {
    const int w = static_cast<int>(window.close.size());
    const AtEnd alone = window_users(window, w);
    for (std::size_t before : {10u, 10'000u, 1'000'000u}) {
      SCOPED_TRACE("window of " + std::to_string(w) + " after " + std::to_string(before) + " rows");
      static const Bars kHistory = history(1'000'000);
      Bars placed{Series(kHistory.high.begin(), kHistory.high.begin() + static_cast<std::ptrdiff_t>(before)),
                  Series(kHistory.low.begin(), kHistory.low.begin() + static_cast<std::ptrdiff_t>(before)),
                  Series(kHistory.close.begin(), kHistory.close.begin() + static_cast<std::ptrdiff_t>(before))};
      for (std::size_t i = 0; i < window.close.size(); ++i) {
        placed.high.push_back(window.high[i]);
        placed.low.push_back(window.low[i]);
        placed.close.push_back(window.close[i]);
      }
      const AtEnd there = window_users(placed, w);
      for (std::size_t u = 0; u < alone.values.size(); ++u) {
        EXPECT_EQ(bits(there.values[u]), bits(alone.values[u])) << kUsers[u] << ": " << there.values[u]
                                                               << " against " << alone.values[u];
      }
    }
  }
}

}  // namespace
}  // namespace torvik::indicators
