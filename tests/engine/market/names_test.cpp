/*
 * Table-driven checks of the rules that take a symbol and timeframe from a dataset's file name and
 * turn header cells into column names. A null symbol in a case stands for a name that the parser
 * must refuse with an empty optional. Every case runs under a trace of its own input, so a failure
 * shows which string caused it.
 */
#include "engine/market/names.hpp"

#include <gtest/gtest.h>

namespace torvik::market {
namespace {

TEST(DatasetName, ReadsSymbolAndTimeframeAsWritten) {
  struct Case {
    const char* file;
    const char* symbol;  // nullptr: the name does not follow the rule
    const char* timeframe;
  };
  const Case cases[] = {
      {"a1B2c3D4e5_XAUUSD_M1.csv", "XAUUSD", "M1"},
      {"XAUUSD_M1_MT5_0123456789.csv", "XAUUSD", "M1"},
      {"xauusd_m1.csv", "xauusd", "m1"},
      {"XAU_USD_M1.csv", "XAU", "USD"},
      {"XAUUSD_M1_2024.csv", "XAUUSD", "M1"},
      {"XAUUSD-M1.csv", nullptr, nullptr},
      {"XAUUSD.a_M1.csv", nullptr, nullptr},
      {"prices.csv", nullptr, nullptr},
      {"XAUUSD_.csv", nullptr, nullptr},
      {"_XAUUSD_M1.csv", nullptr, nullptr},
      // Only one upload prefix is removed; a name that starts with ten hex digits loses them.
      {"0123456789_abcdef0123_EURUSD_H1.csv", "abcdef0123", "EURUSD"},
      {"abcdef0123_EURUSD_H1.csv", "EURUSD", "H1"},
      // Nine hex digits are no prefix: the digits are the symbol.
      {"012345678_EURUSD_H1.csv", "012345678", "EURUSD"},
      // Only the last extension goes.
      {"XAUUSD_M5.backup.csv", "XAUUSD", "M5"},
      {"XAUUSD_M15", "XAUUSD", "M15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = parse_dataset_name(c.file);
    // The null test comes first because comparing a string with a null C string is undefined
    // behaviour.
    if (c.symbol == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->symbol, c.symbol);
      EXPECT_EQ(parsed->timeframe, c.timeframe);
    }
  }
}

// EURUSD_.csv passes here although the bar rule refuses XAUUSD_.csv, since nothing has to follow
// the underscore. ticks.csv has no underscore and yields no symbol.
TEST(DatasetName, TickSymbolNeedsOnlyOneRun) {
  struct Case {
    const char* file;
    const char* symbol;
  };
  const Case cases[] = {
      {"0a1b2c3d4e_EURUSD_ticks.csv", "EURUSD"},
      {"eurusd_ticks.csv", "eurusd"},
      {"EURUSD_.csv", "EURUSD"},
      {"ticks.csv", nullptr},
      {"EUR-USD_ticks.csv", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto symbol = parse_tick_symbol(c.file);
    if (c.symbol == nullptr) {
      EXPECT_FALSE(symbol.has_value());
    } else {
      // A wrongly refused name compares as "?", which no case expects.
      EXPECT_EQ(symbol.value_or("?"), c.symbol);
    }
  }
}

TEST(HeaderNames, BarAndTickNormalisationDifferOnlyInBrackets) {
  struct Case {
    const char* header;
    const char* bar;
    const char* tick;
  };
  // In "< OPEN >" the blanks sit inside the brackets, so trimming the ends leaves them and they
  // become underscores.
  const Case cases[] = {
      {"<DATE>", "date", "<date>"},
      {"Tick Volume", "tick_volume", "tick_volume"},
      {"  Close\t", "close", "close"},
      {"< OPEN >", "_open_", "<_open_>"},
      {"Bid Price", "bid_price", "bid_price"},
      {"a<b>c", "abc", "a<b>c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(normalise_header(c.header), c.bar);
    EXPECT_EQ(normalise_tick_header(c.header), c.tick);
  }
}

}  // namespace
}  // namespace torvik::market
