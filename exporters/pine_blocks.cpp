/*
 * Turns one entry block of a modular genome into Pine declarations and a long and a short
 * condition. The blocks are rows of a constant table, each with its parameters, a text form and,
 * for some, a second form chosen by mode. modular_gp_entry_pine checks the shift, finds the row by
 * id, converts the parameters in row order into placeholder texts and fills the chosen form with
 * them. A new block therefore needs a row and no new function, unless a parameter calls for
 * another conversion.
 */
#include "exporters/pine_blocks.hpp"

#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace torvik::exporters::pine {

namespace {

// Placeholders of the forms: __I__ the block's position, __J__ the history offset of the judged
// bar, __P__ that of the bar before it, __SLOPE__ that of the EMA slope; a parameter's upper-case
// name stands for its converted value.
struct BlockForm {
  // Up to four declaration lines; slots left out stay empty and are skipped on output.
  std::array<std::string_view, 4> decl;
  std::string_view long_condition;
  std::string_view short_condition;
};

// How a parameter becomes text: Integer as a whole number, Real as a number text, Slope as a whole
// number added to the judged bar's offset.
enum class Kind { Integer, Real, Slope };

struct ParamRead {
  std::string_view key;
  std::string_view placeholder;
  Kind kind;
};

// One block: its parameters in reading order, its form, and the form a `mode` equal to
// `other_mode` selects instead.
struct BlockRow {
  std::string_view id;
  // In reading order, which decides the parameter reported first. Unused slots at the end have an
  // empty key, and reading stops at the first of these, so no gap may stand between two
  // parameters.
  std::array<ParamRead, 3> params;
  BlockForm form;
  // Empty for a block with a single form; other_form is then empty too and must not be chosen.
  std::string_view other_mode = {};
  BlockForm other_form = {};
};

// Shared by the breakout and the reversion form, which differ only in their conditions.
constexpr std::array<std::string_view, 4> kBollingerDecl = {
    "entry__I__Basis = ta.sma(close, __PERIOD__)", "entry__I__Dev = ta.stdev(close, __PERIOD__)",
    "entry__I__Upper = entry__I__Basis + __DEVIATIONS__ * entry__I__Dev",
    "entry__I__Lower = entry__I__Basis - __DEVIATIONS__ * entry__I__Dev"};

// Every placeholder in a form must be one of __I__, __J__ and __P__ or be listed in the row's
// parameters, otherwise it stays in the script as plain text. Names carry the block's position, so
// two blocks of one kind do not collide. The Donchian row reads its channel at __P__, since a
// channel that included the judged bar could never be broken by that bar's close.
constexpr std::array<BlockRow, 11> kBlocks{{
    {"ema_cross",
     {{{"fast", "__FAST__", Kind::Integer}, {"slow", "__SLOW__", Kind::Integer}}},
     {{"entry__I__Fast = ta.ema(close, __FAST__)", "entry__I__Slow = ta.ema(close, __SLOW__)"},
      "(entry__I__Fast[__J__] > entry__I__Slow[__J__] and entry__I__Fast[__P__] <= entry__I__Slow[__P__])",
      "(entry__I__Fast[__J__] < entry__I__Slow[__J__] and entry__I__Fast[__P__] >= entry__I__Slow[__P__])"}},
    {"price_vs_ema",
     {{{"period", "__PERIOD__", Kind::Integer}, {"slope_bars", "__SLOPE__", Kind::Slope}}},
     {{"entry__I__Ema = ta.ema(close, __PERIOD__)"},
      "(close[__J__] > entry__I__Ema[__J__] and entry__I__Ema[__J__] > entry__I__Ema[__SLOPE__])",
      "(close[__J__] < entry__I__Ema[__J__] and entry__I__Ema[__J__] < entry__I__Ema[__SLOPE__])"}},
    // Pine's direction is -1 in an up-trend, 1 in a down-trend.
    {"supertrend_state",
     {{{"multiplier", "__MULTIPLIER__", Kind::Real}, {"atr_period", "__ATR_PERIOD__", Kind::Integer}}},
     {{"[entry__I__St, entry__I__Dir] = ta.supertrend(__MULTIPLIER__, __ATR_PERIOD__)"},
      "(entry__I__Dir[__J__] == -1)",
      "(entry__I__Dir[__J__] == 1)"}},
    {"rsi_level",
     {{{"period", "__PERIOD__", Kind::Integer}, {"level", "__LEVEL__", Kind::Real}}},
     {{"entry__I__Rsi = ta.rsi(close, __PERIOD__)"},
      "(entry__I__Rsi[__J__] < __LEVEL__)",
      "(entry__I__Rsi[__J__] > (100.0 - __LEVEL__))"},
     "momentum",
     {{"entry__I__Rsi = ta.rsi(close, __PERIOD__)"},
      "(entry__I__Rsi[__J__] > (100.0 - __LEVEL__))",
      "(entry__I__Rsi[__J__] < __LEVEL__)"}},
    {"macd_signal_cross",
     {{{"fast", "__FAST__", Kind::Integer}, {"slow", "__SLOW__", Kind::Integer}, {"signal", "__SIGNAL__", Kind::Integer}}},
     {{"[entry__I__Macd, entry__I__Signal, entry__I__Hist] = ta.macd(close, __FAST__, __SLOW__, __SIGNAL__)"},
      "(entry__I__Macd[__J__] > entry__I__Signal[__J__] and entry__I__Hist[__J__] > 0)",
      "(entry__I__Macd[__J__] < entry__I__Signal[__J__] and entry__I__Hist[__J__] < 0)"}},
    {"stochastic_cross",
     {{{"k_period", "__K_PERIOD__", Kind::Integer},
       {"d_period", "__D_PERIOD__", Kind::Integer},
       {"oversold", "__OVERSOLD__", Kind::Real}}},
     {{"entry__I__K = ta.stoch(close, high, low, __K_PERIOD__)", "entry__I__D = ta.sma(entry__I__K, __D_PERIOD__)"},
      "(entry__I__K[__J__] > entry__I__D[__J__] and entry__I__K[__J__] < (100.0 - __OVERSOLD__))",
      "(entry__I__K[__J__] < entry__I__D[__J__] and entry__I__K[__J__] > __OVERSOLD__)"}},
    {"adx_trend_filter",
     {{{"period", "__PERIOD__", Kind::Integer}, {"min_adx", "__MIN_ADX__", Kind::Real}}},
     {{"[entry__I__PlusDi, entry__I__MinusDi, entry__I__Adx] = ta.dmi(__PERIOD__, __PERIOD__)"},
      "(entry__I__Adx[__J__] >= __MIN_ADX__ and entry__I__PlusDi[__J__] > entry__I__MinusDi[__J__])",
      "(entry__I__Adx[__J__] >= __MIN_ADX__ and entry__I__MinusDi[__J__] > entry__I__PlusDi[__J__])"}},
    {"bollinger_band_signal",
     {{{"period", "__PERIOD__", Kind::Integer}, {"deviations", "__DEVIATIONS__", Kind::Real}}},
     {kBollingerDecl, "(close[__J__] > entry__I__Upper[__J__])", "(close[__J__] < entry__I__Lower[__J__])"},
     "reversion",
     {kBollingerDecl, "(close[__P__] < entry__I__Lower[__P__] and close[__J__] > entry__I__Lower[__J__])",
      "(close[__P__] > entry__I__Upper[__P__] and close[__J__] < entry__I__Upper[__J__])"}},
    {"donchian_channel_breakout",
     {{{"period", "__PERIOD__", Kind::Integer}}},
     {{"entry__I__Upper = ta.highest(high, __PERIOD__)", "entry__I__Lower = ta.lowest(low, __PERIOD__)"},
      "(close[__J__] > entry__I__Upper[__P__])",
      "(close[__J__] < entry__I__Lower[__P__])"}},
    // A filter without direction: both sides hold together.
    {"atr_volatility_expansion",
     {{{"atr_period", "__ATR_PERIOD__", Kind::Integer},
       {"ma_period", "__MA_PERIOD__", Kind::Integer},
       {"ratio", "__RATIO__", Kind::Real}}},
     {{"entry__I__Atr = ta.atr(__ATR_PERIOD__)", "entry__I__Ref = ta.sma(entry__I__Atr, __MA_PERIOD__)"},
      "(entry__I__Atr[__J__] > entry__I__Ref[__J__] * __RATIO__)",
      "(entry__I__Atr[__J__] > entry__I__Ref[__J__] * __RATIO__)"}},
    {"bar_range_breakout",
     {{{"atr_period", "__ATR_PERIOD__", Kind::Integer}, {"body_atr_mult", "__BODY_ATR_MULT__", Kind::Real}}},
     {{"entry__I__Atr = ta.atr(__ATR_PERIOD__)"},
      "((close[__J__] - open[__J__]) > entry__I__Atr[__J__] * __BODY_ATR_MULT__ and close[__J__] > high[__P__])",
      "((open[__J__] - close[__J__]) > entry__I__Atr[__J__] * __BODY_ATR_MULT__ and close[__J__] < low[__P__])"}},
}};

// The rows follow the engine's entry catalogue, id for id.
constexpr bool follows_catalogue() {
  // The sizes are compared first because the loop indexes both arrays with one counter.
  if (kBlocks.size() != genome::MODULAR_GP_ENTRY_BLOCKS.size()) return false;
  for (std::size_t i = 0; i < kBlocks.size(); ++i) {
    if (kBlocks[i].id != genome::MODULAR_GP_ENTRY_BLOCKS[i]) return false;
  }
  return true;
}
// Evaluated while compiling, so an id added, renamed or moved on one side alone stops the build.
static_assert(follows_catalogue(), "the Pine entry blocks must follow the engine's entry catalogue");

// The texts that replace the placeholders of one block; the values are number texts, which hold
// no placeholder themselves.
using Texts = std::vector<std::pair<std::string_view, std::string>>;

// Replaces one placeholder per pass, each pass working on the result of the last. For block 2 at
// shift 1, "entry__I__Fast[__J__]" becomes "entry2Fast[__J__]" and then "entry2Fast[0]".
std::string fill(std::string_view source, const Texts& texts) {
  std::string out(source);
  for (const auto& [placeholder, value] : texts) out = text::fill(out, {{placeholder, value}});
  return out;
}

// A missing mode or one that is no string matches nothing, which leaves the row's main form in
// use.
bool mode_is(const Json& params, std::string_view wanted) {
  const Json* mode = json::find(params, "mode");
  return mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == wanted;
}

// Adds the judged bar's offset and the slope distance: shift 2 and slope_bars 5 give 1 + 5 = 6.
// Signed overflow is undefined in C++, so the builtin detects it and a huge parameter ends in an
// error.
std::string offset_text(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    throw InvalidValueError("modular_gp entry offset is out of the 64-bit range: " + std::to_string(a) + " + " +
                            std::to_string(b));
  }
  return std::to_string(sum);
}

}  // namespace

