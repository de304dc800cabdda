#include "exporters/pine_modular.hpp"

#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/pine_blocks.hpp"
#include "exporters/pine_text.hpp"
#include "exporters/text.hpp"

#include <algorithm>
#include <vector>

namespace torvik::exporters::pine {

namespace {

const Json kNothing = Json::object();

// A part of the genome; missing, null or empty counts as an empty mapping.
const Json& part(const Json& mapping, std::string_view key) {
  const Json* value = json::find(mapping, key);
  return value == nullptr || !json::is_truthy(*value) ? kNothing : *value;
}

bool block_is(const Json& gene, std::string_view id) {
  const Json* block = json::find(gene, "block");
  return block != nullptr && block->is_string() && block->get_ref<const std::string&>() == id;
}

bool is_entry_block(const Json& gene) {
  return std::any_of(genome::MODULAR_GP_ENTRY_BLOCKS.begin(), genome::MODULAR_GP_ENTRY_BLOCKS.end(),
                     [&](std::string_view id) { return block_is(gene, id); });
}

const Json& block_params(const Json& gene) {
  const Json& params = part(gene, "params");
  if (!params.is_object()) throw TypeMismatchError("params must be a mapping, got " + json::dumps(params));
  return params;
}

std::string whole_setting(const Json& params, std::string_view key, std::int64_t fallback) {
  return std::to_string(json::whole_or(params, key, fallback));
}
std::string real_setting(const Json& params, std::string_view key, double fallback) {
  return text::shortest(json::real_or(params, key, fallback));
}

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

constexpr std::string_view kMarketOrderLines[] = {
    "if signal > 0 and strategy.position_size <= 0",
    "    strategy.entry(\"Long\", strategy.long)",
    "else if signal < 0 and strategy.position_size >= 0",
    "    strategy.entry(\"Short\", strategy.short)",
};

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

std::string generate_modular_gp_pinescript(const Json& strategy, const PineRequest& request) {
  const Json* conditions_value = json::find(strategy, "entry_conditions");
  static const Json no_conditions = Json::array();
  const Json& conditions =
      conditions_value == nullptr || !json::is_truthy(*conditions_value) ? no_conditions : *conditions_value;
  if (!conditions.is_array()) {
    throw TypeMismatchError("entry_conditions must be a list, got " + json::dumps(conditions));
  }
  if (conditions.empty() || conditions.size() > 3) {
    throw InvalidValueError("A modular_gp strategy must carry 1 to 3 entry_conditions blocks");
  }
  const Json& order = part(strategy, "order_type");
  const Json& exits = part(strategy, "exit_blocks");
  const Json& sl_tp = part(exits, "sl_tp");
  const Json& management = part(exits, "management");
  if (!block_is(sl_tp, genome::MODULAR_GP_SL_TP_BLOCK) || !block_is(management, genome::MODULAR_GP_MANAGEMENT_BLOCK)) {
    throw InvalidValueError("Unsupported modular_gp exit blocks");
  }
  const bool stop_order = block_is(order, genome::MODULAR_GP_ORDER_BLOCKS[1]);
  if (!stop_order && !block_is(order, genome::MODULAR_GP_ORDER_BLOCKS[0])) {
    throw InvalidValueError("Unsupported modular_gp order block");
  }
  if (!std::all_of(conditions.begin(), conditions.end(), is_entry_block)) {
    throw InvalidValueError("Unsupported modular_gp entry block");
  }

  std::vector<std::string> decl, longs, shorts;
  std::int64_t index = 0;
  for (const Json& condition : conditions) {
    PineEntryFragment f =
        modular_gp_entry_pine(++index, json::require(condition, "block").get_ref<const std::string&>(),
                              block_params(condition));
    decl.insert(decl.end(), f.decl.begin(), f.decl.end());
    longs.push_back(std::move(f.long_condition));
    shorts.push_back(std::move(f.short_condition));
  }

  const Json& exit_params = block_params(sl_tp);
  const Json& management_params = block_params(management);
  const Json& order_params = block_params(order);
  const std::string exit_atr = whole_setting(exit_params, "atr_period", 14);
  const std::string sl_mult = real_setting(exit_params, "sl_mult", 2.0);
  const std::string tp_mult = real_setting(exit_params, "tp_mult", 4.0);
  const std::string trail_mult = real_setting(management_params, "trail_atr_mult", 0.0);
  const std::string be_trigger = real_setting(management_params, "be_trigger_r", 0.0);
  const std::string max_bars = whole_setting(management_params, "max_bars", 0);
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
  if (stop_order) {
    out.add("stopAtr = ta.atr(" + stop_atr + ")");
    out.add("stopAtrMult = input.float(" + stop_mult + ", \"Pending stop ATR multiplier\")");
  }
  out.add("");
  out.add_all(decl);
  out.add("");
  out.add("longAll = " + text::join(longs, " and "));
  out.add("shortAll = " + text::join(shorts, " and "));
  out.add("signal = (longAll and not shortAll) ? 1 : (shortAll and not longAll) ? -1 : 0");
  out.add("");
  out.add_all(kTradeStateLines);
  if (stop_order) {
    out.add_all(kStopOrderLines);
  } else {
    out.add_all(kMarketOrderLines);
  }
  out.add_all(kExitLines);
  out.add(kSignalPlot);
  return out.take();
}

}  // namespace torvik::exporters::pine
