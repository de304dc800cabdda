/*
 * Turns the strategy mapping into a modular genome or a fixed family's specification and refuses a
 * structure the chosen target cannot take. read_export_strategy picks the target's rules, tests
 * for a genome before it looks at the family, and leaves the genome to read_genome. The helpers
 * pass references into the caller's mapping or to one shared empty mapping; params_of copies, so
 * the result does not depend on the input's lifetime.
 */
#include "exporters/export_strategy.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/pine_family_table.hpp"
#include "exporters/text.hpp"

#include <algorithm>

namespace torvik::exporters {

using json::Json;

namespace {

struct TargetRules {
  bool conditions_must_be_list;
  bool entry_ids_checked_first;
  bool (*writes_family)(const Json& family);
  const char* no_family;
};

bool is_pine_family(const Json& family) {
  // The kind is tested first: get_ref on a value that is not a string would throw the library's
  // own error in place of the no_family sentence.
  return family.is_string() && pine::find_pine_family(family.get_ref<const std::string&>()) != nullptr;
}

const TargetRules& rules_of(ExportTarget target) {
  static const TargetRules expert_advisor{false, false, [](const Json& f) { return families::is_genetic_family(f); },
                                          "This strategy family has no MQL5 transpiler"};
  static const TargetRules pine_script{true, true, is_pine_family, "This strategy family has no Pine Script generator"};
  return target == ExportTarget::PineScript ? pine_script : expert_advisor;
}

// part returns this by reference, so it must outlive the call and cannot be a temporary.
const Json kEmpty = Json::object();

// A member of a mapping; missing, null or empty reads as an empty mapping.
const Json& part(const Json& mapping, std::string_view key) {
  const Json* value = json::find(mapping, key);
  return value == nullptr || !json::is_truthy(*value) ? kEmpty : *value;
}

// The params of a block or a specification: a mapping, empty when none is given.
Json params_of(const Json& holder) {
  const Json& params = part(holder, "params");
  // An empty list has already become an empty mapping in part, so [] passes as no params while [1]
  // is refused here.
  if (!params.is_object()) throw TypeMismatchError("params must be a mapping, got " + json::dumps(params));
  return params;
}

bool block_is(const Json& gene, std::string_view id) {
  const Json* block = json::find(gene, "block");
  return block != nullptr && block->is_string() && block->get_ref<const std::string&>() == id;
}

bool is_entry_block(const Json& gene) {
  return std::any_of(genome::MODULAR_GP_ENTRY_BLOCKS.begin(), genome::MODULAR_GP_ENTRY_BLOCKS.end(),
                     [&](std::string_view id) { return block_is(gene, id); });
}

ModularGenome read_genome(const Json& strategy, const TargetRules& rules) {
  const Json* conditions_value = json::find(strategy, "entry_conditions");
  static const Json no_conditions = Json::array();
  const Json& conditions =
      conditions_value == nullptr || !json::is_truthy(*conditions_value) ? no_conditions : *conditions_value;
  if (!conditions.is_array() && rules.conditions_must_be_list) {
    throw TypeMismatchError("entry_conditions must be a list, got " + json::dumps(conditions));
  }
  // For the expert advisor a value that is no list gets this far and takes the count's sentence.
  // The is_array test must stay: a mapping with two members has size 2 and would pass the count.
  if (!conditions.is_array() || conditions.empty() || conditions.size() > 3) {
    throw InvalidValueError("A modular_gp strategy must carry 1 to 3 entry_conditions blocks");
  }
  const Json& order = part(strategy, "order_type");
  const Json& exits = part(strategy, "exit_blocks");
  const Json& sl_tp = part(exits, "sl_tp");
  const Json& management = part(exits, "management");
  if (!block_is(sl_tp, genome::MODULAR_GP_SL_TP_BLOCK) || !block_is(management, genome::MODULAR_GP_MANAGEMENT_BLOCK)) {
    throw InvalidValueError("Unsupported modular_gp exit blocks");
  }
  ModularGenome out;
  // Index 1 of the order blocks is the stop order and index 0 the market order, so reordering that
  // array would swap them in the export.
  out.stop_order = block_is(order, genome::MODULAR_GP_ORDER_BLOCKS[1]);
  if (!out.stop_order && !block_is(order, genome::MODULAR_GP_ORDER_BLOCKS[0])) {
    throw InvalidValueError("Unsupported modular_gp order block");
  }
  // Tests the ids of the whole list before reading params: with params [1] in the first entry and
  // an unknown id in the second, the id is what gets reported.
  if (rules.entry_ids_checked_first && !std::all_of(conditions.begin(), conditions.end(), is_entry_block)) {
    throw InvalidValueError("Unsupported modular_gp entry block");
  }
  for (const Json& condition : conditions) {
    std::string block = text::require_text(json::require(condition, "block"), "block");
    out.entries.push_back({std::move(block), params_of(condition)});
  }
  out.exit_params = params_of(sl_tp);
  out.management_params = params_of(management);
  out.order_params = params_of(order);
  return out;
}

}  // namespace

ExportStrategy read_export_strategy(const Json& strategy, ExportTarget target) {
  if (!strategy.is_object()) throw TypeMismatchError("strategy must be a mapping, got " + json::dumps(strategy));
  const TargetRules& rules = rules_of(target);
  if (genome::is_modular_genome(strategy)) return read_genome(strategy, rules);
  const Json* family = json::find(strategy, "family");
  if (family == nullptr || !rules.writes_family(*family)) throw InvalidValueError(rules.no_family);
  return FamilySpec{family->get<std::string>(), params_of(strategy)};
}

}  // namespace torvik::exporters
