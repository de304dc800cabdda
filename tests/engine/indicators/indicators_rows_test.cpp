// Every indicator on one small table whose rows a reader can check: the expected rows were
// computed independently, from the rules each indicator's comment states, by a plain
// row-by-row reference outside this code base (the window means and deviations in exact rational
// arithmetic, rounded once). A failure names the indicator, the output and the
// row that moved. (indicators_golden_test.cpp guards the bits of long inputs; this file says what
// the values are.)
#include "engine/indicators/indicators.hpp"

#include "tests/support/expect_series.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::indicators {
namespace {

const double N = series::kNaN;
using torvik::testing::expect_series;

// Twelve bars: a rise, a flat stretch (rows 3 and 4: high == low == close, so row 4 moves neither
// up nor down), an inside bar (row 6), a fall and a rebound.
const Series kHigh = {10.0, 11.0, 12.5, 12.5, 12.5, 13.0, 12.0, 11.5, 11.8, 10.9, 10.0, 10.6};
const Series kLow = {9.0, 9.5, 10.5, 12.5, 12.5, 11.0, 11.0, 10.5, 10.8, 9.9, 9.0, 9.4};
const Series kClose = {9.5, 10.8, 12.0, 12.5, 12.5, 11.5, 11.2, 11.0, 11.5, 10.0, 9.2, 10.4};

struct Row {
  const char* name;
  std::vector<Series> computed;
  std::vector<Series> expected;
  // The window means (sma, %D, the middle band) are the exact means rounded once, and the bands
  // add the square root of the exact variance rounded once: bit for bit.
  double tolerance = 1e-12;
};

TEST(IndicatorRows, EveryIndicatorOnTwelveBars) {
  const Macd m = macd(kClose, 2, 4, 2);
  const Stochastic st = stochastic(kHigh, kLow, kClose, 3, 2);
  const Bollinger bb = bollinger(kClose, 3, 2.0);
  const DmiAdx dmi = dmi_adx(kHigh, kLow, kClose, 3);
  const std::vector<Row> rows = {
      {"ema 3", {ema(kClose, 3)}, {Series{N, N, 11.075, 11.7875, 12.14375, 11.821875, 11.5109375, 11.25546875, 11.377734375, 10.6888671875, 9.944433593749999, 10.172216796874999}}},
      {"sma 3", {sma(kClose, 3)}, {Series{N, N, 10.766666666666667, 11.766666666666667, 12.333333333333334, 12.166666666666666, 11.733333333333333, 11.233333333333333, 11.233333333333333, 10.833333333333334, 10.233333333333333, 9.866666666666667}}, 0.0},
      {"rsi 3", {rsi(kClose, 3)}, {Series{N, N, N, 100.0, 100.0, 57.41324921135647, 48.180013236267364, 41.50513112884837, 61.50454929181129, 24.228204038649835, 16.316830697639688, 51.75943193229093}}},
      {"macd 2,4,2 (line, signal, histogram)",
       {m.macd_line, m.signal_line, m.histogram},
       {Series{N, N, N, 0.6646518518518523, 0.49163061728395085, 0.05925820576131713, -0.12301846474622735, -0.1800022082487427, -0.01006503474958187, -0.3733935907831931, -0.5598210111143977, -0.12782089221679982},
        Series{N, N, N, N, 0.549304362139918, 0.22260692455418407, -0.007810001646090192, -0.12260480604785852, -0.04757829184900743, -0.26478849113846453, -0.46147683778908666, -0.23903954074089545},
        Series{N, N, N, N, -0.0576737448559671, -0.16334871879286694, -0.11520846310013716, -0.05739740220088417, 0.03751325709942556, -0.10860509964472859, -0.09834417332531109, 0.11121864852409563}}},
      {"stochastic 3,2 (%K, %D)",
       {st.k, st.d},
       {Series{N, N, 85.71428571428571, 100.0, 100.0, 25.0, 9.999999999999964, 20.0, 66.66666666666667, 5.263157894736822, 7.142857142857116, 73.6842105263158},
        Series{N, N, N, 92.85714285714286, 100.0, 62.5, 17.499999999999982, 14.999999999999982, 43.333333333333336, 35.964912280701746, 6.203007518796969, 40.41353383458645}},
       0.0},
      {"bollinger 3, 2.0 (mid, upper, lower)",
       {bb.mid, bb.upper, bb.lower},
       {Series{N, N, 10.766666666666667, 11.766666666666667, 12.333333333333334, 12.166666666666666, 11.733333333333333, 11.233333333333333, 11.233333333333333, 10.833333333333334, 10.233333333333333, 9.866666666666667},
        Series{N, N, 12.808452377481808, 13.193395637268846, 12.804737854124365, 13.109475708248729, 12.844888800035537, 11.644294266864598, 11.644294266864598, 12.08055246225798, 12.140046619476678, 10.864441969806386},
        Series{N, N, 8.724880955851527, 10.339937696064489, 11.861928812542303, 11.223857625084603, 10.621777866631128, 10.822372399802067, 10.822372399802067, 9.586114204408688, 8.326620047189987, 8.868891363526949}},
       0.0},
      {"atr 3", {atr(kHigh, kLow, kClose, 3)}, {Series{N, N, 1.4444444444444444, 1.1296296296296298, 0.7530864197530865, 1.168724279835391, 1.112482853223594, 1.0749885688157292, 1.0499923792104862, 1.2333282528069907, 1.1555521685379937, 1.2370347790253293}}},
      {"dmi_adx 3 (ADX, +DI, -DI)",
       {dmi.adx, dmi.plus_di, dmi.minus_di},
       {Series{N, N, N, N, 100.0, 80.01921229586935, 66.69868715978225, 64.69882560770242, 50.69208065407415, 54.64482799485745, 62.72444088026289, 50.00248002399092},
        Series{N, N, 49.99999999999999, 42.62295081967213, 42.62295081967213, 18.30985915492958, 12.823674475955613, 8.8472990216929, 15.562490927565706, 8.832737398869662, 6.284824911847736, 20.081592793549238},
        Series{N, N, 0.0, 0.0, 0.0, 42.78169014084507, 29.96300863131936, 36.176095278604855, 24.691537233270438, 38.33849626785745, 53.240896793689984, 33.15597092229975}}},
      {"supertrend 3, 1.0", {supertrend_direction(kHigh, kLow, kClose, 3, 1.0)}, {Series{0.0, 0.0, 1.0, 1.0, 1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0}}},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.computed.size(), row.expected.size());
    for (std::size_t k = 0; k < row.expected.size(); ++k) {
      SCOPED_TRACE(std::string(row.name) + ", output " + std::to_string(k));
      expect_series(row.computed[k], row.expected[k], row.tolerance);
    }
  }
}

}  // namespace
}  // namespace torvik::indicators
