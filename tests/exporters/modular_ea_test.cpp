/*
 * Checks the complete MQL5 programs that generate_ea builds from modular genomes. Most tests copy
 * one valid genome, change a part of it and then look for exact lines in the result or for the
 * exception it causes. Broader coverage comes from rotations of the entry kinds and seeded random
 * genomes, whose programs go through modular_problems, a text scan that returns a list of faults.
 * Four whole programs are also compared with golden files, so any change of the generated text
 * there needs those files rewritten.
 */
#include "exporters/exporters.hpp"

#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/random/search_random.hpp"
#include "tests/exporters/ea_cases.hpp"
#include "tests/exporters/goldens.hpp"
#include "tests/exporters/modular_cases.hpp"
#include "tests/exporters/mql5_structure.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace torvik::exporters {
namespace {

using testing::block_params;
using testing::default_request;
using testing::modular_genome;

// The accepted baseline: a single ema_cross block at shift 1, a market order and the default
// exits. Tests copy it before changing anything, so each defect below is one they introduced.
const Json kOne = modular_genome({{"ema_cross", block_params("ema_cross", 1)}}, false);

// Turns the outcome into a string, which lets one table cover both exception types. Other
// exceptions pass through and fail the calling test.
std::string refusal(const Json& genome) {
  try {
    (void)generate_ea(genome, default_request());
  } catch (const InvalidValueError& e) {
    return e.what();
  } catch (const MissingKeyError& e) {
    // The prefix keeps a missing key apart from an ordinary message; the row expecting "missing
    // block" relies on what() being the bare key.
    return std::string("missing ") + e.what();
  }
  // Matches none of the expected messages, so a genome accepted by mistake fails its comparison.
  return "(accepted)";
}

// Genomes with two defects fix the order of the checks: the block count comes first, then the
// exits, then the order block, and the entry kinds last.
TEST(ModularEa, RefusesInTheOrderOfTheChecks) {
  const std::string count = "A modular_gp strategy must carry 1 to 3 entry_conditions blocks";
  const std::string exits = "Unsupported modular_gp exit blocks";
  const std::string order = "Unsupported modular_gp order block";
  Json four = kOne;
  // One block plus three copies makes four, one more than the limit.
  for (int k = 0; k < 3; ++k) four["entry_conditions"].push_back(kOne["entry_conditions"][0]);
  Json none = kOne;
  none["entry_conditions"] = Json::array();
  Json absent = kOne;
  absent.erase("entry_conditions");
  // Built from the genome with four blocks, so it breaks both the count and the exits; the count
  // must be the one reported.
  Json no_exits = four;
  no_exits.erase("exit_blocks");
  Json bad_sl = kOne;
  bad_sl["exit_blocks"]["sl_tp"]["block"] = "exit_fixed";
  Json bad_management = kOne;
  // An absent management block gets the same message as an unsupported one, not a missing-key
  // error.
  bad_management["exit_blocks"].erase("management");
  Json no_order = kOne;
  no_order.erase("order_type");
  // Starts from bad_sl, so exits and order are both wrong and the exits must be reported.
  Json bad_order = bad_sl;
  bad_order["order_type"]["block"] = "order_limit";
  Json only_bad_order = kOne;
  only_bad_order["order_type"]["block"] = "order_limit";
  Json unknown = kOne;
  unknown["entry_conditions"].push_back({{"block", "ema_crossing"}, {"params", Json::object()}});
  // Combines an unknown entry kind with a bad order block. Since the order is expected to be
  // reported, it is checked before the entry text is generated.
  unknown["order_type"] = only_bad_order["order_type"];
  Json unknown_only = kOne;
  unknown_only["entry_conditions"].push_back({{"block", "ema_crossing"}, {"params", Json::object()}});
  Json no_block = kOne;
  no_block["entry_conditions"][0].erase("block");
  const std::pair<Json, std::string> cases[] = {
      {four, count},       {none, count},           {absent, count},         {no_exits, count},
      {bad_sl, exits},     {bad_management, exits}, {no_order, order},       {bad_order, exits},
      {unknown, order},    {unknown_only, "Unknown modular_gp entry block: ema_crossing"},
      {no_block, "missing block"},
  };
  for (const auto& [genome, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(refusal(genome), message);
  }
  // All block names are valid here, so the genome passes the structural checks and fails only when
  // "two" is converted to a number.
  Json bad_value = kOne;
  bad_value["exit_blocks"]["sl_tp"]["params"]["sl_mult"] = "two";
  EXPECT_THROW((void)generate_ea(bad_value, default_request()), InvalidValueError);
}

TEST(ModularEa, TradeInputsDefaultsAndConversions) {
  // Parameters may be absent altogether, as for the stop loss and the order, or be an empty
  // object, as for management. Both lead to the defaults.
  Json bare = kOne;
  bare["exit_blocks"]["sl_tp"].erase("params");
  bare["exit_blocks"]["management"]["params"] = Json::object();
  bare["order_type"] = {{"block", "order_stop_atr_breakout"}};
  const auto ea = generate_ea(bare, default_request());
  // The first string covers six neighbouring lines, so it fixes their order as well as their
  // values. The leading newline makes each match start at the beginning of a line.
  for (const char* line : {"\ninput double ExitSlTpSlMultiplier=2.00;\ninput double ExitSlTpTpMultiplier=4.00;\n"
                           "input double ManagementTrailAtrMultiplier=0.00;\ninput double ManagementBreakevenTriggerR=0.00;\n"
                           "input int ManagementMaxBars=0;\ninput double OrderStopAtrMultiplier=0.30;\n",
                           "\ninput int ExitSlTpAtrPeriod=14;\n", "\ninput int OrderStopAtrPeriod=14;\n"}) {
    EXPECT_NE(ea.find(line), std::string::npos) << line;
  }
  // Doubles print with two decimals, and an exact half goes to the even digit: 1.2345 gives 1.23,
  // 3 gives 3.00 and 0.125 gives 0.12. Integers are cut, so 7.9 gives 7.
  Json odd = kOne;
  odd["exit_blocks"]["sl_tp"]["params"] = {{"atr_period", 14.0}, {"sl_mult", 1.2345}, {"tp_mult", 3}};
  odd["exit_blocks"]["management"]["params"] = {{"max_bars", 7.9}, {"be_trigger_r", 0.125}};
  const auto converted = generate_ea(odd, default_request());
  for (const char* line : {"\ninput double ExitSlTpSlMultiplier=1.23;\n", "\ninput double ExitSlTpTpMultiplier=3.00;\n",
                           "\ninput double ManagementBreakevenTriggerR=0.12;\n", "\ninput int ManagementMaxBars=7;\n",
                           "\ninput int ExitSlTpAtrPeriod=14;\n"}) {
    EXPECT_NE(converted.find(line), std::string::npos) << line;
  }
  EXPECT_NE(converted.find("\ninput int StopLossPoints=300;   // informational only; the genome's own ATR-based SL/TP is "
                           "used for every trade\n"),
            std::string::npos);
}

TEST(ModularEa, NamesConditionsAndDeterminism) {
  EaRequest r = default_request();
  // A name with nothing usable in it is replaced by a default.
  r.name = "###";
  EXPECT_NE(generate_ea(kOne, r).find("\n// Strategy: TORVIK modular strategy\n"), std::string::npos);
  // Spaces are trimmed before the name is cut to 80 characters. Cutting first would leave only 78
  // letters here, as the two leading spaces would count.
  r.name = "  " + std::string(90, 'n') + "  ";
  EXPECT_NE(generate_ea(kOne, r).find("\n// Strategy: " + std::string(80, 'n') + "\n"), std::string::npos);
  // Text shaped like a template marker must come out unchanged, so the name may not be subject to
  // later substitutions.
  r.name = "__ID__ __LONGCOND__";
  EXPECT_NE(generate_ea(kOne, r).find("\n// Strategy: __ID__ __LONGCOND__\n"), std::string::npos);

  const auto one = generate_ea(kOne, default_request());
  // The block's condition brings its own parentheses and the return statement adds another pair,
  // which keeps the conditional operator applied to the whole expression.
  const auto single = "int LongConditions() { return ((ReadValue(hEntry1Fast,0,1)>ReadValue(hEntry1Slow,0,1)&&"
                      "ReadValue(hEntry1Fast,0,2)<=ReadValue(hEntry1Slow,0,2))) ? 1 : 0; }\n";
  EXPECT_NE(one.find(single), std::string::npos);
  const Json two = modular_genome({{"ema_cross", block_params("ema_cross", 1)},
                                   {"donchian_channel_breakout", block_params("donchian_channel_breakout", 2)}},
                                  false);
  // Conditions are joined with && in the order of the genome, each with its own shift: the second
  // block reads bar 2 although the first is at shift 1.
  EXPECT_NE(generate_ea(two, default_request())
                .find("ReadValue(hEntry1Slow,0,2))&&(iClose(_Symbol,_Period,2)>iHigh(_Symbol,_Period,iHighest("),
            std::string::npos);
  EXPECT_EQ(generate_ea(two, default_request()), generate_ea(two, default_request()));
  // Null filters and an empty filter object mean the same.
  EXPECT_EQ(generate_ea(two, default_request(nullptr)), generate_ea(two, default_request(Json::object())));
  // The genome's `family` does not matter, nor does the repeated `params` copy.
  Json relabelled = two;
  relabelled["family"] = "EMA crossover";
  relabelled["params"] = {{"anything", 1}};
  EXPECT_EQ(generate_ea(relabelled, default_request()), generate_ea(two, default_request()));
}

// Every Entry, ExitSlTp and OrderStop identifier the text uses is declared in it, and the
// stop-order pieces stand exactly with the stop-order block.
std::vector<std::string> modular_problems(const std::string& ea, bool stop_order) {
  // Begins with the faults found by the general structure check and adds those specific to modular
  // programs.
  auto problems = testing::mql5_structure_problems(ea, 770014);
  // Comments are removed first so that a word in one counts neither as a declaration nor as a use.
  const std::string code = std::regex_replace(ea, std::regex("//[^\n]*"), "");
  std::set<std::string> declared;
  // Only names at the start of a line count, which leaves out indented locals. Functions are
  // collected as well as variables, and for an array the match stops before the bracket.
  static const std::regex declaration(R"((?:^|\n)(?:input )?(?:int|double|bool|datetime|void) (\w+))");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), declaration); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1].str());
  }
  // Covers plain names and those starting with g or Refresh. A handle such as hEntry1Fast does not
  // match, because there is no word boundary between the h and Entry.
  static const std::regex used(R"(\b(?:g|Refresh)?(?:Entry\d|ExitSlTp|OrderStop)\w*)");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), used); it != std::sregex_iterator(); ++it) {
    if (!declared.count(it->str())) problems.push_back(it->str() + " is used but not declared");
  }
  for (const char* piece : {"void PlaceStopOrder(", "OrderStopAtrValue(", "OrderStopAtrPeriod", "OrderStopAtrMultiplier"}) {
    // Reports a mismatch in both directions: a piece missing from a stop-order program, or left
    // behind in a market-order one.
    if ((ea.find(piece) != std::string::npos) != stop_order) {
      problems.push_back(std::string(piece) + (stop_order ? " missing" : " present without the stop-order block"));
    }
  }
  if (ea.find("iMACD") != std::string::npos) problems.push_back("the terminal's MACD is used");
  return problems;
}

