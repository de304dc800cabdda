// The value of an open trade per unit of its entry notional, and the step returns it gives.
//
// A trade is worth 1 at its fill, less the entry cost, plus its price moves since the fill, the
// rollover fees it accrued and, at its close, less the exit cost: at the close that value is 1
// plus the trade's return. A step's return is the change of that value over its value at the
// step's start, so the returns of a trade's steps compound to its trade return; a step that
// closes one trade and opens the next (a reversal) chains the two, the equity the first leaves
// being what the second starts from.
//
// Every fill, mark and close is at a price of its own: a fill away from the step's open starts
// the trade's first step from that fill, and an exit inside a step ends it at the exit price.
#pragma once

#include "engine/metrics/fill_cost.hpp"

namespace torvik::simulation {

class TradeValue {
 public:
  // A new step; `open` says whether a trade is held into it.
  void begin_step(bool open) {
    closed_ = 0.0;
    gain_ = 0.0;
    start_ = open ? value() : 0.0;
  }
  // The step's return so far; `open` says whether a trade is still held.
  double step_return(bool open) const {
    if (!open) return closed_;
    const double part = gain_ / metrics::floored(start_);
    return closed_ + part + closed_ * part;
  }
  // The part of the step already returned stands as closed; what follows continues the held
  // trade from its value now (a close after the step's own work, at the end of the data).
  void resume(double step_return_so_far) {
    closed_ = step_return_so_far;
    gain_ = 0.0;
    start_ = value();
  }

  // Opens a trade of `direction` filled at `price`, paying `cost`.
  void open(double direction, double price, double cost) {
    mark_ = price;
    unit_ = direction * (1.0 / metrics::floored(price));
    base_ = (1.0 - cost) - price * unit_;
    start_ = 1.0;
    gain_ = -cost;
  }
  // Marks the held trade at `price`.
  void mark(double price) {
    gain_ += (price - mark_) * unit_;
    mark_ = price;
  }
  // A rollover fee (a fraction of the entry notional, negative for a charge).
  void fee(double amount) {
    base_ += amount;
    gain_ += amount;
  }
  // Closes the held trade at `price`, paying `cost`.
  void close(double price, double cost) {
    gain_ += (price - mark_) * unit_ - cost;
    const double segment = gain_ / metrics::floored(start_);
    closed_ = closed_ + segment + closed_ * segment;
    gain_ = 0.0;
    start_ = 0.0;
  }

  // The held trade's value at its mark, at `price`: no running sum, so a run of held steps can
  // read each step's start value without waiting for the step before.
  double value() const { return base_ + mark_ * unit_; }
  double value_at(double price) const { return base_ + price * unit_; }
  double unit() const { return unit_; }
  double last_mark() const { return mark_; }
  // After a run of held steps the caller wrote itself, each marked to the next: the last mark.
  void marked_to(double price) { mark_ = price; }

 private:
  double base_ = 0.0;   // what the entry cost and the fees left, less the fill's own notional
  double mark_ = 0.0;   // the price last marked at
  double unit_ = 0.0;   // direction over the entry price
  double gain_ = 0.0;   // the open segment's gain in this step
  double start_ = 0.0;  // the value the open segment started the step from
  double closed_ = 0.0; // the return of the segments this step closed
};

// The return of a held step marked from `from` to `to`, with nothing else in it.
inline double held_step_return(const TradeValue& v, double from, double to) {
  return 0.0 + (to - from) * v.unit() / metrics::floored(v.value_at(from));
}

}  // namespace torvik::simulation
