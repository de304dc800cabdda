// The fitness the genetic search maximises for a simulated modular genome.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <optional>
#include <span>

namespace torvik::scoring {

// Net return in percent plus small terms for return over drawdown (capped at 10), equity
// straightness, profit factor (capped at 3) and system quality (clipped to -3..3); the sum is
// damped below 30 trades, then fixed penalties apply for fewer than 8 trades, a drawdown deeper
// than 15 % and a net return of 0 or less. kRejected for a rule violation or a non-finite net
// return or drawdown. `returns` and `trades` stand in for `stability_r2` and `sqn` only when
// the metrics lack them.
double gp_fitness(const json::Json& metrics,
                  std::optional<std::span<const double>> returns = std::nullopt,
                  std::optional<std::span<const double>> trades = std::nullopt);

}  // namespace torvik::scoring
