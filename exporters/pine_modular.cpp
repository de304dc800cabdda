/*
 * Writes a complete strategy script from a genome of entry blocks. It first collects each block's
 * declarations and conditions, then turns the settings into number text, and only then adds lines
 * from top to bottom. Pine needs a name declared before its use, so the order is inputs and ATR
 * series, block series, `signal`, trade state, entry orders, exits. The constant line arrays refer
 * by name to variables which the generator declares.
 */
#include "exporters/pine_modular.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/pine_blocks.hpp"
#include "exporters/pine_text.hpp"
#include "exporters/text.hpp"

#include <algorithm>
#include <vector>

namespace torvik::exporters::pine {

namespace {

std::string whole_setting(const Json& params, std::string_view key, std::int64_t fallback) {
  return std::to_string(json::whole_or(params, key, fallback));
}
std::string real_setting(const Json& params, std::string_view key, double fallback) {
  return text::shortest(json::real_or(params, key, fallback));
}

// Long and short sides are handled apart, so a signal of 1 while flat places StopLong and also
// cancels StopShort. With high 105, stopAtrMult 0.3 and stopAtr 2 the buy stop lies at 105.6.
constexpr std::string_view kStopOrderLines[] = {
    "// Pending stop order: a fresh level is submitted each signal bar and withdrawn if the",
    "// opposite or flat signal returns before it fills (approximates one-bar-only expiry).",
    "if signal > 0 and strategy.position_size <= 0",
    "    strategy.cancel(\"StopLong\")",
    "    buyLevel = high + stopAtrMult * stopAtr",
    "    strategy.entry(\"StopLong\", strategy.long, stop = buyLevel)",
    "else if signal <= 0 and strategy.position_size <= 0",
    "    strategy.cancel(\"StopLong\")",
    "if signal < 0 and strategy.position_size >= 0",
    "    strategy.cancel(\"StopShort\")",
    "    sellLevel = low - stopAtrMult * stopAtr",
    "    strategy.entry(\"StopShort\", strategy.short, stop = sellLevel)",
    "else if signal >= 0 and strategy.position_size >= 0",
    "    strategy.cancel(\"StopShort\")",
};

// An entry against an open position reverses it, hence `<= 0` and not `== 0`. A signal of 0 does
// nothing here; leaving a trade is the work of kExitLines.
constexpr std::string_view kMarketOrderLines[] = {
    "if signal > 0 and strategy.position_size <= 0",
    "    strategy.entry(\"Long\", strategy.long)",
    "else if signal < 0 and strategy.position_size >= 0",
    "    strategy.entry(\"Short\", strategy.short)",
};

// Must come before kExitLines, which read and update these variables. The count is 1 on the first
// bar that sees the position open.
constexpr std::string_view kTradeStateLines[] = {
    "var float stopLevel = na",
    "var float targetLevel = na",
    "var int barsInTrade = 0",
    "var bool beDone = false",
    "",
    "if strategy.position_size != 0",
    "    barsInTrade += 1",
    "else",
    "    barsInTrade := 0",
    "    beDone := false",
    "",
};

// Worked for a long from 100 with exitAtr 2, slMult 2 and tpMult 4: stop 96, target 108. With
// beTriggerR 1, a high of 104 moves the stop to 100; this runs before the `na` test, so the base
// stop does not replace it. With trailMult 1.5, a high of 106 then gives 103. Multiplying by
// direction lets one comparison serve both sides, and the trailing step only tightens the stop.
constexpr std::string_view kExitLines[] = {
    "",
    "if strategy.position_size != 0 and not na(exitAtr)",
    "    direction = strategy.position_size > 0 ? 1 : -1",
    "    entryPrice = strategy.position_avg_price",
    "    slDistance = slMult * exitAtr",
    "    baseStop = entryPrice - direction * slDistance",
    "    target = entryPrice + direction * tpMult * exitAtr",
    "    favourable = direction > 0 ? (high - entryPrice) : (entryPrice - low)",
    "    if beTriggerR > 0 and not beDone and slDistance > 0 and favourable >= beTriggerR * slDistance",
    "        stopLevel := entryPrice",
    "        beDone := true",
    "    if na(stopLevel)",
    "        stopLevel := baseStop",
    "    if trailMult > 0",
    "        trailPrice = direction > 0 ? high : low",
    "        trailStop = trailPrice - direction * trailMult * exitAtr",
    "        if direction * (trailStop - stopLevel) > 0",
    "            stopLevel := trailStop",
    "    targetLevel := target",
    "    strategy.exit(\"Exit\", stop = stopLevel, limit = targetLevel)",
    "    if maxBars > 0 and barsInTrade >= maxBars",
    "        strategy.close_all(comment = \"Time exit\")",
    "else",
    "    stopLevel := na",
    "    targetLevel := na",
    "",
};

}  // namespace

std::string generate_modular_gp_pinescript(const ModularGenome& genome, const PineRequest& request) {
  std::vector<std::string> decl, longs, shorts;
  std::int64_t index = 0;
  for (const ModularEntry& entry : genome.entries) {
    // Counting starts at 1, and the position becomes part of the series names, so two equal blocks
    // still get different names.
    PineEntryFragment f = modular_gp_entry_pine(++index, entry.block, entry.params);
    decl.insert(decl.end(), f.decl.begin(), f.decl.end());
    longs.push_back(std::move(f.long_condition));
    shorts.push_back(std::move(f.short_condition));
  }

  const bool stop_order = genome.stop_order;
  const Json& exit_params = genome.exit_params;
  const Json& management_params = genome.management_params;
  const Json& order_params = genome.order_params;
  const std::string exit_atr = whole_setting(exit_params, "atr_period", 14);
  const std::string sl_mult = real_setting(exit_params, "sl_mult", 2.0);
  const std::string tp_mult = real_setting(exit_params, "tp_mult", 4.0);
  const std::string trail_mult = real_setting(management_params, "trail_atr_mult", 0.0);
  const std::string be_trigger = real_setting(management_params, "be_trigger_r", 0.0);
  const std::string max_bars = whole_setting(management_params, "max_bars", 0);
  // The order settings are read for market orders too, so an unusable value is refused even where
  // the script would not print it.
  const std::string stop_atr = whole_setting(order_params, "atr_period", 14);
  const std::string stop_mult = real_setting(order_params, "atr_mult", 0.3);

  ScriptLines out;
  out.add("//@version=6");
  out.add(archive_line("modular_gp strategy", request.strategy_id));
  out.add(kEditableComment);
  out.add(kParityComment);
  out.add("// A pending stop entry is cancelled and replaced every bar, approximating the research engine's "
          "one-bar-only pending order.");
  out.add(kPropertiesComment);
  out.add(strategy_declaration(title(request.name)));
  out.add("");
  out.add("slMult = input.float(" + sl_mult + ", \"SL ATR multiplier\")");
  out.add("tpMult = input.float(" + tp_mult + ", \"TP ATR multiplier\")");
  out.add("trailMult = input.float(" + trail_mult + ", \"Trailing ATR multiplier (0 = off)\")");
  out.add("beTriggerR = input.float(" + be_trigger + ", \"Breakeven trigger (R multiples, 0 = off)\")");
  out.add("maxBars = input.int(" + max_bars + ", \"Time exit in bars (0 = off)\")");
  out.add("exitAtr = ta.atr(" + exit_atr + ")");
  // Only kStopOrderLines read these two names, so a market script omits them.
  if (stop_order) {
    out.add("stopAtr = ta.atr(" + stop_atr + ")");
    out.add("stopAtrMult = input.float(" + stop_mult + ", \"Pending stop ATR multiplier\")");
  }
  out.add("");
  out.add_all(decl);
  out.add("");
  // Each condition brings its own outer parentheses, so an `or` inside one block can't mix with
  // the joining `and`.
  out.add("longAll = " + text::join(longs, " and "));
  out.add("shortAll = " + text::join(shorts, " and "));
  // When both sides hold on one bar they cancel out to 0.
  out.add("signal = (longAll and not shortAll) ? 1 : (shortAll and not longAll) ? -1 : 0");
  out.add("");
  out.add_all(kTradeStateLines);
  if (stop_order) {
    out.add_all(kStopOrderLines);
  } else {
    out.add_all(kMarketOrderLines);
  }
  // Orders placed above fill later, so these lines still see the position as it stood before them.
  out.add_all(kExitLines);
  out.add(kSignalPlot);
  return out.take();
}

}  // namespace torvik::exporters::pine
