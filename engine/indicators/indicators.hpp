// The indicator library: moving averages, oscillators, bands, range and trend indicators that
// the block signals, the family signals and the simulators read.
//
// Every function takes price columns (a bar table's open/high/low/close, or another indicator
// series for ema/sma) and returns new series of the same length, one value per bar on the same
// rows: nothing is shifted, dropped or filled. A value is NaN where the indicator is undefined:
// during its warm-up and where a denominator is zero, as each function states. Row numbers below
// count from 0 at the first row given (a slice starts its warm-up again at its own first row).
//
// Two recursive, unadjusted smoothings recur: span smoothing with factor 2/(n+1) and Wilder
// smoothing with factor 1/n. Both are seeded with the first present input (not a simple mean) and
// reported from the n-th present input on; leading NaN inputs are skipped. An input equal to the
// running average leaves it unchanged, so a constant input gives exactly that constant.
//
// The window means (sma, %D, the middle band) are the exact means of their windows rounded once,
// and the bands' deviation the square root of the exact variance rounded once: a value depends
// on its window alone, and a mean equal to a window value in exact arithmetic is that value.
//
// Periods must be at least 1 and the price columns of one call must have equal lengths; anything
// else throws InvalidValueError. Nothing keeps state: calls may run concurrently.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/series/series.hpp"

#include <span>

namespace torvik::indicators {

using series::Series;

// ---- averages and oscillators ----------------------------------------------------------------

// Span smoothing of `series` with span `period`; first defined at row k + period - 1 when the
// input starts with k NaN. A period of 1 returns the input values.
Series ema(std::span<const double> series, int period);

// Mean of the last `period` values; NaN unless all of them are present.
Series sma(std::span<const double> series, int period);

// Wilder RSI, 0 to 100; NaN at rows 0 .. period-1. Average gain and loss are seeded with row 1's
// move. Where the average loss is 0 the value is 100 (gain > 0) or 50 (gain = 0); where the average
// gain is 0 and the loss is not, it is 0.
Series rsi(std::span<const double> close, int period);

struct Macd {
  Series macd_line;    // ema(fast) - ema(slow), from row max(fast, slow) - 1
  Series signal_line;  // ema(macd_line, signal), from row max(fast, slow) + signal - 2
  Series histogram;    // macd_line - signal_line
};
// `fast` need not be below `slow`.
Macd macd(std::span<const double> close, int fast, int slow, int signal);

struct Stochastic {
  Series k;  // %K = 100 * (close - lowest low) / (highest high - lowest low), from row k_period - 1
  Series d;  // %D = mean of %K over d_period rows, from row k_period + d_period - 2
};
// A window whose highest high equals its lowest low has a NaN %K (and NaN %D over it).
Stochastic stochastic(std::span<const double> high, std::span<const double> low,
                      std::span<const double> close, int k_period, int d_period);
// The two lines apart, for a caller that averages one %K over several d_periods: stochastic's
// %K after its checks (those of d_period included), and its %D of that %K, bit for bit.
Series stochastic_k(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                    int k_period, int d_period);
Series stochastic_d(std::span<const double> k, int d_period);

struct Bollinger {
  Series mid;    // sma(close, period)
  Series upper;  // mid + deviations * population standard deviation
  Series lower;  // mid - deviations * population standard deviation
};
// All three bands first defined at row period - 1; a window of equal closes gives three equal bands.
Bollinger bollinger(std::span<const double> close, int period, double deviations);
// What the bands are made of, for a caller that draws bands of several widths on one period:
// with width = deviations * deviation[i], bollinger's bands are mean[i] + width and
// mean[i] - width, bit for bit.
struct BollingerBasis {
  Series mean;       // sma(close, period)
  Series deviation;  // population standard deviation of the window
};
BollingerBasis bollinger_basis(std::span<const double> close, int period);

// ---- range and trend indicators --------------------------------------------------------------

// Wilder average of the true range max(high - low, |high - prev close|, |low - prev close|),
// seeded with row 0's high - low; first defined at row period - 1 and defined from then on.
Series atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
           int period);

struct DmiAdx {
  Series adx;       // Wilder average of DX, from row 2 * period - 2 on bars that move from the start
  Series plus_di;   // 100 * smoothed +DM / ATR, from row period - 1; NaN where the ATR is 0
  Series minus_di;  // 100 * smoothed -DM / ATR
};
// DX = 100 * |+DI - -DI| / (+DI + -DI), NaN where the sum is 0; leading NaN DX values are skipped
// by the ADX smoothing.
DmiAdx dmi_adx(std::span<const double> high, std::span<const double> low,
               std::span<const double> close, int period);

// Supertrend direction: +1.0 (up), -1.0 (down), 0.0 before the ATR is defined and at row 0. The
// direction flips only on a close strictly beyond the band of the opposite side; a final band
// moves against the trend only after a close beyond it (ties carry the previous band).
Series supertrend_direction(std::span<const double> high, std::span<const double> low,
                            std::span<const double> close, int atr_period, double multiplier);

// ---- the same, reading the high, low and close columns of a bar table -------------------------

inline Stochastic stochastic(const BarView& df, int k_period, int d_period) {
  return stochastic(df.high, df.low, df.close, k_period, d_period);
}
inline Series atr(const BarView& df, int period) { return atr(df.high, df.low, df.close, period); }
inline DmiAdx dmi_adx(const BarView& df, int period) {
  return dmi_adx(df.high, df.low, df.close, period);
}
inline Series supertrend_direction(const BarView& df, int atr_period, double multiplier) {
  return supertrend_direction(df.high, df.low, df.close, atr_period, multiplier);
}

}  // namespace torvik::indicators
