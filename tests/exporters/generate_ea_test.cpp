/*
 * Tests whole expert advisors: a strategy and a request go into generate_ea, and the returned MQL5
 * source is searched, compared or checked for structure. The tests first cover what is refused and
 * in which order, then the accepted limits, the cleaning of names and the handling of ids, and end
 * with sweeps over the shared family table. Most start from default_request and change a few
 * fields, so a result can be traced to the change. The golden comparison comes last and fixes the
 * full text, which the narrower tests leave open.
 */
#include "exporters/exporters.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "tests/exporters/ea_cases.hpp"
#include "tests/exporters/goldens.hpp"
#include "tests/exporters/mql5_structure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace torvik::exporters {
namespace {

using testing::default_request;
using testing::family_cases;

// Carries only the two required EMA parameters, so a fault in the request is the one thing that
// can stop it.
const Json kEma = {{"family", "EMA crossover"}, {"params", {{"fast", 12}, {"slow", 26}}}};
// Has no entry_conditions, so it would be refused on its own account. A risk or id message for it
// therefore shows that the request checks ran first.
const Json kModular = {{"architecture", "modular_gp"}, {"family", "Modular GP Strategy"}};

// Catches the invalid-value type alone. A type mismatch or missing key passes through and fails
// the test, so it cannot be mistaken for a refusal message.
std::string refusal(const Json& strategy, const EaRequest& request) {
  try {
    (void)generate_ea(strategy, request);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Out-of-range rows stand just past each limit, such as 0.0999 below 0.10 and 10.01 above 10. The
// NaN row matters because every ordered comparison with NaN is false: a check written as
// below-minimum or above-maximum would let it through.
TEST(GenerateEa, RefusesInTheOrderOfTheChecks) {
  const std::string risk = "Risk per trade must be between 0.10% and 2.00%";
  const std::string stop = "Stop-loss distance must be 1..1,000,000 points";
  const std::string rr = "Reward/risk must be between 0.5 and 10";
  const std::string spread = "Maximum spread must be a positive value in points";
  const std::string id = "Strategy id must be 1 to 64 letters, digits, '-' or '_'";
  const std::string family = "This strategy family has no MQL5 transpiler";
  struct Case {
    // Edits a fresh default request, so faults do not carry over from row to row.
    std::function<void(EaRequest&)> change;
    Json strategy;
    std::string message;
  } cases[] = {
      {[](EaRequest& r) { r.risk_percent = 0.0999; }, kEma, risk},
      {[](EaRequest& r) { r.risk_percent = 2.0001; }, kEma, risk},
      {[](EaRequest& r) { r.risk_percent = std::nan(""); }, kEma, risk},
      {[](EaRequest& r) { r.stop_loss_points = 0; }, kEma, stop},
      {[](EaRequest& r) { r.stop_loss_points = 1'000'001; }, kEma, stop},
      {[](EaRequest& r) { r.reward_risk = 0.49; }, kEma, rr},
      {[](EaRequest& r) { r.reward_risk = 10.01; }, kEma, rr},
      {[](EaRequest& r) { r.max_spread_points = 0; }, kEma, spread},
      {[](EaRequest& r) { r.max_spread_points = 1'000'001; }, kEma, spread},
      // The first failing check wins.
      {[](EaRequest& r) {
         // All five fields are wrong and the family is unknown as well, yet only the risk message
         // may appear.
         r.risk_percent = 9;
         r.stop_loss_points = 0;
         r.reward_risk = 0;
         r.max_spread_points = 0;
         r.strategy_id = "bad id";
       },
       Json{{"family", "none"}}, risk},
      {[](EaRequest& r) { r.max_spread_points = 0; r.strategy_id = ""; }, kEma, spread},
      // The risk checks and the id check cover modular genomes too, before any of their own.
      {[](EaRequest& r) { r.risk_percent = 5; }, kModular, risk},
      {[](EaRequest& r) { r.strategy_id = "abc\nvoid OnTick(){}"; }, kModular, id},
      {[](EaRequest&) {}, Json::object(), family},
      {[](EaRequest&) {}, Json{{"family", "ema crossover"}, {"params", {{"fast", 12}, {"slow", 26}}}}, family},
      {[](EaRequest&) {}, Json{{"family", 7}}, family},
      {[](EaRequest&) {}, Json{{"family", "Modular GP Strategy"}}, family},
  };
  for (const auto& c : cases) {
    EaRequest r = default_request();
    c.change(r);
    SCOPED_TRACE(c.message + " " + json::dumps(c.strategy));
    EXPECT_EQ(refusal(c.strategy, r), c.message);
  }
}

// The limits themselves are allowed, for all four numbers at both ends. The surrounding text is
// matched as one run, which also fixes the order of the inputs and two decimals for risk and
// reward, so 10 is written as 10.00.
TEST(GenerateEa, AcceptsTheBoundsAndWritesThemWithFixedDecimals) {
  EaRequest r = default_request();
  r.risk_percent = 0.1;
  r.stop_loss_points = 1;
  r.reward_risk = 0.5;
  r.max_spread_points = 1'000'000;
  std::string ea = generate_ea(kEma, r);
  EXPECT_NE(ea.find("\ninput double RiskPercent=0.10;\ninput int StopLossPoints=1;\ninput double RewardRisk=0.50;\n"
                    "input int MaxSpreadPoints=1000000;\n"),
            std::string::npos);
  r.risk_percent = 2.0;
  r.stop_loss_points = 1'000'000;
  r.reward_risk = 10;
  r.max_spread_points = 1;
  ea = generate_ea(kEma, r);
  EXPECT_NE(ea.find("\ninput double RiskPercent=2.00;\ninput int StopLossPoints=1000000;\ninput double RewardRisk=10.00;\n"
                    "input int MaxSpreadPoints=1;\n"),
            std::string::npos);
}

// The id is written into a one-line comment. A newline in it would end that comment, and the rest
// would be compiled as code, hence the narrow character set. Lengths 1 and 64 pass; 0 and 65 do
// not.
TEST(GenerateEa, StrategyIdsThatCannotBreakOutOfTheirComment) {
  for (const std::string& ok : std::vector<std::string>{"0123456789abcdef0123456789abcdef", "a", std::string(64, 'Z'), "run-7_B"}) {
    EaRequest r = default_request();
    r.strategy_id = ok;
    EXPECT_NE(generate_ea(kEma, r).find("\n// Strategy ID: " + ok + "\n"), std::string::npos) << ok;
  }
  // The last id is built with an explicit length of 3. From the bare literal the string would stop
  // at the zero byte and become "a", which is valid.
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "abc\n#include <x>", "with space", "caf\xc3\xa9", "a/b",
                                std::string("a\0b", 3)}) {
    EaRequest r = default_request();
    r.strategy_id = bad;
    EXPECT_EQ(refusal(kEma, r), "Strategy id must be 1 to 64 letters, digits, '-' or '_'") << bad;
  }
}

// Separates three failures by type: an argument of the wrong kind, a required parameter that is
// absent, and a value of the right place but unreadable content, such as the hour "x".
TEST(GenerateEa, ArgumentsOfTheWrongKindAndMissingParameters) {
  EaRequest r = default_request();
  EXPECT_THROW((void)generate_ea(Json::array({kEma}), r), TypeMismatchError);
  EXPECT_THROW((void)generate_ea("EMA crossover", r), TypeMismatchError);
  // Name and id can hold any JSON value, so a number compiles here and has to be refused when the
  // generator runs.
  r.name = 5;
  EXPECT_THROW((void)generate_ea(kEma, r), TypeMismatchError);
  r = default_request();
  r.strategy_id = 12345;
  EXPECT_THROW((void)generate_ea(kEma, r), TypeMismatchError);
  r = default_request();
  try {
    (void)generate_ea(Json{{"family", "EMA crossover"}, {"params", {{"fast", 12}}}}, r);
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "slow");
  }
  // Absent, null or empty params read as an empty mapping: the first parameter is missing.
  for (const Json& params : {Json(nullptr), Json::object(), Json::array()}) {
    try {
      (void)generate_ea(Json{{"family", "Supertrend (ATR trend)"}, {"params", params}}, r);
      ADD_FAILURE() << "no error";
    } catch (const MissingKeyError& e) {
      EXPECT_EQ(e.key(), "atr_period");
    }
  }
  // Text that is not empty is no substitute for a mapping, even when it looks like an assignment.
  EXPECT_THROW((void)generate_ea(Json{{"family", "EMA crossover"}, {"params", "fast=12"}}, r), TypeMismatchError);
  EXPECT_THROW((void)generate_ea(kEma, default_request(Json{{"friday_flat_hour", "x"}})), InvalidValueError);
}

