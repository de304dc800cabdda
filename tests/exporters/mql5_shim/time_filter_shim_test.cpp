// The expert advisor's clock against the engine's: ToZone and EntryAllowed for every hour of
// 2008 to 2035, compared with the time-zone database and with the engine's session filter under
// the same settings.
#include "tests/exporters/mql5_shim/ea_registry.hpp"
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include "engine/families/families.hpp"
#include "engine/series/time.hpp"

#include <gtest/gtest.h>

namespace torvik::testing {
namespace {

using mql5::datetime;
using series::kNanosPerSecond;

constexpr datetime kHour = 3600;

std::vector<series::Timestamp> hours(int first_year, int last_year) {
  std::vector<series::Timestamp> out;
  const auto start = series::make_timestamp(first_year, 1, 1);
  const auto end = series::make_timestamp(last_year + 1, 1, 1);
  for (auto t = start; t < end; t += kHour * kNanosPerSecond) out.push_back(t);
  return out;
}

TEST(ShimTimeFilter, ZoneClocksAgreeWithTheTimeZoneDatabaseEveryHour) {
  const auto& ea = mql5::compiled_ea("tf_london_skip_friday");
  const auto to_zone = ea.fn<datetime (*)(datetime, int)>("ToZone");
  const auto utc = hours(2008, 2035);
  const std::pair<int, const char*> zones[] = {{0, "UTC"}, {1, "Europe/London"}, {2, "America/New_York"}, {3, "Asia/Tokyo"}};
  for (const auto& [zone, name] : zones) {
    const auto local = series::utc_to_local(utc, name);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < utc.size(); ++i) {
      if (to_zone(utc[i] / kNanosPerSecond, zone) != local[i] / kNanosPerSecond) ++differ;
    }
    EXPECT_EQ(differ, 0u) << name;
  }
  // Any other zone number is UTC.
  EXPECT_EQ(to_zone(1'700'000'000, 7), 1'700'000'000);
}

TEST(ShimTimeFilter, DaylightSavingChangesOfTheExamples) {
  const auto& ea = mql5::compiled_ea("tf_london_skip_friday");
  const auto to_zone = ea.fn<datetime (*)(datetime, int)>("ToZone");
  const auto at = [](int y, unsigned m, unsigned d, int h, int min) {
    return series::make_timestamp(y, m, d, h, min) / kNanosPerSecond;
  };
  struct Case {
    datetime gmt;
    int zone;
    datetime local;
  } cases[] = {
      {at(2024, 3, 31, 0, 59), 1, at(2024, 3, 31, 0, 59)}, {at(2024, 3, 31, 1, 0), 1, at(2024, 3, 31, 2, 0)},
      {at(2024, 10, 27, 0, 59), 1, at(2024, 10, 27, 1, 59)}, {at(2024, 10, 27, 1, 0), 1, at(2024, 10, 27, 1, 0)},
      {at(2024, 3, 10, 6, 59), 2, at(2024, 3, 10, 1, 59)}, {at(2024, 3, 10, 7, 0), 2, at(2024, 3, 10, 3, 0)},
      {at(2024, 11, 3, 5, 59), 2, at(2024, 11, 3, 1, 59)}, {at(2024, 11, 3, 6, 0), 2, at(2024, 11, 3, 1, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_zone(c.gmt, c.zone), c.local) << c.gmt;
}

// An always-long strategy on rising closes: after its warm-up the engine's configured signal is
// 1 exactly where the filter allows a position.
BarTable rising_hours(const std::vector<series::Timestamp>& stamps) {
  BarTable bars;
  bars.datetime = stamps;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const double c = 100.0 + 0.01 * static_cast<double>(i);
    bars.open.push_back(c);
    bars.high.push_back(c + 0.005);
    bars.low.push_back(c - 0.005);
    bars.close.push_back(c);
  }
  return bars;
}

TEST(ShimTimeFilter, EntryAllowedAgreesWithTheEngineSessionFilterEveryHour) {
  const Json spec = family_cases().front().spec;
  for (const auto& c : time_filter_cases()) {
    SCOPED_TRACE(c.id);
    const auto& ea = mql5::compiled_ea(c.id);
    const auto entry_allowed = ea.fn<bool (*)()>("EntryAllowed");
    SearchConfig cfg;
    cfg.session_filter = c.settings.value("session_filter", "all");
    cfg.data_timezone = c.settings.value("data_timezone", "UTC");
    cfg.skip_friday = c.settings.value("skip_friday", false);
    cfg.skip_monday_open = c.settings.value("skip_monday_open", false);
    if (c.settings.contains("friday_flat_hour")) cfg.friday_flat_hour = c.settings["friday_flat_hour"].get<int>();

    // Wall-clock hours of the dataset clock, starting early enough to pass the warm-up.
    const auto stamps = hours(2007, 2035);
    const BarTable bars = rising_hours(stamps);
    const auto allowed = families::configured_signals(bars.view(), spec, cfg);
    const auto utc = series::localize_to_utc(stamps, cfg.data_timezone);
    const auto first = series::make_timestamp(2008, 1, 1);
    std::size_t compared = 0, differ = 0, unplaced = 0;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      if (stamps[i] < first) continue;
      // A wall-clock hour that repeats or does not exist in the dataset's zone is refused by
      // research, which cannot place it; the expert advisor only ever sees real instants.
      if (utc[i] == series::kNaT) {
        ++unplaced;
        EXPECT_EQ(allowed[i], 0.0);
        continue;
      }
      mql5::T.gmt = utc[i] / kNanosPerSecond;
      ++compared;
      if (entry_allowed() != (allowed[i] != 0.0)) {
        if (++differ <= 5) ADD_FAILURE() << "differs at " << series::format_timestamp(stamps[i]);
      }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(compared, 240'000u);
    EXPECT_LE(unplaced, 28u * 2);
  }
}

TEST(ShimTimeFilter, TheTesterClockIsTheServerTimeLessTheConfiguredOffset) {
  const auto& ea = mql5::compiled_ea("tf_london_skip_friday");
  const auto entry_allowed = ea.fn<bool (*)()>("EntryAllowed");
  // Tuesday 2024-01-09 09:00 GMT is in the London session; 17:00 GMT is not.
  const datetime in_session = series::make_timestamp(2024, 1, 9, 9) / kNanosPerSecond;
  const datetime after = series::make_timestamp(2024, 1, 9, 17) / kNanosPerSecond;
  mql5::T.tester = true;
  mql5::T.gmt = after;  // the terminal's GMT clock is not read in the tester
  mql5::T.server = in_session + 2 * kHour;
  EXPECT_TRUE(entry_allowed());
  ea.input<int>("TesterServerGMTOffsetHours") = -6;
  EXPECT_FALSE(entry_allowed());  // server 11:00 read as 17:00 GMT
  ea.input<int>("TesterServerGMTOffsetHours") = 2;
  mql5::T.tester = false;
  EXPECT_FALSE(entry_allowed());
  mql5::T.gmt = in_session;
  EXPECT_TRUE(entry_allowed());
}

}  // namespace
}  // namespace torvik::testing
