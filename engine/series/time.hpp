// Times: parsing and formatting timestamp texts, calendar parts, and time-zone localisation.
//
// Timestamps are naive (no zone): nanoseconds since 1970-01-01 00:00 of whatever clock the data
// was written in. Localising interprets them in an IANA zone of the system time-zone database;
// a zone name is only ever looked up there, never used as a path.
#pragma once

#include "engine/series/series.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace torvik::series {

// Reads "2024-01-02 13:45:00", "2024-01-02T13:45:00[.fff]", "2024.01.02 13:45[:00]", "2024-01-02",
// "2024/01/02 13:45:00"; kNaT when the text is no date and time.
Timestamp parse_timestamp(std::string_view text);
// "2024-01-02 13:45:00", with a fraction of a second only when it is not zero.
std::string format_timestamp(Timestamp t);
// "2024-01-02".
std::string format_date(Timestamp t);

Timestamp make_timestamp(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);

// Calendar parts of a naive time: weekday Monday 0 .. Sunday 6, hour 0..23, minute, and the
// day number (days since 1970-01-01, floor division so times before 1970 work too).
int weekday(Timestamp t);
int hour_of(Timestamp t);
int minute_of(Timestamp t);
std::int64_t day_number(Timestamp t);

// True when the zone name is in the system time-zone database.
bool is_known_zone(std::string_view zone);
// Interprets naive times as wall-clock times of `zone` and returns the UTC instants; times that
// are ambiguous or do not exist there (daylight-saving changes), and times outside the readable
// years (in_time_range), become kNaT. Throws
// InvalidValueError naming the zone when it is unknown.
Times localize_to_utc(std::span<const Timestamp> naive, std::string_view zone);
// Converts UTC instants to the wall-clock times of `zone` (kNaT stays kNaT; times outside the
// readable years become kNaT).
Times utc_to_local(std::span<const Timestamp> utc, std::string_view zone);

}  // namespace torvik::series