// Errors come in a fixed order: the shift, the block id, then the parameters as the row lists
// them. Nothing is returned in part, since the fragment is built only after all of them have been
// read.
PineEntryFragment modular_gp_entry_pine(std::int64_t index, std::string_view block, const Json& params) {
  const Json* shift_value = json::find(params, "shift");
  // Counts bars as the terminal does, where 1 is the last closed bar; an absent shift means 1.
  const std::int64_t shift = shift_value == nullptr ? 1 : json::whole_number(*shift_value, "shift");
  // A shift of 0 would read the bar on which the order fills: a look-ahead.
  if (shift < 1) throw InvalidValueError("Unsupported modular_gp entry shift");

  // The search goes by id, so the result does not depend on the order of the rows.
  const auto row = std::find_if(kBlocks.begin(), kBlocks.end(), [&](const BlockRow& b) { return b.id == block; });
  if (row == kBlocks.end()) throw InvalidValueError("Unknown modular_gp entry block: " + std::string(block));

  // Pine counts history from the bar being calculated, whose close is judged before the order
  // fills on the next one. Offsets are therefore one less than the shift: shift 1 judges offset 0
  // with offset 1 before it, and shift 3 uses 2 and 3.
  Texts texts = {{"__I__", std::to_string(index)}, {"__J__", std::to_string(shift - 1)}, {"__P__", std::to_string(shift)}};
  for (const ParamRead& p : row->params) {
    if (p.key.empty()) break;
    switch (p.kind) {
      case Kind::Integer: texts.emplace_back(p.placeholder, std::to_string(json::require_whole(params, p.key))); break;
      case Kind::Real: texts.emplace_back(p.placeholder, text::shortest(json::require_real(params, p.key))); break;
      // The slope bar lies behind the judged bar, so it starts from shift - 1, the same offset as
      // __J__.
      case Kind::Slope: texts.emplace_back(p.placeholder, offset_text(shift - 1, json::require_whole(params, p.key))); break;
    }
  }
  // The test for an empty other_mode keeps blocks with a single form from ever taking their empty
  // second one. Any mode text other than other_mode selects the main form without an error.
  const BlockForm& form = !row->other_mode.empty() && mode_is(params, row->other_mode) ? row->other_form : row->form;
  PineEntryFragment out;
  for (const auto line : form.decl) {
    if (!line.empty()) out.decl.push_back(fill(line, texts));
  }
  // Both conditions are filled with the same texts as the declarations, which keeps the variable
  // names in step.
  out.long_condition = fill(form.long_condition, texts);
  out.short_condition = fill(form.short_condition, texts);
  return out;
}

}  // namespace torvik::exporters::pine
