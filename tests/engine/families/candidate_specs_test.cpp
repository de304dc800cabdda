/*
 * Runs candidate_specs on small JSON search spaces and compares the resulting list, or the text of
 * the refusal, with fixed expectations. The preset decides the path: none builds grids from the
 * range keys, while a named one gives a fixed list, one tagged genome, a placeholder or seeded
 * random draws. Results go through expect_same and refusals through message_of, so both values and
 * wording are pinned. The later tests take the grid path apart: how one key is read by grid, which
 * combinations are dropped, and when the total is refused.
 */
#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace torvik::families {
namespace {

using json::Json;

// Only InvalidValueError is turned into text; another exception type escapes and fails the test. A
// call that succeeds yields "<no error>", so a missing refusal shows up as an ordinary message
// mismatch.
std::string message_of(const Json& space) {
  try {
    candidate_specs(space);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "<no error>";
}

Json spec(const char* family, Json params) { return Json{{"family", family}, {"params", std::move(params)}}; }

// Strict comparison matters because several expectations differ from a wrong result only in number
// kind, such as 2 against 2.0. It is a non-fatal check, so a loop goes on and reports later
// differences as well.
void expect_same(const Json& got, const Json& want) {
  EXPECT_TRUE(json::strictly_equal(got, want)) << "got  " << json::dumps(got) << "\nwant " << json::dumps(want);
}

TEST(CandidateSpecs, NoPresetGivesTheEighteenDefaultGridEntries) {
  // Order is part of the contract: the first parameter varies slowest, and families follow one
  // another. The count is 3 fast times 3 slow = 9, plus 3 RSI, 3 Bollinger and 3 Donchian periods
  // = 18.
  const std::vector<Json> want = {
      spec("EMA crossover", {{"fast", 8}, {"slow", 40}}),   spec("EMA crossover", {{"fast", 8}, {"slow", 80}}),
      spec("EMA crossover", {{"fast", 8}, {"slow", 120}}),  spec("EMA crossover", {{"fast", 16}, {"slow", 40}}),
      spec("EMA crossover", {{"fast", 16}, {"slow", 80}}),  spec("EMA crossover", {{"fast", 16}, {"slow", 120}}),
      spec("EMA crossover", {{"fast", 24}, {"slow", 40}}),  spec("EMA crossover", {{"fast", 24}, {"slow", 80}}),
      spec("EMA crossover", {{"fast", 24}, {"slow", 120}}),
      spec("RSI mean reversion", {{"period", 7}, {"lower", 30}, {"upper", 70}}),
      spec("RSI mean reversion", {{"period", 14}, {"lower", 30}, {"upper", 70}}),
      spec("RSI mean reversion", {{"period", 21}, {"lower", 30}, {"upper", 70}}),
      spec("Bollinger breakout", {{"period", 20}, {"deviations", 2.0}}),
      spec("Bollinger breakout", {{"period", 40}, {"deviations", 2.0}}),
      spec("Bollinger breakout", {{"period", 60}, {"deviations", 2.0}}),
      spec("Donchian breakout", {{"period", 20}}),          spec("Donchian breakout", {{"period", 60}}),
      spec("Donchian breakout", {{"period", 100}}),
  };
  for (const Json& space : {Json(nullptr), Json::object(), Json{{"preset", nullptr}}}) {
    SCOPED_TRACE(json::dumps(space));
    const auto got = candidate_specs(space);
    // Fatal on purpose: the loop below indexes got up to want.size().
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i]);
  }
}

