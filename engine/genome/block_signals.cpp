#include "engine/genome/block_cache.hpp"
#include "engine/genome/genome.hpp"
#include "engine/genome/json_access.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace torvik::genome {

namespace {

using series::kNaN;

// ---- parameter reading -------------------------------------------------------------------

// A key the block reads; params that are no mapping hold no key either.
const Json& required(const Json& params, std::string_view key) {
  const Json* value = json::find(params, key);
  if (value == nullptr) throw MissingKeyError(std::string(key));
  return *value;
}

std::int64_t int_param(const Json& params, std::string_view key) { return json::whole_number(required(params, key), key); }
double real_param(const Json& params, std::string_view key) { return json::real_number(required(params, key), key); }
// Indicator periods are ints; a value outside that range cannot be a period.
int period_param(const Json& params, std::string_view key) { return json::int_number(required(params, key), key); }

bool mode_is(const Json& params, const char* text, bool absent_matches) {
  const Json* mode = json::find(params, "mode");
  if (mode == nullptr) return absent_matches;
  return mode->is_string() && mode->get_ref<const std::string&>() == text;
}

// ---- lagged access -----------------------------------------------------------------------

// A lag at or beyond the table length already leaves nothing, so lags are clamped to keep their
// sums (shift + 1, shift + slope_bars) from overflowing.
std::int64_t clamp_lag(std::int64_t k) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  return std::clamp(k, -kLimit, kLimit);
}

// x at lag k, row t: x[t - k], missing outside the table (k may be negative).
struct Lagged {
  std::span<const double> x;
  std::int64_t k;
  double operator()(std::int64_t t) const {
    // A row before the table wraps to a huge unsigned index: one comparison bounds both ends.
    const auto i = static_cast<std::uint64_t>(t - k);
    return i >= x.size() ? kNaN : x[i];
  }
};

// One pass over the rows; comparisons with NaN are false, so warm-up rows come out false.
// The flags are written through pointers held in locals: a byte store may alias anything, so
// stores through the result's own members would make the loop reload them on every row.
template <class LongFn, class ShortFn>
BlockSignal per_row(std::size_t n, LongFn long_fn, ShortFn short_fn) {
  BlockSignal out{Mask(n), Mask(n)};
  std::uint8_t* const long_ok = out.long_ok.data();
  std::uint8_t* const short_ok = out.short_ok.data();
  for (std::size_t i = 0; i < n; ++i) {
    auto t = static_cast<std::int64_t>(i);
    long_ok[i] = long_fn(t) ? 1 : 0;
    short_ok[i] = short_fn(t) ? 1 : 0;
  }
  return out;
}

using Columns = IndicatorColumns::Columns;

// The columns of indicator `kind` with parameters (a, b): from the store when there is one, else
// made into `own`.
template <class Make>
IndicatorColumns::View columns_of(IndicatorColumns* store, Columns& own, const BarView& df, char kind,
                                  std::int64_t a, std::int64_t b, Make make) {
  if (store == nullptr) {
    own = make();
    return IndicatorColumns::View::of(own, df.size());
  }
  return store->get(df, kind, a, b, make);
}

}  // namespace

BlockSignal modular_gp_block_signal(const BarView& df, std::string_view block, const Json& params) {
  return modular_gp_block_signal(df, block, params, nullptr);
}

