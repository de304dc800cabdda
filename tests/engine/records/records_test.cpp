/*
 * Pins the behaviour of the basic record types and errors: which handlers catch which exceptions,
 * how configurations copy, compare and print, how dataset information maps to JSON, and how bars
 * are sliced and split. Each test builds its own values and shares no state with the others.
 * Several expectations fix exact field counts, key order or message text, so changing a record's
 * fields or an error's wording means changing them here too.
 */
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik {
namespace {

TEST(Errors, KindsCatchAsTheirFamilies) {
  auto raise_data = [] { throw DataValidationError("CSV has a header but no records"); };
  EXPECT_THROW(raise_data(), InvalidValueError);
  try {
    raise_data();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "CSV has a header but no records");
  }
  bool caught_as_invalid = false;
  // The inner handler would take the exception if RunCancelled belonged to the InvalidValueError
  // family, and the flag would record it. The outer handler shows that it is still an EngineError,
  // so code that handles bad input does not swallow a cancellation.
  try {
    try {
      throw RunCancelled();
    } catch (const InvalidValueError&) {
      caught_as_invalid = true;
    }
  } catch (const EngineError&) {
  }
  EXPECT_FALSE(caught_as_invalid);
  bool key_as_invalid = false;
  try {
    try {
      throw MissingKeyError("period");
    } catch (const InvalidValueError&) {
      key_as_invalid = true;
    }
  } catch (const MissingKeyError& e) {
    // key() gives the bare name, without any message text around it.
    EXPECT_EQ(e.key(), "period");
  }
  EXPECT_FALSE(key_as_invalid);
}

TEST(SearchConfig, DefaultsAndFreshMappings) {
  SearchConfig a, b;
  EXPECT_EQ(a.is_fraction, 0.7);
  EXPECT_EQ(a.mc_seed, 73021);
  EXPECT_EQ(a.exit_mode, "signal_reversal");
  EXPECT_FALSE(a.point_size.has_value());
  EXPECT_FALSE(a.friday_flat_hour.has_value());
  EXPECT_TRUE(a.is_prop_rules.is_null());
  // Written through one object and read through the other: default mappings must not be shared
  // between instances.
  a.candidate_space["preset"] = "custom";
  EXPECT_TRUE(b.candidate_space.empty());
  EXPECT_FALSE(a == b);
}

TEST(SearchConfig, CopiesShareNothingAndEqualityIgnoresThePropRules) {
  SearchConfig a;
  SearchConfig copy = a;
  copy.stop_loss_pips = 20.0;
  copy.candidate_space["preset"] = "custom";
  EXPECT_TRUE(a.candidate_space.empty());  // a copy is a value: the original does not change
  SearchConfig c;
  c.is_prop_rules = json::Json::object();
  // c differs from a default only in is_prop_rules, so equality holds just because that field is
  // left out of the comparison.
  EXPECT_TRUE(SearchConfig{} == c);
  auto text = to_string(c);
  EXPECT_EQ(text.find("is_sketches"), std::string::npos);
  EXPECT_EQ(text.find("is_prop_rules"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind("SearchConfig(is_fraction=0.7, commission_bps=0.0, slippage_points=3.0", 0), 0u);
  EXPECT_NE(text.find("friday_flat_hour=None)"), std::string::npos);
  // A fixed count, so adding or dropping a field in the JSON form fails here until the number is
  // updated.
  EXPECT_EQ(to_json(c).size(), 38u);
}

TEST(DatasetInfo, MappingKeepsFieldOrderAndTypes) {
  DatasetInfo info{.name = "XAUUSD_M1.csv", .source = "user-upload", .rows = 300, .start = "2024-01-02 00:00:00",
                   .end = "2024-01-02 04:59:00", .timeframe = "M1", .symbols = {"XAUUSD"},
                   .volume_column = std::nullopt, .volume_type = "not supplied", .spread_column = std::nullopt,
                   .spread_unit = "not supplied", .inferred_point_size = 0.01,
                   .point_size_source = "inferred from quote precision (2 decimals); verify broker symbol specification",
                   .duplicates_removed = 0, .invalid_rows_removed = 0, .missing_ohlc_cells = 0,
                   .median_gap_seconds = 60.0, .gaps_over_3x_median = 0,
                   .timezone = "naive timestamps preserved; CSV timezone not declared", .sha256 = "ab"};
  auto j = to_json(info);
  ASSERT_EQ(j.size(), 20u);
  EXPECT_EQ(j.begin().key(), "name");
  EXPECT_EQ((--j.end()).key(), "sha256");
  EXPECT_TRUE(j["rows"].is_number_integer());
  // 60.0 has to stay a floating-point number in the mapping even though it is whole, while rows
  // stays an integer.
  EXPECT_TRUE(j["median_gap_seconds"].is_number_float());
  EXPECT_TRUE(j["volume_column"].is_null());
  DatasetInfo other = info;
  EXPECT_EQ(info, other);
  other.timeframe = "H1";
  EXPECT_NE(info, other);
  EXPECT_NE(to_string(info).find("timeframe='M1'"), std::string::npos);
}

TEST(BarView, SlicesEveryColumn) {
  BarTable t;
  t.datetime = {1, 2, 3};
  t.open = t.high = t.low = t.close = {1.0, 2.0, 3.0};
  t.spread = series::Series{5.0, 6.0, 7.0};
  // The range is half-open: rows 1 and 2 are kept, so datetime starts at 2 and spread ends at 7.0.
  // Volume was never filled, and slicing must leave it empty instead of reaching past its end.
  auto v = t.view().slice(1, 3);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.datetime[0], 2);
  EXPECT_EQ(v.spread[1], 7.0);
  EXPECT_TRUE(v.volume.empty());
}

TEST(InSampleSplit, CutsTheRowCountTowardZeroAndRefusesAFractionOutsideZeroToOne) {
  // The double nearest 0.7 lies slightly below it, but the product with 1000 rounds to exactly
  // 700, so cutting toward zero loses no row. For 999 the product is about 699.3 and gives 699.
  EXPECT_EQ(in_sample_split(1000, 0.7), 700U);
  EXPECT_EQ(in_sample_split(999, 0.7), 699U);
  EXPECT_EQ(in_sample_split(1000, 0.5), 500U);
  EXPECT_EQ(in_sample_split(10, 0.9), 9U);
  EXPECT_EQ(in_sample_split(10, 0.0), 0U);
  EXPECT_EQ(in_sample_split(10, 1.0), 10U);
  struct Bad {
    double fraction;
    const char* message;
  };
  // NaN has its own row because it compares false with both bounds, so a check written as "below 0
  // or above 1" would let it through.
  for (const Bad& bad : {Bad{std::nan(""), "IS fraction must be between 0 and 1, got nan"},
                         Bad{-0.1, "IS fraction must be between 0 and 1, got -0.1"},
                         Bad{1.5, "IS fraction must be between 0 and 1, got 1.5"}}) {
    SCOPED_TRACE(bad.message);
    try {
      in_sample_split(1000, bad.fraction);
      // Without this line a call that returned normally would pass the test unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), bad.message);
    }
  }
}

}  // namespace
}  // namespace torvik
