#include "engine/validation/monte_carlo.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"
#include "engine/validation/pcg64.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace torvik::validation {

namespace {

constexpr std::array<int, 5> kPercentiles = {5, 25, 50, 75, 95};

// Rows drawn ahead and then compounded side by side, so the independent products of several
// paths overlap in the processor instead of waiting on each other.
constexpr std::size_t kLanes = 4;

// One path's running equity and drawdown. Between two new highs the peak is fixed and dividing
// by it is monotone, so the deepest point of such a stretch is its lowest equity over the peak:
// one division per stretch gives exactly the minimum of equity / peak - 1 over every step.
struct PathState {
  double equity = 1.0;
  double peak = 1.0;     // the curve starts at 1.0
  double lowest = 1.0;   // lowest equity since the peak was set
  double worst = 0.0;    // deepest drawdown of the finished stretches
  void step(double growth) {
    equity *= growth;
    if (equity > peak) {
      worst = std::min(worst, lowest / peak - 1.0);
      peak = equity;
      lowest = equity;
    } else {
      lowest = std::min(lowest, equity);
    }
  }
  double max_drawdown() const { return std::min(worst, lowest / peak - 1.0); }
};

Json percentiles_of_sorted(std::span<const double> sorted) {
  const std::size_t m = sorted.size();
  Json out = Json::object();
  for (int q : kPercentiles) {
    const double h = static_cast<double>(m - 1) * (static_cast<double>(q) / 100.0);
    double value = sorted[m - 1];
    if (h < static_cast<double>(m - 1)) {
      const double below = std::floor(h);
      const auto lo = static_cast<std::size_t>(below);
      const double a = sorted[lo];
      const double b = sorted[lo + 1];
      const double t = h - below;
      const double diff = b - a;
      value = t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
    }
    out[std::to_string(q)] = value;
  }
  return out;
}

Json unavailable(std::string reason, const SearchConfig& cfg) {
  return Json{{"available", false}, {"reason", std::move(reason)}, {"seed", cfg.mc_seed},
              {"iterations", cfg.mc_iterations}};
}

// NumPy's pairwise float sum: runs below 8 added in order, runs up to 128 in eight interleaved
// partial sums, longer runs split in two at a multiple of 8.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    std::array<double, 8> r{};
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

double stress_fraction(double slippage_points, double point_size, double reference_price) {
  // std::max keeps a NaN first argument, so a NaN price gives a NaN quotient and no stress.
  const double quotient = slippage_points * point_size / std::max(reference_price, 1e-12);
  return quotient > 0.0 ? quotient : 0.0;
}

PathOutcomes bootstrap_paths(std::span<const double> trades, double stress, std::int64_t iterations,
                             std::uint64_t seed) {
  const std::size_t n = trades.size();
  const auto m = static_cast<std::size_t>(std::max<std::int64_t>(iterations, 0));
  PathOutcomes out;
  out.final_return_pct.resize(m);
  out.max_drawdown_pct.resize(m);
  if (n == 0) return out;  // a path of no trades stays at its start value: 0 and 0
  if (n > 0x100000000ULL) {
    throw InvalidValueError("Monte Carlo draws up to 2^32 trades per path, got " + std::to_string(n));
  }

  // 1 + (trade - stress) once per trade; every draw then picks one of these factors.
  std::vector<double> growth(n);
  for (std::size_t k = 0; k < n; ++k) growth[k] = 1.0 + (trades[k] - stress);

  Pcg64 rng(seed);
  const BoundedDraw draw(n);
  std::vector<std::uint32_t> picks(kLanes * n);
  for (std::size_t first = 0; first < m; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, m - first);
    // Row-major, as the whole matrix would be filled.
    for (std::size_t k = 0; k < lanes * n; ++k) picks[k] = static_cast<std::uint32_t>(draw(rng));

    std::array<PathState, kLanes> path{};
    if (lanes == kLanes) {
      const std::uint32_t* row0 = picks.data();
      const std::uint32_t* row1 = row0 + n;
      const std::uint32_t* row2 = row1 + n;
      const std::uint32_t* row3 = row2 + n;
      for (std::size_t j = 0; j < n; ++j) {
        path[0].step(growth[row0[j]]);
        path[1].step(growth[row1[j]]);
        path[2].step(growth[row2[j]]);
        path[3].step(growth[row3[j]]);
      }
    } else {
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::uint32_t* row = picks.data() + lane * n;
        for (std::size_t j = 0; j < n; ++j) path[lane].step(growth[row[j]]);
      }
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      // With finite factors a finite end means no step overflowed on the way.
      if (!std::isfinite(path[lane].equity)) out.finite = false;
      out.final_return_pct[first + lane] = (path[lane].equity - 1.0) * 100.0;
      out.max_drawdown_pct[first + lane] = path[lane].max_drawdown() * 100.0;
    }
  }
  return out;
}