TEST(ModularEa, StructureOfRotationsAndRandomGenomes) {
  const auto& kinds = genome::MODULAR_GP_ENTRY_BLOCKS;
  std::vector<std::pair<Json, bool>> genomes;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // Each kind starts a rotation once, with one, two and three blocks, and the modulo wraps
    // around at the end of the list.
    for (std::size_t count = 1; count <= 3; ++count) {
      std::vector<testing::Entry> entries;
      for (std::size_t j = 0; j < count; ++j) {
        const auto kind = kinds[(k + j) % kinds.size()];
        // Shifts alternate 1, 2, 1 along the positions, while the mode variant depends on the
        // starting kind, so one genome uses the same variant throughout.
        entries.push_back({std::string(kind), block_params(kind, 1 + static_cast<int>(j % 2), k % 2 == 0)});
      }
      for (const bool stop : {false, true}) genomes.push_back({modular_genome(entries, stop), stop});
    }
  }
  // The fixed seed keeps the random genomes the same from run to run, so a failure can be
  // repeated.
  random::MersenneRandom rng(99);
  for (int k = 0; k < 300; ++k) {
    const Json g = genome::to_json(genome::modular_gp_random_spec(rng));
    // The random genome chooses its own order block, so the expectation is read back from it.
    genomes.push_back({g, g["order_type"]["block"] == "order_stop_atr_breakout"});
  }
  const Json filters = {{"session_filter", "london"}, {"skip_friday", true}};
  for (const auto& [genome, stop] : genomes) {
    const auto problems = modular_problems(generate_ea(genome, default_request(filters)), stop);
    // front() would be undefined on an empty list, but the streamed message is evaluated only when
    // the expectation fails, and then the list has an element.
    EXPECT_TRUE(problems.empty()) << json::dumps(genome) << ": " << problems.front();
  }
}