// Output depends on the arguments alone, so a timestamp or random value in the text would break
// the first comparison. Writing out "all" and "UTC" must change nothing either, because they are
// the defaults.
TEST(GenerateEa, EqualArgumentsGiveIdenticalBytesAndNullFiltersEqualEmptyOnes) {
  const auto ea = generate_ea(kEma, default_request());
  EXPECT_EQ(generate_ea(kEma, default_request()), ea);
  EXPECT_EQ(generate_ea(kEma, default_request(Json::object())), ea);
  EXPECT_EQ(generate_ea(kEma, default_request(Json{{"session_filter", "all"}, {"data_timezone", "UTC"}})), ea);
  // The counterpart to the equalities above: it would fail if the filters were ignored altogether.
  EXPECT_NE(generate_ea(kEma, default_request(Json{{"session_filter", "london"}})), ea);
}

// Disallowed characters are dropped, not replaced, so a newline followed by '#' vanishes and joins
// the words around it. A name with nothing left falls back to a fixed one, and a long name is cut
// to 80 characters.
TEST(GenerateEa, NamesAreCleanedAndPlaceholderWordsInThemStayAsWritten) {
  struct Case {
    Json name;
    std::string line;
  } cases[] = {
      {"Gold: trend #2!", "// Strategy: Gold trend 2"},
      {"***", "// Strategy: TORVIK strategy"},
      {std::string(100, 'x'), "// Strategy: " + std::string(80, 'x')},
      {"line\n#property x", "// Strategy: lineproperty x"},
      // One pass over the template: a value is never scanned again.
      {"__ID__ and __SIGNAL__", "// Strategy: __ID__ and __SIGNAL__"},
  };
  for (const auto& c : cases) {
    EaRequest r = default_request();
    r.name = c.name;
    const auto ea = generate_ea(kEma, r);
    EXPECT_NE(ea.find("\n" + c.line + "\n"), std::string::npos) << c.line;
    // The prefix "// Strategy ID: " is 16 characters long, so the first occurrence of the id must
    // directly follow it. Had __ID__ in the name been replaced, the id would turn up earlier, in
    // the name's line.
    EXPECT_EQ(ea.find("0123456789abcdef0123456789abcdef"), ea.find("// Strategy ID: ") + 16);
    // The first and last occurrences must be the same one. The 1 makes up for the newline that
    // only the first search string includes.
    EXPECT_EQ(ea.find("\n// Strategy ID: "), ea.rfind("// Strategy ID: ") - 1);
  }
}

