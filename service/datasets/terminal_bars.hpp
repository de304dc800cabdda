// The bars a linked terminal sends: each received bar normalised to eight members, checked, and
// written as the chunk's canonical text (the text whose SHA-256 tells a resent chunk from a
// changed one), and the time texts of an import's range and of its bars.
#pragma once

#include "engine/json/json.hpp"
#include "engine/series/series.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service::datasets {

inline constexpr const char* kBarNotNumeric = "Each bar needs a timestamp and numeric OHLC values";
inline constexpr const char* kBarInvalid = "Invalid OHLC values in uploaded chunk";
inline constexpr const char* kBarBadTime = "Invalid timestamp in imported bar";
inline constexpr const char* kBarOutside = "Imported bar timestamp is outside the requested range";

// A refused bar; what() is the reply text (422).
class BarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TerminalBar {
  std::string datetime;  // the received text, written to the file unchanged
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t tick_volume = 0, real_volume = 0, spread = 0;
};

// A wall-clock time with the zone offset its text carried, if any.
struct ZonedTime {
  series::Timestamp wall = series::kNaT;  // nanoseconds of the wall clock
  std::optional<int> offset_seconds;      // east of UTC
  // The instant when zoned; the wall clock otherwise.
  series::Timestamp instant() const;
};

// An import range end: every "Z" read as "+00:00", then an ISO 8601 date and time ("T" or a blank
// between them, minutes, seconds and a fraction optional) with an optional offset.
std::optional<ZonedTime> parse_range_time(std::string_view text);
// The stored form: "2024-01-01T00:00:00", ".ffffff" only when not zero, "+HH:MM" only when zoned.
std::string range_time_text(const ZonedTime& t);

// A bar's time: the engine's timestamp parser for the wall clock, with an optional trailing "Z" or
// "+HH:MM" / "+HHMM" / "+HH" offset. Nothing when unreadable.
std::optional<ZonedTime> parse_bar_time(std::string_view text);

// The import range a bar must fall in, both ends inside. A bar without a zone is taken in the
// start's zone; a bar with one against a range without zones keeps only its wall clock.
struct BarRange {
  ZonedTime start, end;
  bool contains(const ZonedTime& bar) const;
};

// One received bar normalised and checked in order: members (kBarNotNumeric), values
// (kBarInvalid), the time (kBarBadTime) and the range (kBarOutside). Throws BarError.
TerminalBar normalise_bar(const json::Json& received, const BarRange& range);

// The canonical text of a chunk: a compact JSON array of eight-member objects, ASCII escapes,
// shortest float texts with a point or exponent.
std::string canonical_chunk_text(const std::vector<TerminalBar>& bars);
// The bars of a stored canonical text, appended to `out`.
void read_canonical_chunk(std::string_view text, std::vector<TerminalBar>& out);

}  // namespace torvik::service::datasets
