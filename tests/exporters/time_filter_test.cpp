/*
 * Pins the input lines and the code that a run's time filters become in an exported strategy. The
 * input tests compare the whole text, first with a fixed block that has every filter off, then
 * with the same block rebuilt by lines_for from a row of expected values. The code test searches
 * TIME_FILTER_CODE for function signatures in order, and for session calls built from the engine's
 * window table and DATA_ZONE, so hours or zone numbers that drift apart fail here.
 */
#include "exporters/time_filter.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "exporters/text.hpp"

#include <gtest/gtest.h>

namespace torvik::exporters {
namespace {

using json::Json;

// The nine lines with every filter off, as the export writes them.
constexpr std::string_view kAllOff =
    "// ---- Time filters exported from the TORVIK Quarn research run (same rules as the backtest) ----\n"
    "input bool UseLondonSession=false;   // 07:00-16:00 London local (DST aware)\n"
    "input bool UseNewYorkSession=false; // 08:00-17:00 New York local (DST aware)\n"
    "input bool UseAsiaSession=false;    // 09:00-18:00 Tokyo local\n"
    "input bool SkipFriday=false;\n"
    "input bool SkipMondayOpen=false; // Sun 17:00 - Mon 02:00 New York\n"
    "input int FridayNoEntryHour=-1;  // -1 = off; hour in DataClockZone\n"
    "input int DataClockZone=0;  // 0 UTC,1 London,2 New York,3 Tokyo (clock of the research CSV)\n"
    "input int TesterServerGMTOffsetHours=2; // Strategy Tester only: broker server time minus GMT";

TEST(TimeFilterInputs, EveryFilterOffWhenNothingIsSet) {
  // Null and an empty object both mean that nothing is set; an array is refused with an error
  // instead, as a later test shows.
  EXPECT_EQ(time_filter_inputs(nullptr), kAllOff);
  EXPECT_EQ(time_filter_inputs(Json::object()), kAllOff);
  // Keys other than the five are ignored, as a whole selection_config carries many.
  EXPECT_EQ(time_filter_inputs(Json{{"split", 0.7}, {"session_filter", nullptr}, {"data_timezone", ""}}), kAllOff);
}

// The value of each of lines 2 to 8, for one setting mapping.
struct Values {
  // The fields hold the literal text expected after the equals sign, so a row also pins the
  // spelling, such as 20 and not 20.7.
  const char* london;
  const char* new_york;
  const char* asia;
  const char* skip_friday;
  const char* skip_monday;
  const char* friday_hour;
  const char* zone;
};

// Rebuilds the block with the given values in place. The trailing comments and the uneven spacing
// belong to the expected output and have to agree with kAllOff byte for byte.
std::string lines_for(const Values& v) {
  // Wrapping the first value in std::string turns the rest of the chain into string concatenation,
  // as two char pointers cannot be added.
  return "// ---- Time filters exported from the TORVIK Quarn research run (same rules as the backtest) ----\n"
         "input bool UseLondonSession=" + std::string(v.london) + ";   // 07:00-16:00 London local (DST aware)\n"
         "input bool UseNewYorkSession=" + v.new_york + "; // 08:00-17:00 New York local (DST aware)\n"
         "input bool UseAsiaSession=" + v.asia + ";    // 09:00-18:00 Tokyo local\n"
         "input bool SkipFriday=" + v.skip_friday + ";\n"
         "input bool SkipMondayOpen=" + v.skip_monday + "; // Sun 17:00 - Mon 02:00 New York\n"
         "input int FridayNoEntryHour=" + v.friday_hour + ";  // -1 = off; hour in DataClockZone\n"
         "input int DataClockZone=" + v.zone + ";  // 0 UTC,1 London,2 New York,3 Tokyo (clock of the research CSV)\n"
         "input int TesterServerGMTOffsetHours=2; // Strategy Tester only: broker server time minus GMT";
}

// Flags go by truthiness: 1 and "yes" switch them on, 0 leaves them off. The hour is truncated, so
// 20.7 gives 20, and the text "21" is read as a number. Hour 0 is a real setting, distinct from
// the -1 that null gives. A zone name outside the table, even lower-case utc, falls back to 0.
TEST(TimeFilterInputs, SettingsBecomeInputValues) {
  constexpr const char* F = "false";
  constexpr const char* T = "true";
  struct Case {
    Json settings;
    Values values;
  } cases[] = {
      {{{"session_filter", "all"}}, {F, F, F, F, F, "-1", "0"}},
      // A piece that is "all" once trimmed means every session, as research reads it.
      {{{"session_filter", "all,london"}}, {F, F, F, F, F, "-1", "0"}},
      {{{"session_filter", "london, all"}}, {F, F, F, F, F, "-1", "0"}},
      {{{"session_filter", "london,new_york"}}, {T, T, F, F, F, "-1", "0"}},
      {{{"session_filter", " london , asia "}}, {T, F, T, F, F, "-1", "0"}},
      {{{"session_filter", "asia,asia"}}, {F, F, T, F, F, "-1", "0"}},
      // Unknown or wrongly cased names are dropped: none left means no restriction.
      {{{"session_filter", "London"}}, {F, F, F, F, F, "-1", "0"}},
      {{{"session_filter", "tokyo,new_york"}}, {F, T, F, F, F, "-1", "0"}},
      {{{"session_filter", false}}, {F, F, F, F, F, "-1", "0"}},
      {{{"skip_friday", true}, {"skip_monday_open", 1}}, {F, F, F, T, T, "-1", "0"}},
      {{{"skip_friday", 0}, {"skip_monday_open", "yes"}}, {F, F, F, F, T, "-1", "0"}},
      {{{"friday_flat_hour", 0}}, {F, F, F, F, F, "0", "0"}},
      {{{"friday_flat_hour", 20.7}}, {F, F, F, F, F, "20", "0"}},
      {{{"friday_flat_hour", "21"}}, {F, F, F, F, F, "21", "0"}},
      {{{"friday_flat_hour", nullptr}}, {F, F, F, F, F, "-1", "0"}},
      {{{"data_timezone", "Europe/London"}}, {F, F, F, F, F, "-1", "1"}},
      {{{"data_timezone", "America/New_York"}}, {F, F, F, F, F, "-1", "2"}},
      {{{"data_timezone", "Asia/Tokyo"}}, {F, F, F, F, F, "-1", "3"}},
      {{{"data_timezone", "Europe/Berlin"}}, {F, F, F, F, F, "-1", "0"}},
      {{{"data_timezone", "utc"}}, {F, F, F, F, F, "-1", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.settings));
    EXPECT_EQ(time_filter_inputs(c.settings), lines_for(c.values));
  }
}

// The error type tells the two failures apart: text that does not read as a number is an invalid
// value, while an array is a type mismatch, both as the hour and as the settings themselves.
TEST(TimeFilterInputs, AnHourThatIsNoWholeNumberFailsTheExport) {
  EXPECT_THROW((void)time_filter_inputs(Json{{"friday_flat_hour", "late"}}), InvalidValueError);
  EXPECT_THROW((void)time_filter_inputs(Json{{"friday_flat_hour", Json::array()}}), TypeMismatchError);
  EXPECT_THROW((void)time_filter_inputs(Json::array({1})), TypeMismatchError);
}

TEST(TimeFilterCode, CarriesTheFunctionsInOrderWithTheEngineSessionHours) {
  const std::string code(TIME_FILTER_CODE);
  // The signatures below are searched with a newline in front, so they match only at the start of
  // a line; the text's own leading newline makes that possible for its first line too.
  ASSERT_EQ(code.front(), '\n');
  std::size_t last = 0;
  for (const char* signature :
       {"\nint NthSunday(int year,int month,int n)\n", "\nint LastSunday(int year,int month)\n",
        "\ndatetime At(int y,int m,int day,int h)\n",
        "\n// zone: 0 UTC, 1 London, 2 New York, 3 Tokyo. Returns local wall-clock time for a GMT instant.\n"
        "datetime ToZone(datetime gmt,int zone)\n",
        "\ndatetime NowGMT()\n", "\nbool InWindow(datetime gmt,int zone,int fromHour,int toHour)\n",
        "\nbool EntryAllowed()\n"}) {
    const auto at = code.find(signature);
    ASSERT_NE(at, std::string::npos) << signature;
    // Adding 1 lets a match at position 0 pass the first comparison, 1 against 0. From then on a
    // signature has to start after the one before it.
    EXPECT_GT(at + 1, last) << signature;
    last = at + 1;
  }
  // Each session window is the engine's, on the clock whose DATA_ZONE number it names.
  for (const auto& w : families::SESSION_WINDOWS) {
    // If no DATA_ZONE entry has the window's zone name, the -1 stays and shows up in the searched
    // call, where a default of 0 would pass for UTC.
    int zone = -1;
    for (const auto& z : DATA_ZONE) {
      if (z.name == w.zone) zone = z.zone;
    }
    // The search is for exact text without spaces: a window from 7 to 16 on zone 1 becomes
    // InWindow(gmt,1,7,16).
    const std::string call = "InWindow(gmt," + std::to_string(zone) + "," + std::to_string(w.start_hour) + "," +
                             std::to_string(w.end_hour) + ")";
    EXPECT_NE(code.find(call), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace torvik::exporters