// Creation comes before the test of all handles, and a family without handles must get no test at
// all, since a condition with no terms would not compile.
TEST(GenerateEa, InitBlockTestsEveryCreatedHandleOnce) {
  const auto ema = testing::function_body(generate_ea(kEma, default_request()), "int OnInit()");
  EXPECT_NE(ema.find("   hFast=iMA(_Symbol,_Period,FastPeriod,0,MODE_EMA,PRICE_CLOSE);\n"
                     "   hSlow=iMA(_Symbol,_Period,SlowPeriod,0,MODE_EMA,PRICE_CLOSE);\n"
                     "   if(hFast==INVALID_HANDLE || hSlow==INVALID_HANDLE) return INIT_FAILED;\n"),
            std::string::npos)
      << ema;
  const Json supertrend = {{"family", "Supertrend (ATR trend)"}, {"params", {{"atr_period", 10}, {"multiplier", 3}}}};
  const auto ea = generate_ea(supertrend, default_request());
  EXPECT_EQ(testing::function_body(ea, "int OnInit()").find("INVALID_HANDLE"), std::string::npos);
  // Finding no character other than spaces and newlines means the body is empty: there is nothing
  // to release.
  EXPECT_EQ(testing::function_body(ea, "void OnDeinit(const int reason)").find_first_not_of(" \n"), std::string::npos);
}

