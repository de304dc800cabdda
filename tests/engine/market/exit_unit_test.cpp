/*
 * Checks how the price size and the label of an exit unit are chosen for a dataset. Without a
 * configured size, the symbol decides: metals and currency pairs get fixed sizes, and anything
 * else falls back to the inferred point size, which has a lower bound. A configured size replaces
 * that choice but leaves the label alone, and it must be positive and finite.
 */
#include "engine/market/exit_unit.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::market {
namespace {

// Only the symbols and the point size vary between tests. The default of 0.25 differs from every
// fixed size in the table below, so a result of 0.25 shows that the fallback was used.
DatasetInfo info_for(std::vector<std::string> symbols, double point = 0.25) {
  return DatasetInfo{.name = "x.csv",
                     .source = "test",
                     .rows = 300,
                     .start = "",
                     .end = "",
                     .timeframe = std::nullopt,
                     .symbols = std::move(symbols),
                     .volume_column = std::nullopt,
                     .volume_type = "not supplied",
                     .spread_column = std::nullopt,
                     .spread_unit = "not supplied",
                     .inferred_point_size = point,
                     .point_size_source = "",
                     .duplicates_removed = 0,
                     .invalid_rows_removed = 0,
                     .missing_ohlc_cells = 0,
                     .median_gap_seconds = std::nullopt,
                     .gaps_over_3x_median = 0,
                     .timezone = "",
                     .sha256 = ""};
}

TEST(ExitUnit, SizeAndLabelFromTheSymbol) {
  struct Case {
    std::vector<std::string> symbols;
    double size;  // with the inferred point size 0.25
    const char* label;
  };
  // Letter case, a slash and a broker suffix do not change the match: eur/usd and EURUSD.pro both
  // give 0.0001. A pair quoted in JPY gives 0.01, even with a suffix as in usdjpym. A digit
  // between the codes, as in EUR1USD, prevents the match.
  const Case cases[] = {
      {{"XAUUSD"}, 0.1, "gold pips"},
      {{"xauusd"}, 0.1, "gold pips"},
      {{"XAU"}, 0.1, "gold pips"},
      {{"XAGEUR"}, 0.01, "silver pips"},
      {{"EURUSD"}, 0.0001, "pips"},
      {{"eur/usd"}, 0.0001, "pips"},
      {{"EURUSD.pro"}, 0.0001, "pips"},
      {{"USDJPY"}, 0.01, "pips"},
      {{"USDJPY.r"}, 0.01, "pips"},
      {{"usdjpym"}, 0.01, "pips"},
      {{"EURGBP"}, 0.0001, "pips"},
      {{"gbpchf.m"}, 0.0001, "pips"},
      // Six letters are not enough: both groups must be currency codes.
      {{"BTCUSD"}, 0.25, "pips"},
      {{"ETHUSD"}, 0.25, "pips"},
      {{"XPTUSD"}, 0.25, "pips"},
      {{"USDXYZ"}, 0.25, "pips"},
      {{"NAS100"}, 0.25, "pips"},
      {{"US30"}, 0.25, "pips"},
      {{"GER40"}, 0.25, "pips"},
      {{"EUR1USD"}, 0.25, "pips"},
      {{}, 0.25, "pips"},
  };
  const SearchConfig cfg;
  for (const auto& c : cases) {
    // Calling front() on an empty vector is undefined, and the last case has no symbols.
    SCOPED_TRACE(c.symbols.empty() ? "(no symbol)" : c.symbols.front());
    const auto info = info_for(c.symbols);
    EXPECT_DOUBLE_EQ(exit_unit_size(info, cfg), c.size);
    EXPECT_EQ(exit_unit_label(info), c.label);
  }
}

TEST(ExitUnit, PointSizeHasAFloor) {
  // An inferred size of 0.0 is raised to 1e-12, so the unit stays above zero.
  EXPECT_EQ(exit_unit_size(info_for({"NAS100"}, 0.0), SearchConfig{}), 1e-12);
}

TEST(ExitUnit, ConfiguredSizeWinsAndMustBePositive) {
  SearchConfig cfg;
  cfg.exit_unit_size = 0.5;
  EXPECT_EQ(exit_unit_size(info_for({"XAUUSD"}), cfg), 0.5);
  // The label function takes no config, so gold keeps its label even with a size of 0.5.
  EXPECT_EQ(exit_unit_label(info_for({"XAUUSD"})), "gold pips");

  const double inf = std::numeric_limits<double>::infinity();
  // Infinity passes a plain "greater than zero" test, and NaN makes every ordered comparison
  // false, so both need covering besides zero and negatives.
  for (double bad : {0.0, -1.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    cfg.exit_unit_size = bad;
    // One symbol for each way of choosing a size (metal, currency pair, fallback), showing that a
    // bad configured size is rejected whatever the symbol.
    for (const char* symbol : {"XAUUSD", "EURUSD", "NAS100"}) {
      try {
        exit_unit_size(info_for({symbol}), cfg);
        // Records the failure without leaving the loop, so the remaining combinations still run.
        ADD_FAILURE() << "accepted for " << symbol;
      } catch (const DataValidationError& e) {
        EXPECT_STREQ(e.what(), "Exit pip size must be a positive price distance");
      }
    }
  }
}

}  // namespace
}  // namespace torvik::market
