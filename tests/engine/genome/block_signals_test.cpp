/*
 * Checks which bars a single modular_gp entry block marks as long or short, and how the marks of
 * several blocks combine into one series of 1, -1 and 0. The tests build a Bars table, from
 * hand-picked columns or a seeded random walk, and pass its view to modular_gp_block_signal or
 * modular_gp_entry_signal. Expected masks come from rows and rows_from, or from conditions written
 * out on the indicators through at_lag. A block looks back by its shift, so an expected flag sits
 * one or two rows after the bar that caused it. The failure tests fix the exception type and, in
 * places, the missing key or the message.
 */
#include "engine/genome/genome.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/errors/errors.hpp"
#include "genome_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace torvik::genome {
namespace {

// Columns of a small bar table and a view on them.
struct Bars {
  series::Times datetime;
  Series open, high, low, close;

  // Open equals close, so these bars have wicks but no body, and high minus low is twice
  // half_range. A close of 10 with half_range 0.5 gives a high of 10.5 and a low of 9.5. Tests
  // that depend on a body must fill the columns themselves.
  static Bars from_closes(const Series& closes, double half_range = 1.0) {
    Bars b;
    for (std::size_t i = 0; i < closes.size(); ++i) {
      b.datetime.push_back(static_cast<series::Timestamp>(i) * series::kNanosPerMinute * 60);
      b.open.push_back(closes[i]);
      b.high.push_back(closes[i] + half_range);
      b.low.push_back(closes[i] - half_range);
      b.close.push_back(closes[i]);
    }
    return b;
  }
  // A random walk with bodies and wicks, from a fixed seed.
  static Bars walk(std::size_t n, std::int64_t seed) {
    // Each bar takes three draws in a fixed order: the close, the upper wick, the lower wick.
    // Adding or reordering a draw changes every later bar, and with it the row counts that tests
    // on this walk rely on.
    random::MersenneRandom rng(seed);
    Bars b;
    double price = 1800.0;
    for (std::size_t i = 0; i < n; ++i) {
      // A bar opens at the previous close, so there are no gaps. A draw of 0.75 moves the price by
      // (0.75 - 0.5) * 4 = 1, from 1800 to 1801.
      double open = price, close = price + (rng.uniform() - 0.5) * 4.0;
      b.datetime.push_back(static_cast<series::Timestamp>(i) * series::kNanosPerMinute * 60);
      b.open.push_back(open);
      b.close.push_back(close);
      b.high.push_back(std::max(open, close) + rng.uniform() * 1.5);
      b.low.push_back(std::min(open, close) - rng.uniform() * 1.5);
      price = close;
    }
    return b;
  }
  // The view is made from the columns held here, so keep the Bars in a named variable for as long
  // as the view is used. The last two members stay empty.
  BarView view() const { return BarView{datetime, open, high, low, close, {}, {}}; }
};

// Closes 100, 101, 102 and so on: no bar ever falls, which pins the RSI at 100 and keeps the close
// above its averages.
Series rising(std::size_t n) {
  Series x;
  for (std::size_t i = 0; i < n; ++i) x.push_back(100.0 + static_cast<double>(i));
  return x;
}

// A first at or past n leaves the mask all zero.
Mask rows_from(std::size_t n, std::size_t first) {
  Mask m(n, 0);
  for (std::size_t i = first; i < n; ++i) m[i] = 1;
  return m;
}

// The listed rows must be below n, since the index is not checked.
Mask rows(std::size_t n, std::initializer_list<std::size_t> at) {
  Mask m(n, 0);
  for (auto i : at) m[i] = 1;
  return m;
}

TEST(BlockSignals, EmaCrossFiresOnlyOnTheBarAfterTheCrossing) {
  // fast = the close itself (period 1); slow = span-2 average 10, 10, 10, 10, 11.33, 11.78, 11.93,
  // 9.31, 8.44, 8.15: the close is above it on rows 4-6 and below it on rows 7-9.
  Bars b = Bars::from_closes({10, 10, 10, 10, 12, 12, 12, 8, 8, 8});
  struct Case {
    Json params;
    Mask long_ok, short_ok;
  };
  // Firing takes a change of side, not just being on one. With shift 1, row 5 sees row 4 above the
  // average and row 3 equal to it, so it fires; row 6 sees rows 5 and 4 both above and stays
  // false. An equal earlier row therefore counts as not yet above. Raising shift to 2 moves each
  // event one row later.
  const Case cases[] = {
      {{{"fast", 1}, {"slow", 2}, {"shift", 1}}, rows(10, {5}), rows(10, {8})},
      {{{"fast", 1}, {"slow", 2}, {"shift", 2}}, rows(10, {6}), rows(10, {9})},
      {{{"fast", 1}, {"slow", 2}}, rows(10, {5}), rows(10, {8})},                 // shift defaults to 1
      {{{"fast", "1"}, {"slow", 2.7}, {"shift", 1.0}}, rows(10, {5}), rows(10, {8})},  // read as whole numbers
      {{{"fast", 2}, {"slow", 2}, {"shift", 1}}, Mask(10, 0), Mask(10, 0)},      // equal periods never fire
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.params));
    auto sig = modular_gp_block_signal(b.view(), "ema_cross", c.params);
    EXPECT_EQ(sig.long_ok, c.long_ok);
    EXPECT_EQ(sig.short_ok, c.short_ok);
  }
}

