#include "engine/families/families.hpp"
#include "engine/families/family_rules.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/errors/errors.hpp"
#include "tests/engine/families/bar_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvik::families {
namespace {

using json::Json;
using testing::bars_from_closes;
using testing::line;

Json spec(const char* family, Json params) { return Json{{"family", family}, {"params", std::move(params)}}; }

// Rows [0, first) are 0 and rows [first, n) hold `value`.
Series from_row(std::size_t n, std::size_t first, double value) {
  Series s(n, 0.0);
  for (std::size_t i = first; i < n; ++i) s[i] = value;
  return s;
}

TEST(HeldEvents, HoldTheLastEventUntilOneTheOtherWay) {
  Series events(30, 0.0);
  events[10] = 1.0;
  events[15] = 1.0;
  events[20] = -1.0;
  const Series held = rules::held_events(events);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i], i < 10 ? 0.0 : i < 20 ? 1.0 : -1.0) << "row " << i;
  }
}

TEST(Signals, EmaCrossoverWarmUpAndDirection) {
  const auto up = bars_from_closes(line(20, 1, 1));
  EXPECT_EQ(signals(up.view(), spec("EMA crossover", {{"fast", 3}, {"slow", 5}})), from_row(20, 4, 1.0));
  // The slope over 10 bars needs the fast average at row t - 10 (defined from row 2).
  EXPECT_EQ(signals(up.view(), spec("EMA crossover", {{"fast", 3}, {"slow", 5}, {"slope_lookback", 10}})),
            from_row(20, 12, 1.0));
  const auto down = bars_from_closes(line(20, 100, -1));
  EXPECT_EQ(signals(down.view(), spec("EMA crossover", {{"fast", 3}, {"slow", 5}})), from_row(20, 4, -1.0));
  const auto flat = bars_from_closes(std::vector<double>(20, 50.0));
  EXPECT_EQ(signals(flat.view(), spec("EMA crossover", {{"fast", 3}, {"slow", 5}})), Series(20, 0.0));
}

TEST(Signals, EmaAdxTrendCountsAnAdxEqualToTheMinimum) {
  // A steady climb of 2 per bar: no downward movement, so DX and the ADX are exactly 100.
  const auto bars = bars_from_closes(line(60, 100, 2));
  const auto s = spec("EMA + ADX trend following", {{"fast", 3}, {"slow", 8}, {"adx_period", 5}, {"min_adx", 100.0}});
  const Series sig = signals(bars.view(), s);
  EXPECT_EQ(sig, from_row(60, 8, 1.0));  // the ADX is defined from row 2 * 5 - 2 = 8
  auto stricter = s;
  stricter["params"]["min_adx"] = 100.0001;
  EXPECT_EQ(signals(bars.view(), stricter), Series(60, 0.0));
}

TEST(Signals, RsiMeanReversionEntersBeforeItExits) {
  // RSI with period 1: 100 after a rise, 0 after a fall, 50 after an unchanged close.
  const auto bars = bars_from_closes({10, 9, 9, 10, 10, 9, 10, 10});
  const Series sig = signals(bars.view(), spec("RSI mean reversion", {{"period", 1}, {"lower", 30}, {"upper", 70}}));
  // row 0: warm-up; 1: fall -> long; 2: 50 closes the long; 3: rise -> short; 4: 50 closes it;
  // 5: long; 6: a rise reverses straight to short; 7: 50 closes it.
  EXPECT_EQ(sig, (Series{0, 1, 0, -1, 0, 1, -1, 0}));
}

TEST(Signals, ChandelierHoldsOnTheExitLevelAndReversesBelowIt) {
  // period 2, ATR period 1 (the true range); worked out by hand:
  // row:        2   3   4   5   6
  // long exit:  9   6  13  10  12
  // short exit: 11 14  11  17  10
  const auto bars = bars_from_closes({10, 10, 10, 14, 13, 9, 9});
  const Series sig =
      signals(bars.view(), spec("Chandelier (ATR trend reversal)", {{"period", 2}, {"atr_period", 1}, {"multiplier", 1}}));
  EXPECT_EQ(sig, (Series{0, 0, 1, 1, 1, -1, -1}));
}

