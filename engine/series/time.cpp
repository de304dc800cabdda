/*
 * Turns timestamp texts into nanosecond counts and back, splits counts into calendar parts, and
 * shifts whole columns between a zone's wall clock and UTC. Both directions of the calendar go
 * through day numbers, and times are split into days with floor division, so that those before
 * 1970 land in the right day. Texts and times that cannot be converted become kNaT, while an
 * unknown zone throws before any row is read. The two column conversions remember their last zone
 * lookup, which makes neighbouring rows cheap.
 */
#include "engine/series/time.hpp"

#include "engine/errors/errors.hpp"

#include <date/tz.h>

#include <cstdio>
#include <limits>

namespace torvik::series {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last: January and February belong to
  // the year before. 1970-01-01 becomes year 1969, era 4, day 135080 of the era, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // The 399 makes the truncating division round down for negative years, which keeps yoe in
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, over the same 400-year eras and March-based years.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 +
  // 4 - 1 = 145999 gives year 399, where the plain quotient would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity: -1 over 86400 is -1, where plain division gives 0 and would put
// the last second of 1969 into 1970.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be in 1..12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at pos.
bool digits(std::string_view s, size_t& pos, size_t count, int& out) {
  // On failure neither pos nor out is changed.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// Takes at most two digits; a third one stays at pos, where the caller's test for a separator or
// the end refuses it.
bool one_or_two_digits(std::string_view s, size_t& pos, int& out) {
  if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
  int v = s[pos++] - '0';
  if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
  out = v;
  return true;
}

bool valid_zone_name(std::string_view zone) {
  if (zone.empty() || zone.size() > 64 || zone.front() == '/' || zone.find("..") != std::string_view::npos) {
    return false;
  }
  // The machine's own zone is a file beside the database, not a zone of it: results would
  // depend on where the engine runs.
  if (zone == "localtime") return false;
  for (char c : zone) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// The lookup throws for a name it does not have; that becomes null here, so is_known_zone can
// answer false and require_zone can throw its own error.
const date::time_zone* find_zone(std::string_view zone) {
  if (!valid_zone_name(zone)) return nullptr;
  try {
    return date::locate_zone(std::string(zone));
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone& require_zone(std::string_view zone) {
  const auto* tz = find_zone(zone);
  if (!tz) throw InvalidValueError("Unknown time zone: " + std::string(zone));
  return *tz;
}

}  // namespace

// The parts are not range-checked: hour 24 simply runs into the next day.
Timestamp make_timestamp(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return (days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * kNanosPerSecond;
}

Timestamp parse_timestamp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year)) return kNaT;
  if (pos >= s.size()) return kNaT;
  char sep = s[pos];
  if (sep != '-' && sep != '.' && sep != '/') return kNaT;
  ++pos;
  // The separator found after the year must come again after the month: 2024-01.02 is refused.
  if (!one_or_two_digits(s, pos, month) || pos >= s.size() || s[pos] != sep) return kNaT;
  ++pos;
  if (!one_or_two_digits(s, pos, day)) return kNaT;
  // The month is tested first, because days_in_month may only be asked about a valid one.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return kNaT;
  }
  Timestamp fraction = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return kNaT;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) ++pos;
    if (!one_or_two_digits(s, pos, hour) || pos >= s.size() || s[pos] != ':') return kNaT;
    ++pos;
    if (!digits(s, pos, 2, minute)) return kNaT;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, second)) return kNaT;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        // The first digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
        // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so more digits are
        // read but add nothing.
        Timestamp scale = kNanosPerSecond / 10;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          fraction += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return kNaT;
      }
    }
    // A closing Z is accepted without shifting the time.
    if (pos < s.size() && s[pos] == 'Z') ++pos;
    if (pos != s.size()) return kNaT;
    if (hour > 23 || minute > 59 || second > 59) return kNaT;
  }
  // Nanoseconds in 64 bits reach from 1677-09-21 to 2262-04-11; only the whole years in between
  // are read, so every later sum or difference of times stays inside the clock.
  if (year < 1678 || year > 2261) return kNaT;
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second;
  return secs * kNanosPerSecond + fraction;
}

