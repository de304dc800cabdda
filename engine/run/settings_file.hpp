// Research-run settings written as a JSON object by the engine's own field names, as the
// program's run command reads them from a settings file.
//
//   RunSettings s = read_run_settings(json::parse(R"({"genetic_islands": 2, "signal_timeframe": "H1"})"));
//   // s.cfg: SearchConfig defaults with two islands; s.signal_timeframe "H1"
//
// Every key is a settable `SearchConfig` field of the field table (search_config_fields.hpp;
// the run-time `is_prop_rules` is not one) or `signal_timeframe`, the timeframe the minute bars
// are resampled to. A key not given keeps its default. Values must have the field's type and lie
// within the table's bounds, those the research runs service accepts; a real field takes integers too, a whole-number field takes
// reals only when they are whole. Nothing is checked beyond a value's own bounds: the run itself
// checks how settings combine. An unknown key is refused with the nearest known name when one
// is close enough to be a slip ("Unknown setting genetic_generatoins; did you mean
// genetic_generations?").
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace torvik::run {

struct RunSettings {
  SearchConfig cfg;
  std::string signal_timeframe = "M15";
};

// InvalidValueError naming the key (and the value) for the first unknown key, wrong type or
// value out of bounds, in the order the object lists them; also when `settings` is no object.
RunSettings read_run_settings(const json::Json& settings);

// The settings-file key nearest to a misspelt one by edit distance (a settable field or
// signal_timeframe), or none when no key is near enough to be a slip.
std::optional<std::string_view> nearest_setting_name(std::string_view key);

// Every key a settings file may hold, one line each, in the field table's order and then
// signal_timeframe: its name, type, bounds or choices, default and what it does:
//   "  genetic_generations       integer, 1 to 60, default 12: number of bred generations"
// A default of none reads "none"; other defaults are written as JSON.
std::string settings_listing();

}  // namespace torvik::run