// With no handles there is nothing to test in OnInit and nothing to release in OnDeinit, whose
// body may hold only spaces and newlines. The baseline genome shows the opposite case: all handles
// are created first, then one combined test returns INIT_FAILED.
TEST(ModularEa, BlocksWithoutHandlesGiveNoValidityCheck) {
  const Json g = modular_genome({{"supertrend_state", block_params("supertrend_state", 1)},
                                 {"donchian_channel_breakout", block_params("donchian_channel_breakout", 1)}},
                                false);
  const auto ea = generate_ea(g, default_request());
  EXPECT_EQ(testing::function_body(ea, "int OnInit()").find("INVALID_HANDLE"), std::string::npos);
  EXPECT_EQ(testing::function_body(ea, "void OnDeinit(const int reason)").find_first_not_of(" \n"), std::string::npos);
  const auto with = generate_ea(kOne, default_request());
  EXPECT_NE(testing::function_body(with, "int OnInit()")
                .find("   hEntry1Fast=iMA(_Symbol,_Period,Entry1Fast,0,MODE_EMA,PRICE_CLOSE);\n"
                      "   hEntry1Slow=iMA(_Symbol,_Period,Entry1Slow,0,MODE_EMA,PRICE_CLOSE);\n"
                      "   if(hEntry1Fast==INVALID_HANDLE || hEntry1Slow==INVALID_HANDLE) return INIT_FAILED;\n"),
            std::string::npos);
}