Json pct(std::vector<double> values) {
  if (values.empty()) throw InvalidValueError("Percentiles need at least one value");
  std::sort(values.begin(), values.end());
  return percentiles_of_sorted(values);
}

Histogram histogram(std::span<const double> values, int bins) {
  if (values.empty()) throw InvalidValueError("A histogram needs at least one value");
  if (bins < 1) throw InvalidValueError("A histogram needs at least one bin, got " + std::to_string(bins));
  const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
  double first = *lo_it;
  double last = *hi_it;
  if (!std::isfinite(first) || !std::isfinite(last)) {
    throw InvalidValueError("Histogram range [" + json::repr_double(first) + ", " + json::repr_double(last) +
                            "] is not finite");
  }
  if (first == last) {
    first -= 0.5;
    last += 0.5;
  }

  const auto nb = static_cast<std::size_t>(bins);
  Histogram h;
  h.edges.resize(nb + 1);
  const double delta = last - first;
  const double step = delta / static_cast<double>(bins);
  for (std::size_t i = 0; i <= nb; ++i) {
    const double x = static_cast<double>(i);
    // A step that underflows to zero is scaled the other way round, as evenly spaced points are.
    h.edges[i] = (step == 0.0 ? x / static_cast<double>(bins) * delta : x * step) + first;
  }
  h.edges[nb] = last;

  h.counts.assign(nb, 0);
  for (double v : values) {
    auto k = static_cast<std::size_t>((v - first) / delta * static_cast<double>(bins));
    if (k == nb) --k;
    // The scaled position can be a unit off next to an edge; the edges decide.
    if (v < h.edges[k]) --k;
    if (k != nb - 1 && v >= h.edges[k + 1]) ++k;
    ++h.counts[k];
  }
  return h;
}

double mean_close(std::span<const double> close) {
  // Missing closes count as 0 in the sum and not in the count.
  std::vector<double> filled(close.begin(), close.end());
  std::size_t present = 0;
  for (double& v : filled) {
    if (std::isnan(v)) {
      v = 0.0;
    } else {
      ++present;
    }
  }
  if (present == 0) return std::numeric_limits<double>::quiet_NaN();
  return (0.0 + pairwise_sum(filled.data(), filled.size())) / static_cast<double>(present);
}

Json monte_carlo(std::span<const double> trades, const SearchConfig& cfg, double reference_price,
                 double point_size) {
  const std::size_t n = trades.size();
  if (n < kMinMonteCarloTrades) {
    return unavailable("Only " + std::to_string(n) + " OOS trades; at least 5 required", cfg);
  }
  if (cfg.mc_seed < 0) {
    throw InvalidValueError("Monte Carlo seed must be a non-negative integer, got " + std::to_string(cfg.mc_seed));
  }
  if (!std::all_of(trades.begin(), trades.end(), [](double t) { return std::isfinite(t); })) {
    return unavailable(kNonFiniteTradesReason, cfg);
  }
  if (cfg.mc_iterations < 1) {
    throw InvalidValueError("Monte Carlo needs at least one iteration, got " + std::to_string(cfg.mc_iterations));
  }

  const double stress = stress_fraction(cfg.mc_extra_slippage_points, point_size, reference_price);
  PathOutcomes paths = bootstrap_paths(trades, stress, cfg.mc_iterations, static_cast<std::uint64_t>(cfg.mc_seed));
  if (!paths.finite) return unavailable(kNonFinitePathsReason, cfg);

  std::vector<double>& finals = paths.final_return_pct;
  std::sort(finals.begin(), finals.end());
  const Histogram hist = histogram(finals);
  const auto losing = static_cast<std::size_t>(
      std::lower_bound(finals.begin(), finals.end(), 0.0) - finals.begin());
  const double probability = static_cast<double>(losing) / static_cast<double>(finals.size()) * 100.0;

  Json histogram_record = Json::object();
  histogram_record["edges_pct"] = hist.edges;
  histogram_record["counts"] = hist.counts;

  Json report = Json::object();
  report["available"] = true;
  report["method"] = kMonteCarloMethod;
  report["seed"] = cfg.mc_seed;
  report["iterations"] = cfg.mc_iterations;
  report["sampled_trade_count"] = static_cast<std::int64_t>(n);
  report["stress_per_trade_return_fraction"] = stress;
  report["net_return_pct_percentiles"] = percentiles_of_sorted(finals);
  report["max_drawdown_pct_percentiles"] = pct(std::move(paths.max_drawdown_pct));
  report["return_histogram"] = std::move(histogram_record);
  report["probability_negative_return_pct"] = probability;
  return report;
}

}  // namespace torvik::validation
