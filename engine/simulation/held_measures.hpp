// Measures of a step series whose returns are exactly 0.0 outside known spans of held steps: the
// one-unit returns of the modular simulator (outside its trades) and the account returns of
// modular sizing (outside its sized trades).
//
// A step outside every span leaves the equity, its day's product and the running peak as they
// were, so these walk the held steps only and take the flat runs between them at once. Each
// gives bit for bit what the whole-array procedure (core_metrics, gp_equity_stability_r2) gives
// on the full series, when the conditions below hold.
#pragma once

#include "engine/metrics/sim_result.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace torvik::simulation {

// The steps inside spans (first, last), inclusive; spans come in ascending order and may share
// an end step (the step of a reversal), which is visited once.
struct HeldSteps {
  std::span<const metrics::TradeInterval> spans;

  template <class F>
  void for_each(F&& f) const {
    std::int64_t next = 0;
    for (const metrics::TradeInterval& span : spans) {
      for (std::int64_t i = std::max(span.entry, next); i <= span.exit; ++i) f(static_cast<std::size_t>(i));
      next = std::max(next, span.exit + 1);
    }
  }
};

// The shortcut is exact when there is one time per return, every held return is finite, and the
// held steps' times are real and ascending between the first and the last time, which are real
// too (the step times of a bar table are ascending; a missing one in the middle takes the full
// pass). The functions below check this on their own walk and give nullopt when it fails (the
// core measures also when the compounded equity leaves the finite range, which a return that is
// not finite always makes it do); the caller then takes the whole-array procedures.

// core_metrics over the held steps; fills `daily_out` (left unspecified on nullopt).
std::optional<metrics::CoreMetrics> held_core_metrics(std::span<const double> returns,
                                                      std::span<const series::Timestamp> times,
                                                      std::span<const double> trades, std::size_t active_units,
                                                      const HeldSteps& held, metrics::DailyReturns& daily_out,
                                                      double peak_floor = metrics::kNoPeakFloor);

// True when every step that held.for_each does not visit has a return of exactly 0.0 (either
// sign) and every span lies inside the returns: then a held walk sees every non-zero return.
bool zero_outside(std::span<const double> returns, const HeldSteps& held);

// attach_core_metrics, walking only the trades' steps when the returns are 0.0 outside them
// (zero_outside) and the shortcut is exact; the whole-array pass otherwise.
void attach_core_metrics_over_trades(metrics::SimResult& result, std::size_t active_units,
                                     metrics::NoTradeWinRate no_trade = metrics::NoTradeWinRate::Real);

// gp_equity_stability_r2 over the held steps; nullopt when a held return is not finite.
std::optional<double> held_stability_r2(std::span<const double> returns, const HeldSteps& held);

// core_metrics and gp_equity_stability_r2 over the held steps, the first pass of the R-squared
// taken on the walk of the core measures.
struct HeldMeasures {
  metrics::CoreMetrics core;
  double stability_r2 = 0.0;
};
std::optional<HeldMeasures> held_core_and_stability(std::span<const double> returns,
                                                    std::span<const series::Timestamp> times,
                                                    std::span<const double> trades, std::size_t active_units,
                                                    const HeldSteps& held, metrics::DailyReturns& daily_out);

}  // namespace torvik::simulation
