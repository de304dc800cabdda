// Bit-for-bit guard for the indicators and the window functions they are built from. The hashes
// were recorded from the straightforward row-by-row implementation before it was tuned for speed,
// the window means, sums and deviations since from their exactly rounded values; any change to
// the order of floating-point operations (a fused multiply-add, a reassociated sum, a different
// pick among equal extremes such as -0.0 and 0.0) changes a hash here. On a mismatch the test
// prints the table of the current outputs, to be pasted over kExpected when a change is meant. The inputs hold
// flat stretches, exact ties (prices on a tick grid), interior missing values, sign changes and a
// jump in magnitude, which are the cases where a faster formula would round differently. What the
// values themselves are, row by row, is shown in indicators_rows_test.cpp; this file only says
// whether a bit moved on long inputs, and in which case and output.
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace torvik::indicators {
namespace {

// FNV-1a over the length and the bytes of every value; every NaN hashes as the one quiet NaN.
std::uint64_t fingerprint(const Series& x) {
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](std::uint64_t word) {
    for (int b = 0; b < 8; ++b) {
      h ^= (word >> (8 * b)) & 0xffU;
      h *= 1099511628211ULL;
    }
  };
  mix(x.size());
  for (double v : x) mix(std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(v));
  return h;
}

struct Lcg {
  std::uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  int below(int n) { return static_cast<int>(uniform() * n); }
};

struct Bars {
  Series high, low, close;
};

// A random walk with flat stretches (high == low == close for a while) and, when `tick` is not 0,
// every price on a grid of that tick, so that equal moves, equal extremes and closes exactly on a
// level are common.
Bars walk(std::uint64_t seed, std::size_t rows, double tick) {
  Lcg rng{seed};
  auto snap = [tick](double v) { return tick == 0.0 ? v : std::nearbyint(v / tick) * tick; };
  Bars b;
  double price = 2000.0;
  std::size_t i = 0;
  while (i < rows) {
    if (rng.below(12) == 0) {
      for (int k = rng.below(30) + 2; k > 0 && i < rows; --k, ++i) {
        b.high.push_back(price);
        b.low.push_back(price);
        b.close.push_back(price);
      }
      continue;
    }
    const double open = price;
    price = snap(price + 2.0 * (rng.uniform() - 0.5));
    b.high.push_back(snap(std::max(open, price) + 0.6 * rng.uniform() * (rng.below(3) != 0)));
    b.low.push_back(snap(std::min(open, price) - 0.6 * rng.uniform() * (rng.below(3) != 0)));
    b.close.push_back(price);
    ++i;
  }
  return b;
}

// A series for the window functions: values around zero (both signs, exact zeros of both signs),
// flat runs, leading and interior missing values and a stretch a million times larger.
Series mixed_series(std::uint64_t seed, std::size_t rows) {
  Lcg rng{seed};
  Series x;
  for (std::size_t i = 0; i < 7; ++i) x.push_back(series::kNaN);
  double v = 0.0;
  while (x.size() < rows) {
    const int kind = rng.below(20);
    if (kind == 0) {
      for (int k = rng.below(25) + 2; k > 0; --k) x.push_back(v);
    } else if (kind == 1) {
      for (int k = rng.below(4) + 1; k > 0; --k) x.push_back(series::kNaN);
    } else if (kind == 2) {
      x.push_back(rng.below(2) == 0 ? 0.0 : -0.0);
    } else {
      v += rng.uniform() - 0.5;
      x.push_back(x.size() > rows / 2 && x.size() < rows / 2 + 300 ? v * 1e6 : v);
    }
  }
  x.resize(rows);
  return x;
}

using Outputs = std::vector<Series>;

struct Case {
  std::string name;
  std::function<Outputs()> compute;
};

std::vector<Case> cases() {
  static const Bars real = walk(7, 3000, 0.0);
  static const Bars ticks = walk(11, 3000, 0.25);
  static const Bars tiny = walk(5, 3, 0.25);
  static const Series mixed = mixed_series(3, 3000);
  std::vector<Case> c;
  for (const auto* bars : {&real, &ticks, &tiny}) {
    const std::string tag = bars == &real ? "real" : bars == &ticks ? "ticks" : "tiny";
    const Bars& b = *bars;
    for (int p : {1, 3, 20}) {
      c.push_back({tag + " ema " + std::to_string(p), [&b, p] { return Outputs{ema(b.close, p)}; }});
      c.push_back({tag + " sma " + std::to_string(p), [&b, p] { return Outputs{sma(b.close, p)}; }});
      c.push_back({tag + " atr " + std::to_string(p),
                   [&b, p] { return Outputs{atr(b.high, b.low, b.close, p)}; }});
      c.push_back({tag + " dmi_adx " + std::to_string(p), [&b, p] {
                     auto r = dmi_adx(b.high, b.low, b.close, p);
                     return Outputs{r.adx, r.plus_di, r.minus_di};
                   }});
    }
    for (int p : {1, 2, 14}) {
      c.push_back({tag + " rsi " + std::to_string(p), [&b, p] { return Outputs{rsi(b.close, p)}; }});
    }
    for (auto [f, s, g] : {std::array{12, 26, 9}, std::array{5, 3, 2}, std::array{1, 1, 1}}) {
      c.push_back({tag + " macd " + std::to_string(f) + "," + std::to_string(s) + "," + std::to_string(g),
                   [&b, f, s, g] {
                     auto r = macd(b.close, f, s, g);
                     return Outputs{r.macd_line, r.signal_line, r.histogram};
                   }});
    }
    for (auto [k, d] : {std::array{14, 3}, std::array{1, 1}, std::array{5, 4}}) {
      c.push_back({tag + " stochastic " + std::to_string(k) + "," + std::to_string(d), [&b, k, d] {
                     auto r = stochastic(b.high, b.low, b.close, k, d);
                     return Outputs{r.k, r.d};
                   }});
    }
    for (auto [p, dev] : {std::pair{20, 2.0}, std::pair{5, 1.5}, std::pair{1, 2.0}}) {
      c.push_back({tag + " bollinger " + std::to_string(p), [&b, p, dev] {
                     auto r = bollinger(b.close, p, dev);
                     return Outputs{r.mid, r.upper, r.lower};
                   }});
    }
    for (auto [p, m] : {std::pair{10, 3.0}, std::pair{1, 1.0}, std::pair{7, 0.5}}) {
      c.push_back({tag + " supertrend " + std::to_string(p), [&b, p, m] {
                     return Outputs{supertrend_direction(b.high, b.low, b.close, p, m)};
                   }});
    }
  }
  const Series& x = mixed;
  for (int w : {1, 4, 20}) {
    const std::string tag = "mixed w" + std::to_string(w);
    c.push_back({tag + " rolling", [&x, w] {
                   return Outputs{series::rolling_mean(x, w), series::rolling_sum(x, w),
                                      series::rolling_min(x, w), series::rolling_max(x, w),
                                      series::rolling_std(x, w)};
                 }});
    c.push_back({tag + " ema", [&x, w] {
                   return Outputs{ema(x, w), sma(x, w),
                                      series::ewm_mean(x, 1.0 / static_cast<double>(w), 0)};
                 }});
  }
  return c;
}

// Recorded from the reference implementation (see the file comment), in the order of cases().
const std::vector<std::vector<std::uint64_t>> kExpected = {
    {0x887cedd23c2406baULL},  // real ema 1
    {0x887cedd23c2406baULL},  // real sma 1
    {0x74a938775a6e60b9ULL},  // real atr 1
    {0xcda246a377d1b871ULL, 0x47757b1416dfeacbULL, 0x5063b9ff8d7713fbULL},  // real dmi_adx 1
    {0x74aecae0c0089e20ULL},  // real ema 3
    {0x992623c2b678e188ULL},  // real sma 3
    {0x1b7b1f921109291eULL},  // real atr 3
    {0x421b975169808399ULL, 0x99db7d7f504f0e6dULL, 0x6e4672412a6c7251ULL},  // real dmi_adx 3
    {0xffa1ba2086799efaULL},  // real ema 20
    {0x520923dbb9228e51ULL},  // real sma 20
    {0xb4aa40280733ffaeULL},  // real atr 20
    {0x700525e53acc5177ULL, 0x30c308ea65453c1dULL, 0x23bd9ea0665804faULL},  // real dmi_adx 20
    {0x28410eaf7bceb650ULL},  // real rsi 1
    {0xe629152cc821e3f3ULL},  // real rsi 2
    {0xc2b34ceaa34cfd70ULL},  // real rsi 14
    {0xc57ae54879f738f8ULL, 0xb6b3a59db92d50abULL, 0x16efec95be70cf59ULL},  // real macd 12,26,9
    {0xab297742d12bf45fULL, 0xc9e577cc8b87211aULL, 0x8894c937cf88355cULL},  // real macd 5,3,2
    {0xe10003d18ca37384ULL, 0xe10003d18ca37384ULL, 0xe10003d18ca37384ULL},  // real macd 1,1,1
    {0x8b0f0fe8a625b200ULL, 0xe959b4db747d068aULL},  // real stochastic 14,3
    {0x96ef3283bfeb52b1ULL, 0x96ef3283bfeb52b1ULL},  // real stochastic 1,1
    {0xd7832abc32a3bdb0ULL, 0xda12da7e4f1589c5ULL},  // real stochastic 5,4
    {0x520923dbb9228e51ULL, 0xc371b9c95d3a49a4ULL, 0x64f89d7fa94c7466ULL},  // real bollinger 20
    {0x45f7d049f0da7a44ULL, 0xf12447ce461260d3ULL, 0xf8b0235dbc7029a9ULL},  // real bollinger 5
    {0x887cedd23c2406baULL, 0x887cedd23c2406baULL, 0x887cedd23c2406baULL},  // real bollinger 1
    {0x9551885715358419ULL},  // real supertrend 10
    {0xdd55d9de72efa919ULL},  // real supertrend 1
    {0x4d3710904e91d8c4ULL},  // real supertrend 7
    {0x975d214e5559ffaeULL},  // ticks ema 1
    {0x975d214e5559ffaeULL},  // ticks sma 1
    {0xe7e0a5d4f0257eedULL},  // ticks atr 1
    {0x0008bdbc8dae6953ULL, 0xdad1b79ae5b02bbeULL, 0xc505b571d7453155ULL},  // ticks dmi_adx 1
    {0x414154599c47e9a8ULL},  // ticks ema 3
    {0x6103b1d9cdf01833ULL},  // ticks sma 3
    {0x9f83c78ee7eb865cULL},  // ticks atr 3
    {0xe94af41119f16a9cULL, 0x81da37b8c4b8386dULL, 0x477a12235d4ef74fULL},  // ticks dmi_adx 3
    {0x1acfc173d9de22e6ULL},  // ticks ema 20
    {0x67be3f705d35f286ULL},  // ticks sma 20
    {0x99f93dd164ab6fd1ULL},  // ticks atr 20
    {0xe1256656a299778dULL, 0x256e0214b06f1dc2ULL, 0x5663ae1db7a981b5ULL},  // ticks dmi_adx 20
    {0x4a8cff6d08754cd1ULL},  // ticks rsi 1
    {0xb08d6a83180f882aULL},  // ticks rsi 2
    {0xc8d04c09d58d0bacULL},  // ticks rsi 14
    {0xbb4e2f1b8eff2d0bULL, 0xad0bc3a4d4deeae9ULL, 0x87ba5125bf2d5176ULL},  // ticks macd 12,26,9
    {0x112ed39d5825c8d2ULL, 0x6491184bd5dd6c07ULL, 0x703b5d1b2c3f5ba3ULL},  // ticks macd 5,3,2
    {0xe10003d18ca37384ULL, 0xe10003d18ca37384ULL, 0xe10003d18ca37384ULL},  // ticks macd 1,1,1
    {0xd61717b0b4a9d457ULL, 0xff6a42ab569659c0ULL},  // ticks stochastic 14,3
    {0xe0d7db189c8be2e2ULL, 0xe0d7db189c8be2e2ULL},  // ticks stochastic 1,1
    {0xf021281e838765c4ULL, 0xa3075fca58fabf06ULL},  // ticks stochastic 5,4
    {0x67be3f705d35f286ULL, 0x3627c8e3b802ab71ULL, 0xd22583572019dbebULL},  // ticks bollinger 20
    {0x5195cc9a8718d332ULL, 0xc14538937e059e11ULL, 0x3576848d575373eeULL},  // ticks bollinger 5
    {0x975d214e5559ffaeULL, 0x975d214e5559ffaeULL, 0x975d214e5559ffaeULL},  // ticks bollinger 1
    {0x7be978b1ffef1599ULL},  // ticks supertrend 10
    {0x924d16bb2dd49499ULL},  // ticks supertrend 1
    {0xad01f311e9f1e244ULL},  // ticks supertrend 7
    {0xd939b6d455f35b1cULL},  // tiny ema 1
    {0xd939b6d455f35b1cULL},  // tiny sma 1
    {0x20bd25d15f936b9fULL},  // tiny atr 1
    {0x0b3f42f4cb230227ULL, 0xaf355d75bbe52bffULL, 0x11dac35ef0813626ULL},  // tiny dmi_adx 1
    {0xed57b2dfbce26953ULL},  // tiny ema 3
    {0x26779707fdfcb7aeULL},  // tiny sma 3
    {0x0a2c47f4ca39a19fULL},  // tiny atr 3
    {0x09f607f4ca0ba56fULL, 0xf9ab009d64e3d441ULL, 0x0c30ccf4cbf06f46ULL},  // tiny dmi_adx 3
    {0x09f607f4ca0ba56fULL},  // tiny ema 20
    {0x09f607f4ca0ba56fULL},  // tiny sma 20
    {0x09f607f4ca0ba56fULL},  // tiny atr 20
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny dmi_adx 20
    {0xab435eeb4f8410feULL},  // tiny rsi 1
    {0x0b5dd8f4cb3cfe98ULL},  // tiny rsi 2
    {0x09f607f4ca0ba56fULL},  // tiny rsi 14
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny macd 12,26,9
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny macd 5,3,2
    {0x11dac35ef0813626ULL, 0x11dac35ef0813626ULL, 0x11dac35ef0813626ULL},  // tiny macd 1,1,1
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny stochastic 14,3
    {0x617944005e8a2f27ULL, 0x617944005e8a2f27ULL},  // tiny stochastic 1,1
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny stochastic 5,4
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny bollinger 20
    {0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL, 0x09f607f4ca0ba56fULL},  // tiny bollinger 5
    {0xd939b6d455f35b1cULL, 0xd939b6d455f35b1cULL, 0xd939b6d455f35b1cULL},  // tiny bollinger 1
    {0x11dac35ef0813626ULL},  // tiny supertrend 10
    {0xab705e8d5d541ac6ULL},  // tiny supertrend 1
    {0x11dac35ef0813626ULL},  // tiny supertrend 7
    {0xe3ae48dc56cfb9d1ULL, 0xe3ae48dc56cfb9d1ULL, 0x2a338eaf06b724d1ULL, 0x2a338eaf06b724d1ULL, 0xb55635c5900d3ae4ULL},  // mixed w1 rolling
    {0x78cb0f3472fb4251ULL, 0xe3ae48dc56cfb9d1ULL, 0x78cb0f3472fb4251ULL},  // mixed w1 ema
    {0x8d72e07e8fa83c3dULL, 0x422ecedac6b23264ULL, 0x1f28bfb2d0fefd93ULL, 0xbbbc651111b7fa86ULL, 0x22f14645b0a88328ULL},  // mixed w4 rolling
    {0x7d04219893c6351dULL, 0x8d72e07e8fa83c3dULL, 0x49e56d98a654d70eULL},  // mixed w4 ema
    {0x65006c4011696f9bULL, 0xb9d96c31aa74ae6bULL, 0x2230f763073b0613ULL, 0x54bfecc0b9b3bd1aULL, 0x9ba4ba72ff2509c2ULL},  // mixed w20 rolling
    {0xfbcb7f2aad9e5575ULL, 0x65006c4011696f9bULL, 0xf0bfabb7f792c461ULL},  // mixed w20 ema
};

TEST(IndicatorsGolden, EveryOutputMatchesTheRecordedBits) {
  const auto all = cases();
  std::string table;
  bool all_equal = all.size() == kExpected.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    std::vector<std::uint64_t> got;
    for (const Series& s : all[i].compute()) got.push_back(fingerprint(s));
    char line[256];
    std::string row = "    {";
    for (std::uint64_t h : got) {
      std::snprintf(line, sizeof line, "0x%016" PRIx64 "ULL, ", h);
      row += line;
    }
    row.resize(row.size() - 2);
    table += row + "},  // " + all[i].name + "\n";
    if (i < kExpected.size()) {
      EXPECT_EQ(got, kExpected[i]);
      all_equal = all_equal && got == kExpected[i];
    }
  }
  EXPECT_EQ(all.size(), kExpected.size());
  EXPECT_TRUE(all_equal) << "table of the current outputs:\n" << table;
}

}  // namespace
}  // namespace torvik::indicators
