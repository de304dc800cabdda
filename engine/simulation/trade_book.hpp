// The trade bookkeeping the step simulators share (the fixed-bracket bar and tick simulators and
// the modular simulator): the open position, its fill costs, its rollover fees and, when it
// closes, its trade return and interval in the result.
//
// A trade's return is direction x (exit - entry) / floored(entry) - entry cost - exit cost + the
// rollover fees it accrued. The simulators value the open trade with a TradeValue
// (trade_value.hpp), so their steps compound to this return; the `step_return` these calls take
// is then a scratch value.
#pragma once

#include "engine/metrics/fill_cost.hpp"
#include "engine/metrics/sim_result.hpp"

#include <cstddef>
#include <cstdint>

namespace torvik::simulation {

// The rollover fee of a position of `direction` held over `nights` nights: swap points worth
// `point` each, per unit of `price`.
inline double rollover_fee(double direction, double swap_points, double point, int nights, double price) {
  return direction * swap_points * point * nights / metrics::floored(price);
}

class TradeBook {
 public:
  explicit TradeBook(metrics::SimResult& result) : result_(result) {}

  double direction() const { return direction_; }  // +1 long, -1 short, 0 flat
  bool is_open() const { return direction_ != 0.0; }
  double entry_price() const { return entry_price_; }

  // Opens a position at `price` on step k, paying `entry_cost` out of `step_return`.
  void open(std::size_t k, double direction, double price, double entry_cost, double& step_return) {
    direction_ = direction;
    entry_price_ = price;
    entry_step_ = k;
    entry_cost_ = entry_cost;
    swap_ = 0.0;
    step_return -= entry_cost;
  }

  // Books a rollover fee of the open position into `step_return` and the trade.
  void accrue_swap(double fee, double& step_return) {
    step_return += fee;
    swap_ += fee;
  }

  // Closes at `price` on step k, paying `exit_cost` out of `step_return`, and records the trade
  // and its interval. Returns the direction that was closed.
  double close(std::size_t k, double price, double exit_cost, double& step_return) {
    const double closed = direction_;
    step_return -= exit_cost;
    result_.trades.push_back(closed * (price - entry_price_) / metrics::floored(entry_price_) - entry_cost_ -
                             exit_cost + swap_);
    result_.trade_intervals.push_back({static_cast<std::int64_t>(entry_step_), static_cast<std::int64_t>(k)});
    swap_ = 0.0;
    direction_ = 0.0;
    return closed;
  }

 private:
  metrics::SimResult& result_;
  double direction_ = 0.0;
  double entry_price_ = 0.0;
  std::size_t entry_step_ = 0;
  double entry_cost_ = 0.0;
  double swap_ = 0.0;
};

}  // namespace torvik::simulation
