/*
 * Checks the clock of the series code: text to nanoseconds since 1970 and back, calendar parts,
 * zone conversion and arithmetic near the ends of 64 bits. A time that cannot be read or converted
 * becomes kNaT, whereas an unknown zone name throws. Two ranges matter throughout: the readable
 * years from kMinTime to kMaxTime, and the wider range of the integer itself, which leaves room
 * for zone offsets.
 */
#include "engine/series/time.hpp"

#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::series {
namespace {

TEST(ParseTimestamp, AcceptedLayouts) {
  const Timestamp expected = make_timestamp(2024, 1, 2, 13, 45, 0);
  for (const char* text : {"2024-01-02 13:45:00", "2024-01-02T13:45:00", "2024.01.02 13:45", "2024.01.02 13:45:00",
                           " 2024/01/02 13:45:00 "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_timestamp(text), expected);
  }
  EXPECT_EQ(parse_timestamp("2024-01-02"), make_timestamp(2024, 1, 2));
  EXPECT_EQ(parse_timestamp("2024-01-02 13:45:00.250"), expected + 250'000'000);
  // Besides impossible dates, this refuses day-first order, an explicit offset and a bare count of
  // seconds, each of which would need a guess or a conversion.
  for (const char* bad : {"", "nan", "2024-13-01", "2024-02-30 10:00", "2024-01-02 25:00", "02/01/2024 10:00",
                          "2024-01-02 10:00+01:00", "1704200700",
                          // at or beyond the ends of what 64-bit nanoseconds hold
                          "9999-12-31 00:00:00", "2262-04-11 23:47:16", "2262-04-11 23:47:17",
                          "1677-09-21 00:12:44", "1677-09-21 00:12:43", "0001-01-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_timestamp(bad), kNaT);
  }
}

TEST(FormatTimestamp, FractionOnlyWhenNotZero) {
  EXPECT_EQ(format_timestamp(make_timestamp(2024, 1, 2, 13, 45, 0)), "2024-01-02 13:45:00");
  EXPECT_EQ(format_timestamp(make_timestamp(2024, 1, 2, 13, 45, 0) + 500'000'000), "2024-01-02 13:45:00.500000");
  // Times before 1970 are negative, so splitting them into day and time of day must round down,
  // not toward zero.
  EXPECT_EQ(format_timestamp(make_timestamp(1969, 12, 31, 23, 59, 59)), "1969-12-31 23:59:59");
  EXPECT_EQ(format_date(make_timestamp(2024, 2, 29, 23, 0, 0)), "2024-02-29");
}

TEST(CalendarParts, WeekdayHourAndDay) {
  EXPECT_EQ(weekday(make_timestamp(2024, 1, 1)), 0);   // a Monday
  EXPECT_EQ(weekday(make_timestamp(2024, 1, 7, 23)), 6);
  EXPECT_EQ(weekday(make_timestamp(1969, 12, 29)), 0);
  EXPECT_EQ(hour_of(make_timestamp(2024, 1, 1, 17, 30)), 17);
  EXPECT_EQ(minute_of(make_timestamp(2024, 1, 1, 17, 30)), 30);
  // Noon on the last day of 1969 is -0.5 days; truncation would give day 0 instead of -1.
  EXPECT_EQ(day_number(make_timestamp(1969, 12, 31, 12)), -1);
}

TEST(Zones, LocalisationMarksDaylightSavingGapsAndRepeats) {
  // In London the clocks jump from 01:00 to 02:00 on 31 March 2024, so 01:30 is skipped, and go
  // back from 02:00 to 01:00 on 27 October, so 01:30 comes twice.
  const Times naive = {make_timestamp(2024, 3, 31, 1, 30), make_timestamp(2024, 10, 27, 1, 30),
                       make_timestamp(2024, 7, 1, 12, 0), make_timestamp(2024, 1, 15, 12, 0), kNaT};
  Times utc = localize_to_utc(naive, "Europe/London");
  EXPECT_EQ(utc[0], kNaT);  // does not exist
  EXPECT_EQ(utc[1], kNaT);  // happens twice
  EXPECT_EQ(utc[2], make_timestamp(2024, 7, 1, 11, 0));
  EXPECT_EQ(utc[3], make_timestamp(2024, 1, 15, 12, 0));
  EXPECT_EQ(utc[4], kNaT);
  Times ny = utc_to_local(Times{make_timestamp(2024, 7, 1, 12, 0), make_timestamp(2024, 1, 15, 12, 0)},
                          "America/New_York");
  // New York is four hours behind UTC in July and five in January, so the offset must be looked up
  // for each time.
  EXPECT_EQ(ny[0], make_timestamp(2024, 7, 1, 8, 0));
  EXPECT_EQ(ny[1], make_timestamp(2024, 1, 15, 7, 0));
}

TEST(Zones, NamesAreLookedUpNotOpened) {
  EXPECT_TRUE(is_known_zone("Asia/Tokyo"));
  EXPECT_TRUE(is_known_zone("UTC"));
  for (const char* bad : {"utc", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Mars/Base", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_known_zone(bad));
    // The time itself is valid, so the exception can only come from the name.
    EXPECT_THROW(localize_to_utc(Times{0}, bad), InvalidValueError);
  }
}


// Only times whose arithmetic stays inside the 64-bit clock are read: the whole years 1678..2261.
TEST(ParseTimestamp, ReadsOnlyTheYearsWhoseArithmeticStaysInRange) {
  EXPECT_EQ(parse_timestamp("1678-01-01 00:00:00"), kMinTime);
  EXPECT_EQ(parse_timestamp("1678-01-01 00:00:00.5"), kMinTime + kNanosPerSecond / 2);  // its first second too
  EXPECT_EQ(parse_timestamp("2261-12-31 23:59:59.999999999"), kMaxTime);
  EXPECT_EQ(kMinTime, make_timestamp(1678, 1, 1));
  EXPECT_EQ(format_timestamp(kMaxTime), "2261-12-31 23:59:59.999999999");
  // 2262-04-11 23:30:00 would still fit into 64 bits, but 2262 is not a whole year on this clock,
  // so it is refused too.
  for (const char* outside : {"1677-12-31 23:59:59", "1677-09-21 00:12:44", "2262-01-01 00:00:00",
                              "2262-04-11 23:30:00", "9999-12-31 00:00:00", "0001-01-01"}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(parse_timestamp(outside), kNaT);
  }
}

TEST(TimeArithmetic, SumsStickToTheEndsAndDifferencesNeverOverflow) {
  constexpr Timestamp hi = std::numeric_limits<Timestamp>::max();
  const struct {
    Timestamp a, b, sum;
  } sums[] = {
      {hi - 10, 60 * kNanosPerMinute, hi},
      {kNaT + 5, -kNanosPerDay, kNaT + 1},  // never the missing time
      {kMinTime, kNanosPerDay, kMinTime + kNanosPerDay},
  };
  // An hour added to hi - 10 stops at hi. At the low end the sum stops at kNaT + 1, so that a real
  // time cannot turn into the missing one.
  for (const auto& c : sums) EXPECT_EQ(add_saturating(c.a, c.b), c.sum);
  // Two readable times 583 years apart: their difference exceeds the int64 range in nanoseconds.
  EXPECT_DOUBLE_EQ(seconds_between(kMinTime, kMaxTime), 18'429'206'399.999999999);
  // The difference is about 1.84e19 nanoseconds against an int64 limit of about 9.22e18, so it
  // cannot be formed as an integer first, in either direction.
  EXPECT_DOUBLE_EQ(seconds_between(kMaxTime, kMinTime), -18'429'206'399.999999999);
  const Times far{kMinTime, kMaxTime};
  EXPECT_GT(diff_seconds(far)[1], 1.8e10);
  // The day after the last one starts beyond the clock, so its start sticks to the end.
  EXPECT_EQ(day_start(day_number(hi) + 1), hi);
  EXPECT_EQ(day_start(1), kNanosPerDay);
  // Zone conversion takes only the readable years: at the very ends of the clock a time has no
  // wall-clock reading, and at the ends of the readable years the offset stays inside the clock.
  EXPECT_EQ(utc_to_local(Times{hi - 1}, "Asia/Tokyo")[0], kNaT);
  EXPECT_EQ(localize_to_utc(Times{kNaT + 1}, "Asia/Tokyo")[0], kNaT);
  // The result lies in 2262, outside the readable years: the limit applies to the time put in, not
  // to the one that comes out.
  EXPECT_EQ(utc_to_local(Times{kMaxTime}, "Asia/Tokyo")[0], kMaxTime + 9 * 3600 * kNanosPerSecond);
  EXPECT_EQ(localize_to_utc(Times{kMinTime}, "UTC")[0], kMinTime);
}

TEST(Zones, TheMachinesOwnZoneIsNoZoneName) {
  // This name would stand for a different zone on each machine, and the same data would convert
  // differently.
  EXPECT_FALSE(is_known_zone("localtime"));
  EXPECT_THROW(localize_to_utc(Times{0}, "localtime"), InvalidValueError);
}
}  // namespace
}  // namespace torvik::series
