// The trading-time filter both expert advisors carry: the input lines made from a research run's
// time filter settings, and the fixed MQL5 functions that evaluate them from the terminal's clock
// with daylight-saving dates computed inside the expert advisor (zones 0 UTC, 1 London,
// 2 New York, 3 Tokyo). The sessions and their hours are the engine's session windows; a
// session's zone is the number of its clock in DATA_ZONE.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <array>
#include <string>
#include <string_view>

namespace torvik::exporters {

struct DataZone {
  std::string_view name;  // IANA name of the dataset clock
  int zone;
};

inline constexpr std::array<DataZone, 4> DATA_ZONE = {{
    {"UTC", 0},
    {"Europe/London", 1},
    {"America/New_York", 2},
    {"Asia/Tokyo", 3},
}};

// The nine time-filter input lines for `time_filters` (a mapping, or null for every filter
// off), joined with line feeds, no line feed at the end. Only a friday_flat_hour that is no
// whole number can fail (InvalidValueError / TypeMismatchError).
std::string time_filter_inputs(const json::Json& time_filters);

// The MQL5 functions NthSunday, LastSunday, At, ToZone, NowGMT, InWindow and EntryAllowed;
// begins with a line feed.
extern const std::string_view TIME_FILTER_CODE;

}  // namespace torvik::exporters
