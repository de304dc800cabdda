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
// checks how settings combine.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"

#include <string>

namespace torvik::run {

struct RunSettings {
  SearchConfig cfg;
  std::string signal_timeframe = "M15";
};

// InvalidValueError naming the key (and the value) for the first unknown key, wrong type or
// value out of bounds, in the order the object lists them; also when `settings` is no object.
RunSettings read_run_settings(const json::Json& settings);

}  // namespace torvik::run
