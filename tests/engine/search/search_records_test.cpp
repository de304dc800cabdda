// Genome keys and ids, equity sketches, rejection codes and the in-sample selection.
#include "engine/search/search_records.hpp"

#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::search {
namespace {

// Pins down the functions that name, sketch and judge a genome: the canonical key and the id
// hashed from it, the equity curve thinned to a few points, and the code that says why a candidate
// was turned away. Tables of small cases give the expected text, curve or code for each rule. Two
// helpers map bars to sketch values and back, so the thinning checks can speak of bar numbers. The
// sketch made from trade spans is held against the one made from every bar.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- genome key and id -------------------------------------------------------------------

TEST(GenomeKey, IsTheCanonicalText) {
  struct Case {
    const char* name;
    Json spec;
    std::string key;
  };
  // params goes in before family and slow before fast, so the sorted key below cannot come from
  // insertion order.
  Json reversed = Json::object();
  reversed["params"] = Json{{"slow", 50}, {"fast", 14}};
  reversed["family"] = "EMA crossover";
  // Equal numbers of different type must give different keys: 14 against 14.0. Among the reals
  // 1e-4 is written out, while 1e-5 reads 1e-05 and 1e16 reads 1e+16. Characters outside printable
  // ASCII are escaped, and the last one, beyond 16 bits, takes a surrogate pair.
  const Case cases[] = {
      {"keys sorted at every level, no blanks", reversed,
       R"({"family":"EMA crossover","params":{"fast":14,"slow":50}})"},
      {"integers apart from reals", {{"a", 14}, {"b", 14.0}, {"c", -3}, {"d", -0.0}},
       R"({"a":14,"b":14.0,"c":-3,"d":-0.0})"},
      {"real layout", {{"a", 0.35}, {"b", 1e-4}, {"c", 1e-5}, {"d", 1e16}, {"e", 123456789012345.6}, {"f", 2.5e-7}},
       R"({"a":0.35,"b":0.0001,"c":1e-05,"d":1e+16,"e":123456789012345.6,"f":2.5e-07})"},
      {"non-finite values as bare words", {{"a", kNaN}, {"b", kInf}, {"c", -kInf}},
       R"({"a":NaN,"b":Infinity,"c":-Infinity})"},
      {"escapes", {{"t", "q\"\\/\n\r\t\b\f\x01\x7f \xC3\xA9 \xF0\x9F\x98\x80"}},
       R"({"t":"q\"\\/\n\r\t\b\f\u0001\u007f \u00e9 \ud83d\ude00"})"},
      {"lists keep their order, other literals", {{"z", Json::array({3, true, nullptr, "x"})}, {"e", Json::object()}},
       R"({"e":{},"z":[3,true,null,"x"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(genome_key(c.spec), c.key);
  }
}

TEST(GenomeId, HashesTheKeyAndTellsIntegersFromReals) {
  const Json with_int = {{"family", "EMA crossover"}, {"params", {{"fast", 14}, {"slow", 50}}}};
  const Json with_real = {{"family", "EMA crossover"}, {"params", {{"fast", 14.0}, {"slow", 50}}}};
  Json reordered = Json::object();
  reordered["params"] = Json{{"slow", 50}, {"fast", 14}};
  reordered["family"] = "EMA crossover";
  // Reference digests of the canonical texts.
  EXPECT_EQ(genome_id(with_int), "5FF65E5B83FA");
  EXPECT_EQ(genome_id(reordered), "5FF65E5B83FA");
  EXPECT_EQ(genome_id(with_real), "A02171837CFE");
  EXPECT_EQ(genome_id(Json{{"x", kNaN}}), "28F046715843");
  EXPECT_EQ(genome_id_of_key(genome_key(with_int)), genome_id(with_int));
}

TEST(GenomeKey, RefusesValuesWithoutACanonicalFormNamingWhereTheyAre) {
  struct Case {
    const char* name;
    Json spec;
    std::string where;
  };
  // Members are joined by dots and list positions stand in brackets. When a key itself is
  // malformed, the place named is the object that holds it, so the last but one case expects
  // params alone.
  const Case cases[] = {
      {"broken UTF-8 in a nested text", {{"params", {{"name", "ab\xC3"}}}}, "params.name"},
      {"a surrogate encoded in UTF-8", {{"family", "\xED\xA0\x80"}}, "family"},
      {"an overlong form inside a list", {{"entry_conditions", Json::array({"ok", "\xC0\xAF"})}}, "entry_conditions[1]"},
      {"a key that is no UTF-8", {{"params", {{"bad\xFF", 1}}}}, "params"},
      {"binary data", {{"blob", Json::binary({1, 2})}}, "blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      genome_id(c.spec);
      ADD_FAILURE() << "expected a refusal";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find("at " + c.where + " has no canonical form"), std::string::npos)
          << e.what();
    }
  }
}

