/*
 * Settles the preset and, for a custom search, turns the chosen families into a list of entry
 * blocks. Each change is made on a copy of the candidate space, which then replaces the one in the
 * settings. Settings are checked before that replacement, so a refused custom search leaves them
 * as they were.
 */
#include "engine/run/preset.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/value_reader.hpp"

#include <algorithm>
#include <memory>

namespace torvik::run {

using json::Json;

SettledPreset settle_preset(SearchConfig& cfg) {
  const Json& space = cfg.space();
  if (!json::is_truthy(json::value_or_null(space, "preset"))) {
    Json settled = space.is_object() ? space : Json::object();
    settled["preset"] = "xauusd_auto";
    cfg.candidate_space = std::move(settled);
  }
  SettledPreset out;
  // Read through cfg again, because the space may just have been replaced.
  out.preset = cfg.space()["preset"];
  // A preset that is not a string is passed on as it is, with genetic_mode left false.
  if (out.preset.is_string()) {
    const auto& name = out.preset.get_ref<const std::string&>();
    out.genetic_mode = name == "xauusd_auto" || name == "custom" || name == "modular_gp" ||
                       families::find_template(name) != nullptr;
  }
  return out;
}

std::vector<std::string> custom_entry_blocks(const Json& space) {
  static const char* kMessage = "Custom search must include one or more supported indicator families";
  const Json& chosen = json::value_or_null(space, "families");
  if (!chosen.is_array() || chosen.empty()) throw InvalidValueError(kMessage);
  std::vector<std::string> blocks;
  for (const Json& name : chosen) {
    if (!families::is_genetic_family(name)) throw InvalidValueError(kMessage);
    for (std::string_view block : families::legacy_family_blocks(name.get_ref<const std::string&>())) {
      // Families can share blocks: lists of a, b and b, c give a, b, c.
      if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.emplace_back(block);
    }
  }
  std::sort(blocks.begin(), blocks.end());  // byte order of UTF-8 is code point order
  return blocks;
}

void apply_custom_families(SearchConfig& cfg) {
  const std::vector<std::string> blocks = custom_entry_blocks(cfg.space());
  const Json& old_blocks = json::value_or_null(cfg.space(), "modular_gp_blocks");
  Json new_blocks = Json::object();
  // Null, false or an empty value counts as no setting and starts from an empty mapping; only
  // other values have to be an object.
  if (json::is_truthy(old_blocks)) {
    if (!old_blocks.is_object()) throw InvalidValueError("modular_gp_blocks must be an object");
    new_blocks = old_blocks;
  }
  new_blocks["entry"] = blocks;
  Json settled = cfg.space();
  settled["modular_gp_blocks"] = std::move(new_blocks);
  cfg.candidate_space = std::move(settled);
}

}  // namespace torvik::run
