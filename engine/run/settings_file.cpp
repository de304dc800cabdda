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

[[noreturn]] void refuse(std::string_view name, const std::string& rule, const Json& value) {
  throw InvalidValueError("Setting " + std::string(name) + " must be " + rule + ", got " + shown(value));
}

std::string bound_text(double v) {
  // Whole bounds read as integers ("100000", not "100000.0").
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  return json::repr_double(v);
}

double number_in_bounds(const SearchConfigField& f, const Json& value) {
  if (!value.is_number()) refuse(f.name, f.kind == FieldKind::Whole ? "a whole number" : "a number", value);
  const double v = value.get<double>();
  if (f.kind == FieldKind::Whole && !value.is_number_integer() && !(std::isfinite(v) && std::trunc(v) == v)) {
    refuse(f.name, "a whole number", value);
  }
  const bool above_low = f.low_open ? v > f.low : v >= f.low;
  if (!(above_low && v <= f.high)) {
    refuse(f.name,
           (f.low_open ? "above " + bound_text(f.low) + " and at most " : "between " + bound_text(f.low) + " and ") +
               bound_text(f.high),
           value);
  }
  return v;
}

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
    start = comma + 1;
  }
}

void check_text(std::string_view name, std::span<const std::string_view> choices, const Json& value) {
  if (!value.is_string()) refuse(name, "a text", value);
  const auto& text = value.get_ref<const std::string&>();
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
    if (key == kSignalTimeframe) {
      check_text(kSignalTimeframe, kTimeframes, value);
      out.signal_timeframe = value.get<std::string>();
      continue;
    }
    const SearchConfigField* f = find_search_config_field(key);
    if (f == nullptr || !f->setting) {
      const bool runtime = std::find(std::begin(kRunTimeKeys), std::end(kRunTimeKeys), key) != std::end(kRunTimeKeys);
      throw InvalidValueError("Unknown setting " + key +
                              (runtime ? " (it is filled in while a run executes)" : ""));
    }
    if (!(value.is_null() && f->nullable)) check_value(*f, value);
    set_field(out.cfg, *f, value);
  }
  return out;
}

}  // namespace torvik::run
