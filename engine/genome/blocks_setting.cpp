/*
 * Turns the modular_gp_blocks setting into a ModularBlocks record and answers the questions the
 * random operators ask of it. The reader checks shapes only and keeps unknown ids. The pool
 * functions later match the requested ids against the catalogue, and the toggle function writes
 * the management switches into drawn parameters. No random draw happens here, so these calls leave
 * the generator's sequence alone.
 */
#include "engine/genome/genome.hpp"
#include "engine/genome/json_access.hpp"

#include <algorithm>

namespace torvik::genome {

namespace {

// A list of ids: refused unless it is a list, so that a text never matches the ids it contains.
std::vector<std::string> read_id_list(const Json& setting, std::string_view key) {
  const Json* value = json::find(setting, key);
  std::vector<std::string> ids;
  if (value == nullptr || value->is_null()) return ids;
  if (!value->is_array()) {
    throw InvalidValueError("modular_gp_blocks " + std::string(key) + " must be a list of block ids");
  }
  for (const auto& id : *value) {
    // Elements that are not texts are dropped silently, so a list such as [3, 7] ends up empty and
    // later opens the whole catalogue.
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Only the boolean false switches a rule off.
bool switched_on(const Json& management, std::string_view key) {
  const Json* value = json::find(management, key);
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

// Walks the catalogue rather than the request, so order and repeats in the setting have no effect:
// rsi_level, ema_cross, rsi_level gives ema_cross, rsi_level. If nothing matches, the whole
// catalogue is returned, which keeps later draws from facing an empty pool.
template <std::size_t N>
std::vector<std::string> pool_of(const std::array<std::string_view, N>& catalogue,
                                 const std::vector<std::string>& requested) {
  std::vector<std::string> pool;
  for (auto id : catalogue) {
    if (std::find(requested.begin(), requested.end(), id) != requested.end()) pool.emplace_back(id);
  }
  if (pool.empty()) {
    for (auto id : catalogue) pool.emplace_back(id);
  }
  return pool;
}

}  // namespace

ModularBlocks read_modular_gp_blocks(const Json& setting) {
  ModularBlocks blocks;
  if (setting.is_null()) return blocks;
  if (!setting.is_object()) throw InvalidValueError("modular_gp_blocks must be an object");
  blocks.entry = read_id_list(setting, "entry");
  blocks.order = read_id_list(setting, "order");
  const Json* management = json::find(setting, "management");
  // An absent or null management leaves all three switches at their default of true.
  if (management != nullptr && !management->is_null()) {
    if (!management->is_object()) throw InvalidValueError("modular_gp_blocks management must be an object");
    blocks.trailing = switched_on(*management, "trailing");
    blocks.breakeven = switched_on(*management, "breakeven");
    blocks.time_exit = switched_on(*management, "time_exit");
  }
  return blocks;
}

Json& modular_gp_apply_management_toggles(Json& params, const ModularBlocks& allowed_blocks) {
  if (!allowed_blocks.trailing) params["trail_atr_mult"] = 0.0;
  if (!allowed_blocks.breakeven) params["be_trigger_r"] = 0.0;
  // Written as an integer, unlike the two reals above, so max_bars keeps the number type that the
  // grid draw gives it.
  if (!allowed_blocks.time_exit) params["max_bars"] = std::int64_t{0};
  return params;
}

std::vector<std::string> modular_gp_entry_pool(const ModularBlocks& allowed_blocks) {
  return pool_of(MODULAR_GP_ENTRY_BLOCKS, allowed_blocks.entry);
}

std::vector<std::string> modular_gp_order_pool(const ModularBlocks& allowed_blocks) {
  return pool_of(MODULAR_GP_ORDER_BLOCKS, allowed_blocks.order);
}

}  // namespace torvik::genome