std::string format_timestamp(Timestamp t) {
  if (t == kNaT) return "NaT";
  // Rounding down keeps the fraction positive before 1970: t = -1 is second -1 plus 999,999,999
  // ns, printed as 1969-12-31 23:59:59.999999999.
  std::int64_t secs = floor_div(t, kNanosPerSecond);
  std::int64_t nanos = t - secs * kNanosPerSecond;
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  auto c = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(c.year), c.month,
                c.day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60));
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    // Whole microseconds print six digits, anything finer nine: half a second is .500000.
    if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  return out;
}

std::string format_date(Timestamp t) {
  auto c = civil_from_days(day_number(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

std::int64_t day_number(Timestamp t) { return floor_div(t, kNanosPerDay); }

int weekday(Timestamp t) {
  auto d = day_number(t);
  // The remainder is negative for days before -3, hence the second step: day -4 gives -1, then 6,
  // a Sunday.
  return static_cast<int>(((d + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

int hour_of(Timestamp t) {
  auto sod = t - day_number(t) * kNanosPerDay;
  return static_cast<int>(sod / (3600 * kNanosPerSecond));
}

int minute_of(Timestamp t) {
  auto sod = t - day_number(t) * kNanosPerDay;
  return static_cast<int>(sod / kNanosPerMinute % 60);
}

bool is_known_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

Times localize_to_utc(std::span<const Timestamp> naive, std::string_view zone) {
  const auto& tz = require_zone(zone);
  Times out(naive.size(), kNaT);
  // Offsets only change at whole quarter hours, so one lookup serves a whole 15-minute slot.
  constexpr Timestamp kSlot = 15 * kNanosPerMinute;
  // No time divided by the slot length comes near this value, so the first readable row always
  // makes a lookup.
  std::int64_t cached_slot = std::numeric_limits<std::int64_t>::min();
  bool cached_valid = false;
  Timestamp cached_offset = 0;
  for (size_t i = 0; i < naive.size(); ++i) {
    Timestamp t = naive[i];
    // Outside the readable years a time has no wall-clock reading (its slot would leave the clock).
    if (!in_time_range(t)) continue;
    auto slot = floor_div(t, kSlot);
    if (slot != cached_slot) {
      cached_slot = slot;
      date::local_seconds ls{std::chrono::seconds(floor_div(slot * kSlot, kNanosPerSecond))};
      auto info = tz.get_info(ls);
      // An ambiguous or non-existent wall-clock time has no single offset, so the rows of its slot
      // keep the kNaT they were filled with.
      cached_valid = info.result == date::local_info::unique;
      cached_offset = static_cast<Timestamp>(info.first.offset.count()) * kNanosPerSecond;
    }
    if (cached_valid) out[i] = t - cached_offset;
  }
  return out;
}

Times utc_to_local(std::span<const Timestamp> utc, std::string_view zone) {
  const auto& tz = require_zone(zone);
  Times out(utc.size(), kNaT);
  date::sys_info info{};
  bool have = false;
  for (size_t i = 0; i < utc.size(); ++i) {
    Timestamp t = utc[i];
    if (!in_time_range(t)) continue;
    std::int64_t secs = floor_div(t, kNanosPerSecond);
    date::sys_seconds ss{std::chrono::seconds(secs)};
    // The offset holds from begin up to but not including end, so the zone is asked again only
    // when a time leaves that stretch. The flag forces the first lookup, before info describes any
    // stretch.
    if (!have || ss < info.begin || ss >= info.end) {
      info = tz.get_info(ss);
      have = true;
    }
    out[i] = t + static_cast<Timestamp>(info.offset.count()) * kNanosPerSecond;
  }
  return out;
}

}  // namespace torvik::series