// ---- equity sketch -----------------------------------------------------------------------

// Returns whose equity after bar k is exactly k + 1 percent, so a sketch value names its bar.
std::vector<double> indexed_returns(std::size_t n) {
  std::vector<double> r;
  double prev = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double p = 1.0 + static_cast<double>(k + 1) / 100.0;
    // Equity after bar 0 is 1.01 and after bar 1 is 1.02, so the second return is 1.02 / 1.01 - 1,
    // about 0.0099.
    r.push_back(p / prev - 1.0);
    prev = p;
  }
  return r;
}

std::vector<int> bars_of(const std::vector<double>& sketch) {
  std::vector<int> out;
  // Rounding to the nearest whole percent removes the error left by compounding; a sketch value of
  // 33 is bar 32.
  for (double v : sketch) out.push_back(static_cast<int>(std::lround(v)) - 1);
  return out;
}

TEST(EquitySketch, CompoundsFloorsAndRounds) {
  struct Case {
    const char* name;
    std::vector<double> returns;
    std::vector<double> sketch;
  };
  // Compounding 0.01 and 0.02 gives 1.0302, shown as 3.02. 0.015625 and 0.046875 are exact in
  // binary, so 1.5625 and 4.6875 are true ties. In the ruin case the plain product -0.5 x 1.1 x
  // -0.5 = 0.275 would end at -72.5 instead of -100.
  const Case cases[] = {
      {"empty", {}, {}},
      {"two bars", {0.01, -0.02}, {1.0, -1.02}},
      {"a non-finite return counts as zero", {0.01, kNaN, 0.02, kInf}, {1.0, 1.0, 3.02, 3.02}},
      {"rounded to three decimals, exact ties to even", {0.015625, 0.0}, {1.562, 1.562}},
      {"the next tie rounds up to its even digit", {0.046875}, {4.688}},
      // Two factors below zero make a positive product; a ruined account stays ruined.
      {"ruin is final", {-1.5, 0.1, -1.5}, {-100.0, -100.0, -100.0}},
      {"a total loss of exactly 100 %", {0.5, -1.0, 0.3}, {50.0, -100.0, -100.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equity_sketch(c.returns), c.sketch);
  }
}

TEST(EquitySketch, ThinsToThePointCountKeepingFirstAndLast) {
  EXPECT_EQ(bars_of(equity_sketch(indexed_returns(64))).size(), 64u);
  // With 65 bars the step is 64/63: point 31 falls at 31.49 and point 32 at 32.51, so bar 32 is
  // skipped.
  const std::vector<int> of65 = bars_of(equity_sketch(indexed_returns(65)));
  ASSERT_EQ(of65.size(), 64u);
  EXPECT_EQ(of65.front(), 0);
  EXPECT_EQ(of65.back(), 64);
  EXPECT_EQ(std::count(of65.begin(), of65.end(), 32), 0);  // the one bar left out

  // The step is 999/47, about 21.26, so the third point falls at 42.51 and rounds to 43.
  const std::vector<int> of1000 = bars_of(equity_sketch(indexed_returns(1000), 48));
  ASSERT_EQ(of1000.size(), 48u);
  EXPECT_EQ(std::vector<int>(of1000.begin(), of1000.begin() + 6), (std::vector<int>{0, 21, 43, 64, 85, 106}));
  EXPECT_EQ(of1000.back(), 999);

  // Positions that fall on a half round to the even bar: 6 bars, 3 points -> 0, 2.5, 5.
  EXPECT_EQ(bars_of(equity_sketch(indexed_returns(6), 3)), (std::vector<int>{0, 2, 5}));
  EXPECT_EQ(bars_of(equity_sketch(indexed_returns(4), 3)), (std::vector<int>{0, 2, 3}));
  // A single point leaves no interval to divide the bars by, so it is a case of its own and keeps
  // the first bar.
  EXPECT_EQ(bars_of(equity_sketch(indexed_returns(5), 1)), (std::vector<int>{0}));
  EXPECT_TRUE(equity_sketch(indexed_returns(5), 0).empty());
  EXPECT_EQ(bars_of(equity_sketch(indexed_returns(3), 0)).size(), 0u);
}

TEST(EquitySketch, OverTradeSpansEqualsTheSketchOfEveryUnit) {
  // Returns are 0.0 outside the spans; the kept points fall inside, between and after them.
  struct Case {
    const char* name;
    std::size_t units;
    std::vector<metrics::TradeInterval> spans;
    std::int64_t points;
  };
  // Entry and exit both belong to a span, so unit 40 lies in two spans but must be compounded
  // once. Spans may also stick out at either end of the bars.
  const Case cases[] = {
      {"no spans", 300, {}, 64},
      {"spans sharing an end unit", 300, {{3, 40}, {40, 90}, {200, 299}}, 64},
      {"fewer units than points", 50, {{0, 4}, {10, 49}}, 64},
      {"a span past the last unit", 120, {{100, 150}}, 16},
      {"a ruinous span", 400, {{5, 60}, {61, 62}, {300, 320}}, 48},
      {"an overflowing span", 200, {{8, 30}, {150, 160}}, 64},
      {"a span from before the first unit", 90, {{-5, 20}, {20, 21}, {60, 89}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> returns(c.units, 0.0);
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (const metrics::TradeInterval& span : c.spans) {
      // The bounds are clamped to the vector, because a negative entry cast to an unsigned index
      // would land far outside it.
      for (std::int64_t i = std::max<std::int64_t>(span.entry, 0); i <= span.exit && i < static_cast<std::int64_t>(c.units); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a number from 0 up to 1, so the return lies between
        // -0.01 and 0.01.
        returns[static_cast<std::size_t>(i)] = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) / 50.0;
      }
    }
    // The string_view makes this a comparison of characters, not of pointers. Two growth factors
    // of -0.5 in a row would cancel their signs, and a later span follows the ruin.
    if (std::string_view(c.name) == "a ruinous span") {
      returns[61] = -1.5;
      returns[62] = -1.5;
      returns[30] = kNaN;
    }
    // Growing by 1e200 twice exceeds the range of a double, so the running product overflows
    // inside a span.
    if (std::string_view(c.name) == "an overflowing span") {
      returns[10] = 1e200;
      returns[11] = 1e200;
    }
    // Compared without tolerance; a NaN in either sketch would also fail, since NaN does not equal
    // itself.
    EXPECT_EQ(equity_sketch(returns, c.spans, c.points), equity_sketch(returns, c.points));
  }
}

// ---- rejection codes ---------------------------------------------------------------------

TEST(RejectionReason, FollowsItsPrecedence) {
  struct Case {
    const char* name;
    Json metrics;
    double score;
    std::int64_t min_trades, max_trades;
    std::optional<std::string> code;
  };
  // A valid score ends the matter; then come rules, min_trades and max_trades, with
  // invalid_metrics when none of them applies. Validity is strict, so -1e8 itself fails. A count
  // of 12.9 is cut to 12 and so misses a minimum of 13.
  const Case cases[] = {
      {"valid score whatever the trades", {{"trades", 0}}, -5.0, 12, 0, std::nullopt},
      {"exactly the floor is rejected", {{"trades", 20}}, -1e8, 12, 0, "invalid_metrics"},
      {"a rule violation comes first", {{"rule_violation", true}, {"trades", 3}}, -1e9, 12, 0, "rules"},
      {"a violation text is truthy", {{"rule_violation", "grid"}, {"trades", 30}}, -1e9, 12, 0, "rules"},
      {"a false violation is none", {{"rule_violation", false}, {"trades", 3}}, -1e9, 12, 0, "min_trades"},
      {"too few trades", {{"trades", 3}}, -1e9, 12, 0, "min_trades"},
      {"missing trades count as none", Json::object(), -1e9, 1, 0, "min_trades"},
      {"too many trades", {{"trades", 500}}, -1e9, 12, 400, "max_trades"},
      {"maximum 0 means no bound", {{"trades", 500}}, -1e9, 12, 0, "invalid_metrics"},
      {"a real count is cut toward zero", {{"trades", 12.9}}, -1e9, 13, 0, "min_trades"},
      {"a NaN score is not valid", {{"trades", 20}}, kNaN, 12, 0, "invalid_metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rejection_reason(c.metrics, c.score, c.min_trades, c.max_trades), c.code);
  }
  // A NaN count cannot be cut to an integer, so it is refused, whereas a missing count is taken as
  // zero.
  EXPECT_THROW(rejection_reason(Json{{"trades", kNaN}}, -1e9, 12), InvalidValueError);
}

TEST(InSampleSelection, FirstApplyingCodeWins) {
  const Json filters = {{"profit_factor", 1.5}};
  struct Case {
    const char* name;
    Json metrics;
    double score;
    bool prop_ok;
    std::optional<std::string> code;
  };
  const Json good = {{"net_return_pct", 4.0}, {"profit_factor", 2.0}, {"trades", 40}};
  // The failed screen already carries the rejected score, yet reports prop_rules, so the screen is
  // looked at before the score. Net return must be above zero, and a missing one is treated like
  // zero. The filter's code is the metric's name with is_ in front: 1.2 falls short of 1.5.
  const Case cases[] = {
      {"qualified", good, 3.0, true, std::nullopt},
      {"prop screen failed", good, row_score(3.0, false), false, "prop_rules"},
      {"invalid score", {{"net_return_pct", 4.0}, {"trades", 2}}, -1e9, true, "min_trades"},
      {"trade ceiling", {{"net_return_pct", 4.0}, {"trades", 500}}, -1e9, true, "max_trades"},
      {"zero net return", {{"net_return_pct", 0.0}, {"profit_factor", 2.0}, {"trades", 40}}, 1.0, true, "net_negative"},
      {"missing net return", {{"profit_factor", 2.0}, {"trades", 40}}, 1.0, true, "net_negative"},
      {"filter", {{"net_return_pct", 4.0}, {"profit_factor", 1.2}, {"trades", 40}}, 3.0, true, "is_profit_factor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IsSelection s = select_in_sample(c.metrics, c.score, c.prop_ok, 12, 400, filters);
    EXPECT_EQ(s.rejection, c.code);
    EXPECT_EQ(s.qualified, !c.code.has_value());
  }
}

TEST(RowScore, NaNAndFailedPropScreenReadAsRejected) {
  EXPECT_EQ(row_score(2.5, true), 2.5);
  // A failed screen overrides a good score, so the row reads the same as one whose score was
  // rejected.
  EXPECT_EQ(row_score(2.5, false), kRejectedScore);
  EXPECT_EQ(row_score(kNaN, true), kRejectedScore);
  EXPECT_FALSE(is_valid_score(kNaN));
}

}  // namespace
}  // namespace torvik::search