TEST(BlockSignals, DonchianComparesTheCloseWithTheChannelEndingTheBarBefore) {
  // highs 10.5 11.5 12.5 11.5 13.5 9.5 8.5, lows one lower: at row t the close of t-1 is compared
  // with the highest high / lowest low of rows t-3 and t-2.
  Bars b = Bars::from_closes({10, 11, 12, 11, 13, 9, 8}, 0.5);
  // Row 3 compares close 12 with highs 10.5 and 11.5: long. Row 4 has close 11 inside the channel
  // of 10.5 to 12.5: nothing. Row 5 has 13 above 12.5: long. Row 6 has 9 below the lowest low
  // 10.5: short. Rows 0 to 2 lack a full two-bar channel before the compared close.
  auto sig = modular_gp_block_signal(b.view(), "donchian_channel_breakout", {{"period", 2}, {"shift", 1}});
  EXPECT_EQ(sig.long_ok, rows(7, {3, 5}));
  EXPECT_EQ(sig.short_ok, rows(7, {6}));
}

TEST(BlockSignals, BarRangeNeedsABodyStrictlyLargerThanTheAtrMultiple) {
  // Filled by hand to get real bodies: only rows 2 and 4 have a close that differs from the open.
  Bars b;
  b.datetime = {0, 1, 2, 3, 4, 5};
  b.open = {10, 10, 10, 14, 14, 8};
  b.high = {11, 11, 14, 14.5, 14, 9};
  b.low = {9, 9, 10, 13.5, 8, 7};
  b.close = {10, 10, 14, 14, 8, 8};
  // ATR over 1 bar is the true range: 4 on row 2 (body 4), 6 on row 4 (body -6).
  auto half = modular_gp_block_signal(b.view(), "bar_range_breakout", {{"atr_period", 1}, {"body_atr_mult", 0.5}});
  // With the multiple at 0.5, body 4 exceeds 2 on row 2 and body 6 exceeds 3 on row 4. The default
  // shift of 1 puts the flags on rows 3 and 5, and the sign of the body picks the side.
  EXPECT_EQ(half.long_ok, rows(6, {3}));
  EXPECT_EQ(half.short_ok, rows(6, {5}));
  auto whole = modular_gp_block_signal(b.view(), "bar_range_breakout", {{"atr_period", 1}, {"body_atr_mult", 1.0}});
  // At a multiple of 1.0 both bodies equal the limit, 4 against 4 and 6 against 6, and equality
  // does not count.
  EXPECT_EQ(whole.long_ok, Mask(6, 0));
  EXPECT_EQ(whole.short_ok, Mask(6, 0));
}