BlockSignal modular_gp_block_signal(const BarView& df, std::string_view block, const Json& params,
                                    IndicatorColumns* store) {
  Columns own;
  const std::int64_t s = [&] {
    const Json* v = json::find(params, "shift");
    return v == nullptr ? std::int64_t{1} : clamp_lag(json::whole_number(*v, "shift"));
  }();
  const std::span<const double> close = df.close;
  const std::size_t n = close.size();
  const Lagged c_s{close, s}, c_s1{close, s + 1};

  if (block == "ema_cross") {
    auto fast = indicators::ema(close, period_param(params, "fast"));
    auto slow = indicators::ema(close, period_param(params, "slow"));
    Lagged f{fast, s}, f1{fast, s + 1}, sl{slow, s}, sl1{slow, s + 1};
    return per_row(
        n, [&](auto t) { return f(t) > sl(t) && f1(t) <= sl1(t); },
        [&](auto t) { return f(t) < sl(t) && f1(t) >= sl1(t); });
  }
  if (block == "price_vs_ema") {
    int period = period_param(params, "period");
    std::int64_t slope_bars = clamp_lag(int_param(params, "slope_bars"));
    auto e = indicators::ema(close, period);
    Lagged ev{e, s}, prior{e, s + slope_bars};
    return per_row(
        n, [&](auto t) { return c_s(t) > ev(t) && ev(t) > prior(t); },
        [&](auto t) { return c_s(t) < ev(t) && ev(t) < prior(t); });
  }
  if (block == "supertrend_state") {
    int atr_period = period_param(params, "atr_period");
    double multiplier = real_param(params, "multiplier");
    auto dir = indicators::supertrend_direction(df.high, df.low, close, atr_period, multiplier);
    Lagged d{dir, s};
    return per_row(
        n, [&](auto t) { return d(t) == 1.0; }, [&](auto t) { return d(t) == -1.0; });
  }
  if (block == "rsi_level") {
    int period = period_param(params, "period");
    double level = real_param(params, "level");
    bool momentum = mode_is(params, "momentum", false);
    const std::span<const double> r = columns_of(store, own, df, 'r', period, 0, [&] { return Columns{indicators::rsi(close, period)}; })[0];
    Lagged rv{r, s};
    if (momentum) {
      return per_row(
          n, [&](auto t) { return rv(t) > 100.0 - level; }, [&](auto t) { return rv(t) < level; });
    }
    return per_row(
        n, [&](auto t) { return rv(t) < level; }, [&](auto t) { return rv(t) > 100.0 - level; });
  }
  if (block == "macd_signal_cross") {
    int fast = period_param(params, "fast");
    int slow = period_param(params, "slow");
    int signal = period_param(params, "signal");
    auto m = indicators::macd(close, fast, slow, signal);
    Lagged line{m.macd_line, s}, sig{m.signal_line, s}, hist{m.histogram, s};
    return per_row(
        n, [&](auto t) { return line(t) > sig(t) && hist(t) > 0.0; },
        [&](auto t) { return line(t) < sig(t) && hist(t) < 0.0; });
  }
  if (block == "stochastic_cross") {
    int k_period = period_param(params, "k_period");
    int d_period = period_param(params, "d_period");
    double oversold = real_param(params, "oversold");
    // One %K column for every d_period.
    const std::span<const double> k_line = columns_of(store, own, df, 'k', k_period, 0, [&] {
      return Columns{indicators::stochastic_k(df.high, df.low, close, k_period, d_period)};
    })[0];
    const Series d_line = indicators::stochastic_d(k_line, d_period);
    Lagged k{k_line, s}, d{d_line, s};
    return per_row(
        n, [&](auto t) { return k(t) > d(t) && k(t) < 100.0 - oversold; },
        [&](auto t) { return k(t) < d(t) && k(t) > oversold; });
  }
  if (block == "adx_trend_filter") {
    int period = period_param(params, "period");
    double min_adx = real_param(params, "min_adx");
    const IndicatorColumns::View dmi = columns_of(store, own, df, 'x', period, 0, [&] {
      indicators::DmiAdx made = indicators::dmi_adx(df.high, df.low, close, period);
      return Columns{std::move(made.adx), std::move(made.plus_di), std::move(made.minus_di)};
    });
    Lagged adx{dmi[0], s}, plus{dmi[1], s}, minus{dmi[2], s};
    return per_row(
        n, [&](auto t) { return adx(t) >= min_adx && plus(t) > minus(t); },
        [&](auto t) { return adx(t) >= min_adx && minus(t) > plus(t); });
  }
  if (block == "bollinger_band_signal") {
    int period = period_param(params, "period");
    double deviations = real_param(params, "deviations");
    bool reversion = mode_is(params, "reversion", false);
    // The bands as bollinger draws them, from the period's mean and deviation.
    const IndicatorColumns::View basis = columns_of(store, own, df, 'b', period, 0, [&] {
      indicators::BollingerBasis made = indicators::bollinger_basis(close, period);
      return Columns{std::move(made.mean), std::move(made.deviation)};
    });
    Series upper(n), lower(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double width = deviations * basis[1][i];
      upper[i] = basis[0][i] + width;
      lower[i] = basis[0][i] - width;
    }
    Lagged up{upper, s}, up1{upper, s + 1}, lo{lower, s}, lo1{lower, s + 1};
    if (reversion) {
      return per_row(
          n, [&](auto t) { return c_s1(t) < lo1(t) && c_s(t) > lo(t); },
          [&](auto t) { return c_s1(t) > up1(t) && c_s(t) < up(t); });
    }
    return per_row(
        n, [&](auto t) { return c_s(t) > up(t); }, [&](auto t) { return c_s(t) < lo(t); });
  }
  if (block == "donchian_channel_breakout") {
    int period = period_param(params, "period");
    const IndicatorColumns::View channel = columns_of(store, own, df, 'd', period, 0, [&] {
      Series highest = series::rolling_max(df.high, period);
      return Columns{std::move(highest), series::rolling_min(df.low, period)};
    });
    Lagged hh{channel[0], s + 1}, ll{channel[1], s + 1};
    return per_row(
        n, [&](auto t) { return c_s(t) > hh(t); }, [&](auto t) { return c_s(t) < ll(t); });
  }
  if (block == "atr_volatility_expansion") {
    int atr_period = period_param(params, "atr_period");
    int ma_period = period_param(params, "ma_period");
    double ratio = real_param(params, "ratio");
    const std::span<const double> a = columns_of(store, own, df, 'a', atr_period, 0, [&] {
      return Columns{indicators::atr(df.high, df.low, close, atr_period)};
    })[0];
    // The average is left out of the store: its many pairs of periods would crowd out the
    // columns that come back.
    const Series ref = indicators::sma(a, ma_period);
    Lagged av{a, s}, rv{ref, s};
    BlockSignal out = per_row(
        n, [&](auto t) { return av(t) > rv(t) * ratio; }, [](auto) { return false; });
    out.short_ok = out.long_ok;
    return out;
  }
  if (block == "bar_range_breakout") {
    int atr_period = period_param(params, "atr_period");
    double mult = real_param(params, "body_atr_mult");
    const std::span<const double> a = columns_of(store, own, df, 'a', atr_period, 0, [&] {
      return Columns{indicators::atr(df.high, df.low, close, atr_period)};
    })[0];
    Lagged av{a, s}, o_s{df.open, s}, h_prev{df.high, s + 1}, l_prev{df.low, s + 1};
    return per_row(
        n, [&](auto t) { return c_s(t) - o_s(t) > av(t) * mult && c_s(t) > h_prev(t); },
        [&](auto t) { return o_s(t) - c_s(t) > av(t) * mult && c_s(t) < l_prev(t); });
  }
  throw InvalidValueError("Unknown modular_gp entry block: " + std::string(block));
}