// Whole modular expert advisors: one to three blocks, both orders, one kind twice, no handles.
TEST(ModularEa, WholeExpertAdvisorsMatchTheirReviewedGoldens) {
  // The first element becomes part of the golden's file name, so renaming one means renaming its
  // file. The case with supertrend_state at positions 1 and 3 shows two copies of a kind living in
  // one program.
  const std::pair<const char*, Json> cases[] = {
      {"modular_market_one", kOne},
      {"modular_stop_two",
       modular_genome({{"macd_signal_cross", block_params("macd_signal_cross", 1)},
                       {"rsi_level", block_params("rsi_level", 2, true)}},
                      true)},
      {"modular_market_three_same_kind",
       modular_genome({{"supertrend_state", block_params("supertrend_state", 1)},
                       {"atr_volatility_expansion", block_params("atr_volatility_expansion", 2)},
                       {"supertrend_state", block_params("supertrend_state", 2)}},
                      false)},
      {"modular_stop_no_handles",
       modular_genome({{"donchian_channel_breakout", block_params("donchian_channel_breakout", 1)},
                       {"bar_range_breakout", block_params("bar_range_breakout", 1)}},
                      true)},
  };
  for (const auto& [slug, genome] : cases) {
    // Session and Monday filters are switched on so that the goldens contain their code too.
    const auto ea = generate_ea(genome, default_request(Json{{"session_filter", "new_york"}, {"skip_monday_open", true}}));
    testing::expect_golden(std::string("ea_") + slug + ".mq5", ea);
  }
}

}  // namespace
}  // namespace torvik::exporters
