/*
 * Linear searches over the constant tables of families, block mappings and templates. A miss is
 * false for a family, a null pointer for a template and an InvalidValueError for a block mapping.
 */
#include "engine/families/families.hpp"

#include "engine/errors/errors.hpp"

#include <algorithm>
#include <string>

namespace torvik::families {

bool is_genetic_family(std::string_view name) {
  return std::find(GENETIC_FAMILIES.begin(), GENETIC_FAMILIES.end(), name) != GENETIC_FAMILIES.end();
}

// Any value that is not text gives false; the type test must come first, as get_ref throws on
// other types.
bool is_genetic_family(const Json& name) {
  return name.is_string() && is_genetic_family(std::string_view(name.get_ref<const std::string&>()));
}

std::span<const std::string_view> legacy_family_blocks(std::string_view family) {
  for (const auto& row : LEGACY_FAMILY_TO_MODULAR_BLOCKS) {
    if (row.family == family) return row.entry_blocks();
  }
  throw InvalidValueError("No modular_gp block mapping for legacy family: " + std::string(family));
}

Json FamilyTemplate::params_json() const {
  Json out = Json::object();
  for (const auto& p : param_list()) {
    // Flagged values become JSON integers, so a period is written as 20 and not 20.0.
    if (p.integer) {
      out[std::string(p.name)] = static_cast<std::int64_t>(p.value);
    } else {
      out[std::string(p.name)] = p.value;
    }
  }
  return out;
}

// The pointer refers to the table entry itself, so the caller must not free it.
const FamilyTemplate* find_template(std::string_view id) {
  for (const auto& t : XAUUSD_TEMPLATES) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace torvik::families
