// Reading the order and exit blocks of a modular genome specification.
#include "engine/simulation/modular_simulator.hpp"

#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"

#include <string>

namespace torvik::simulation {
namespace {

using json::Json;

// The block's `params`; a missing value, or one that is empty (false, zero, "", [], {}, null),
// reads as an empty mapping.
const Json& params_of(const Json& block) {
  // Static because callers keep the returned reference: a local empty object would be gone by the
  // time the parameters are read.
  static const Json kEmpty = Json::object();
  const Json* params = json::find(block, "params");
  // Emptiness is tested before the type, so an empty list reads as no parameters while a non-empty
  // one throws below.
  if (params == nullptr || !json::is_truthy(*params)) return kEmpty;
  if (!params->is_object()) throw TypeMismatchError("block params must be a mapping, got " + json::dumps(*params));
  return *params;
}

// A missing or non-string name gives an empty string instead of throwing, which leaves the
// rejection to the caller's comparison with the supported name.
std::string block_text(const Json& block) {
  const Json* text = json::find(block, "block");
  return text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
}

}  // namespace

ModularGenomeSettings read_modular_genome_settings(const Json& spec) {
  const Json& order_type = json::require(spec, "order_type");
  const Json& exit_blocks = json::require(spec, "exit_blocks");
  const Json& sl_tp = json::require(exit_blocks, "sl_tp");
  const Json& management = json::require(exit_blocks, "management");
  if (!order_type.is_object()) throw TypeMismatchError("order_type must be a mapping, got " + json::dumps(order_type));
  if (!sl_tp.is_object()) throw TypeMismatchError("sl_tp must be a mapping, got " + json::dumps(sl_tp));
  if (!management.is_object()) {
    throw TypeMismatchError("management must be a mapping, got " + json::dumps(management));
  }
  const Json& order_params = params_of(order_type);
  const Json& sl_tp_params = params_of(sl_tp);
  const Json& management_params = params_of(management);

  ModularGenomeSettings s;
  s.sl_tp_block = block_text(sl_tp);
  s.management_block = block_text(management);
  if (s.sl_tp_block != genome::MODULAR_GP_SL_TP_BLOCK) {
    throw InvalidValueError("Unsupported modular_gp sl_tp exit block");
  }
  if (s.management_block != genome::MODULAR_GP_MANAGEMENT_BLOCK) {
    throw InvalidValueError("Unsupported modular_gp management exit block");
  }

  auto order_it = order_type.find("block");
  // Kept as raw JSON, null when absent, because the simulator copies it unchanged into the
  // exit_logic metrics.
  s.order_block = order_it == order_type.end() ? Json(nullptr) : *order_it;
  // Any other value, even a missing or non-string one, is accepted here and makes the simulator
  // fill entries at the step's open.
  s.is_stop_order = order_it != order_type.end() && order_it->is_string() &&
                    order_it->get<std::string>() == genome::MODULAR_GP_ORDER_BLOCKS[1];
  // Distance of the stop order beyond the previous bar's range: with a high of 100 and an ATR of
  // 2, 0.3 puts the buy level at 100.6.
  s.stop_atr_mult = json::real_or(order_params, "atr_mult", 0.3);
  s.entry_atr_period = json::int_or(order_params, "atr_period", 14);
  // Same key as the line above but from the sl_tp block: this period feeds the brackets, the other
  // one the stop-order levels.
  s.exit_atr_period = json::int_or(sl_tp_params, "atr_period", 14);
  // With an ATR of 1.5, a long filled at 100 under multipliers 2 and 4 gets its stop at 97 and its
  // target at 106.
  s.sl_mult = json::real_or(sl_tp_params, "sl_mult", 2.0);
  s.tp_mult = json::real_or(sl_tp_params, "tp_mult", 4.0);
  // Zero or less switches off trailing, and likewise the break-even move and the bar-count exit
  // below.
  s.trail_mult = json::real_or(management_params, "trail_atr_mult", 0.0);
  s.be_trigger_r = json::real_or(management_params, "be_trigger_r", 0.0);
  s.max_bars = json::whole_or(management_params, "max_bars", 0);
  return s;
}

}  // namespace torvik::simulation
