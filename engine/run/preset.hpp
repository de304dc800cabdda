// How a run's candidate preset is settled before the search: the default preset, whether the
// preset is one the island genetic search runs, and the entry blocks of a custom search.
//
// Both steps replace the settings' candidate space by a new mapping (the caller's old mapping
// is never changed), so the search, the later stages and the run result see the settled space.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"

#include <string>
#include <vector>

namespace torvik::run {

struct SettledPreset {
  json::Json preset;          // the candidate space's `preset` after the default is applied
  bool genetic_mode = false;  // "xauusd_auto", "custom", "modular_gp" or a template id
};

// A missing or empty `preset` (null, "", false) becomes "xauusd_auto": an existing entry keeps
// its place, a new one goes last.
SettledPreset settle_preset(SearchConfig& cfg);

// The distinct modular entry blocks of the families a custom search chose, sorted by code
// point. InvalidValueError "Custom search must include one or more supported indicator
// families" when `families` is absent, not a list, empty or names anything else.
std::vector<std::string> custom_entry_blocks(const json::Json& space);

// Limits the modular genomes of a custom search to those entry blocks: `modular_gp_blocks`
// becomes a new mapping with `entry` set (its other entries kept). InvalidValueError
// "modular_gp_blocks must be an object" when that setting is neither empty nor a mapping.
void apply_custom_families(SearchConfig& cfg);

}  // namespace torvik::run