TEST(CandidateSpecs, XauusdAutoIsTheFixedSeventyThreeWhateverTheGridKeys) {
  // The value "bad" would be refused on the grid path, so getting 73 entries for it shows that
  // this preset returns without reading the grid keys.
  for (const Json& space : {Json{{"preset", "xauusd_auto"}}, Json{{"preset", "xauusd_auto"}, {"ema_fast", {2, 500, 1}}},
                            Json{{"preset", "xauusd_auto"}, {"ema_fast", "bad"}}}) {
    SCOPED_TRACE(json::dumps(space));
    const auto got = candidate_specs(space);
    ASSERT_EQ(got.size(), 73u);
    // The checked positions fit nine blocks of six, one per pair of a in 10..21 and m in 1.5..2.5,
    // with m varying faster. Entry 11 = 6 + 5 closes the second block and entry 53 = 8 * 6 + 5 the
    // ninth, where 1.1 + 1.0 * 0.2 gives 1.3 and the period is 2 * 21 = 42.
    expect_same(got[0], spec("Supertrend (ATR trend)", {{"atr_period", 10}, {"multiplier", 1.5}}));
    expect_same(got[4], spec("ATR pullback continuation", {{"fast", 10}, {"slow", 30}, {"atr_period", 10}, {"depth", 1.5}}));
    // a = 10, m = 2.0: the expansion is computed, not written out (1.1 + 0.5 * 0.2).
    expect_same(got[11], spec("ATR expansion range breakout",
                              {{"period", 20}, {"atr_period", 10}, {"expansion", 1.2000000000000002}}));
    expect_same(got[53], spec("ATR expansion range breakout", {{"period", 42}, {"atr_period", 21}, {"expansion", 1.3}}));
    // Entries 54 to 71 have room for exactly the eighteen default grid entries; the first and last
    // of them are checked here, before the single extra entry at 72.
    expect_same(got[54], spec("EMA crossover", {{"fast", 8}, {"slow", 40}}));
    expect_same(got[71], spec("Donchian breakout", {{"period", 100}}));
    expect_same(got[72], spec("EMA + ADX trend following",
                              {{"fast", 30}, {"slow", 100}, {"adx_period", 10}, {"min_adx", 30.0}}));
  }
}