namespace {

// Joins the blocks' conditions: long where all long conditions hold and not all short ones.
class SignalJoin {
 public:
  explicit SignalJoin(std::size_t n) : long_all_(n, 1), short_all_(n, 1) {}

  // Through pointers held in locals, which the byte stores cannot change: the loop vectorises.
  void add(const BlockSignal& sig) {
    const std::size_t n = long_all_.size();
    std::uint8_t* const long_all = long_all_.data();
    std::uint8_t* const short_all = short_all_.data();
    const std::uint8_t* const long_ok = sig.long_ok.data();
    const std::uint8_t* const short_ok = sig.short_ok.data();
    for (std::size_t i = 0; i < n; ++i) long_all[i] &= long_ok[i];
    for (std::size_t i = 0; i < n; ++i) short_all[i] &= short_ok[i];
  }

  // +1 where only the long conditions all hold, -1 where only the short ones do, else 0: the
  // difference of the two flags, without a branch per row.
  Series result() const {
    const std::size_t n = long_all_.size();
    Series out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<double>(static_cast<int>(long_all_[i] != 0) - static_cast<int>(short_all_[i] != 0));
    }
    return out;
  }

 private:
  Mask long_all_, short_all_;
};

const Json kEmptyParams = Json::object();

}  // namespace

Series modular_gp_entry_signal(const BarView& df, const Json& spec, BlockSignalCache* cache) {
  const std::size_t n = df.close.size();
  const Json* conditions = json::find(spec, "entry_conditions");
  if (detail::is_nothing(conditions)) return Series(n, 0.0);
  if (!conditions->is_array()) {
    throw TypeMismatchError("entry_conditions must be a list, got " + json::dumps(*conditions));
  }
  SignalJoin join(n);
  for (const auto& condition : *conditions) {
    const std::string block = detail::text_of(json::require(condition, "block"));
    const Json* params = json::find(condition, "params");
    const Json& read = detail::is_nothing(params) ? kEmptyParams : *params;
    if (cache != nullptr) {
      join.add(cache->signal(df, block, read));
    } else {
      join.add(modular_gp_block_signal(df, block, read));
    }
  }
  return join.result();
}

Series modular_gp_entry_signal(const BarView& df, const Genome& genome) {
  const std::size_t n = df.close.size();
  if (genome.entry_conditions.empty()) return Series(n, 0.0);
  SignalJoin join(n);
  for (const auto& gene : genome.entry_conditions) join.add(modular_gp_block_signal(df, gene.block, gene.params));
  return join.result();
}

}  // namespace torvik::genome
