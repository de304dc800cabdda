// The field table of SearchConfig: every field's name, member, kind, accepted bounds and a
// one-line description, in the record's order. The text form and equality (records.cpp), the
// worker wire (engine/workers/wire.cpp), the `run` command's settings file and its range
// checks (engine/run/settings_file.cpp) all walk this table, so a new field is one member in
// search_config.hpp and one row here. A field's default is its member's initializer, read
// through the row (field_default).
//
//   const SearchConfigField* f = find_search_config_field("mc_seed");
//   json::Json v = field_value(cfg, *f);                    // 73021 on a default record
//   nearest_search_config_field("mc_sed")                   // -> the mc_seed row
//
// The bounds are those the research runs service accepts; the record itself validates
// nothing.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace torvik {

// Where a field's value lives; the alternative is the field's type.
using SearchConfigMember =
    std::variant<double SearchConfig::*, std::optional<double> SearchConfig::*, std::int64_t SearchConfig::*,
                 std::optional<std::int64_t> SearchConfig::*, bool SearchConfig::*, std::string SearchConfig::*,
                 json::Json SearchConfig::*>;

enum class FieldKind {
  Real,     // a number (integers accepted)
  Whole,    // an integer (a real accepted when it is whole)
  Flag,     // true or false
  Text,     // one of `choices`, or a session list when `choices` is empty
  Mapping,  // a JSON object
};

struct SearchConfigField {
  std::string_view name;
  SearchConfigMember member;
  FieldKind kind;
  double low = 0.0;                   // numbers: inclusive unless `low_open`
  double high = 0.0;
  bool low_open = false;
  bool nullable = false;              // null is accepted and means "none"
  std::span<const std::string_view> choices = {};
  // False for a run-time field: left out of the text form and equality, and no settings file
  // or request may set it.
  bool setting = true;
  std::string_view description = "";
};

inline constexpr std::string_view kExitModes[] = {"signal_reversal", "fixed_sl_tp"};
inline constexpr std::string_view kSizingModes[] = {"risk_percent", "fixed_lot", "notional"};
inline constexpr std::string_view kDataTimezones[] = {"UTC", "Europe/London", "America/New_York", "Asia/Tokyo"};
// The sessions a session filter may join with commas (at most three), or "all".
inline constexpr std::string_view kSessions[] = {"london", "new_york", "asia"};

