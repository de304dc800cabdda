// Strategy families: the eleven fixed entry and exit rules besides the modular genome, and what
// turns a run's settings into strategies and strategies into signals.
//
//   - the family catalogue, the template presets and the family -> modular block table;
//   - signals(): the 1.0 / -1.0 / 0.0 series of any strategy specification on a bar table;
//   - configured_signals(): signals() masked by trading session and weekday rules, the one way
//     every later engine stage obtains a signal;
//   - candidate_specs(): the candidate list of a run's candidate space (templates, presets,
//     bounded grids), also used by the service to check a space before a run is accepted;
//   - genetic_random_spec(): one random specification of a family;
//   - modular_gp_seed_from_legacy(): the modular genome that stands for a family specification.
//
// A strategy specification is a json::Json mapping: either a family specification
// {"family": <one of GENETIC_FAMILIES>, "params": {...}} or a modular genome, told apart only by
// "architecture" == "modular_gp". Number types in params matter (12 is not 12.0): they show in
// a specification's JSON text and so in its genome id.
//
// Nothing here keeps state; calls may run side by side on their own data.
#pragma once

#include "engine/genome/block_cache.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/json.hpp"
#include "engine/random/search_random.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/series.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::families {

using json::Json;
using series::Series;

// ---- catalogue -------------------------------------------------------------------------------

// The eleven fixed families by name; names compare exactly (case, blanks, brackets).
inline constexpr std::string_view kEmaCrossover = "EMA crossover";
inline constexpr std::string_view kRsiMeanReversion = "RSI mean reversion";
inline constexpr std::string_view kBollingerBreakout = "Bollinger breakout";
inline constexpr std::string_view kDonchianBreakout = "Donchian breakout";
inline constexpr std::string_view kSupertrend = "Supertrend (ATR trend)";
inline constexpr std::string_view kKeltner = "Keltner (ATR channel breakout)";
inline constexpr std::string_view kChandelier = "Chandelier (ATR trend reversal)";
inline constexpr std::string_view kAtrImpulse = "ATR impulse breakout";
inline constexpr std::string_view kAtrPullback = "ATR pullback continuation";
inline constexpr std::string_view kAtrExpansion = "ATR expansion range breakout";
inline constexpr std::string_view kEmaAdxTrend = "EMA + ADX trend following";

// The eleven in catalogue order. The rule, the parameter draw and the modular seed of each are
// one row of the family table (family_table.cpp), which must list them in this order.
inline constexpr std::array<std::string_view, 11> GENETIC_FAMILIES = {
    kEmaCrossover,
    kRsiMeanReversion,
    kBollingerBreakout,
    kDonchianBreakout,
    kSupertrend,
    kKeltner,
    kChandelier,
    kAtrImpulse,
    kAtrPullback,
    kAtrExpansion,
    kEmaAdxTrend,
};

bool is_genetic_family(std::string_view name);
// True only for a text value equal to one of the eleven names.
bool is_genetic_family(const Json& name);

// The entry blocks of the modular genome that stand for each family (one or two ids, in order).
struct LegacyFamilyBlocks {
  std::string_view family;
  std::array<std::string_view, 2> blocks;
  std::size_t count;
  constexpr std::span<const std::string_view> entry_blocks() const { return {blocks.data(), count}; }
};

inline constexpr std::array<LegacyFamilyBlocks, 11> LEGACY_FAMILY_TO_MODULAR_BLOCKS = {{
    {kEmaCrossover, {"ema_cross", ""}, 1},
    {kRsiMeanReversion, {"rsi_level", ""}, 1},
    {kBollingerBreakout, {"bollinger_band_signal", ""}, 1},
    {kDonchianBreakout, {"donchian_channel_breakout", "adx_trend_filter"}, 2},
    {kSupertrend, {"supertrend_state", ""}, 1},
    {kKeltner, {"bollinger_band_signal", "price_vs_ema"}, 2},
    {kChandelier, {"supertrend_state", ""}, 1},
    {kAtrImpulse, {"bar_range_breakout", ""}, 1},
    {kAtrPullback, {"price_vs_ema", ""}, 1},
    {kAtrExpansion, {"atr_volatility_expansion", "donchian_channel_breakout"}, 2},
    {kEmaAdxTrend, {"ema_cross", "adx_trend_filter"}, 2},
}};

// The blocks of one family; InvalidValueError "No modular_gp block mapping for legacy family: "
// followed by the name when it is none of the eleven.
std::span<const std::string_view> legacy_family_blocks(std::string_view family);

// ---- template presets ------------------------------------------------------------------------

// One parameter of a template: integer parameters hold whole values and become JSON integers.
struct TemplateParam {
  std::string_view name;
  double value;
  bool integer;
};

struct FamilyTemplate {
  std::string_view id;
  std::string_view family;
  std::array<TemplateParam, 4> params;
  std::size_t param_count;

  constexpr std::span<const TemplateParam> param_list() const { return {params.data(), param_count}; }
  // A new params mapping, keys in template order.
  Json params_json() const;
};

