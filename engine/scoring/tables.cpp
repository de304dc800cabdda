/*
 * Searches the constant preset table by id and copies the tables into JSON mappings.
 */
#include "engine/scoring/tables.hpp"

#include "engine/json/json.hpp"

#include <string>

namespace torvik::scoring {

const PropPreset* find_prop_preset(std::string_view id) {
  for (const PropPreset& preset : PROP_PRESETS) {
    // The match is exact, so "HS1" finds nothing. The pointer refers to the constant table and
    // stays valid for the whole run.
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

Json prop_rules_json(const PropPreset& preset) {
  Json rules = Json::object();
  // Limits enter as integers here; resolve_prop_filter later turns percentages into reals.
  for (const PropRule& rule : preset.rules) rules[std::string(rule.key)] = rule.limit;
  return rules;
}

Json prop_presets_json() {
  Json out = Json::object();
  for (const PropPreset& preset : PROP_PRESETS) {
    out[std::string(preset.id)] = Json{{"label", std::string(preset.label)}, {"rules", prop_rules_json(preset)}};
  }
  return out;
}

Json default_validation_gates_json() {
  Json out = Json::object();
  for (const GateThreshold& gate : DEFAULT_VALIDATION_GATES) out[std::string(gate.name)] = gate.value;
  return out;
}

}  // namespace torvik::scoring