TEST(BlockSignals, PriceVsEmaWaitsForShiftPlusSlopeBars) {
  // Rising closes: the span-2 average lags below the close and rises; defined from row 1, so the
  // average at lag 1 + 2 first exists at row 4.
  Bars b = Bars::from_closes(rising(12));
  // On row 4 the average of row 3 is set against that of row 1, two slope bars earlier. Row 3
  // would need the average of row 0, which is still in its warm-up.
  auto sig = modular_gp_block_signal(b.view(), "price_vs_ema", {{"period", 2}, {"slope_bars", 2}, {"shift", 1}});
  EXPECT_EQ(sig.long_ok, rows_from(12, 4));
  EXPECT_EQ(sig.short_ok, Mask(12, 0));
}

TEST(BlockSignals, ModesAreMatchedExactly) {
  // Rising closes: RSI 100 from row 2, so at lag 1 from row 3.
  Bars b = Bars::from_closes(rising(12));
  const Mask none(12, 0), late = rows_from(12, 3);
  struct Case {
    const char* block;
    Json params;
    Mask long_ok, short_ok;
  };
  // An unrecognised mode is not an error; it falls back to the block's default, and the defaults
  // differ. So "Momentum" acts as reversion for rsi_level, while "Reversion" acts as a breakout
  // for bollinger_band_signal. Bollinger reversion gives neither side here although the close
  // stays above the band, so it is not the breakout with its sides swapped.
  const Case cases[] = {
      {"rsi_level", {{"period", 2}, {"level", 30}}, none, late},  // no mode: reversion
      {"rsi_level", {{"period", 2}, {"level", 30}, {"mode", "reversion"}}, none, late},
      {"rsi_level", {{"period", 2}, {"level", 30}, {"mode", "momentum"}}, late, none},
      {"rsi_level", {{"period", 2}, {"level", "30"}, {"mode", "Momentum"}}, none, late},
      // a straight line closes above its 3-bar band (0.82 above the mean) from row 2
      {"bollinger_band_signal", {{"period", 3}, {"deviations", 1.0}}, late, none},
      {"bollinger_band_signal", {{"period", 3}, {"deviations", 1.0}, {"mode", "Reversion"}}, late, none},
      {"bollinger_band_signal", {{"period", 3}, {"deviations", 1.0}, {"mode", "reversion"}}, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + json::dumps(c.params));
    auto sig = modular_gp_block_signal(b.view(), c.block, c.params);
    EXPECT_EQ(sig.long_ok, c.long_ok);
    EXPECT_EQ(sig.short_ok, c.short_ok);
  }
}

// The value at lag k of a series, missing outside it.
double at_lag(const Series& x, std::size_t t, std::size_t k) { return t < k ? std::nan("") : x[t - k]; }

