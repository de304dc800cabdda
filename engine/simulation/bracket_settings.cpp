/*
 * Validates the fixed stop and target settings, turns them into price distances and describes them
 * for the result. The distance functions check nothing themselves, so check_bracket_settings has
 * to run before their values are relied on.
 */
#include "engine/simulation/bracket_settings.hpp"

#include "engine/errors/errors.hpp"

#include <cmath>
#include <string>

namespace torvik::simulation {

void check_bracket_settings(const SearchConfig& cfg) {
  // "Not above zero or not finite", so a NaN or infinite stop or target fails too.
  auto bad = [](double v) { return !(v > 0.0) || !std::isfinite(v); };
  // An explicit target replaces reward_risk, so a bad reward_risk is not refused while
  // take_profit_points is set.
  const bool bad_target = cfg.take_profit_points ? bad(*cfg.take_profit_points) : bad(cfg.reward_risk);
  if (bad(cfg.stop_loss_pips) || bad_target) {
    throw DataValidationError("Fixed SL/TP requires positive stop-loss pips and reward/risk");
  }
}

double take_profit_units(const SearchConfig& cfg) {
  return cfg.take_profit_points ? *cfg.take_profit_points : cfg.stop_loss_pips * cfg.reward_risk;
}

BracketDistances bracket_distances(const SearchConfig& cfg, double exit_unit) {
  BracketDistances d;
  d.stop = cfg.stop_loss_pips * exit_unit;
  // With a stop of 20, reward_risk 1.5 and a unit of 0.1, the stop is 2.0 and the target 3.0;
  // take_profit_points of 50 would make the target 5.0.
  d.target = cfg.take_profit_points ? *cfg.take_profit_points * exit_unit : d.stop * cfg.reward_risk;
  return d;
}

json::Json bracket_exit_logic(const SearchConfig& cfg, double exit_unit, std::string_view collision,
                              bool trailing_stop) {
  json::Json logic = json::Json::object();
  logic["mode"] = "fixed_sl_tp";
  logic["stop_loss_points"] = cfg.stop_loss_pips;
  logic["take_profit_points"] = take_profit_units(cfg);
  logic["point_unit_price"] = exit_unit;
  logic["same_bar_collision"] = std::string(collision);
  logic["trailing_stop"] = trailing_stop;
  logic["swap_points"] = cfg.swap_points;
  logic["swap_free"] = cfg.swap_free;
  logic["weekend_off"] = cfg.weekend_off;
  return logic;
}

}  // namespace torvik::simulation
