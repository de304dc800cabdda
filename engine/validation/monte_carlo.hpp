// Monte Carlo validation: how much an out-of-sample result owes to the order and the selection
// of its trades. Many bootstrap paths draw the trades with replacement, every drawn trade pays
// an extra execution-stress cost, and the report gives percentiles of the paths' final returns
// and maximum drawdowns, a histogram of the final returns and the share of losing paths.
//
//   Json mc = monte_carlo(sim.trades, cfg, mean_close(oos.close), point_size);
//   mc["available"]  // false with a "reason" for fewer than five trades
//
// The draws are those of NumPy's default_rng(mc_seed).integers(0, n, size=(iterations, n)),
// row by row (pcg64.hpp), so a stored seed reproduces its report exactly. Paths are computed
// one block of rows at a time and only each path's final return and drawdown are kept, so
// memory grows with the iterations, not with iterations x trades.
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvik {
struct SearchConfig;
}

namespace torvik::validation {

using json::Json;

inline constexpr std::size_t kMinMonteCarloTrades = 5;
inline constexpr int kHistogramBins = 36;
inline constexpr const char* kMonteCarloMethod =
    "OOS completed-trade bootstrap + order randomization; execution-stress deduction per trade";
inline constexpr const char* kNonFiniteTradesReason = "Non-finite OOS trade returns";
inline constexpr const char* kNonFinitePathsReason = "Non-finite Monte Carlo path returns";

// The cost deducted from every drawn trade, as a fraction of price:
// max(0, slippage_points x point_size / max(reference_price, 1e-12)); a quotient that is not a
// number gives 0.
double stress_fraction(double slippage_points, double point_size, double reference_price);

// Final return and maximum drawdown (both in percent) of each bootstrap path, in path order.
struct PathOutcomes {
  std::vector<double> final_return_pct;
  std::vector<double> max_drawdown_pct;  // 0 or negative: the curve starts at 1.0
  bool finite = true;                    // false when some path's equity overflowed
};

// `iterations` paths of trades.size() trades each, every drawn trade lowered by `stress`,
// drawn from a fresh generator seeded with `seed`.
PathOutcomes bootstrap_paths(std::span<const double> trades, double stress, std::int64_t iterations,
                             std::uint64_t seed);

// {"5", "25", "50", "75", "95"}: linear interpolation between neighbouring order statistics at
// h = (m - 1) x q / 100, computed from the nearer neighbour. `values` must not be empty.
Json pct(std::vector<double> values);

// Equal-width bins over [min, max] (a constant sample spans v - 0.5 .. v + 0.5); a value falls
// into bin k when edge k <= v < edge k+1, and the last bin also holds the maximum.
struct Histogram {
  std::vector<double> edges;         // bins + 1, the last equal to the maximum
  std::vector<std::int64_t> counts;  // bins
};
// `values` must be non-empty and finite (InvalidValueError otherwise).
Histogram histogram(std::span<const double> values, int bins = kHistogramBins);

// Mean of the present (non-NaN) closes as NumPy's float sum gives it; NaN when none is present.
double mean_close(std::span<const double> close);

// The Monte Carlo report (keys in the stored order): the unavailable form {available, reason,
// seed, iterations} for fewer than five trades, non-finite trade returns or paths whose equity
// overflows, else the ten-key available form. Reads mc_seed, mc_iterations and
// mc_extra_slippage_points; a negative seed or fewer than one iteration is refused with
// InvalidValueError.
Json monte_carlo(std::span<const double> trades, const SearchConfig& cfg, double reference_price,
                 double point_size);

}  // namespace torvik::validation