// Indicator-based blocks against their conditions written out from the indicators, at shift 2.
TEST(BlockSignals, IndicatorBlocksCompareAtTheirLag) {
  const Bars b = Bars::walk(600, 3);
  const auto v = b.view();
  // The lag s must equal the shift written in every case below; change them together.
  const std::size_t n = b.close.size(), s = 2;
  using Cond = std::function<bool(std::size_t)>;
  struct Case {
    const char* block;
    Json params;
    Cond long_ok, short_ok;
  };
  // The periods and multipliers here repeat the parameters in the cases. If one side changes
  // alone, the comparison is between different indicators.
  auto st = indicators::supertrend_direction(b.high, b.low, b.close, 10, 2.0);
  auto m = indicators::macd(b.close, 12, 26, 9);
  auto so = indicators::stochastic(b.high, b.low, b.close, 14, 3);
  auto dmi = indicators::dmi_adx(b.high, b.low, b.close, 14);
  auto atr = indicators::atr(b.high, b.low, b.close, 14);
  auto ref = indicators::sma(atr, 20);
  // For rows before the lag at_lag gives NaN, and a comparison with NaN is false, so the first
  // rows are expected to be 0 without a special case. The stochastic bounds mirror each other for
  // an oversold of 20: long needs %K below 80, short needs it above 20. The ATR expansion has no
  // direction, so both of its sides share one condition.
  const Case cases[] = {
      {"supertrend_state", {{"atr_period", 10}, {"multiplier", 2.0}, {"shift", 2}},
       [&](std::size_t t) { return at_lag(st, t, s) == 1.0; }, [&](std::size_t t) { return at_lag(st, t, s) == -1.0; }},
      {"macd_signal_cross", {{"fast", 12}, {"slow", 26}, {"signal", 9}, {"shift", 2}},
       [&](std::size_t t) { return at_lag(m.macd_line, t, s) > at_lag(m.signal_line, t, s) && at_lag(m.histogram, t, s) > 0; },
       [&](std::size_t t) { return at_lag(m.macd_line, t, s) < at_lag(m.signal_line, t, s) && at_lag(m.histogram, t, s) < 0; }},
      {"stochastic_cross", {{"k_period", 14}, {"d_period", 3}, {"oversold", 20}, {"shift", 2}},
       [&](std::size_t t) { return at_lag(so.k, t, s) > at_lag(so.d, t, s) && at_lag(so.k, t, s) < 80; },
       [&](std::size_t t) { return at_lag(so.k, t, s) < at_lag(so.d, t, s) && at_lag(so.k, t, s) > 20; }},
      {"adx_trend_filter", {{"period", 14}, {"min_adx", 20.0}, {"shift", 2}},
       [&](std::size_t t) { return at_lag(dmi.adx, t, s) >= 20 && at_lag(dmi.plus_di, t, s) > at_lag(dmi.minus_di, t, s); },
       [&](std::size_t t) { return at_lag(dmi.adx, t, s) >= 20 && at_lag(dmi.minus_di, t, s) > at_lag(dmi.plus_di, t, s); }},
      {"atr_volatility_expansion", {{"atr_period", 14}, {"ma_period", 20}, {"ratio", 1.1}, {"shift", 2}},
       [&](std::size_t t) { return at_lag(atr, t, s) > at_lag(ref, t, s) * 1.1; },
       [&](std::size_t t) { return at_lag(atr, t, s) > at_lag(ref, t, s) * 1.1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto sig = modular_gp_block_signal(v, c.block, c.params);
    // These must stop the test on failure, because the loop below indexes both masks up to n.
    ASSERT_EQ(sig.long_ok.size(), n);
    ASSERT_EQ(sig.short_ok.size(), n);
    std::size_t long_rows = 0, short_rows = 0;
    for (std::size_t t = 0; t < n; ++t) {
      ASSERT_EQ(sig.long_ok[t], c.long_ok(t) ? 1 : 0) << "row " << t;
      ASSERT_EQ(sig.short_ok[t], c.short_ok(t) ? 1 : 0) << "row " << t;
      // Adding the flags counts rows, as each was just checked to be 0 or 1.
      long_rows += sig.long_ok[t];
      short_rows += sig.short_ok[t];
    }
    EXPECT_GT(long_rows, 0u);  // the fixture exercises both outcomes
    EXPECT_LT(long_rows, n);
    EXPECT_GT(short_rows, 0u);
  }
}

TEST(BlockSignals, EveryBlockStartsFalseAndGivesOnlyFlags) {
  const Bars b = Bars::walk(400, 8);
  random::MersenneRandom rng(12);
  for (auto block : MODULAR_GP_ENTRY_BLOCKS) {
    for (int shift = 1; shift <= 2; ++shift) {
      SCOPED_TRACE(std::string(block) + " shift " + std::to_string(shift));
      // Drawn anew for each shift, so the two passes of a block usually run on different
      // parameters, all from the one seeded sequence.
      Json params = modular_gp_random_block_params(rng, block);
      // Set after the draw so that the loop's shift replaces one the draw may hold.
      params["shift"] = shift;
      auto sig = modular_gp_block_signal(b.view(), block, params);
      ASSERT_EQ(sig.long_ok.size(), b.close.size());
      for (std::size_t t = 0; t < b.close.size(); ++t) {
        ASSERT_LE(sig.long_ok[t], 1);
        ASSERT_LE(sig.short_ok[t], 1);
        // No bar exists shift rows before these, so nothing can be true yet: row 0 for shift 1,
        // rows 0 and 1 for shift 2.
        if (t < static_cast<std::size_t>(shift)) {
          ASSERT_EQ(sig.long_ok[t], 0);
          ASSERT_EQ(sig.short_ok[t], 0);
        }
      }
    }
  }
}

TEST(BlockSignals, BadBlocksAndParametersFailWithTheirErrors) {
  const Bars b = Bars::from_closes(rising(30));
  const auto v = b.view();
  // FAIL leaves the test if the call returns normally. An exception of another type passes this
  // catch by and fails the test as well.
  try {
    modular_gp_block_signal(v, "exit_atr_sl_tp", {{"atr_period", 14}});
    FAIL() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown modular_gp entry block: exit_atr_sl_tp");
  }
  try {
    modular_gp_block_signal(v, "ema_cross", {{"fast", 5}});
    FAIL() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "slow");
  }
  // `shift` is read before the block is looked up
  try {
    // Both the block name and the shift are bad here, so the message shows which is examined
    // first.
    modular_gp_block_signal(v, "no_such_block", {{"shift", "one"}});
    FAIL() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("shift"), std::string::npos) << e.what();
  }
  // A text must itself be a whole number to serve as a period, so "14.0" is refused, while the
  // JSON number 2.7 is accepted as a period in the crossover test.
  EXPECT_THROW(modular_gp_block_signal(v, "rsi_level", {{"period", "14.0"}, {"level", 30}}), InvalidValueError);
  EXPECT_THROW(modular_gp_block_signal(v, "rsi_level", {{"period", 14}, {"level", "low"}}), InvalidValueError);
  EXPECT_THROW(modular_gp_block_signal(v, "rsi_level", {{"period", Json::array()}, {"level", 30}}), TypeMismatchError);
}

