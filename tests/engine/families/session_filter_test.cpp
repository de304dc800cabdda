/*
 * Tests how configured_signals blanks a strategy's signal outside the allowed trading hours.
 * Synthetic hourly bars are run through the plain signal and the filtered one, and each row must
 * be either the raw value or 0, as a small rule on weekday and hour says. Stamps are wall-clock
 * times in the dataset's zone, while sessions follow the clocks of their own cities, so winter and
 * summer weeks need different rules. The remaining tests cover parsing of the session text, clock
 * changes and the order of errors.
 */
#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace torvik::families {
namespace {

using json::Json;
using series::Timestamp;

constexpr Timestamp kHour = 3600 * series::kNanosPerSecond;

// A signal that is +1 or -1 on every row but row 0, so every excluded row shows as a 0.
const Json kBusySpec = {{"family", "Supertrend (ATR trend)"}, {"params", {{"atr_period", 1}, {"multiplier", 1.0}}}};

// Closes run 100, 104, 108, 101 and so on, repeating after eleven bars. Neighbouring closes always
// differ, which keeps the one-bar ATR above zero and the signal moving.
BarTable bars_at(const std::vector<Timestamp>& times) {
  BarTable t;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double c = 100.0 + static_cast<double>((i * 37) % 11);
    t.datetime.push_back(times[i]);
    t.open.push_back(c);
    t.high.push_back(c + 1);
    t.low.push_back(c - 1);
    t.close.push_back(c);
  }
  return t;
}

// Adds plain hours to the stamp and knows nothing of zones, so it can produce wall-clock times
// that a zone skips or repeats.
std::vector<Timestamp> hourly(Timestamp start, std::size_t n) {
  std::vector<Timestamp> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(start + static_cast<Timestamp>(i) * kHour);
  return out;
}

SearchConfig config(std::string sessions = "all") {
  SearchConfig cfg;
  cfg.session_filter = std::move(sessions);
  return cfg;
}

using Rule = std::function<bool(int weekday, int hour)>;

// The filtered signal must be the raw one on the rows the rule admits and 0 elsewhere.
void expect_admits(const BarTable& bars, const SearchConfig& cfg, const Rule& admitted) {
  const Series raw = signals(bars.view(), kBusySpec);
  const Series got = configured_signals(bars.view(), kBusySpec, cfg);
  ASSERT_EQ(got.size(), raw.size());
  // Row 0 is left out because its raw signal may be 0. The fatal check below guards the method
  // itself: a raw 0 on a later row could not be told from an excluded one.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    ASSERT_NE(raw[i], 0.0);
    const Timestamp t = bars.datetime[i];
    // Weekdays count from Monday 0 to Sunday 6. Both values are read from the stamp as written, so
    // a rule is stated in the dataset's zone, not in the session's.
    const bool want = admitted(series::weekday(t), series::hour_of(t));
    EXPECT_EQ(got[i], want ? raw[i] : 0.0) << series::format_timestamp(t);
  }
}

TEST(ParseSessions, ReadsTheFilterText) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;
  };
  // No value means that no session filter applies, which is also the outcome for text holding
  // nothing but commas and blanks. Otherwise names are trimmed, sorted and made unique, so the
  // order typed does not matter.
  const std::vector<Case> cases = {
      {"all", std::nullopt},
      {"", std::nullopt},
      {" , ,", std::nullopt},
      {"london,all", std::nullopt},
      {"all,London", std::nullopt},  // "all" is checked first
      {"london , asia", std::vector<std::string>{"asia", "london"}},
      {"london,london", std::vector<std::string>{"london"}},
      {"new_york", std::vector<std::string>{"new_york"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_sessions(c.text), c.want);
  }
  // Only the lower-case keys are accepted. The labels shown in the message, such as "New York",
  // are not valid input themselves.
  for (const char* bad : {"London", "New York", "Europe/London", "tokyo", "All"}) {
    SCOPED_TRACE(bad);
    try {
      parse_sessions(bad);
      ADD_FAILURE() << "no error";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), "Session filter must be All sessions or any of London, New York, Asia");
    }
  }
}

