// The family table: each fixed family's signal rule, parameter draw and modular seed.
#include "engine/families/family_table.hpp"

#include "engine/families/family_rules.hpp"

#include <algorithm>

namespace torvik::families::detail {
namespace {

// ---- parameter draws -------------------------------------------------------------------------
// Built-in ranges [lo, hi] (reals with their step); a custom range may narrow them. One draw per
// parameter, in the order written, which is part of what makes a seeded search repeatable.

Json draw_ema_crossover(ParamDrawer& d) {
  Json p = Json::object();
  // Drawn first and kept in a local because the range of slow starts from it; swapping the two
  // draws would change what a given seed produces.
  const auto fast = d.integer("fast", 5, 60);
  p["fast"] = fast;
  // Starting at fast + 1 keeps slow above fast. The bound moves with each draw, and a custom range
  // must fit inside the moved one: slow [50, 100, 10] applies when fast is 20 (21 to 250), but
  // when fast is 55 the built-in range starts at 56, so the entry is ignored and slow comes from
  // 56 to 250.
  p["slow"] = d.integer("slow", static_cast<double>(fast + 1), 250);
  p["slope_lookback"] = d.integer("slope_lookback", 2, 20);
  return p;
}

Json draw_rsi_mean_reversion(ParamDrawer& d) {
  // Drawn lower, period, upper; stored period, lower, upper.
  const auto lower = d.integer("lower", 20, 40);
  const auto period = d.integer("period", 5, 30);
  // Since lower is at most 40, the range starts at 60 and upper stays at least 20 above lower.
  const auto upper = d.integer("upper", static_cast<double>(std::max<std::int64_t>(60, lower + 20)), 85);
  Json p = Json::object();
  p["period"] = period;
  p["lower"] = lower;
  p["upper"] = upper;
  return p;
}

Json draw_bollinger_breakout(ParamDrawer& d) {
  Json p = Json::object();
  p["period"] = d.integer("period", 10, 80);
  // Gives the 16 values 1.0, 1.1 ... 2.5. Rounding to 4 places in the drawer keeps binary noise
  // out of the specification: step 7 is stored as 1.7, not 1.7000000000000002.
  p["deviations"] = d.real("deviations", 1.0, 2.5, 0.1);
  p["rsi_period"] = d.integer("rsi_period", 5, 30);
  return p;
}

Json draw_donchian_breakout(ParamDrawer& d) {
  Json p = Json::object();
  p["period"] = d.integer("period", 10, 100);
  p["adx_period"] = d.integer("adx_period", 5, 30);
  // A whole step does not make this an integer: the value stays a real, 12.0 and not 12, which
  // shows in the JSON text and so in the genome id.
  p["adx_min"] = d.real("adx_min", 10.0, 35.0, 1.0);
  return p;
}

Json draw_supertrend(ParamDrawer& d) {
  Json p = Json::object();
  p["atr_period"] = d.integer("atr_period", 5, 30);
  p["multiplier"] = d.real("multiplier", 1.0, 2.6, 0.1);
  return p;
}

Json draw_keltner(ParamDrawer& d) {
  Json p = Json::object();
  p["period"] = d.integer("period", 10, 60);
  p["atr_period"] = d.integer("atr_period", 5, 30);
  p["multiplier"] = d.real("multiplier", 1.0, 2.6, 0.1);
  p["slope_lookback"] = d.integer("slope_lookback", 2, 20);
  return p;
}

Json draw_chandelier(ParamDrawer& d) {
  Json p = Json::object();
  p["period"] = d.integer("period", 10, 60);
  p["atr_period"] = d.integer("atr_period", 5, 30);
  p["multiplier"] = d.real("multiplier", 1.0, 2.6, 0.1);
  return p;
}

Json draw_atr_impulse(ParamDrawer& d) {
  Json p = Json::object();
  p["atr_period"] = d.integer("atr_period", 5, 30);
  p["threshold"] = d.real("threshold", 0.5, 2.2, 0.1);
  p["confirm_bars"] = d.integer("confirm_bars", 1, 5);
  return p;
}

Json draw_atr_pullback(ParamDrawer& d) {
  Json p = Json::object();
  const auto fast = d.integer("fast", 5, 40);
  p["fast"] = fast;
  // The range starts at 30 for a small fast and at fast + 1 for a large one, so slow exceeds fast
  // either way: fast 12 gives 30 to 200, fast 35 gives 36 to 200.
  p["slow"] = d.integer("slow", static_cast<double>(std::max<std::int64_t>(30, fast + 1)), 200);
  p["atr_period"] = d.integer("atr_period", 5, 30);
  p["depth"] = d.real("depth", 0.3, 1.8, 0.1);
  return p;
}

Json draw_atr_expansion(ParamDrawer& d) {
  Json p = Json::object();
  p["period"] = d.integer("period", 10, 60);
  p["atr_period"] = d.integer("atr_period", 5, 30);
  // Ten values, 1.05 to 1.5. Here (1.5 - 1.05) / 0.05 comes out a hair below 9, so without the
  // drawer's small allowance the top value 1.5 could not be drawn.
  p["expansion"] = d.real("expansion", 1.05, 1.5, 0.05);
  return p;
}

Json draw_ema_adx_trend(ParamDrawer& d) {
  Json p = Json::object();
  const auto fast = d.integer("fast", 5, 40);
  p["fast"] = fast;
  p["slow"] = d.integer("slow", static_cast<double>(std::max<std::int64_t>(30, fast + 1)), 200);
  p["adx_period"] = d.integer("adx_period", 5, 30);
  p["min_adx"] = d.real("min_adx", 15.0, 40.0, 1.0);
  return p;
}

// ---- modular seeds ---------------------------------------------------------------------------
// Json initialiser lists would not keep the read order of the parameters (a missing one must be
// named in row order), so each mapping is filled key by key.

std::vector<Json> seed_ema_crossover(const Json& p) {
  // Reads only fast and slow. A slope_lookback in the params has no place in this seed, so
  // specifications that differ only there give the same entry condition.
  Json ema = Json::object();
  ema["fast"] = json::require_whole(p, "fast");
  ema["slow"] = json::require_whole(p, "slow");
  return {std::move(ema)};
}

std::vector<Json> seed_rsi_mean_reversion(const Json& p) {
  Json rsi = Json::object();
  rsi["period"] = json::require_whole(p, "period");
  // The block takes a single level, filled from the lower threshold; upper is not read. The preset
  // with period 14, lower 32 and upper 68 becomes period 14, level 32.
  rsi["level"] = json::require_whole(p, "lower");
  rsi["mode"] = "reversion";
  return {std::move(rsi)};
}

std::vector<Json> seed_bollinger_breakout(const Json& p) {
  Json bb = Json::object();
  bb["period"] = json::require_whole(p, "period");
  bb["deviations"] = json::require_real(p, "deviations");
  bb["mode"] = "breakout";
  return {std::move(bb)};
}

std::vector<Json> seed_donchian_breakout(const Json& p) {
  Json channel = Json::object();
  channel["period"] = json::require_whole(p, "period");
  Json adx = Json::object();
  // These two are optional, unlike the channel period, because a preset may leave them out:
  // tpl_donchian_breakout holds only period 45 and so seeds an ADX filter of period 14 and minimum
  // 15.0.
  adx["period"] = json::whole_or(p, "adx_period", 14);
  adx["min_adx"] = json::real_or(p, "adx_min", 15.0);
  // The order must be that of the family's block row, channel first and ADX second, because the
  // caller pairs params with block ids by position alone.
  return {std::move(channel), std::move(adx)};
}

// Supertrend and Chandelier seed the same block.
std::vector<Json> seed_supertrend(const Json& p) {
  // A Chandelier specification also has a period, which is not read: the preset with 18, 12 and
  // 2.2 seeds atr_period 12 and multiplier 2.2.
  Json st = Json::object();
  st["atr_period"] = json::require_whole(p, "atr_period");
  st["multiplier"] = json::require_real(p, "multiplier");
  return {std::move(st)};
}

// One band block only, although the family maps to two blocks for custom searches.
std::vector<Json> seed_keltner(const Json& p) {
  Json bb = Json::object();
  bb["period"] = json::require_whole(p, "period");
  // The channel's ATR multiplier is carried over as the band's deviation count with its number
  // unchanged, and atr_period is not read. The preset with 20, 10 and 1.8 seeds period 20,
  // deviations 1.8.
  bb["deviations"] = json::require_real(p, "multiplier");
  bb["mode"] = "breakout";
  return {std::move(bb)};
}

std::vector<Json> seed_atr_impulse(const Json& p) {
  Json range = Json::object();
  range["atr_period"] = json::require_whole(p, "atr_period");
  range["body_atr_mult"] = json::require_real(p, "threshold");
  return {std::move(range)};
}

std::vector<Json> seed_atr_pullback(const Json& p) {
  Json pve = Json::object();
  // The fast average's length becomes the period of the block. The slope length is a constant, and
  // slow, atr_period and depth are not read, so their absence raises no error here.
  pve["period"] = json::require_whole(p, "fast");
  pve["slope_bars"] = 3;
  return {std::move(pve)};
}

std::vector<Json> seed_atr_expansion(const Json& p) {
  Json vol = Json::object();
  vol["atr_period"] = json::require_whole(p, "atr_period");
  // The one atr_period sets both the ATR length and the length of its average; with the preset's
  // 14 both are 14. It is read before expansion and period, so it is the one named when several
  // are missing.
  vol["ma_period"] = json::require_whole(p, "atr_period");
  vol["ratio"] = json::require_real(p, "expansion");
  Json channel = Json::object();
  channel["period"] = json::require_whole(p, "period");
  return {std::move(vol), std::move(channel)};
}

std::vector<Json> seed_ema_adx_trend(const Json& p) {
  Json ema = Json::object();
  ema["fast"] = json::require_whole(p, "fast");
  ema["slow"] = json::require_whole(p, "slow");
  Json adx = Json::object();
  adx["period"] = json::require_whole(p, "adx_period");
  adx["min_adx"] = json::require_real(p, "min_adx");
  // Both blocks get their values from required parameters, so an absent adx_period throws here,
  // whereas the Donchian seed falls back to a default.
  return {std::move(ema), std::move(adx)};
}

// ---- the table -------------------------------------------------------------------------------

constexpr FamilyRow kFamilyTable[] = {
    {kEmaCrossover, rules::ema_crossover, draw_ema_crossover, seed_ema_crossover},
    {kRsiMeanReversion, rules::rsi_mean_reversion, draw_rsi_mean_reversion, seed_rsi_mean_reversion},
    {kBollingerBreakout, rules::bollinger_breakout, draw_bollinger_breakout, seed_bollinger_breakout},
    {kDonchianBreakout, rules::donchian_breakout, draw_donchian_breakout, seed_donchian_breakout},
    {kSupertrend, rules::supertrend, draw_supertrend, seed_supertrend},
    {kKeltner, rules::keltner_breakout, draw_keltner, seed_keltner},
    {kChandelier, rules::chandelier, draw_chandelier, seed_supertrend},
    {kAtrImpulse, rules::atr_impulse_breakout, draw_atr_impulse, seed_atr_impulse},
    {kAtrPullback, rules::atr_pullback, draw_atr_pullback, seed_atr_pullback},
    {kAtrExpansion, rules::atr_expansion_breakout, draw_atr_expansion, seed_atr_expansion},
    {kEmaAdxTrend, rules::ema_adx_trend, draw_ema_adx_trend, seed_ema_adx_trend},
};

// Checked at compile time, so a misplaced row stops the build. The sizes are compared first, which
// keeps the loop from indexing past the end of a table that is too short. A missing block mapping
// row is caught too, as its family name would be empty.
constexpr bool rows_follow_the_catalogue() {
  if (std::size(kFamilyTable) != GENETIC_FAMILIES.size()) return false;
  for (std::size_t i = 0; i < GENETIC_FAMILIES.size(); ++i) {
    if (kFamilyTable[i].name != GENETIC_FAMILIES[i] || LEGACY_FAMILY_TO_MODULAR_BLOCKS[i].family != GENETIC_FAMILIES[i]) {
      return false;
    }
  }
  return true;
}
static_assert(rows_follow_the_catalogue(), "the family table, the block mapping and the catalogue must list the same families in the same order");

}  // namespace

// The rows are constants, so the span and pointers into it stay valid for the whole run. Order
// matters to callers as well: genetic_random_spec() takes the last row for a name it does not
// find.
std::span<const FamilyRow> family_table() { return kFamilyTable; }

// Names compare exactly, so a different case or an extra blank gives nullptr, which each caller
// has to handle before using the row.
const FamilyRow* family_row(std::string_view name) {
  for (const FamilyRow& row : kFamilyTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace torvik::families::detail
