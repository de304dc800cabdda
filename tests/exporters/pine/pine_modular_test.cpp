/*
 * Feeds JSON genomes of the modular_gp architecture to generate_pinescript and checks what comes
 * back. Small builders make a complete record, and each test replaces or erases just the part it
 * is about. Accepted genomes are compared with golden files, searched for single lines or passed
 * to the structure checks; refused ones are compared by message or exception type, which also
 * fixes the order in which the checks run.
 */
#include "exporters/exporters.hpp"

#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/random/search_random.hpp"
#include "tests/exporters/pine/pine_cases.hpp"

#include <gtest/gtest.h>

namespace torvik::exporters {
namespace {

using testing::pine::gold_trend;
using testing::pine::golden;
using testing::pine::kModularEmptyLines;
using testing::pine::lints;

// Leaving out the params gives an empty object, while passing nullptr gives a JSON null; the tests
// use both to stand for a block without settings.
Json gene(std::string_view block, Json params = Json::object()) { return Json{{"block", block}, {"params", std::move(params)}}; }

// Everything but the entries has a default, so a case spells out only what it varies. The
// arguments go in unchecked, which lets the refusal cases pass null, text or unknown blocks.
Json genome_spec(Json entries, Json order = gene("order_market_next_open"),
                 Json sl_tp = gene("exit_atr_sl_tp", {{"atr_period", 14}, {"sl_mult", 2.0}, {"tp_mult", 4.0}}),
                 Json management = gene("exit_trailing_and_time")) {
  return Json{{"family", "Modular GP Strategy"},
              {"architecture", "modular_gp"},
              {"entry_conditions", std::move(entries)},
              {"order_type", std::move(order)},
              {"exit_blocks", {{"sl_tp", std::move(sl_tp)}, {"management", std::move(management)}}}};
}

// A plain entry block without a shift, for tests whose subject lies elsewhere in the genome.
const Json kEma = gene("ema_cross", {{"fast", 12}, {"slow", 26}});

// Turns the outcome into text so that a table can compare it. Only InvalidValueError is caught; an
// exception of an unrelated type passes through to the test.
std::string refusal(const Json& strategy) {
  try {
    (void)generate_pinescript(strategy, gold_trend());
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  // Differs from every expected message, so a genome accepted by mistake fails with a readable
  // difference.
  return "(accepted)";
}

// The cases mix ways of writing a setting: whole numbers as 2 or 10.0, the text "1.5", a fraction
// for a period (14.9) and null params. They also cover one, two and three entries, both order
// blocks, and a request whose name holds quotes and a non-ASCII sign or is empty.
TEST(PineModular, ScriptsMatchTheirGoldensByteForByte) {
  struct Case {
    std::string file;
    Json strategy;
    PineRequest request;
  } cases[] = {
      {"modular_market_one.pine",
       genome_spec({gene("ema_cross", {{"fast", 12}, {"slow", 26}, {"shift", 1}})}, gene("order_market_next_open"),
                   gene("exit_atr_sl_tp", {{"atr_period", 14}, {"sl_mult", 2}, {"tp_mult", 4.5}}),
                   gene("exit_trailing_and_time", {{"trail_atr_mult", 1.0}, {"be_trigger_r", 1.5}, {"max_bars", 10.0}})),
       gold_trend()},
      {"modular_stop_two.pine",
       genome_spec({gene("rsi_level", {{"period", 14}, {"level", 30.0}, {"shift", 2}}),
                    gene("bollinger_band_signal", {{"period", 20}, {"deviations", 2.0}, {"mode", "reversion"}, {"shift", 1}})},
                   gene("order_stop_atr_breakout"), gene("exit_atr_sl_tp"),
                   gene("exit_trailing_and_time", {{"trail_atr_mult", 0.5}, {"be_trigger_r", 0.0}, {"max_bars", 24}})),
       {.name = "Gold \"trend\" \xe2\x9c\x93", .strategy_id = "run-0123-ABCD-ef99-7777"}},
      {"modular_market_three.pine",
       genome_spec({gene("ema_cross", {{"fast", 5}, {"slow", 20}, {"shift", 2}}),
                    gene("atr_volatility_expansion", {{"atr_period", 14}, {"ma_period", 20}, {"ratio", 1.1}, {"shift", 1}}),
                    gene("ema_cross", {{"fast", 12}, {"slow", 26}, {"shift", 1}})},
                   gene("order_market_next_open", {{"atr_period", 10}, {"atr_mult", 0.5}}),
                   gene("exit_atr_sl_tp", {{"atr_period", 14.9}, {"sl_mult", "1.5"}, {"tp_mult", 3}}),
                   gene("exit_trailing_and_time", nullptr)),
       {.name = "", .strategy_id = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string script = generate_pinescript(c.strategy, c.request);
    EXPECT_EQ(script, golden(c.file));
    // A second call must give the same bytes, so the output may not depend on state left by the
    // first.
    EXPECT_EQ(generate_pinescript(c.strategy, c.request), script);
    // The structure is checked besides the golden text, so a golden file renewed from a malformed
    // script would still fail.
    EXPECT_TRUE(lints(script, kModularEmptyLines));
  }
}

// Many cases carry several faults at once, and the message shows which check wins: number of
// entries, then exit blocks, then order block, then entry ids, then the shift. An empty entry list
// with three unknown blocks, for instance, must still be refused for its count.
TEST(PineModular, RefusesInTheOrderOfTheChecks) {
  const std::string count = "A modular_gp strategy must carry 1 to 3 entry_conditions blocks";
  const std::string exits = "Unsupported modular_gp exit blocks";
  const std::string order = "Unsupported modular_gp order block";
  const std::string entry = "Unsupported modular_gp entry block";
  // These three lack a key altogether, which must give the same message as an unknown block in
  // that place.
  Json no_exits = genome_spec({kEma});
  no_exits.erase("exit_blocks");
  Json no_management = genome_spec({kEma});
  no_management["exit_blocks"].erase("management");
  Json no_order = genome_spec({kEma});
  no_order.erase("order_type");
  struct Case {
    Json strategy;
    std::string message;
  } cases[] = {
      {genome_spec(Json::array()), count},
      {genome_spec(nullptr), count},
      {genome_spec({kEma, kEma, kEma, kEma}), count},
      {genome_spec(Json::array(), gene("nope"), gene("nope"), gene("nope")), count},
      {no_exits, exits},
      {no_management, exits},
      {genome_spec({kEma}, gene("order_market_next_open"), gene("exit_fixed")), exits},
      {genome_spec({gene("xyz")}, gene("nope"), gene("exit_atr_sl_tp"), gene("exit_time")), exits},
      {no_order, order},
      {genome_spec({gene("xyz")}, gene("order_limit")), order},
      {genome_spec({kEma}, Json("order_market_next_open")), order},
      {genome_spec({gene("xyz")}), entry},
      {genome_spec({kEma, Json{{"params", Json::object()}}}), entry},
      {genome_spec({kEma, gene("Ema_Cross")}), entry},
      // Every id is checked before any block is written: block 1's missing key comes later.
      {genome_spec({gene("ema_cross"), gene("xyz")}), entry},
      {genome_spec({gene("ema_cross", {{"fast", 5}, {"slow", 9}, {"shift", 0}})}), "Unsupported modular_gp entry shift"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.strategy), c.message) << json::dumps(c.strategy);

  // Unknown ids never carry the id in this message (unlike the block writer's own).
  EXPECT_THROW((void)generate_pinescript(genome_spec({gene("ema_cross")}), gold_trend()), MissingKeyError);
  // Params that are a list, not an object, are a type error and not a refusal with a message.
  EXPECT_THROW((void)generate_pinescript(genome_spec({gene("ema_cross", Json::array({1}))}), gold_trend()),
               TypeMismatchError);
  // A null setting is a TypeMismatchError, whereas the text "wide" in the next check is an
  // InvalidValueError: text is a permitted type that fails to convert.
  EXPECT_THROW((void)generate_pinescript(genome_spec({kEma}, gene("order_market_next_open"),
                                                     gene("exit_atr_sl_tp", {{"sl_mult", nullptr}})),
                                         gold_trend()),
               TypeMismatchError);
  EXPECT_THROW((void)generate_pinescript(genome_spec({kEma}, gene("order_stop_atr_breakout", {{"atr_mult", "wide"}})),
                                         gold_trend()),
               InvalidValueError);
  // Entries given as text are a type error, although null entries in the table above are refused
  // by the count message.
  EXPECT_THROW((void)generate_pinescript(genome_spec("ema_cross"), gold_trend()), TypeMismatchError);
}

// The architecture mark alone selects the modular generator; the family may be a known name, null
// or nonsense.
TEST(PineModular, AModularGenomeIsRoutedWhateverItsFamilySays) {
  for (const Json& family : {Json("EMA crossover"), Json(nullptr), Json("nonsense")}) {
    Json s = genome_spec({kEma});
    s["family"] = family;
    const auto script = generate_pinescript(s, gold_trend());
    EXPECT_EQ(script.find("// TORVIK Quarn modular_gp strategy export"), 13u) << family;
  }
  // Without the architecture mark the same record is a family specification.
  Json s = genome_spec({kEma});
  // With the mark gone the family name decides, and "Modular GP Strategy" has no generator.
  s.erase("architecture");
  EXPECT_EQ(refusal(s), "This strategy family has no Pine Script generator");
}

// None of the order and exit blocks gives a setting, one through null params and two through empty
// ones, so the values in the script are the defaults. The searched texts include the line feeds on
// both sides and therefore match only whole lines.
TEST(PineModular, SettingsDefaultsAndConversions) {
  const auto script = generate_pinescript(genome_spec({kEma}, gene("order_stop_atr_breakout", nullptr),
                                                      gene("exit_atr_sl_tp", Json::object()), gene("exit_trailing_and_time")),
                                          gold_trend());
  for (const char* line : {"\nslMult = input.float(2.0, \"SL ATR multiplier\")\n",
                           "\ntpMult = input.float(4.0, \"TP ATR multiplier\")\n",
                           "\ntrailMult = input.float(0.0, \"Trailing ATR multiplier (0 = off)\")\n",
                           "\nbeTriggerR = input.float(0.0, \"Breakeven trigger (R multiples, 0 = off)\")\n",
                           "\nmaxBars = input.int(0, \"Time exit in bars (0 = off)\")\n", "\nexitAtr = ta.atr(14)\n",
                           "\nstopAtr = ta.atr(14)\n", "\nstopAtrMult = input.float(0.3, \"Pending stop ATR multiplier\")\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line;
  }
  // An atr_period on a market order must leave no trace: no stopAtr series and no cancel call. The
  // comment about pending stops is expected all the same.
  const auto market = generate_pinescript(genome_spec({kEma}, gene("order_market_next_open", {{"atr_period", 9}})), gold_trend());
  EXPECT_EQ(market.find("stopAtr"), std::string::npos);
  EXPECT_NE(market.find("// A pending stop entry is cancelled and replaced every bar"), std::string::npos);
  EXPECT_EQ(market.find("strategy.cancel"), std::string::npos);
}

// A few hundred genomes of the engine's own generator, drawn with a fixed seed.
TEST(PineModular, GenomesOfTheEnginesGeneratorGiveWellFormedScripts) {
  // The seed is fixed, so a failing run can be repeated, and one generator serves the whole loop,
  // so each genome continues the same random sequence. ASSERT stops at the first malformed script
  // and prints its genome as JSON.
  random::MersenneRandom rng(20261227);
  for (int i = 0; i < 300; ++i) {
    const Json s = genome::to_json(genome::modular_gp_random_spec(rng));
    const auto script = generate_pinescript(s, gold_trend());
    ASSERT_TRUE(lints(script, kModularEmptyLines)) << json::dumps(s);
  }
}

}  // namespace
}  // namespace torvik::exporters
