// Reading the order and exit blocks of a modular genome specification.
#include "engine/simulation/modular_simulator.hpp"

#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace torvik::simulation {
namespace {

using json::Json;

const Json& member(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    throw TypeMismatchError("expected a mapping holding '" + std::string(key) + "', got " + json::dumps(mapping));
  }
  auto it = mapping.find(key);
  if (it == mapping.end()) throw MissingKeyError(std::string(key));
  return *it;
}

// A value that reads as false: null, false, a zero, an empty text, list or mapping.
bool falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

// The block's `params`; a missing value, or one that is empty (false, zero, "", [], {}, null),
// reads as an empty mapping.
const Json& params_of(const Json& block) {
  static const Json kEmpty = Json::object();
  if (!block.contains("params")) return kEmpty;
  const Json& params = block.at("params");
  if (falsy(params)) return kEmpty;
  if (!params.is_object()) throw TypeMismatchError("block params must be a mapping, got " + json::dumps(params));
  return params;
}

std::string block_text(const Json& block) {
  auto it = block.find("block");
  if (it == block.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string s(text.substr(first, last - first + 1));
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  return s;
}

double real_value(const Json& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = trimmed(v.get<std::string>());
    double out = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
    throw InvalidValueError("could not convert " + std::string(key) + " to a number: " + json::dumps(v));
  }
  throw TypeMismatchError(std::string(key) + " must be a number, got " + json::dumps(v));
}

std::int64_t integer_value(const Json& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw InvalidValueError("cannot convert " + std::string(key) + " to an integer: " + json::dumps(v));
    }
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = trimmed(v.get<std::string>());
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
    throw InvalidValueError("invalid integer for " + std::string(key) + ": " + json::dumps(v));
  }
  throw TypeMismatchError(std::string(key) + " must be an integer, got " + json::dumps(v));
}

double real_param(const Json& params, std::string_view key, double fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : real_value(*it, key);
}

std::int64_t integer_param(const Json& params, std::string_view key, std::int64_t fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : integer_value(*it, key);
}

int period_param(const Json& params, std::string_view key) {
  const std::int64_t p = integer_param(params, key, 14);
  if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max()) {
    throw InvalidValueError(std::string(key) + " is out of range: " + std::to_string(p));
  }
  return static_cast<int>(p);
}

}  // namespace

ModularGenomeSettings read_modular_genome_settings(const Json& spec) {
  const Json& order_type = member(spec, "order_type");
  const Json& exit_blocks = member(spec, "exit_blocks");
  const Json& sl_tp = member(exit_blocks, "sl_tp");
  const Json& management = member(exit_blocks, "management");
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
  s.order_block = order_it == order_type.end() ? Json(nullptr) : *order_it;
  s.is_stop_order = order_it != order_type.end() && order_it->is_string() &&
                    order_it->get<std::string>() == genome::MODULAR_GP_ORDER_BLOCKS[1];
  s.stop_atr_mult = real_param(order_params, "atr_mult", 0.3);
  s.entry_atr_period = period_param(order_params, "atr_period");
  s.exit_atr_period = period_param(sl_tp_params, "atr_period");
  s.sl_mult = real_param(sl_tp_params, "sl_mult", 2.0);
  s.tp_mult = real_param(sl_tp_params, "tp_mult", 4.0);
  s.trail_mult = real_param(management_params, "trail_atr_mult", 0.0);
  s.be_trigger_r = real_param(management_params, "be_trigger_r", 0.0);
  s.max_bars = integer_param(management_params, "max_bars", 0);
  return s;
}

}  // namespace torvik::simulation
