// The point in use and the fill cost shared by the bar, bracket and modular simulators.
//
// A change of position by d units at fill price P on a unit with quoted spread s (points) costs
// d x fill_cost(s, point, cfg, P) of equity: half the spread scaled by the spread multiplier,
// the slippage points, both per price, plus the commission in basis points of the notional.
// Callers choose the divisor: the bar model passes the raw open, the others floored(P).
#pragma once

namespace torvik {
struct SearchConfig;
struct DatasetInfo;
}  // namespace torvik

namespace torvik::metrics {

// The floor of every price and equity a simulator divides by: floored(x) is max(x, 1e-12), a NaN
// staying NaN.
inline constexpr double kDivisorFloor = 1e-12;
inline double floored(double x) { return x < kDivisorFloor ? kDivisorFloor : x; }

// The `point_size` setting when set, else the dataset's inferred point size.
double point_in_use(const SearchConfig& cfg, const DatasetInfo& info);

// Cost fraction of one unit filled at `price`; a missing (NaN) spread counts as 0.
double fill_cost(double spread_points, double point, const SearchConfig& cfg, double price);

}  // namespace torvik::metrics
