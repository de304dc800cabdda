/*
 * Settles what a run searches and where it is tested: the anchored walk-forward windows, the
 * preset a search falls back on, and the entry blocks derived from chosen indicator families. The
 * two preset functions change the settings they are given, so the tests copy the candidate space
 * first and check that the copy stays as it was. Key order is compared along with the values,
 * because a settled space must keep its keys where they stood.
 */
#include "engine/run/preset.hpp"
#include "engine/run/split.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/run/run_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::run {
namespace {

using fixtures::keys_of;
using fixtures::with_space;
using json::Json;

// On a mismatch the assertion alone would only report a false bool, so both sides are printed as
// JSON text.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

// Four folds over 10000 bars give windows of 1666 bars laid back from the end: 10000 - 4 * 1666 =
// 3336 is the first start, and the last window closes on the last bar.
TEST(RunTimeline, ListsTheAnchoredTestWindows) {
  SearchConfig cfg;
  cfg.wfo_folds = 4;
  expect_json(run_timeline(10000, 7000, cfg),
              Json::parse(R"({"bars": 10000, "is_end": 7000, "wfo": [
                  {"fold": 1, "start": 3336, "end": 5002}, {"fold": 2, "start": 5002, "end": 6668},
                  {"fold": 3, "start": 6668, "end": 8334}, {"fold": 4, "start": 8334, "end": 10000}]})"));
  // The first window of 600 bars would start at bar 200.
  Json windows = run_timeline(600, 420, cfg)["wfo"];
  // A window that starts too early is dropped without renumbering the rest, so the first entry
  // left is fold 2 and the fold number is not the array position plus one.
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0]["fold"], 2);
  // One bar fewer empties the whole list instead of dropping one more window.
  EXPECT_TRUE(run_timeline(599, 419, cfg)["wfo"].empty());
  // Fold requests are clamped to 2..8.
  cfg.wfo_folds = 12;
  EXPECT_EQ(run_timeline(100000, 70000, cfg)["wfo"].size(), 8u);
  cfg.wfo_folds = 1;
  EXPECT_EQ(run_timeline(100000, 70000, cfg)["wfo"].size(), 2u);
}

TEST(RunPreset, DefaultPresetIsAppendedOrFilledInPlaceWithoutTouchingTheOldSpace) {
  SearchConfig cfg = with_space({{"oos_filters", Json::object()}, {"families", {"EMA crossover"}}});
  // Holds the space as it was before settling; that it still lacks the key afterwards shows that
  // the default goes into cfg alone.
  const Json old = cfg.candidate_space;
  SettledPreset settled = settle_preset(cfg);
  EXPECT_EQ(settled.preset, "xauusd_auto");
  EXPECT_TRUE(settled.genetic_mode);
  EXPECT_EQ(keys_of(cfg.space()), (std::vector<std::string>{"oos_filters", "families", "preset"}));
  EXPECT_FALSE(old.contains("preset"));

  // A preset of false or null counts as unset, like a missing key. The default then replaces the
  // value in place, so the key stays ahead of x.
  for (const Json& empty : {Json(""), Json(false), Json(nullptr)}) {
    SearchConfig c = with_space({{"preset", empty}, {"x", 1}});
    settle_preset(c);
    EXPECT_EQ(keys_of(c.space()), (std::vector<std::string>{"preset", "x"}));
    EXPECT_EQ(c.space()["preset"], "xauusd_auto");
  }
}

TEST(RunPreset, GeneticPresetsAreTheSearchPresetsAndTemplates) {
  struct Row {
    Json preset;
    bool genetic;
  };
  // The number 7 is a set preset of the wrong type: it is not genetic, but it raises nothing and
  // is not replaced by the default.
  for (const Row& row : std::vector<Row>{{"xauusd_auto", true},
                                         {"custom", true},
                                         {"modular_gp", true},
                                         {"tpl_ema_swing", true},
                                         {"grid", false},
                                         {7, false}}) {
    SCOPED_TRACE(json::dumps(row.preset));
    SearchConfig cfg = with_space({{"preset", row.preset}});
    const Json before = cfg.candidate_space;
    EXPECT_EQ(settle_preset(cfg).genetic_mode, row.genetic);
    EXPECT_TRUE(json::strictly_equal(cfg.candidate_space, before));  // a set preset leaves the space alone
  }
}

TEST(RunPreset, CustomFamiliesBecomeSortedDistinctEntryBlocks) {
  SearchConfig cfg = with_space({{"preset", "custom"},
                                 {"families", {"EMA + ADX trend following", "EMA crossover", "EMA crossover"}},
                                 {"modular_gp_blocks", {{"order", {"market"}}}}});
  const Json old = cfg.candidate_space;
  apply_custom_families(cfg);
  // The repeated family adds nothing twice, the blocks come out sorted, and the order list already
  // there is kept beside the new entry list.
  expect_json(cfg.space()["modular_gp_blocks"],
              Json{{"order", {"market"}}, {"entry", {"adx_trend_filter", "ema_cross"}}});
  // The nested object must not be shared with the copy either, or the new entry list would show up
  // here.
  EXPECT_FALSE(old.at("modular_gp_blocks").contains("entry"));

  // Without a block map one is made at the end of the space. A single family can also stand for
  // several blocks, here two.
  SearchConfig fresh = with_space({{"preset", "custom"}, {"families", {"Donchian breakout"}}});
  apply_custom_families(fresh);
  EXPECT_EQ(keys_of(fresh.space()), (std::vector<std::string>{"preset", "families", "modular_gp_blocks"}));
  expect_json(fresh.space()["modular_gp_blocks"],
              Json{{"entry", {"adx_trend_filter", "donchian_channel_breakout"}}});
}

TEST(RunPreset, CustomSearchWithoutValidFamiliesIsRefused) {
  // A bare string, an empty list, an unknown name and a non-string element. One bad element
  // refuses the whole list, even beside a valid family.
  for (const Json& families :
       {Json("EMA crossover"), Json::array(), Json{"EMA crossover", "Grid"}, Json{"EMA crossover", 3}}) {
    SCOPED_TRACE(json::dumps(families));
    SearchConfig cfg = with_space({{"preset", "custom"}, {"families", families}});
    try {
      apply_custom_families(cfg);
      // Reached only when nothing was thrown; without it an accepted list would pass the test
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Custom search must include one or more supported indicator families");
    }
  }
  SearchConfig absent = with_space({{"preset", "custom"}});
  EXPECT_THROW(apply_custom_families(absent), InvalidValueError);
}

}  // namespace
}  // namespace torvik::run
