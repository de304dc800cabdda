// signals(): dispatch by family and the six state and loop rules.
#include "engine/families/families.hpp"
#include "engine/families/family_rules.hpp"
#include "engine/families/family_table.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/windows.hpp"

#include <cmath>
#include <string>

namespace torvik::families {

namespace rules {


// The shift by one row keeps bar i's own high out of its channel, so a close can break it: with n
// = 3, row 5 holds the highest of rows 2 to 4.
Series previous_channel_high(std::span<const double> high, int n) {
  return series::shift(series::rolling_max(high, n), 1);
}

Series previous_channel_low(std::span<const double> low, int n) {
  return series::shift(series::rolling_min(low, n), 1);
}

// Turns sparse events into a held state. Zero and NaN both mean no new event, so 0, 1, NaN, 0, -1
// becomes 0, 1, 1, 1, -1; rows before the first event stay 0.
Series held_events(std::span<const double> events) {
  Series out(events.size(), 0.0);
  double last = 0.0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != 0.0 && !std::isnan(events[i])) last = events[i];
    out[i] = last;
  }
  return out;
}

Series ema_crossover(const BarView& df, const Json& p) {
  const int fast_span = json::require_int(p, "fast");
  const int slow_span = json::require_int(p, "slow");
  const int lookback = json::int_or(p, "slope_lookback", 1);
  const Series fast = indicators::ema(df.close, fast_span);
  const Series slow = indicators::ema(df.close, slow_span);
  const Series fast_before = series::shift(fast, lookback);
  Series sig(df.size(), 0.0);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const double slope = fast[i] - fast_before[i];
    // Both tests must agree, and the result is a state repeated on each such row, not a one-bar
    // event. With fast 10.2, slow 10.0 and fast_before 10.3 the slope is -0.1, so the row stays
    // flat. A NaN in any operand fails both branches and also leaves 0.
    if (fast[i] > slow[i] && slope > 0) {
      sig[i] = 1.0;
    } else if (fast[i] < slow[i] && slope < 0) {
      sig[i] = -1.0;
    }
  }
  return sig;
}

Series ema_adx_trend(const BarView& df, const Json& p) {
  const int fast_span = json::require_int(p, "fast");
  const int slow_span = json::require_int(p, "slow");
  const int adx_period = json::require_int(p, "adx_period");
  const double min_adx = json::require_real(p, "min_adx");
  const Series fast = indicators::ema(df.close, fast_span);
  const Series slow = indicators::ema(df.close, slow_span);
  const auto dmi = indicators::dmi_adx(df.high, df.low, df.close, adx_period);
  Series sig(df.size(), 0.0);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const double c = df.close[i];
    // A NaN ADX compares false, so warm-up rows are flat; a value equal to min_adx counts as
    // trending.
    const bool trending = dmi.adx[i] >= min_adx;
    if (fast[i] > slow[i] && c > fast[i] && dmi.plus_di[i] > dmi.minus_di[i] && trending) {
      sig[i] = 1.0;
    } else if (fast[i] < slow[i] && c < fast[i] && dmi.minus_di[i] > dmi.plus_di[i] && trending) {
      sig[i] = -1.0;
    }
  }
  return sig;
}

Series rsi_mean_reversion(const BarView& df, const Json& p) {
  const int period = json::require_int(p, "period");
  const double lower = json::require_real(p, "lower");
  const double upper = json::require_real(p, "upper");
  const Series rsi = indicators::rsi(df.close, period);
  Series sig(df.size(), 0.0);
  double state = 0.0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const double r = rsi[i];
    // A row without a finite RSI changes nothing and repeats the state held so far, which is 0
    // before the first entry.
    if (std::isfinite(r)) {
      // Entries before exits, the lower level before the upper one.
      if (r <= lower) {
        state = 1.0;
      } else if (r >= upper) {
        state = -1.0;
      } else if (state > 0 && r >= 50) {
        state = 0.0;
      } else if (state < 0 && r <= 50) {
        state = 0.0;
      }
    }
    sig[i] = state;
  }
  return sig;
}

Series supertrend(const BarView& df, const Json& p) {
  const int atr_period = json::require_int(p, "atr_period");
  const double multiplier = json::require_real(p, "multiplier");
  return indicators::supertrend_direction(df.high, df.low, df.close, atr_period, multiplier);
}

