// The five breakout families: each bar yields an up, down or no breakout event, and the
// position is the last event, held until a breakout the other way.
#include "engine/families/family_rules.hpp"
#include "engine/families/param_values.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

#include <cmath>

namespace torvik::families::rules {

namespace {


// Rows where the ATR is still in its warm-up are flat.
void mask_missing(Series& sig, std::span<const double> atr) {
  // Reads the reference series at every index of sig, so it must be at least as long as sig. Only
  // the output rows are zeroed: the held value on later rows stays as it was.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (std::isnan(atr[i])) sig[i] = 0.0;
  }
}

}  // namespace

// An event needs a close outside the band and an RSI on the same side of 50. An RSI of exactly 50
// allows neither direction, however far the close has moved.
Series bollinger_breakout(const BarView& df, const Json& p) {
  const int period = json::require_int(p, "period");
  const double deviations = json::require_real(p, "deviations");
  const int rsi_period = json::int_or(p, "rsi_period", 14);
  const auto bands = indicators::bollinger(df.close, period, deviations);
  const Series rsi = indicators::rsi(df.close, rsi_period);
  Series events(df.size(), 0.0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const double c = df.close[i];
    // A comparison with NaN is false, so a row with a NaN band or RSI yields no event and needs no
    // separate check.
    if (c > bands.upper[i] && rsi[i] > 50) {
      events[i] = 1.0;
    } else if (c < bands.lower[i] && rsi[i] < 50) {
      events[i] = -1.0;
    }
  }
  return held_events(events);
}

// A close beyond the channel counts only while the ADX is at or above adx_min. With the default of
// 15, an ADX of 15.0 passes and 14.9 does not, and a NaN ADX fails too.
Series donchian_breakout(const BarView& df, const Json& p) {
  const int period = json::require_int(p, "period");
  const int adx_period = json::int_or(p, "adx_period", 14);
  const double adx_min = json::real_or(p, "adx_min", 15.0);
  const Series upper = previous_channel_high(df.high, period);
  const Series lower = previous_channel_low(df.low, period);
  const Series adx = indicators::dmi_adx(df.high, df.low, df.close, adx_period).adx;
  Series events(df.size(), 0.0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The ADX gates new breakouts only; a held position outlives a falling ADX.
    const bool trending = adx[i] >= adx_min;
    const double c = df.close[i];
    if (c > upper[i] && trending) {
      events[i] = 1.0;
    } else if (c < lower[i] && trending) {
      events[i] = -1.0;
    }
  }
  return held_events(events);
}

// The band is an EMA of the close widened by a multiple of the ATR, and the EMA must also be
// moving in the direction of the breakout. A slope of exactly 0 blocks both sides.
Series keltner_breakout(const BarView& df, const Json& p) {
  const int period = json::require_int(p, "period");
  const int atr_period = json::require_int(p, "atr_period");
  const double multiplier = json::require_real(p, "multiplier");
  const int lookback = json::int_or(p, "slope_lookback", 1);
  const Series basis = indicators::ema(df.close, period);
  const Series atr = indicators::atr(df.high, df.low, df.close, atr_period);
  const Series basis_before = series::shift(basis, lookback);
  Series events(df.size(), 0.0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // With a basis of 100, an ATR of 2 and a multiplier of 1.5, the close must be above 103 or
    // below 97.
    const double upper = basis[i] + multiplier * atr[i];
    const double lower = basis[i] - multiplier * atr[i];
    const double slope = basis[i] - basis_before[i];
    const double c = df.close[i];
    if (c > upper && slope > 0) {
      events[i] = 1.0;
    } else if (c < lower && slope < 0) {
      events[i] = -1.0;
    }
  }
  Series sig = held_events(events);
  // The mask comes after the events are held, because holding could otherwise carry a position
  // into rows that have no ATR.
  mask_missing(sig, atr);
  return sig;
}

// The threshold is a number of ATRs and is measured from close to close. With a previous ATR of 2,
// a threshold of 1.5 and a previous close of 100, an up impulse needs a close above 103 and a down
// impulse one below 97.
Series atr_impulse_breakout(const BarView& df, const Json& p) {
  const int atr_period = json::require_int(p, "atr_period");
  const double threshold_atrs = json::require_real(p, "threshold");
  const int confirm_bars = json::int_or(p, "confirm_bars", 1);
  const Series atr = indicators::atr(df.high, df.low, df.close, atr_period);
  const std::size_t n = df.size();
  Series up(n, 0.0);
  Series down(n, 0.0);
  // Starts at 1 because row 0 has no earlier close or ATR. A NaN previous ATR makes both tests
  // false, so the first row with an ATR cannot hold an impulse itself.
  for (std::size_t i = 1; i < n; ++i) {
    // Measured against the ATR of the bar before, which the move itself cannot inflate.
    const double threshold = threshold_atrs * atr[i - 1];
    const double prev = df.close[i - 1];
    if (df.close[i] > prev + threshold) up[i] = 1.0;
    if (df.close[i] < prev - threshold) down[i] = 1.0;
  }
  // Every row of a window of confirm_bars rows must be an impulse the same way.
  const Series up_count = series::rolling_sum(up, confirm_bars);
  const Series down_count = series::rolling_sum(down, confirm_bars);
  Series events(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // The flags are 0 or 1, so with confirm_bars at 3 the sum reaches 3 only on the third impulse
    // in a row.
    if (up_count[i] >= confirm_bars) {
      events[i] = 1.0;
    } else if (down_count[i] >= confirm_bars) {
      events[i] = -1.0;
    }
  }
  Series sig = held_events(events);
  mask_missing(sig, atr);
  return sig;
}

// A channel breakout counts only while the ATR exceeds its own recent mean times expansion. With a
// mean of 2.0 and an expansion of 1.1, an ATR of 2.3 passes and one of 2.2 or less does not.
Series atr_expansion_breakout(const BarView& df, const Json& p) {
  const int period = json::require_int(p, "period");
  const int atr_period = json::require_int(p, "atr_period");
  const double expansion = json::require_real(p, "expansion");
  const Series atr = indicators::atr(df.high, df.low, df.close, atr_period);
  // Reference: the ATR's mean over the atr_period rows before the current one.
  const Series ref = series::shift(series::rolling_mean(atr, atr_period), 1);
  const Series upper = previous_channel_high(df.high, period);
  const Series lower = previous_channel_low(df.low, period);
  Series events(df.size(), 0.0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool expanding = atr[i] > ref[i] * expansion;
    const double c = df.close[i];
    if (expanding && c > upper[i]) {
      events[i] = 1.0;
    } else if (expanding && c < lower[i]) {
      events[i] = -1.0;
    }
  }
  Series sig = held_events(events);
  mask_missing(sig, atr);
  // The reference needs a full window of earlier ATR values, so it starts later than the ATR. This
  // second mask covers the rows in between.
  mask_missing(sig, ref);
  return sig;
}

}  // namespace torvik::families::rules
