/*
 * Turns a JSON object of settings into a RunSettings and renders the same field table as a help
 * listing. read_run_settings takes the entries in the object's order, finds each key's table row,
 * checks the value against that row and only then stores it, so the first bad entry throws and no
 * half-filled result reaches the caller. signal_timeframe has no table row, so reading, name
 * suggestions and the listing each handle it separately. Refusal messages and the listing both
 * format bounds through bound_text, which keeps their wording of limits alike.
 */
#include "engine/run/settings_file.hpp"

#include "engine/errors/errors.hpp"
#include "engine/records/search_config_fields.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace torvik::run {

using json::Json;

namespace {

// The one key of a settings file that is no SearchConfig field: the strategy timeframe.
constexpr std::string_view kSignalTimeframe = "signal_timeframe";
constexpr std::string_view kTimeframes[] = {"M1", "M5", "M15", "M30", "H1", "H4"};
// Keys of the run's own records, filled in while a run executes.
constexpr std::string_view kRunTimeKeys[] = {"is_sketches", "is_prop_rules"};

std::string shown(const Json& value) { return json::dumps(value); }

// Always throws, so a caller can go on to read the value as the type it has just tested without an
// else branch.
[[noreturn]] void refuse(std::string_view name, const std::string& rule, const Json& value) {
  throw InvalidValueError("Setting " + std::string(name) + " must be " + rule + ", got " + shown(value));
}

// The magnitude test comes before the cast, so the conversion to a 64-bit integer cannot overflow.
// An infinite bound equals its own truncation but fails that test, and is written by repr_double
// instead.
std::string bound_text(double v) {
  // Whole bounds read as integers ("100000", not "100000.0").
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  return json::repr_double(v);
}

double number_in_bounds(const SearchConfigField& f, const Json& value) {
  if (!value.is_number()) refuse(f.name, f.kind == FieldKind::Whole ? "a whole number" : "a number", value);
  const double v = value.get<double>();
  // A real is accepted for a whole-number field when it has no fraction: 12.0 passes, 12.5 is
  // refused. The finiteness test is needed because infinity equals its own truncation.
  if (f.kind == FieldKind::Whole && !value.is_number_integer() && !(std::isfinite(v) && std::trunc(v) == v)) {
    refuse(f.name, "a whole number", value);
  }
  // Only the lower bound can be exclusive. With a low of 0, a value of 0 passes when the bound is
  // closed and is refused when low_open is set; the upper bound is always inclusive.
  const bool above_low = f.low_open ? v > f.low : v >= f.low;
  // Negating the whole range test makes a NaN fail, as both of its comparisons are false; testing
  // for "below or above" would let it through.
  if (!(above_low && v <= f.high)) {
    refuse(f.name,
           (f.low_open ? "above " + bound_text(f.low) + " and at most " : "between " + bound_text(f.low) + " and ") +
               bound_text(f.high),
           value);
  }
  return v;
}

// Splits on commas and compares each piece exactly, without trimming, so "london,asia" is read as
// two pieces while a space after the comma becomes part of the second name. Repeated names each
// count towards the limit of three.
bool is_session_filter(std::string_view text) {
  if (text == "all") return true;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (std::find(std::begin(kSessions), std::end(kSessions), piece) == std::end(kSessions)) return false;
    if (++pieces > 3) return false;
    if (comma == std::string_view::npos) return true;
    // After a trailing comma this equals the text's length, which substr accepts; the next round
    // then looks up an empty piece.
    start = comma + 1;
  }
}

void check_text(std::string_view name, std::span<const std::string_view> choices, const Json& value) {
  if (!value.is_string()) refuse(name, "a text", value);
  const auto& text = value.get_ref<const std::string&>();
  // An empty choice list marks the session filter, whose values are combinations and cannot be
  // listed one by one.
  if (choices.empty()) {
    if (!is_session_filter(text)) refuse(name, "all, or up to three of london, new_york, asia joined by commas", value);
    return;
  }
  for (std::string_view choice : choices) {
    if (text == choice) return;
  }
  std::string list;
  for (std::string_view choice : choices) list += (list.empty() ? "" : ", ") + std::string(choice);
  refuse(name, "one of " + list, value);
}

// Refuses a value outside the field's kind and bounds.
void check_value(const SearchConfigField& f, const Json& value) {
  // Null matches none of these kinds, so a null that reaches this switch is refused with the
  // field's normal type message.
  switch (f.kind) {
    case FieldKind::Real:
    case FieldKind::Whole:
      number_in_bounds(f, value);
      break;
    case FieldKind::Flag:
      if (!value.is_boolean()) refuse(f.name, "true or false", value);
      break;
    case FieldKind::Text:
      check_text(f.name, f.choices, value);
      break;
    case FieldKind::Mapping:
      if (!value.is_object()) refuse(f.name, "an object", value);
      break;
  }
}

}  // namespace