Series chandelier(const BarView& df, const Json& p) {
  const int period = json::require_int(p, "period");
  const int atr_period = json::require_int(p, "atr_period");
  const double multiplier = json::require_real(p, "multiplier");
  const Series atr = indicators::atr(df.high, df.low, df.close, atr_period);
  const Series high = previous_channel_high(df.high, period);
  const Series low = previous_channel_low(df.low, period);
  Series sig(df.size(), 0.0);
  // Starts at row 1 because each row reads the signal before it; row 0 stays flat.
  for (std::size_t i = 1; i < sig.size(); ++i) {
    const double long_exit = high[i] - multiplier * atr[i];
    const double short_exit = low[i] + multiplier * atr[i];
    // Skipping leaves this row at 0, and since the state lives in sig itself, the next row decides
    // as if no position had been held.
    if (!std::isfinite(long_exit) || !std::isfinite(short_exit)) continue;
    const double prior = sig[i - 1];
    const double c = df.close[i];
    // A held position never goes flat here, it only stays or reverses. With channel high 110, ATR
    // 2 and multiplier 3 the long exit is 104, so a long closing at 103 turns to -1.
    if (prior > 0) {
      sig[i] = c < long_exit ? -1.0 : 1.0;
    } else if (prior < 0) {
      sig[i] = c > short_exit ? 1.0 : -1.0;
    } else if (c > long_exit) {
      sig[i] = 1.0;
    } else if (c < short_exit) {
      sig[i] = -1.0;
    }
  }
  return sig;
}

Series atr_pullback(const BarView& df, const Json& p) {
  const int fast_span = json::require_int(p, "fast");
  const int slow_span = json::require_int(p, "slow");
  const int atr_period = json::require_int(p, "atr_period");
  const double depth = json::require_real(p, "depth");
  const Series fast = indicators::ema(df.close, fast_span);
  const Series slow = indicators::ema(df.close, slow_span);
  const Series atr = indicators::atr(df.high, df.low, df.close, atr_period);
  Series sig(df.size(), 0.0);
  double state = 0.0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const double c = df.close[i];
    const bool trend_up = fast[i] > slow[i];
    const bool trend_down = fast[i] < slow[i];
    bool up = false;
    bool down = false;
    if (i > 0) {
      const double prev_close = df.close[i - 1];
      // The dip is measured with the previous row's average and ATR, the recovery with this row's.
      // For a previous average of 100, ATR 2 and depth 0.5, the previous close must be at or below
      // 99 and this close back above the current average.
      up = trend_up && prev_close <= fast[i - 1] - depth * atr[i - 1] && c > fast[i];
      down = trend_down && prev_close >= fast[i - 1] + depth * atr[i - 1] && c < fast[i];
    }
    if (up) {
      state = 1.0;
    } else if (down) {
      state = -1.0;
    } else if (state > 0 && trend_down) {
      state = 0.0;
    } else if (state < 0 && trend_up) {
      state = 0.0;
    }
    // A row with no ATR is shown flat, but state itself is kept and reappears once the ATR is
    // there again.
    sig[i] = std::isnan(atr[i]) ? 0.0 : state;
  }
  return sig;
}

}  // namespace rules

Series signals(const BarView& df, const Json& spec, genome::BlockSignalCache* cache) {
  // Modular genomes return here, so the family lookup, resizing and finishing below do not apply
  // to them, and only they use the cache.
  if (genome::is_modular_genome(spec)) return genome::modular_gp_entry_signal(df, spec, cache);

  const Json& family = json::require(spec, "family");
  const Json& params = json::require(spec, "params");
  if (family.is_string()) {
    const std::string_view name = family.get_ref<const std::string&>();
    if (const detail::FamilyRow* row = detail::family_row(name)) {
      Series sig = row->rule(df, params);
      // Rows missing from a shorter result become flat and surplus ones are cut, so the signal has
      // one value per bar.
      sig.resize(df.size(), 0.0);
      // Finishing: anything not a position (an infinite or missing value) is flat.
      for (double& v : sig) {
        if (!std::isfinite(v)) v = 0.0;
      }
      return sig;
    }
  }
  // Reached both for a name with no row in the table and for a family that is not a string, which
  // is printed as its JSON text.
  throw InvalidValueError("Unknown strategy family: " + (family.is_string() ? family.get<std::string>() : json::dumps(family)));
}

}  // namespace torvik::families