inline constexpr std::array<SearchConfigField, 39> kSearchConfigFields = {{
    {"is_fraction", &SearchConfig::is_fraction, FieldKind::Real, 0.5, 0.9, false, false, {}, true,
     "share of the strategy bars that forms the in-sample part; the rest is out of sample"},
    {"commission_bps", &SearchConfig::commission_bps, FieldKind::Real, 0, 1000, false, false, {}, true,
     "commission per unit of turnover, in basis points"},
    {"slippage_points", &SearchConfig::slippage_points, FieldKind::Real, 0, 100000, false, false, {}, true,
     "slippage per fill, in points"},
    {"spread_multiplier", &SearchConfig::spread_multiplier, FieldKind::Real, 0, 20, false, false, {}, true,
     "factor applied to the bar table's spread"},
    {"point_size", &SearchConfig::point_size, FieldKind::Real, 0, 1000, true, true, {}, true,
     "price of one point; none takes the point size inferred from the data"},
    {"min_is_trades", &SearchConfig::min_is_trades, FieldKind::Whole, 10, 1000, false, false, {}, true,
     "fewest completed in-sample trades a candidate needs"},
    {"is_prop_rules", &SearchConfig::is_prop_rules, FieldKind::Mapping, 0, 0, false, true, {}, false,
     "prop-firm rules of the in-sample screen; research runs clear them"},
    {"trailing_stop", &SearchConfig::trailing_stop, FieldKind::Flag, 0, 0, false, false, {}, true,
     "trail fixed stop-loss and take-profit brackets in steps"},
    {"no_grid", &SearchConfig::no_grid, FieldKind::Flag, 0, 0, false, false, {}, true,
     "accept only one open position at a time"},
    {"no_martingale", &SearchConfig::no_martingale, FieldKind::Flag, 0, 0, false, false, {}, true,
     "accept no lot increase after a loss"},
    {"max_is_trades", &SearchConfig::max_is_trades, FieldKind::Whole, 0, 100000, false, false, {}, true,
     "most in-sample trades a candidate may make; 0 derives it from the minimum and the bar count"},
    {"mc_iterations", &SearchConfig::mc_iterations, FieldKind::Whole, 100, 100000, false, false, {}, true,
     "number of Monte Carlo paths per validated candidate"},
    {"mc_seed", &SearchConfig::mc_seed, FieldKind::Whole, 0, 4294967295.0, false, false, {}, true,
     "seed of the Monte Carlo generator and of the genetic search's generator"},
    {"mc_extra_slippage_points", &SearchConfig::mc_extra_slippage_points, FieldKind::Real, 0, 100000, false, false,
     {}, true, "extra slippage per trade in the Monte Carlo stress, in points"},
    {"wfo_folds", &SearchConfig::wfo_folds, FieldKind::Whole, 2, 8, false, false, {}, true,
     "requested number of walk-forward folds"},
    {"candidate_space", &SearchConfig::candidate_space, FieldKind::Mapping, 0, 0, false, false, {}, true,
     "candidate generation and filter settings (preset, families, blocks, filters, gates)"},
    {"genetic_islands", &SearchConfig::genetic_islands, FieldKind::Whole, 1, 20, false, false, {}, true,
     "number of islands of the genetic search"},
    {"genetic_population", &SearchConfig::genetic_population, FieldKind::Whole, 75, 150, false, false, {}, true,
     "genomes per island"},
    {"genetic_crossover_rate", &SearchConfig::genetic_crossover_rate, FieldKind::Real, 0.1, 0.95, false, false, {},
     true, "crossover probability of the genetic search"},
    {"genetic_generations", &SearchConfig::genetic_generations, FieldKind::Whole, 1, 60, false, false, {}, true,
     "number of bred generations"},
    {"exit_mode", &SearchConfig::exit_mode, FieldKind::Text, 0, 0, false, false, kExitModes, true,
     "exit model: close on a signal reversal, or fixed stop-loss and take-profit brackets"},
    {"stop_loss_pips", &SearchConfig::stop_loss_pips, FieldKind::Real, 0.1, 10000, false, false, {}, true,
     "stop-loss distance in exit units"},
    {"exit_unit_size", &SearchConfig::exit_unit_size, FieldKind::Real, 0, 100000, true, true, {}, true,
     "price distance of one exit unit; none derives it from the symbol and the point size"},
    {"reward_risk", &SearchConfig::reward_risk, FieldKind::Real, 0.1, 100, false, false, {}, true,
     "take-profit distance as a multiple of the stop-loss distance when no take-profit is set"},
    {"take_profit_points", &SearchConfig::take_profit_points, FieldKind::Real, 0, 100000, true, true, {}, true,
     "take-profit distance in exit units; none uses the reward-to-risk multiple"},
    {"swap_points", &SearchConfig::swap_points, FieldKind::Real, -100000, 100000, false, false, {}, true,
     "overnight swap per position, in points"},
    {"swap_free", &SearchConfig::swap_free, FieldKind::Flag, 0, 0, false, false, {}, true,
     "charge no overnight swap"},
    {"weekend_off", &SearchConfig::weekend_off, FieldKind::Flag, 0, 0, false, false, {}, true,
     "close positions at the last bar of Friday and stay flat over the weekend"},
    {"swap_triple_weekday", &SearchConfig::swap_triple_weekday, FieldKind::Whole, 0, 6, false, false, {}, true,
     "weekday whose rollover charges three nights (0 Monday ... 6 Sunday)"},
    {"sizing_mode", &SearchConfig::sizing_mode, FieldKind::Text, 0, 0, false, false, kSizingModes, true,
     "position sizing: a fixed lot, a percentage of the account at risk, or notional"},
    {"risk_per_trade_pct", &SearchConfig::risk_per_trade_pct, FieldKind::Real, 0, 10, true, false, {}, true,
     "account risk per trade in percent, for risk-percent sizing"},
    {"fixed_lot_size", &SearchConfig::fixed_lot_size, FieldKind::Real, 0, 1000, true, false, {}, true,
     "lot size of fixed-lot sizing"},
    {"account_balance", &SearchConfig::account_balance, FieldKind::Real, 0, 1e9, true, false, {}, true,
     "starting balance in account currency"},
    {"contract_size_oz", &SearchConfig::contract_size_oz, FieldKind::Real, 0, 1e6, true, false, {}, true,
     "units of the instrument per lot"},
    {"session_filter", &SearchConfig::session_filter, FieldKind::Text, 0, 0, false, false, {}, true,
     "trading sessions a signal may open in: all, or london, new_york, asia joined by commas"},
    {"data_timezone", &SearchConfig::data_timezone, FieldKind::Text, 0, 0, false, false, kDataTimezones, true,
     "time zone the dataset's timestamps are written in"},
    {"skip_friday", &SearchConfig::skip_friday, FieldKind::Flag, 0, 0, false, false, {}, true,
     "give no signal on Fridays"},
    {"skip_monday_open", &SearchConfig::skip_monday_open, FieldKind::Flag, 0, 0, false, false, {}, true,
     "give no signal around the weekly open"},
    {"friday_flat_hour", &SearchConfig::friday_flat_hour, FieldKind::Whole, 0, 23, false, true, {}, true,
     "give no signal on Fridays from this hour on; none keeps Fridays whole"},
}};

namespace detail {

// The size a record of the table's member types has when laid out in table order, as the
// compiler lays out SearchConfig: a field left out of the table, or one out of order, changes it.
constexpr std::size_t table_layout_size() {
  std::size_t offset = 0;
  std::size_t max_align = 1;
  for (const SearchConfigField& f : kSearchConfigFields) {
    const auto [size, align] = std::visit(
        []<class T>(T SearchConfig::*) { return std::pair<std::size_t, std::size_t>{sizeof(T), alignof(T)}; },
        f.member);
    offset = (offset + align - 1) / align * align + size;
    if (align > max_align) max_align = align;
  }
  return (offset + max_align - 1) / max_align * max_align;
}

}  // namespace detail

static_assert(detail::table_layout_size() == sizeof(SearchConfig),
              "SearchConfig changed: give the new field its row in kSearchConfigFields, in member order");

// The row of `name`, or null.
const SearchConfigField* find_search_config_field(std::string_view name);

// The settable field nearest to a misspelt name by edit distance, for a "did you mean" hint:
// null when no name is within a third of the longer name's length (at least 1, at most 3 edits).
const SearchConfigField* nearest_search_config_field(std::string_view name);

// The edit (Levenshtein) distance of two names.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The field's value as JSON: none is null, a mapping is copied.
json::Json field_value(const SearchConfig& cfg, const SearchConfigField& field);
// The default of a field: its value on a default-built record.
json::Json field_default(const SearchConfigField& field);
// The type as a settings listing names it: "real", "real or none", "integer", "integer or none",
// "boolean", "text", "mapping", "mapping or none".
std::string field_type_text(const SearchConfigField& field);

// Sets the field from a JSON value that has passed its checks (null for a nullable field).
void set_field(SearchConfig& cfg, const SearchConfigField& field, const json::Json& value);

}  // namespace torvik