RunSettings read_run_settings(const Json& settings) {
  if (!settings.is_object()) throw InvalidValueError("Settings must be a JSON object, got " + shown(settings));
  RunSettings out;
  for (const auto& [key, value] : settings.items()) {
    // Must come before the table lookup, which would otherwise report this key as unknown. Null is
    // refused here, since check_text demands a string.
    if (key == kSignalTimeframe) {
      check_text(kSignalTimeframe, kTimeframes, value);
      out.signal_timeframe = value.get<std::string>();
      continue;
    }
    const SearchConfigField* f = find_search_config_field(key);
    // A table row that is not marked as a setting is refused in the same way as a key with no row
    // at all.
    if (f == nullptr || !f->setting) {
      // Run-time keys are real names, not slips, so they get an explanation in place of a spelling
      // suggestion.
      const bool runtime = std::find(std::begin(kRunTimeKeys), std::end(kRunTimeKeys), key) != std::end(kRunTimeKeys);
      std::string message = "Unknown setting " + key;
      if (runtime) {
        message += " (it is filled in while a run executes)";
      } else if (const auto near = nearest_setting_name(key)) {
        message += "; did you mean " + std::string(*near) + "?";
      }
      throw InvalidValueError(message);
    }
    // Null skips the kind and bounds checks only where the field is nullable, and is then stored
    // as given.
    if (!(value.is_null() && f->nullable)) check_value(*f, value);
    set_field(out.cfg, *f, value);
  }
  return out;
}

// Takes the field table's suggestion first, then lets signal_timeframe replace it only when
// strictly closer, so a tie goes to the table's field.
std::optional<std::string_view> nearest_setting_name(std::string_view key) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  if (const SearchConfigField* f = nearest_search_config_field(key)) {
    best = f->name;
    best_distance = edit_distance(key, f->name);
  }
  // signal_timeframe by the field table's own rule: within a third of the longer name, 1 to 3 edits.
  const std::size_t d = edit_distance(key, kSignalTimeframe);
  // signal_timeframe has 16 characters, so a third of the longer name is at least 5 and the clamp
  // brings the limit to 3 edits. "signal_timefram" is 1 edit away and qualifies.
  if (d <= std::clamp<std::size_t>(std::max(key.size(), kSignalTimeframe.size()) / 3, 1, 3) &&
      (!best || d < best_distance)) {
    best = kSignalTimeframe;
  }
  return best;
}

namespace {

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// "integer, 1 to 60", "real or none, above 0 and at most 1000", "text, one of a, b", "boolean"
std::string kind_and_bounds(const SearchConfigField& f) {
  std::string text = field_type_text(f);
  switch (f.kind) {
    case FieldKind::Real:
    case FieldKind::Whole:
      text += f.low_open ? ", above " + bound_text(f.low) + " and at most " + bound_text(f.high)
                         : ", " + bound_text(f.low) + " to " + bound_text(f.high);
      break;
    case FieldKind::Text:
      text += f.choices.empty() ? ", all or up to three of " + joined(kSessions) + " joined by commas"
                                : ", one of " + joined(f.choices);
      break;
    // The type text says enough for these two kinds; they have no bounds or choices to add.
    case FieldKind::Flag:
    case FieldKind::Mapping:
      break;
  }
  return text;
}

std::string listing_line(std::string_view name, const std::string& kind, const Json& default_value,
                         std::string_view description) {
  constexpr std::size_t kNameColumn = 26;
  std::string line = "  " + std::string(name);
  // Pads names to a common column: the 19 characters of genetic_generations get 7 spaces. A name
  // of 26 characters or more still gets one space, which also keeps the unsigned subtraction from
  // wrapping.
  line += std::string(name.size() < kNameColumn ? kNameColumn - name.size() : 1, ' ');
  line += kind + ", default " + (default_value.is_null() ? std::string("none") : json::dumps(default_value));
  return line + ": " + std::string(description) + "\n";
}

}  // namespace

std::string settings_listing() {
  std::string out;
  for (const SearchConfigField& f : kSearchConfigFields) {
    // Leaves out the same rows that read_run_settings refuses, so the listing offers no key that
    // would be rejected as unknown.
    if (!f.setting) continue;
    out += listing_line(f.name, kind_and_bounds(f), field_default(f), f.description);
  }
  // The default is read from a fresh RunSettings, so changing the struct's initializer updates
  // this line too.
  out += listing_line(kSignalTimeframe, "text, one of " + joined(kTimeframes), Json(RunSettings{}.signal_timeframe),
                      "timeframe the one-minute bars are resampled to for the strategies");
  return out;
}

}  // namespace torvik::run