TEST(CandidateSpecs, TemplateGivesOneSeedGenomeTaggedWithItsId) {
  const auto got = candidate_specs(Json{{"preset", "tpl_rsi_swing"}, {"ema_fast", "not read"}});
  ASSERT_EQ(got.size(), 1u);
  const Json& g = got[0];
  EXPECT_EQ(g["architecture"], "modular_gp");
  ASSERT_EQ(g["entry_conditions"].size(), 1u);
  expect_same(g["entry_conditions"][0],
              Json{{"block", "rsi_level"}, {"params", {{"period", 18}, {"level", 30}, {"mode", "reversion"}, {"shift", 1}}}});
  // Keys keep insertion order, so this pins that the tag is appended after the genome's own keys.
  EXPECT_EQ(std::prev(g.end()).key(), "template");
  EXPECT_EQ(g["template"], "tpl_rsi_swing");

  for (const auto& tpl : XAUUSD_TEMPLATES) {
    SCOPED_TRACE(std::string(tpl.id));
    const auto one = candidate_specs(Json{{"preset", tpl.id}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["template"], std::string(tpl.id));
  }
}

TEST(CandidateSpecs, TemplatesCannotBeChangedThroughTheResult) {
  auto first = candidate_specs(Json{{"preset", "tpl_donchian_breakout"}});
  // Writes into both the nested conditions and the top-level params. If the result shared storage
  // with the template table, the second call or find_template would show 999 or null instead of
  // 45.
  first[0]["entry_conditions"][0]["params"]["period"] = 999;
  first[0]["params"] = nullptr;
  const auto again = candidate_specs(Json{{"preset", "tpl_donchian_breakout"}});
  EXPECT_EQ(again[0]["entry_conditions"][0]["params"]["period"], 45);
  expect_same(find_template("tpl_donchian_breakout")->params_json(), Json{{"period", 45}});
}

TEST(CandidateSpecs, CustomDrawsFromItsOwnGeneratorSeededWithZero) {
  // Reference values: the standard Mersenne Twister seeded with 0, choice over each range in order.
  const Json space = {{"preset", "custom"}, {"families", {"EMA crossover", "RSI mean reversion", "EMA crossover"}}};
  // Three names give two entries: the repeated "EMA crossover" is dropped and draws nothing,
  // otherwise a third entry would appear.
  const auto got = candidate_specs(space);
  ASSERT_EQ(got.size(), 2u);
  expect_same(got[0], spec("EMA crossover", {{"fast", 59}, {"slow", 158}, {"slope_lookback", 15}}));
  expect_same(got[1], spec("RSI mean reversion", {{"period", 13}, {"lower", 21}, {"upper", 76}}));
  // The generator starts afresh on each call, so an equal space gives an equal list; state kept
  // between calls would break this.
  const auto again = candidate_specs(space);
  expect_same(Json(again), Json(got));

  // The values a family receives depend on the families before it.
  const auto reordered = candidate_specs(Json{{"preset", "custom"}, {"families", {"RSI mean reversion"}}});
  // Without the EMA draws ahead of it, RSI takes the first numbers of the sequence and gets period
  // 29 instead of 13.
  expect_same(reordered[0], spec("RSI mean reversion", {{"period", 29}, {"lower", 32}, {"upper", 73}}));
}

TEST(CandidateSpecs, OtherPresets) {
  const auto placeholder = candidate_specs(Json{{"preset", "modular_gp"}});
  ASSERT_EQ(placeholder.size(), 1u);
  expect_same(placeholder[0], Json{{"family", "Modular GP Strategy"}, {"architecture", "modular_gp"}, {"params", Json::object()}});

  // Lists and mappings are refused like any other unknown preset, not with a type error.
  for (const Json& preset : {Json(""), Json("XAUUSD_AUTO"), Json("tpl_unknown"), Json(" custom"), Json::array({"custom"}),
                             Json{{"preset", "custom"}}, Json(5), Json(false)}) {
    SCOPED_TRACE(json::dumps(preset));
    // Only null means "no preset". The empty string and false are refused, and names match
    // exactly, with no trimming and no change of case.
    EXPECT_EQ(message_of(Json{{"preset", preset}}), "Unknown research preset");
  }
}

TEST(CandidateSpecs, CustomSearchRefusals) {
  const std::string families_message = "Custom search must include one or more supported indicator families";
  struct Case {
    Json space;
    std::string message;
  };
  // One unsupported entry spoils the whole families list, even beside a valid one. The range cases
  // all use a valid list, so they get past that check and reach their own message; {5, 10, 1}
  // fails there because it stands where an object keyed by parameter is needed.
  const std::vector<Case> cases = {
      {{{"preset", "custom"}}, families_message},
      {{{"preset", "custom"}, {"families", nullptr}}, families_message},
      {{{"preset", "custom"}, {"families", Json::array()}}, families_message},
      {{{"preset", "custom"}, {"families", "EMA crossover"}}, families_message},
      {{{"preset", "custom"}, {"families", {"Modular GP Strategy"}}}, families_message},
      {{{"preset", "custom"}, {"families", {"EMA crossover", "ema crossover"}}}, families_message},
      {{{"preset", "custom"}, {"families", {"EMA crossover", 3}}}, families_message},
      {{{"preset", "custom"}, {"families", {"EMA crossover"}}, {"family_ranges", {1, 2}}},
       "Custom family parameter ranges must be an object"},
      {{{"preset", "custom"}, {"families", {"EMA crossover"}}, {"family_ranges", {{"EMA Crossover", Json::object()}}}},
       "Custom family parameter ranges must name supported indicator families"},
      {{{"preset", "custom"}, {"families", {"EMA crossover"}}, {"family_ranges", {{"EMA crossover", {5, 10, 1}}}}},
       "Custom family parameter ranges must map each family to an object"},
      {{{"preset", "custom"}, {"families", {"EMA crossover"}}, {"family_ranges", {{"EMA crossover", "fast"}}}},
       "Custom family parameter ranges must map each family to an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.space));
    EXPECT_EQ(message_of(c.space), c.message);
  }
  // Empty entries and entries of families not searched are accepted.
  EXPECT_NO_THROW(candidate_specs(Json{{"preset", "custom"},
                                       {"families", {"EMA crossover"}},
                                       {"family_ranges", {{"EMA crossover", nullptr}, {"Donchian breakout", Json::object()}}}}));
}

TEST(CandidateGrid, ReadsRangesAndValueLists) {
  static constexpr std::int64_t def[] = {8, 16, 24};
  struct Case {
    Json value;
    std::vector<std::int64_t> want;
  };
  // A null value falls back to def. A range stops at the last step not above its max: 10, 15, 20
  // for a max of 22, since 25 is past it, and only 10 for a step of 30. Other lengths are value
  // lists, which come back sorted and without duplicates, so {24, 8, 8, 16} becomes 8, 16, 24.
  const std::vector<Case> cases = {
      {nullptr, {8, 16, 24}},
      {{10, 20, 30}, {10}},  // three elements are always a range
      {{10, 20, 5}, {10, 15, 20}},
      {{10, 22, 5}, {10, 15, 20}},
      {{24, 8, 8, 16}, {8, 16, 24}},
      {{7}, {7}},
      {{2, 500}, {2, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.value));
    EXPECT_EQ(grid(Json{{"ema_fast", c.value}}, "ema_fast", def, 2, 500), c.want);
  }
  EXPECT_EQ(grid(Json::object(), "ema_fast", def, 2, 500), (std::vector<std::int64_t>{8, 16, 24}));
}

TEST(CandidateGrid, RefusesBadValuesWithTheMessageOfTheirForm) {
  const std::string range = "Invalid candidate range for ema_fast";
  const std::string whole = "Candidate values for ema_fast must be whole bars";
  const std::string form = "Candidate range ema_fast must be [min,max,step] or a value list";
  const std::string bounds = "Candidate values for ema_fast must be within 2..500";
  // The values 10 to 30 are all within 2..500, so the length of the list is the only reason for
  // its refusal.
  Json twenty_one = Json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back(10 + i);
  struct Case {
    Json value;
    std::string message;
  };
  // The form is settled first and picks the message: three elements make a range, other lists hold
  // whole bars, and anything else, an empty list included, has the wrong form. Limits are tested
  // only after that. Booleans and reals such as 10.0 do not count as integers. In the last case
  // max - min is 18e18, beyond a signed 64-bit integer, so the top of a range must not be computed
  // by plain signed subtraction.
  const std::vector<Case> cases = {
      {{30, 20, 10}, range},
      {{10, 50, 0}, range},
      {{10, 50, -1}, range},
      {{true, 20, 5}, range},
      {{10.0, 20, 5}, range},
      {{8, 16.0}, whole},
      {{true, 16}, whole},
      {{"8", 16}, whole},
      {12, form},
      {"8,16", form},
      {Json::array(), form},
      {twenty_one, form},
      {Json::object(), form},
      {{1, 16}, bounds},
      {{8, 501}, bounds},
      {{1, 20, 1}, bounds},
      {{2, 501, 1}, bounds},
      // Tested by its ends before it is expanded: refused at once.
      {{2, 5'000'000'000LL, 1}, bounds},
      {{2, 9'000'000'000'000'000'000LL, 1}, bounds},
      {{-9'000'000'000'000'000'000LL, 9'000'000'000'000'000'000LL, 7}, bounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.value));
    EXPECT_EQ(message_of(Json{{"ema_fast", c.value}}), c.message);
  }
  // The top of a range is its last reached value, not its max: 2..499 step 3 reaches 497.
  EXPECT_NO_THROW(candidate_specs(Json{{"ema_fast", {2, 501, 3}}, {"ema_slow", {600}}}));
}

TEST(CandidateGrid, CombinationsAndBollingerDeviations) {
  auto count = [](const Json& space, const std::string& family) {
    std::size_t n = 0;
    for (const auto& s : candidate_specs(space)) n += s["family"] == family;
    return n;
  };
  // A pair is kept only if fast is below slow. Both 130 and 200 exceed the default slow values 40,
  // 80 and 120, so the EMA part is empty without an error and 18 - 9 = 9 entries remain.
  EXPECT_EQ(count(Json{{"ema_fast", {130, 200}}}, "EMA crossover"), 0u);
  EXPECT_EQ(candidate_specs(Json{{"ema_fast", {130, 200}}}).size(), 9u);
  // With the default upper of 70, a lower of 35 keeps all three periods, while 40 drops them
  // silently rather than being refused.
  EXPECT_EQ(count(Json{{"rsi_lower", {35}}}, "RSI mean reversion"), 3u);
  EXPECT_EQ(count(Json{{"rsi_lower", {40}}}, "RSI mean reversion"), 0u);

  // Three elements are a value list here, not a range. 2 and 2.0 merge into one real, leaving 1.5
  // and 2.0 in ascending order for each of three periods, hence six entries.
  const auto specs = candidate_specs(Json{{"bollinger_deviations", {2, 1.5, 2.0}}});
  std::vector<Json> bollinger;
  for (const auto& s : specs) {
    if (s["family"] == "Bollinger breakout") bollinger.push_back(s);
  }
  ASSERT_EQ(bollinger.size(), 6u);
  expect_same(bollinger[0], spec("Bollinger breakout", {{"period", 20}, {"deviations", 1.5}}));
  expect_same(bollinger[1], spec("Bollinger breakout", {{"period", 20}, {"deviations", 2.0}}));

  const std::string message = "Bollinger deviations must be 0.5..5";
  // Unlike the integer keys, an explicit null is refused here instead of selecting the default.
  // NaN and a list of eleven values get the same message.
  for (const Json& bad : {Json(nullptr), Json(2.0), Json::array(), Json{5.01}, Json{0.4}, Json{"2"},
                          Json{std::numeric_limits<double>::quiet_NaN()}, Json{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    SCOPED_TRACE(json::dumps(bad));
    EXPECT_EQ(message_of(Json{{"bollinger_deviations", bad}}), message);
  }
  for (const Json& good : {Json{5}, Json{0.5}, Json{true}}) {
    SCOPED_TRACE(json::dumps(good));
    EXPECT_EQ(count(Json{{"bollinger_deviations", good}}, "Bollinger breakout"), 3u);
  }
  const auto with_true = candidate_specs(Json{{"bollinger_deviations", {true}}});
  // Index 12 is the first Bollinger entry, after 9 EMA and 3 RSI ones. The boolean must be stored
  // as the real 1.0.
  expect_same(with_true[12]["params"]["deviations"], Json(1.0));
}

TEST(CandidateGrid, FiveHundredCandidatesPassAndFiveHundredOneAreRefused) {
  // 18 defaults less 3 Donchian entries: 15, plus 485 or 486 Donchian periods.
  EXPECT_EQ(candidate_specs(Json{{"donchian_period", {2, 486, 1}}}).size(), 500u);
  EXPECT_EQ(message_of(Json{{"donchian_period", {2, 487, 1}}}),
            "Candidate parameter space exceeds 500 candidates; narrow the ranges");
  // Huge but valid grids are counted, not built, and a bad later key still decides the message.
  EXPECT_EQ(message_of(Json{{"ema_fast", {2, 500, 1}}, {"ema_slow", {3, 1000, 1}}, {"bollinger_deviations", {9}}}),
            "Bollinger deviations must be 0.5..5");
  // The EMA part alone has 373751 pairs with fast below slow, yet the message is about the
  // Donchian key. The total may therefore be compared with 500 only after the last key is read.
  EXPECT_EQ(message_of(Json{{"ema_fast", {2, 500, 1}}, {"ema_slow", {3, 1000, 1}}, {"donchian_period", {1}}}),
            "Candidate values for donchian_period must be within 2..1000");
  // Keys are checked in order: the first bad one is named.
  EXPECT_EQ(message_of(Json{{"donchian_period", {1}}, {"rsi_upper", {50}}}),
            "Candidate values for rsi_upper must be within 51..99");
}

}  // namespace
}  // namespace torvik::families