TEST(Signals, AtrPullbackEntersOnTheRecoveryAndReversesOnAShortSetup) {
  // fast span 2, slow span 4, ATR period 1 (true range), depth 0.1; worked out by hand:
  // row 4 closes 13 <= fast 13.68 - 0.1 * 3.5 with fast above slow; row 5 closes 17 above the
  // fast 15.89: long. Row 6 closes 5 below fast 8.63 after 17 >= 15.89 + 0.1 * 4.5, fast below
  // slow: straight to short, held while the fast average stays below the slow one.
  const auto bars = bars_from_closes({10, 12, 14, 16, 13, 17, 5, 5}, 0.5);
  const Series sig = signals(bars.view(), spec("ATR pullback continuation",
                                               {{"fast", 2}, {"slow", 4}, {"atr_period", 1}, {"depth", 0.1}}));
  EXPECT_EQ(sig, (Series{0, 0, 0, 0, 0, 1, -1, -1}));
}

TEST(Signals, DonchianNeedsAStrictBreakoutAndTheAdxWarmUp) {
  // Highs are close + 1: a climb of 2 per bar breaks the previous high, a climb of 1 only equals it.
  const auto fast_climb = bars_from_closes(line(40, 100, 2));
  EXPECT_EQ(signals(fast_climb.view(), spec("Donchian breakout", {{"period", 5}})), from_row(40, 26, 1.0));
  const auto slow_climb = bars_from_closes(line(40, 100, 1));
  EXPECT_EQ(signals(slow_climb.view(), spec("Donchian breakout", {{"period", 5}})), Series(40, 0.0));
}