TEST(BlockSignals, MalformedNumbersAreConversionErrorsNotOtherNumbers) {
  const Bars b = Bars::from_closes(rising(30));
  // A doubled sign is no number, and a shift past the int64 range must not wrap to a negative
  // lag, which would read the bars ahead.
  const char* cases[] = {
      R"({"period": 2, "shift": 18446744073709551615})",
      R"({"period": 2, "shift": "+-1"})",
      R"({"period": "+-2", "shift": 1})",
  };
  // The first case is 2^64 - 1, which as a signed 64-bit value would be -1: row t would then read
  // row t + 1.
  for (const char* params : cases) {
    SCOPED_TRACE(params);
    EXPECT_THROW(modular_gp_block_signal(b.view(), "donchian_channel_breakout", json::parse(params)),
                 InvalidValueError);
  }
  for (const char* level : {"--30", "+-30", "++30"}) {
    SCOPED_TRACE(level);
    EXPECT_THROW(modular_gp_block_signal(b.view(), "rsi_level", {{"period", 3}, {"level", level}}), InvalidValueError);
  }
  // One sign is fine.
  EXPECT_EQ(modular_gp_block_signal(b.view(), "rsi_level", {{"period", 3}, {"level", " +30 "}}).short_ok,
            modular_gp_block_signal(b.view(), "rsi_level", {{"period", 3}, {"level", 30.0}}).short_ok);
  EXPECT_EQ(modular_gp_block_signal(b.view(), "donchian_channel_breakout", {{"period", 2}, {"shift", "+1"}}).long_ok,
            modular_gp_block_signal(b.view(), "donchian_channel_breakout", {{"period", 2}, {"shift", 1}}).long_ok);
}

TEST(EntrySignal, NoConditionsGiveZeroEverywhere) {
  const Bars b = Bars::from_closes(rising(20));
  // A missing key, a null and an empty list all mean no conditions. The result still holds one
  // value per bar.
  for (const char* spec : {R"({"architecture": "modular_gp"})", R"({"entry_conditions": null})",
                           R"({"entry_conditions": []})"}) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(modular_gp_entry_signal(b.view(), json::parse(spec)), Series(20, 0.0));
  }
}

