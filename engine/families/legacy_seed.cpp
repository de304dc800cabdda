// Modular genomes that stand for fixed family specifications (the seeds of template presets).
#include "engine/families/families.hpp"
#include "engine/families/param_values.hpp"
#include "engine/errors/errors.hpp"

#include <string>
#include <utility>

namespace torvik::families {

namespace {


genome::BlockGene gene(std::string_view block, Json params) {
  params["shift"] = 1;
  return genome::BlockGene{std::string(block), std::move(params)};
}

}  // namespace

std::vector<genome::BlockGene> legacy_spec_to_modular_entry_conditions(std::string_view family, const Json& p) {
  // Json initialiser lists would not keep the read order of the parameters (a missing one must be
  // named in row order), so each mapping is filled key by key.
  if (family == "EMA crossover") {
    Json ema = Json::object();
    ema["fast"] = json::require_whole(p, "fast");
    ema["slow"] = json::require_whole(p, "slow");
    return {gene("ema_cross", std::move(ema))};
  }
  if (family == "RSI mean reversion") {
    Json rsi = Json::object();
    rsi["period"] = json::require_whole(p, "period");
    rsi["level"] = json::require_whole(p, "lower");
    rsi["mode"] = "reversion";
    return {gene("rsi_level", std::move(rsi))};
  }
  if (family == "Bollinger breakout") {
    Json bb = Json::object();
    bb["period"] = json::require_whole(p, "period");
    bb["deviations"] = json::require_real(p, "deviations");
    bb["mode"] = "breakout";
    return {gene("bollinger_band_signal", std::move(bb))};
  }
  if (family == "Donchian breakout") {
    Json channel = Json::object();
    channel["period"] = json::require_whole(p, "period");
    Json adx = Json::object();
    adx["period"] = json::whole_or(p, "adx_period", 14);
    adx["min_adx"] = json::real_or(p, "adx_min", 15.0);
    std::vector<genome::BlockGene> out;
    out.push_back(gene("donchian_channel_breakout", std::move(channel)));
    out.push_back(gene("adx_trend_filter", std::move(adx)));
    return out;
  }
  if (family == "Supertrend (ATR trend)" || family == "Chandelier (ATR trend reversal)") {
    Json st = Json::object();
    st["atr_period"] = json::require_whole(p, "atr_period");
    st["multiplier"] = json::require_real(p, "multiplier");
    return {gene("supertrend_state", std::move(st))};
  }
  if (family == "Keltner (ATR channel breakout)") {
    // One band block only, although the family maps to two blocks for custom searches.
    Json bb = Json::object();
    bb["period"] = json::require_whole(p, "period");
    bb["deviations"] = json::require_real(p, "multiplier");
    bb["mode"] = "breakout";
    return {gene("bollinger_band_signal", std::move(bb))};
  }
  if (family == "ATR impulse breakout") {
    Json range = Json::object();
    range["atr_period"] = json::require_whole(p, "atr_period");
    range["body_atr_mult"] = json::require_real(p, "threshold");
    return {gene("bar_range_breakout", std::move(range))};
  }
  if (family == "ATR pullback continuation") {
    Json pve = Json::object();
    pve["period"] = json::require_whole(p, "fast");
    pve["slope_bars"] = 3;
    return {gene("price_vs_ema", std::move(pve))};
  }
  if (family == "ATR expansion range breakout") {
    Json vol = Json::object();
    vol["atr_period"] = json::require_whole(p, "atr_period");
    vol["ma_period"] = json::require_whole(p, "atr_period");
    vol["ratio"] = json::require_real(p, "expansion");
    Json channel = Json::object();
    channel["period"] = json::require_whole(p, "period");
    std::vector<genome::BlockGene> out;
    out.push_back(gene("atr_volatility_expansion", std::move(vol)));
    out.push_back(gene("donchian_channel_breakout", std::move(channel)));
    return out;
  }
  if (family == "EMA + ADX trend following") {
    Json ema = Json::object();
    ema["fast"] = json::require_whole(p, "fast");
    ema["slow"] = json::require_whole(p, "slow");
    Json adx = Json::object();
    adx["period"] = json::require_whole(p, "adx_period");
    adx["min_adx"] = json::require_real(p, "min_adx");
    std::vector<genome::BlockGene> out;
    out.push_back(gene("ema_cross", std::move(ema)));
    out.push_back(gene("adx_trend_filter", std::move(adx)));
    return out;
  }
  throw InvalidValueError("No modular_gp block mapping for legacy family: " + std::string(family));
}

genome::Genome modular_gp_seed_from_legacy(std::string_view family, const Json& params) {
  genome::Genome g;
  g.entry_conditions = legacy_spec_to_modular_entry_conditions(family, params);
  if (g.entry_conditions.size() > 3) g.entry_conditions.resize(3);
  g.order_type = genome::BlockGene{"order_market_next_open", Json::object()};
  Json sl_tp = Json::object();
  sl_tp["atr_period"] = 14;
  sl_tp["sl_mult"] = 2.0;
  sl_tp["tp_mult"] = 4.0;
  g.exit_blocks.sl_tp = genome::BlockGene{std::string(genome::MODULAR_GP_SL_TP_BLOCK), std::move(sl_tp)};
  Json management = Json::object();
  management["trail_atr_mult"] = 1.0;
  management["be_trigger_r"] = 1.0;
  management["max_bars"] = 0;
  g.exit_blocks.management = genome::BlockGene{std::string(genome::MODULAR_GP_MANAGEMENT_BLOCK), std::move(management)};
  return g;
}

}  // namespace torvik::families