// A period far longer than the bars takes no memory beyond them: the signal is all flat.
TEST(Signals, PeriodsPastTheSeriesLengthNeedNoRoomBeyondIt) {
  const auto bars = bars_from_closes(line(40, 100, 2));
  for (const int period : {200'000'000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(period);
    EXPECT_EQ(signals(bars.view(), spec("Donchian breakout", {{"period", period}})), Series(40, 0.0));
    EXPECT_EQ(signals(bars.view(), spec("Bollinger breakout", {{"period", period}, {"deviations", 2.0}})),
              Series(40, 0.0));
    EXPECT_EQ(signals(bars.view(), spec("Donchian breakout", {{"period", 5}, {"adx_period", period}})),
              Series(40, 0.0));
  }
}

TEST(Signals, BollingerBreakoutWithRsiMomentum) {
  // Window 3: [10, 10, 20] has its upper band at 13.33 + 4.71; [10, 20, 0] its lower band at 1.84.
  const auto bars = bars_from_closes({10, 10, 10, 20, 0, 0});
  const Series sig =
      signals(bars.view(), spec("Bollinger breakout", {{"period", 3}, {"deviations", 1.0}, {"rsi_period", 1}}));
  EXPECT_EQ(sig, (Series{0, 0, 0, 1, -1, -1}));
}

TEST(Signals, AtrImpulseNeedsConfirmBarsImpulsesInARow) {
  // Range 1 per bar; closes jump at rows 5, 6 and 7 by more than the previous bar's true range.
  const auto bars = bars_from_closes({10, 10, 10, 10, 10, 20, 40, 80, 80, 80}, 0.5);
  EXPECT_EQ(signals(bars.view(), spec("ATR impulse breakout", {{"atr_period", 1}, {"threshold", 1.0}, {"confirm_bars", 3}})),
            from_row(10, 7, 1.0));
  EXPECT_EQ(signals(bars.view(), spec("ATR impulse breakout", {{"atr_period", 1}, {"threshold", 1.0}})),
            from_row(10, 5, 1.0));
  // A move of exactly threshold ATRs is no impulse: 10 -> 11 with a previous range of 1.
  const auto exact = bars_from_closes({10, 10, 11, 11}, 0.5);
  EXPECT_EQ(signals(exact.view(), spec("ATR impulse breakout", {{"atr_period", 1}, {"threshold", 1.0}})), Series(4, 0.0));
}

TEST(Signals, AtrExpansionWaitsForItsReferenceAtr) {
  // Ranges widen a little every bar and closes climb past the previous highs: every bar from the
  // reference's first row (2 * 14 - 1 = 27) on is an expanding breakout.
  BarTable t = bars_from_closes(line(40, 100, 5));
  for (std::size_t i = 0; i < 40; ++i) {
    const double r = 1.0 + 0.01 * static_cast<double>(i);
    t.high[i] = t.close[i] + r;
    t.low[i] = t.close[i] - r;
  }
  EXPECT_EQ(signals(t.view(), spec("ATR expansion range breakout", {{"period", 5}, {"atr_period", 14}, {"expansion", 1.0}})),
            from_row(40, 27, 1.0));
}

TEST(Signals, KeltnerNeedsARisingBasis) {
  // A jump far above the channel after a flat stretch: the basis rises on the jump bar itself.
  const auto bars = bars_from_closes({10, 10, 10, 10, 10, 30, 30}, 0.5);
  // Row 5: basis 20, true range 20.5, upper line 22.05 < 30; the flat rows before sit on the basis.
  const auto s = spec("Keltner (ATR channel breakout)", {{"period", 3}, {"atr_period", 1}, {"multiplier", 0.1}});
  EXPECT_EQ(signals(bars.view(), s), from_row(7, 5, 1.0));
  // Over 6 bars the earlier basis is still in its warm-up: no slope, no event.
  auto long_slope = s;
  long_slope["params"]["slope_lookback"] = 6;
  EXPECT_EQ(signals(bars.view(), long_slope), Series(7, 0.0));
}

TEST(Signals, SupertrendIsTheIndicatorsDirection) {
  const auto bars = bars_from_closes({10, 11, 13, 12, 9, 8, 10, 14, 15, 11});
  EXPECT_EQ(signals(bars.view(), spec("Supertrend (ATR trend)", {{"atr_period", 2}, {"multiplier", 1.5}})),
            indicators::supertrend_direction(bars.high, bars.low, bars.close, 2, 1.5));
}

TEST(Signals, EveryFamilyGivesOnlyPositionsOnEveryRow) {
  // A seeded random walk with calm and wild stretches, trends and occasional jumps: long enough
  // for every warm-up and varied enough for every rule to trade.
  random::MersenneRandom walk(5);
  BarTable long_bars;
  double c = 1000;
  for (int i = 0; i < 600; ++i) {
    const double vol = (i / 50) % 2 ? 6.0 : 1.0;
    const double drift = (i / 80) % 2 ? 0.8 : -0.8;
    const double open = c;
    c += drift + (walk.uniform() - 0.5) * 2 * vol + (i % 37 == 0 ? (walk.uniform() < 0.5 ? -30 : 30) : 0);
    long_bars.datetime.push_back(series::make_timestamp(2024, 1, 1) + i * 3600 * series::kNanosPerSecond);
    long_bars.open.push_back(open);
    long_bars.close.push_back(c);
    long_bars.high.push_back(std::max(open, c) + walk.uniform() * vol);
    long_bars.low.push_back(std::min(open, c) - walk.uniform() * vol);
  }
  const auto short_bars = bars_from_closes({1, 2, 3, 2});
  std::vector<Json> specs = candidate_specs(Json{{"preset", "xauusd_auto"}});
  random::MersenneRandom rng(11);
  for (const auto family : GENETIC_FAMILIES) specs.push_back(genetic_random_spec(rng, family));
  std::size_t trading = 0;
  for (const auto& s : specs) {
    SCOPED_TRACE(json::dumps(s));
    const Series sig = signals(long_bars.view(), s);
    ASSERT_EQ(sig.size(), 600u);
    bool any = false;
    for (double v : sig) {
      EXPECT_TRUE(v == 1.0 || v == -1.0 || v == 0.0) << v;
      any = any || v != 0.0;
    }
    trading += any;
    // Shorter than every warm-up: flat throughout.
    EXPECT_EQ(signals(short_bars.view(), s), Series(4, 0.0));
  }
  // Deep pullbacks and long impulse runs are rare even here; nearly everything else trades.
  EXPECT_GE(trading * 10, specs.size() * 9);
}

TEST(Signals, DispatchAndMissingKeys) {
  const auto bars = bars_from_closes(line(30, 100, 1));
  auto missing_key = [&](const Json& s) -> std::string {
    try {
      signals(bars.view(), s);
    } catch (const MissingKeyError& e) {
      return e.key();
    }
    return "<none>";
  };
  EXPECT_EQ(missing_key(Json{{"params", Json::object()}}), "family");
  EXPECT_EQ(missing_key(Json{{"family", "EMA crossover"}}), "params");
  EXPECT_EQ(missing_key(spec("EMA crossover", {{"slow", 5}})), "fast");
  EXPECT_EQ(missing_key(spec("EMA + ADX trend following", {{"fast", 3}, {"slow", 5}, {"adx_period", 5}, {"adx_min", 20}})),
            "min_adx");
  EXPECT_EQ(missing_key(spec("Keltner (ATR channel breakout)", {{"period", 5}, {"multiplier", 1.0}})), "atr_period");

  // Names compare exactly; the modular label without the modular architecture is no family.
  for (const char* name : {"EMA Crossover", "EMA crossover ", "Modular GP Strategy"}) {
    EXPECT_THROW(signals(bars.view(), spec(name, {{"fast", 3}, {"slow", 5}})), InvalidValueError) << name;
  }

  // A modular genome gives its entry signal whatever its family says.
  random::MersenneRandom rng(4);
  Json genome = genome::to_json(genome::modular_gp_random_spec(rng));
  genome["family"] = "EMA crossover";
  EXPECT_EQ(signals(bars.view(), genome), genome::modular_gp_entry_signal(bars.view(), genome));
}

TEST(Signals, ParameterValuesThatAreNoNumbers) {
  const auto bars = bars_from_closes(line(30, 100, 1));
  // Texts and numbers that cannot be read are conversion errors (invalid values); values of a kind
  // that holds no number are type errors.
  const std::vector<Json> invalid = {"twelve", "3.5", 18446744073709551615ull, 1e300};
  for (const Json& period : invalid) {
    SCOPED_TRACE(json::dumps(period));
    EXPECT_THROW(signals(bars.view(), spec("Donchian breakout", {{"period", period}})), InvalidValueError);
  }
  // A doubled sign is no number either (not a look-back of -1 bar).
  for (const char* lookback : {"+-1", "--1", "++1"}) {
    SCOPED_TRACE(lookback);
    EXPECT_THROW(signals(bars.view(), spec("EMA crossover", {{"fast", 3}, {"slow", 5}, {"slope_lookback", lookback}})),
                 InvalidValueError);
  }
  EXPECT_THROW(signals(bars.view(), spec("Donchian breakout", {{"period", 5}, {"adx_min", "--15"}})), InvalidValueError);
  for (const Json& period : {Json(nullptr), Json::array({5}), Json::object()}) {
    SCOPED_TRACE(json::dumps(period));
    EXPECT_THROW(signals(bars.view(), spec("Donchian breakout", {{"period", period}})), TypeMismatchError);
  }
  // Numeric texts and a single sign read as the number they hold.
  EXPECT_EQ(signals(bars.view(), spec("Donchian breakout", {{"period", " +5 "}, {"adx_min", "-1e1"}})),
            signals(bars.view(), spec("Donchian breakout", {{"period", 5}, {"adx_min", -10.0}})));
}

}  // namespace
}  // namespace torvik::families
