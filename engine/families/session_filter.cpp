// The trading-session and weekday filter every engine stage applies to a strategy's signal.
#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/series/time.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace torvik::families {

namespace {

constexpr std::string_view kSessionMessage = "Session filter must be All sessions or any of London, New York, Asia";
constexpr std::string_view kZoneMessage = "Choose a valid IANA timezone for the dataset timestamps";

// Compares exactly, so "London" is not a key while "london" is.
bool is_session_key(std::string_view key) {
  return std::any_of(SESSION_WINDOWS.begin(), SESSION_WINDOWS.end(), [&](const auto& w) { return w.key == key; });
}

// For an unknown zone, localising an empty list provokes the library's own error, which is then
// nested in the user-facing one. If that call does not throw, the plain error below still refuses
// the zone.
void check_zone(const std::string& zone) {
  if (series::is_known_zone(zone)) return;
  // Keep the lookup failure as the cause.
  try {
    (void)series::localize_to_utc(std::span<const series::Timestamp>{}, zone);
  } catch (const std::exception&) {
    std::throw_with_nested(DataValidationError(std::string(kZoneMessage)));
  }
  throw DataValidationError(std::string(kZoneMessage));
}

}  // namespace

std::optional<std::vector<std::string>> parse_sessions(std::string_view value) {
  if (value.empty()) value = "all";
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The end position itself is still visited, so a trailing comma yields one empty piece, which is
  // dropped; start then passes the end and the loop stops.
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    auto piece = json::strip_blanks(value.substr(start, comma - start));
    if (!piece.empty()) parts.emplace_back(piece);
    start = comma + 1;
  }
  // "all" wins over whatever stands beside it and is tested before the keys are checked, so
  // "all,xyz" means every session and does not throw.
  if (parts.empty() || std::find(parts.begin(), parts.end(), "all") != parts.end()) return std::nullopt;
  for (const auto& p : parts) {
    if (!is_session_key(p)) throw DataValidationError(std::string(kSessionMessage));
  }
  // unique() removes only neighbouring repeats, so the sort must come first:
  // "new_york,london,london" becomes london, new_york.
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return parts;
}

Series configured_signals(const BarView& df, const Json& spec, const SearchConfig& cfg,
                          genome::BlockSignalCache* cache) {
  Series result = signals(df, spec, cache);
  const auto sessions = parse_sessions(cfg.session_filter);
  // Runs before the early return, so a bad zone is reported even when no rule would use it.
  check_zone(cfg.data_timezone);
  if (!sessions && !cfg.skip_friday && !cfg.skip_monday_open && !cfg.friday_flat_hour) return result;

  const std::size_t n = result.size();
  // Wall-clock times that repeat or do not exist in the dataset's zone come back missing.
  const series::Times utc = series::localize_to_utc(df.datetime, cfg.data_timezone);
  series::Mask allowed(n);
  // Once a rule is active, a bar whose time could not be localised is blocked, as no rule can
  // place it.
  for (std::size_t i = 0; i < n; ++i) allowed[i] = utc[i] != series::kNaT;

  if (sessions) {
    series::Mask in_any(n, 0);
    for (const auto& key : *sessions) {
      const auto& window = *std::find_if(SESSION_WINDOWS.begin(), SESSION_WINDOWS.end(),
                                         [&](const auto& w) { return w.key == key; });
      const series::Times local = series::utc_to_local(utc, window.zone);
      for (std::size_t i = 0; i < n; ++i) {
        if (local[i] == series::kNaT) continue;
        const int h = series::hour_of(local[i]);
        // The end hour is excluded: London admits 07:00 to 15:59 local time, Monday to Friday.
        // With several sessions, a bar inside one of them is enough.
        if (h >= window.start_hour && h < window.end_hour && series::weekday(local[i]) < 5) in_any[i] = 1;
      }
    }
    for (std::size_t i = 0; i < n; ++i) allowed[i] = allowed[i] && in_any[i];
  }

  if (cfg.skip_monday_open) {
    // The week opens at 17:00 New York time on Sunday, whatever the dataset's clock.
    const series::Times ny = series::utc_to_local(utc, "America/New_York");
    for (std::size_t i = 0; i < n; ++i) {
      if (ny[i] == series::kNaT) continue;
      const int wd = series::weekday(ny[i]);
      const int h = series::hour_of(ny[i]);
      // Blocks Sunday from 17:00 and Monday up to 01:59; a bar at 02:00 on Monday passes.
      if ((wd == 6 && h >= 17) || (wd == 0 && h < 2)) allowed[i] = 0;
    }
  }

  // The Friday rules read the dataset's own clock: the stamps themselves, where they localised.
  if (cfg.friday_flat_hour) {
    const std::int64_t flat_hour = *cfg.friday_flat_hour;
    for (std::size_t i = 0; i < n; ++i) {
      // With a flat hour of 20, a Friday bar at 19:59 keeps its signal and one at 20:00 loses it.
      // An hour of 0 still counts as set and blocks the whole Friday.
      if (allowed[i] && series::weekday(df.datetime[i]) == 4 && series::hour_of(df.datetime[i]) >= flat_hour) {
        allowed[i] = 0;
      }
    }
  }
  if (cfg.skip_friday) {
    for (std::size_t i = 0; i < n; ++i) {
      if (allowed[i] && series::weekday(df.datetime[i]) == 4) allowed[i] = 0;
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (!allowed[i]) result[i] = 0.0;
  }
  return result;
}

}  // namespace torvik::families