TEST(EntrySignal, BlocksMustAgreeOnOneSide) {
  const Bars b = Bars::from_closes(rising(12));
  Series late_long(12, 0.0), late_short(12, 0.0);
  // Row 3 suits all three blocks: the period-2 RSI and the 3-bar band both start at row 2, and the
  // default shift adds one.
  for (std::size_t i = 3; i < 12; ++i) {
    late_long[i] = 1.0;
    late_short[i] = -1.0;
  }
  const Json momentum = {{"block", "rsi_level"}, {"params", {{"period", 2}, {"level", 30}, {"mode", "momentum"}}}};
  const Json reversion = {{"block", "rsi_level"}, {"params", {{"period", 2}, {"level", 30}}}};
  const Json breakout = {{"block", "bollinger_band_signal"}, {"params", {{"period", 3}, {"deviations", 1.0}}}};
  struct Case {
    const char* name;
    Json conditions;
    Series expected;
  };
  // A position needs every block to allow the same side. With momentum and reversion, row 5 has
  // one block allowing only long and the other only short, so neither side is complete and the
  // value is 0.
  const Case cases[] = {
      {"long block", Json::array({momentum}), late_long},
      {"short block", Json::array({reversion}), late_short},
      {"two long blocks", Json::array({momentum, breakout}), late_long},
      {"opposite blocks", Json::array({momentum, reversion}), Series(12, 0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modular_gp_entry_signal(b.view(), Json{{"entry_conditions", c.conditions}}), c.expected);
  }
}

TEST(EntrySignal, VolatilityExpansionOnlyAdmitsOrBlocks) {
  const Bars b = Bars::walk(800, 21);
  const Json atr_gene = {{"block", "atr_volatility_expansion"},
                         {"params", {{"atr_period", 14}, {"ma_period", 20}, {"ratio", 1.05}, {"shift", 1}}}};
  const Json ema_gene = {{"block", "price_vs_ema"}, {"params", {{"period", 20}, {"slope_bars", 3}, {"shift", 1}}}};
  // The block allows long and short on the same rows, and a row open to both sides gives 0, so
  // this gene can never open a position by itself.
  EXPECT_EQ(modular_gp_entry_signal(b.view(), Json{{"entry_conditions", {atr_gene}}}), Series(800, 0.0));

  // One mask is enough, since this block's long and short conditions are the same.
  auto cond = modular_gp_block_signal(b.view(), "atr_volatility_expansion", atr_gene["params"]).long_ok;
  auto alone = modular_gp_entry_signal(b.view(), Json{{"entry_conditions", {ema_gene}}});
  auto both = modular_gp_entry_signal(b.view(), Json{{"entry_conditions", {ema_gene, atr_gene}}});
  std::size_t admitted = 0, blocked = 0;
  for (std::size_t i = 0; i < both.size(); ++i) {
    ASSERT_EQ(both[i], cond[i] ? alone[i] : 0.0) << "row " << i;
    // Counts only rows where the average gene holds a position; elsewhere the filter makes no
    // difference.
    if (alone[i] != 0.0) (cond[i] ? admitted : blocked) += 1;
  }
  // Without rows of both kinds, the equality in the loop would hold even for a filter that passes
  // or stops everything.
  EXPECT_GT(admitted, 0u);
  EXPECT_GT(blocked, 0u);
}

TEST(EntrySignal, GenomeAndSpecificationGiveTheSameSignal) {
  const Bars b = Bars::walk(500, 4);
  random::MersenneRandom rng(77);
  for (int i = 0; i < 20; ++i) {
    Genome g = modular_gp_random_spec(rng);
    Series from_genome = modular_gp_entry_signal(b.view(), g);
    // The typed genome and its JSON form must agree on every row, so to_json has to carry
    // everything the entry signal depends on.
    ASSERT_EQ(from_genome, modular_gp_entry_signal(b.view(), to_json(g)));
    for (double x : from_genome) ASSERT_TRUE(x == 1.0 || x == -1.0 || x == 0.0);
  }
}

TEST(EntrySignal, MalformedConditionsFail) {
  const Bars b = Bars::from_closes(rising(30));
  // One condition that has params but no block; the error must name the absent key.
  Json no_block = {{"entry_conditions", {{{"params", {{"period", 10}}}}}}};
  try {
    modular_gp_entry_signal(b.view(), no_block);
    FAIL() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "block");
  }
  // null params read as an empty mapping, so the first parameter the block needs is missing
  Json null_params = {{"entry_conditions", {{{"block", "donchian_channel_breakout"}, {"params", nullptr}}}}};
  try {
    modular_gp_entry_signal(b.view(), null_params);
    FAIL() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "period");
  }
}

}  // namespace
}  // namespace torvik::genome