TEST(ConfiguredSignals, SessionsFollowTheirOwnClocks) {
  // A week of hourly bars stamped in UTC, Sunday to Saturday, in winter and in summer.
  const auto winter = bars_at(hourly(series::make_timestamp(2024, 1, 7), 168));
  const auto summer = bars_at(hourly(series::make_timestamp(2024, 7, 7), 168));
  struct Case {
    const char* name;
    // A reference, so the two tables above must outlive the list of cases.
    const BarTable& bars;
    SearchConfig cfg;
    Rule admitted;
  };
  auto with = [](SearchConfig cfg, const std::function<void(SearchConfig&)>& change) {
    change(cfg);
    return cfg;
  };
  // London's window is 07:00-15:59 local, an hour earlier in UTC during summer. New York's
  // 08:00-16:59 becomes 13:00-21:59 UTC in winter and 12:00-20:59 in summer. Two sessions admit
  // their union, here 7 to 22 without a gap because they overlap. In the last case the Monday rule
  // removes nothing more, since its window ends at 07:00, just as London opens.
  const std::vector<Case> cases = {
      {"london winter", winter, config("london"), [](int wd, int h) { return wd < 5 && h >= 7 && h < 16; }},
      {"london summer", summer, config("london"), [](int wd, int h) { return wd < 5 && h >= 6 && h < 15; }},
      {"new york winter", winter, config("new_york"), [](int wd, int h) { return wd < 5 && h >= 13 && h < 22; }},
      {"new york summer", summer, config("new_york"), [](int wd, int h) { return wd < 5 && h >= 12 && h < 21; }},
      // Tokyo is UTC+9 all year: 00:00-08:59 UTC; Friday 23:00 UTC is Saturday in Tokyo.
      {"asia", winter, config("asia"), [](int wd, int h) { return wd < 5 && h < 9; }},
      {"london or new york", winter, config("new_york,london"),
       [](int wd, int h) { return wd < 5 && h >= 7 && h < 22; }},
      {"monday open winter", winter, with(config(), [](SearchConfig& c) { c.skip_monday_open = true; }),
       [](int wd, int h) { return !((wd == 6 && h >= 22) || (wd == 0 && h < 7)); }},
      {"monday open summer", summer, with(config(), [](SearchConfig& c) { c.skip_monday_open = true; }),
       [](int wd, int h) { return !((wd == 6 && h >= 21) || (wd == 0 && h < 6)); }},
      {"friday from 20", winter, with(config(), [](SearchConfig& c) { c.friday_flat_hour = 20; }),
       [](int wd, int h) { return !(wd == 4 && h >= 20); }},
      {"friday from 0", winter, with(config(), [](SearchConfig& c) { c.friday_flat_hour = 0; }),
       [](int wd, int) { return wd != 4; }},
      {"friday from 24", winter, with(config(), [](SearchConfig& c) { c.friday_flat_hour = 24; }),
       [](int, int) { return true; }},
      {"skip friday", summer, with(config(), [](SearchConfig& c) { c.skip_friday = true; }),
       [](int wd, int) { return wd != 4; }},
      {"skip friday and from 20", winter,
       with(config(), [](SearchConfig& c) { c.skip_friday = true; c.friday_flat_hour = 20; }),
       [](int wd, int) { return wd != 4; }},
      {"london and monday open", winter,
       with(config("london"), [](SearchConfig& c) { c.skip_monday_open = true; }),
       [](int wd, int h) { return wd < 5 && h >= 7 && h < 16; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_admits(c.bars, c.cfg, c.admitted);
  }
}

TEST(ConfiguredSignals, FridayRulesAndSessionsReadTheDatasetZone) {
  // Stamps in London time: the London session is 07:00-15:59 on the stamps, summer or winter,
  // and the Friday rule reads the stamps too, not New York time.
  const auto summer = bars_at(hourly(series::make_timestamp(2024, 7, 7), 168));
  auto cfg = config("london");
  cfg.data_timezone = "Europe/London";
  expect_admits(summer, cfg, [](int wd, int h) { return wd < 5 && h >= 7 && h < 16; });
  // Starts from a fresh configuration so that the London session does not carry over into the
  // Friday check.
  cfg = config();
  cfg.data_timezone = "America/New_York";
  cfg.friday_flat_hour = 16;
  expect_admits(summer, cfg, [](int wd, int h) { return !(wd == 4 && h >= 16); });
}

TEST(ConfiguredSignals, RepeatedAndSkippedWallClockHoursAreExcludedOnlyUnderAFilter) {
  // 01:00 happens twice in London on 2024-10-27 and not at all on 2024-03-31.
  std::vector<Timestamp> times = hourly(series::make_timestamp(2024, 10, 27), 4);
  // Rows 0-3 are the autumn night and rows 4-7 the spring one, so the stamps run backwards in
  // time; row 8 is unreadable and row 9 an ordinary hour that must survive.
  for (auto t : hourly(series::make_timestamp(2024, 3, 31), 4)) times.push_back(t);
  times.push_back(series::kNaT);
  times.push_back(series::make_timestamp(2024, 3, 31, 5));
  const auto bars = bars_at(times);
  const Series raw = signals(bars.view(), kBusySpec);

  auto cfg = config();
  cfg.data_timezone = "Europe/London";
  EXPECT_EQ(configured_signals(bars.view(), kBusySpec, cfg), raw);  // no filter: untouched

  cfg.friday_flat_hour = 24;  // excludes no hour, but switches the filter on
  Series want = raw;
  // Both dates are Sundays, so the Friday rule cannot be the cause of these zeros. The repeated
  // 01:00 is row 1 and the skipped 01:00 row 5; neither names a single instant, so no session or
  // weekday can be settled for it.
  want[0 + 1] = 0.0;
  want[4 + 1] = 0.0;
  want[8] = 0.0;  // the unreadable time
  EXPECT_EQ(configured_signals(bars.view(), kBusySpec, cfg), want);
}

TEST(ConfiguredSignals, Errors) {
  const auto bars = bars_at(hourly(series::make_timestamp(2024, 1, 8), 10));

  // The zone is checked on every call, also with every filter off, and keeps the lookup failure.
  for (const char* zone : {"Mars/Olympus", "", "../etc/passwd", "UTC+25"}) {
    SCOPED_TRACE(zone);
    auto cfg = config();
    cfg.data_timezone = zone;
    try {
      configured_signals(bars.view(), kBusySpec, cfg);
      ADD_FAILURE() << "no error";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), "Choose a valid IANA timezone for the dataset timestamps");
      // The public error wraps the lookup's own. The cast finds the nested part, and rethrowing it
      // must give the original InvalidValueError; replacing the wrapper with a plain throw would
      // lose that cause.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      EXPECT_THROW(nested->rethrow_nested(), InvalidValueError);
    }
  }

  // Order: the signal's own errors, then the session filter, then the zone.
  auto cfg = config("London");
  cfg.data_timezone = "Mars/Olympus";
  const Json unknown = {{"family", "EMA Crossover"}, {"params", Json::object()}};
  try {
    // All three inputs are bad at once: the family has the wrong case, the session is capitalised
    // and the zone does not exist. DataValidationError is caught first so that a filter or zone
    // error cannot pass for the signal's own.
    configured_signals(bars.view(), unknown, cfg);
    ADD_FAILURE() << "no error";
  } catch (const DataValidationError&) {
    ADD_FAILURE() << "the signal error must come first";
  } catch (const InvalidValueError&) {
  }
  try {
    // With a valid family, the session text is reported although the zone is still wrong, which
    // fixes the order of those two checks.
    configured_signals(bars.view(), kBusySpec, cfg);
    ADD_FAILURE() << "no error";
  } catch (const DataValidationError& e) {
    EXPECT_STREQ(e.what(), "Session filter must be All sessions or any of London, New York, Asia");
  }
}

}  // namespace
}  // namespace torvik::families