// "all" wins over the sessions named beside it, so the London switch is written as false.
TEST(GenerateEa, FollowsResearchOnASessionListHoldingAll) {
  const auto ea = generate_ea(kEma, default_request(Json{{"session_filter", "london, all"}}));
  EXPECT_NE(ea.find("input bool UseLondonSession=false;"), std::string::npos);
}

// Every expert advisor the table makes passes the structure checks.
TEST(GenerateEa, StructureOfEveryFamilyParameterFilterAndName) {
  const Json filters[] = {nullptr,
                          {{"session_filter", "london,new_york"}, {"skip_friday", true}, {"data_timezone", "Asia/Tokyo"}},
                          {{"session_filter", "asia"}, {"skip_monday_open", true}, {"friday_flat_hour", 20}}};
  // The third name is full of brackets, quotes and comment openers. If they reached the source
  // uncleaned, they could unbalance the structure that is checked below.
  const Json names[] = {"Gold trend", "", "x{y}(z)[w]\"'// /*"};
  std::size_t checked = 0;
  for (const auto& c : family_cases()) {
    // The case's own parameters, and the same family with only its required ones at odd values.
    Json minimal = c.spec;
    const bool donchian = c.spec["family"] == "Donchian breakout";
    // Erasing a key that a family does not have does nothing, so one list serves all of them.
    for (const char* optional : {"slope_lookback", "rsi_period", "confirm_bars"}) minimal["params"].erase(optional);
    // Donchian's ADX parameters are optional too, but adx_period is required elsewhere, so it
    // cannot go in the list above. The 3 is only a whole-number placeholder that the next line
    // turns into 1.
    if (donchian) minimal["params"] = {{"period", 3}};
    // Keeps each value's kind while moving it to an odd size: whole numbers become 1 and fractions
    // 0.125. EMA + ADX thus runs with fast, slow and adx_period all 1 and min_adx 0.125.
    for (auto& [key, value] : minimal["params"].items()) value = value.is_number_integer() ? Json(1) : Json(0.125);
    for (const Json& spec : {c.spec, minimal}) {
      for (const auto& f : filters) {
        for (const auto& name : names) {
          EaRequest r = default_request(f);
          r.name = name;
          const auto ea = generate_ea(spec, r);
          const auto problems = testing::mql5_structure_problems(ea, 770013);
          // The streamed message is evaluated only when the expectation fails, so front() is not
          // called on an empty list.
          EXPECT_TRUE(problems.empty()) << c.slug << " " << json::dumps(spec) << ": " << problems.front();
          ++checked;
        }
      }
    }
  }
  // 11 families, 2 parameter sets, 3 filters and 3 names make 198 programs. The count keeps an
  // empty or shortened table from passing unnoticed.
  EXPECT_EQ(checked, 11u * 2 * 3 * 3);
}

// One whole expert advisor per family pins our text of the routines given in prose.
TEST(GenerateEa, WholeExpertAdvisorsMatchTheirReviewedGoldens) {
  // Session, Monday, Friday and time zone filters are all set, so their code is part of every
  // golden as well. A deliberate change to the shared template therefore alters all the golden
  // files at once.
  for (const auto& c : family_cases()) {
    const auto ea = generate_ea(c.spec, default_request(Json{{"session_filter", "london,new_york"},
                                                             {"skip_monday_open", true},
                                                             {"friday_flat_hour", 20},
                                                             {"data_timezone", "Europe/London"}}));
    testing::expect_golden("ea_" + c.slug + ".mq5", ea);
  }
}

}  // namespace
}  // namespace torvik::exporters
