/*
 * Checks how the JSON settings of a run become a RunSettings, which holds the search configuration
 * in cfg and the signal timeframe beside it. Given keys overwrite the defaults, numbers are
 * converted to the type of their field, and a configuration written with to_json reads back to the
 * same text. Bad input ends in an InvalidValueError whose whole message is compared, so rewording
 * a refusal or moving a listed bound means editing the table of cases too.
 */
#include "engine/run/settings_file.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/records/changed_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::run {
namespace {

using json::Json;

TEST(RunSettingsFile, GivenKeysReplaceDefaultsAndTheRestStay) {
  // Several values are spelled unlike the type of their field: 500.0 has to arrive as the whole
  // number 500, the whole 2 as the real 2.0, and null as an empty point_size. The seed is 2^32 -
  // 1, too large for a signed 32-bit integer, so a narrower field would lose it.
  const RunSettings s = read_run_settings(Json::parse(R"({
      "signal_timeframe": "H1", "genetic_islands": 2, "genetic_generations": 3,
      "is_fraction": 0.75, "commission_bps": 2, "point_size": null, "exit_unit_size": 0.5,
      "friday_flat_hour": 20, "mc_seed": 4294967295, "mc_iterations": 500.0,
      "session_filter": "london,new_york", "candidate_space": {"preset": "modular_gp"},
      "skip_friday": true, "exit_mode": "fixed_sl_tp"})"));
  EXPECT_EQ(s.signal_timeframe, "H1");
  EXPECT_EQ(s.cfg.genetic_islands, 2);
  EXPECT_EQ(s.cfg.genetic_generations, 3);
  EXPECT_EQ(s.cfg.is_fraction, 0.75);
  EXPECT_EQ(s.cfg.commission_bps, 2.0);
  EXPECT_FALSE(s.cfg.point_size.has_value());
  EXPECT_EQ(s.cfg.exit_unit_size, 0.5);
  EXPECT_EQ(s.cfg.friday_flat_hour, 20);
  EXPECT_EQ(s.cfg.mc_seed, 4294967295LL);
  EXPECT_EQ(s.cfg.mc_iterations, 500);
  EXPECT_EQ(s.cfg.session_filter, "london,new_york");
  EXPECT_EQ(s.cfg.space()["preset"], "modular_gp");
  EXPECT_TRUE(s.cfg.skip_friday);
  EXPECT_EQ(s.cfg.exit_mode, "fixed_sl_tp");

  SearchConfig defaults;
  defaults.genetic_islands = 2;
  defaults.genetic_generations = 3;
  const RunSettings few = read_run_settings(Json::parse(R"({"genetic_islands": 2, "genetic_generations": 3})"));
  // Comparing the whole configuration reveals a default that the reader changed on its own; the
  // timeframe sits outside cfg and needs its own check.
  EXPECT_TRUE(few.cfg == defaults);
  EXPECT_EQ(few.signal_timeframe, "M15");
}

TEST(RunSettingsFile, EverySettableFieldOfTheTableReadsAtItsBounds) {
  // The changed record holds a bound of every numeric field and a choice of every text field.
  const Json file = to_json(torvik::testing::every_field_changed());
  const RunSettings s = read_run_settings(file);
  // The dumped texts are compared, so a real that reads back as a whole number counts as a
  // difference too.
  EXPECT_EQ(json::dumps(to_json(s.cfg)), json::dumps(file));
}

TEST(RunSettingsFile, RefusalsNameTheKeyAndTheValue) {
  struct Case {
    const char* settings;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"genetic_islandz": 2})", "Unknown setting genetic_islandz; did you mean genetic_islands?"},
      {R"({"is_sketches": {}})", "Unknown setting is_sketches (it is filled in while a run executes)"},
      {R"({"is_fraction": 0.95})", "Setting is_fraction must be between 0.5 and 0.9, got 0.95"},
      {R"({"is_fraction": NaN})", "Setting is_fraction must be between 0.5 and 0.9, got NaN"},
      {R"({"is_fraction": "0.7"})", "Setting is_fraction must be a number, got \"0.7\""},
      {R"({"mc_iterations": 99})", "Setting mc_iterations must be between 100 and 100000, got 99"},
      {R"({"mc_iterations": 150.5})", "Setting mc_iterations must be a whole number, got 150.5"},
      {R"({"genetic_population": 151})", "Setting genetic_population must be between 75 and 150, got 151"},
      {R"({"account_balance": 0})", "Setting account_balance must be above 0 and at most 1000000000, got 0"},
      {R"({"point_size": 0.0})", "Setting point_size must be above 0 and at most 1000, got 0.0"},
      {R"({"trailing_stop": 1})", "Setting trailing_stop must be true or false, got 1"},
      {R"({"is_fraction": null})", "Setting is_fraction must be a number, got null"},
      {R"({"exit_mode": "trailing"})", "Setting exit_mode must be one of signal_reversal, fixed_sl_tp, got \"trailing\""},
      {R"({"signal_timeframe": "D1"})", "Setting signal_timeframe must be one of M1, M5, M15, M30, H1, H4, got \"D1\""},
      {R"({"session_filter": "london,tokyo"})",
       "Setting session_filter must be all, or up to three of london, new_york, asia joined by commas, got "
       "\"london,tokyo\""},
      {R"({"candidate_space": []})", "Setting candidate_space must be an object, got []"},
      {R"([1, 2])", "Settings must be a JSON object, got [1, 2]"},
      // The first bad key in the file's order is the one named.
      {R"({"wfo_folds": 9, "genetic_islands": 0})", "Setting wfo_folds must be between 2 and 8, got 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    try {
      // One case holds a bare NaN, which standard JSON does not have; json::parse must let it
      // through for the range check to refuse it by name.
      read_run_settings(json::parse(c.settings));
      // Reached when nothing was thrown. This failure does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(RunSettingsFile, SessionFiltersHoldUpToThreeKnownSessions) {
  // A repeated name is accepted but counts toward the three: asia,asia passes, while
  // london,asia,new_york,asia has four parts and fails.
  for (const char* ok : {"all", "asia", "london,new_york,asia", "asia,asia"}) {
    EXPECT_NO_THROW(read_run_settings(Json{{"session_filter", ok}})) << ok;
  }
  // A comma at either edge leaves an empty name, which is refused, and the names are
  // case-sensitive.
  for (const char* bad : {"", "london,", ",asia", "london,asia,new_york,asia", "ALL", "london new_york"}) {
    EXPECT_THROW(read_run_settings(Json{{"session_filter", bad}}), InvalidValueError) << bad;
  }
}

}  // namespace
}  // namespace torvik::run