// The template presets, constant by construction: callers only ever receive copies.
inline constexpr std::array<FamilyTemplate, 16> XAUUSD_TEMPLATES = {{
    {"tpl_supertrend_fast", kSupertrend, {{{"atr_period", 10, true}, {"multiplier", 1.8, false}}}, 2},
    {"tpl_supertrend_swing", kSupertrend, {{{"atr_period", 12, true}, {"multiplier", 2.3, false}}}, 2},
    {"tpl_keltner_intraday", kKeltner,
     {{{"period", 20, true}, {"atr_period", 10, true}, {"multiplier", 1.8, false}}}, 3},
    {"tpl_chandelier_swing", kChandelier,
     {{{"period", 18, true}, {"atr_period", 12, true}, {"multiplier", 2.2, false}}}, 3},
    {"tpl_ema_adx_trend", kEmaAdxTrend,
     {{{"fast", 20, true}, {"slow", 80, true}, {"adx_period", 10, true}, {"min_adx", 22.0, false}}}, 4},
    {"tpl_atr_pullback", kAtrPullback,
     {{{"fast", 20, true}, {"slow", 50, true}, {"atr_period", 14, true}, {"depth", 0.8, false}}}, 4},
    {"tpl_atr_expansion", kAtrExpansion,
     {{{"period", 20, true}, {"atr_period", 14, true}, {"expansion", 1.1, false}}}, 3},
    {"tpl_keltner_swing", kKeltner,
     {{{"period", 24, true}, {"atr_period", 16, true}, {"multiplier", 2.0, false}}}, 3},
    {"tpl_ema_intraday", kEmaCrossover, {{{"fast", 12, true}, {"slow", 40, true}}}, 2},
    {"tpl_ema_swing", kEmaCrossover, {{{"fast", 20, true}, {"slow", 90, true}}}, 2},
    {"tpl_rsi_mean_reversion", kRsiMeanReversion,
     {{{"period", 14, true}, {"lower", 32, true}, {"upper", 68, true}}}, 3},
    {"tpl_rsi_swing", kRsiMeanReversion, {{{"period", 18, true}, {"lower", 30, true}, {"upper", 70, true}}}, 3},
    {"tpl_bollinger_breakout", kBollingerBreakout, {{{"period", 30, true}, {"deviations", 1.8, false}}}, 2},
    {"tpl_bollinger_tight", kBollingerBreakout, {{{"period", 20, true}, {"deviations", 1.4, false}}}, 2},
    {"tpl_donchian_breakout", kDonchianBreakout, {{{"period", 45, true}}}, 1},
    {"tpl_atr_impulse", kAtrImpulse, {{{"atr_period", 14, true}, {"threshold", 1.3, false}}}, 2},
}};

// The template with that id, or nullptr.
const FamilyTemplate* find_template(std::string_view id);

// ---- signals ---------------------------------------------------------------------------------

// The signal series of a strategy specification: one value per bar, only 1.0, -1.0 and 0.0.
// A modular genome gives its entry signal; a family specification the position its rule wants
// at each bar's close. A missing "family", "params" or required parameter throws
// MissingKeyError naming it; an unknown family throws InvalidValueError. A `cache` gives a
// modular genome's block conditions it holds for these bars (genome/block_cache.hpp); the
// signal is the same.
Series signals(const BarView& df, const Json& spec, genome::BlockSignalCache* cache = nullptr);

// ---- session and weekday filter --------------------------------------------------------------

struct SessionWindow {
  std::string_view key;
  std::string_view zone;
  int start_hour;  // first hour admitted, on the session's own clock
  int end_hour;    // first hour no longer admitted
};

inline constexpr std::array<SessionWindow, 3> SESSION_WINDOWS = {{
    {"london", "Europe/London", 7, 16},
    {"new_york", "America/New_York", 8, 17},
    {"asia", "Asia/Tokyo", 9, 18},
}};

// The session keys of a session filter text, distinct and sorted; nullopt means every session
// ("all", empty, or only separators). DataValidationError for a piece that is no session key.
std::optional<std::vector<std::string>> parse_sessions(std::string_view value);

// signals() with the bars outside the configured sessions, the Monday open and the Friday rules
// of `cfg` set to 0.0. With no rule active the raw signal is returned as it is. Throws
// DataValidationError for a bad session filter or an unknown data_timezone (checked always).
Series configured_signals(const BarView& df, const Json& spec, const SearchConfig& cfg,
                          genome::BlockSignalCache* cache = nullptr);

// ---- candidates ------------------------------------------------------------------------------

// The values of one bounded-grid key of a candidate space: a [min, max, step] range or a list of
// 1 to 20 whole numbers; the default when the key is missing or null. Distinct and ascending,
// all within low..high; InvalidValueError otherwise.
std::vector<std::int64_t> grid(const Json& space, std::string_view key, std::span<const std::int64_t> default_values,
                               std::int64_t low, std::int64_t high);

// The candidate strategy specifications of a candidate space (null or a mapping), new on every
// call. InvalidValueError with a user-facing sentence for a space that cannot be searched.
std::vector<Json> candidate_specs(const Json& space = nullptr);

// One random specification of `family`: for nullopt or the modular label a random modular
// genome limited to `modular_blocks` (as its JSON specification); otherwise a family
// specification with every parameter of the family drawn. `ranges` maps parameter names to
// [low, high, step] entries that may narrow the built-in ranges; malformed entries are ignored,
// but a `ranges` that is neither empty nor a mapping is refused with InvalidValueError.
Json genetic_random_spec(random::Random& rng, std::optional<std::string_view> family = std::nullopt,
                         const Json& ranges = nullptr, const genome::ModularBlocks& modular_blocks = {});

// ---- seeding modular genomes from families -----------------------------------------------------

// The entry conditions (block genes) that stand for a family specification's entry rule.
// InvalidValueError for a name that is none of the eleven; MissingKeyError for a parameter the
// family row reads that is absent.
std::vector<genome::BlockGene> legacy_spec_to_modular_entry_conditions(std::string_view family, const Json& params);

// The modular genome of a family specification: its entry conditions, a market order and the
// default exits (sl/tp 14, 2.0, 4.0; management 1.0, 1.0, 0). No draw.
genome::Genome modular_gp_seed_from_legacy(std::string_view family, const Json& params);

}  // namespace torvik::families
