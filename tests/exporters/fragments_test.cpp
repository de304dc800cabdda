/*
 * Compares the pieces of MQL5 text that go into an expert advisor with exact strings, without
 * generating a whole one. A family name and its parameters go into family_fragments, which returns
 * separate texts for inputs, handles, their creation and release, the signal and the ATR code. For
 * the ATR families the indicator handle must be gone and the program's own Wilder calculation
 * present, and that rewrite is also tested alone through with_wilder_atr on small made-up
 * fragments. Because the comparisons are literal, a changed space or line order in the generated
 * text fails here.
 */
#include "exporters/family_fragments.hpp"
#include "exporters/wilder_atr.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace torvik::exporters {
namespace {

using json::Json;

TEST(FamilyInputs, ValuesAreWrittenAsEachFamilyDeclaresThem) {
  // Rows that leave out a parameter pin its default, such as SlopeLookback 1 or AdxMinimum 15.0.
  // The two ATR impulse rows differ only in multiplier: when it is present its value 2 replaces
  // the threshold 1.5 in AtrThreshold.
  struct Case {
    const char* family;
    Json params;
    const char* inputs;
  } cases[] = {
      {"EMA crossover", {{"fast", 8.9}, {"slow", "26"}},
       "input int FastPeriod=8;\ninput int SlowPeriod=26;\ninput int SlopeLookback=1;"},
      {"EMA + ADX trend following", {{"fast", 20}, {"slow", 80}, {"adx_period", 10}, {"min_adx", 22.25}},
       "input int FastPeriod=20;\ninput int SlowPeriod=80;\ninput int AdxPeriod=10;\ninput double MinimumAdx=22.2;"},
      {"RSI mean reversion", {{"period", 14}, {"lower", 30.7}, {"upper", 70}},
       "input int RsiPeriod=14;\ninput double RsiLower=30;\ninput double RsiUpper=70;"},
      {"Bollinger breakout", {{"period", 20}, {"deviations", 2}},
       "input int BandPeriod=20;\ninput double BandDeviations=2.0;\ninput int RsiConfirmPeriod=14;"},
      {"Bollinger breakout", {{"period", 20}, {"deviations", 1.85}, {"rsi_period", 9}},
       "input int BandPeriod=20;\ninput double BandDeviations=1.85;\ninput int RsiConfirmPeriod=9;"},
      {"Donchian breakout", {{"period", 45}},
       "input int DonchianPeriod=45;\ninput int AdxPeriod=14;\ninput double AdxMinimum=15.0;"},
      {"Supertrend (ATR trend)", {{"atr_period", 10}, {"multiplier", 2.5}},
       "input int AtrPeriod=10;\ninput double AtrMultiplier=2.50;"},
      {"Keltner (ATR channel breakout)", {{"period", 20}, {"atr_period", 10}, {"multiplier", 1.8}},
       "input int BasisPeriod=20;\ninput int AtrPeriod=10;\ninput double AtrMultiplier=1.80;\ninput int SlopeLookback=1;"},
      {"Chandelier (ATR trend reversal)", {{"period", 18}, {"atr_period", 12}},
       "input int Lookback=18;\ninput int AtrPeriod=12;\ninput double AtrMultiplier=1.00;"},
      {"ATR impulse breakout", {{"atr_period", 14}, {"threshold", 1.5}},
       "input int AtrPeriod=14;\ninput double AtrThreshold=1.50;\ninput int ConfirmBars=1;"},
      {"ATR impulse breakout", {{"atr_period", 14}, {"threshold", 1.5}, {"multiplier", 2}},
       "input int AtrPeriod=14;\ninput double AtrThreshold=2.00;\ninput int ConfirmBars=1;"},
      {"ATR expansion range breakout", {{"period", 20}, {"atr_period", 14}, {"expansion", 1.1}},
       "input int Lookback=20;\ninput int AtrPeriod=14;\ninput double Expansion=1.10;"},
      {"ATR pullback continuation", {{"fast", 20}, {"slow", 50}, {"atr_period", 14}, {"depth", 0.8}},
       "input int FastPeriod=20;\ninput int SlowPeriod=50;\ninput int AtrPeriod=14;\ninput double PullbackDepth=0.80;"},
      // No range test: zero and negative periods are written as given.
      {"EMA crossover", {{"fast", 0}, {"slow", -5}},
       "input int FastPeriod=0;\ninput int SlowPeriod=-5;\ninput int SlopeLookback=1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + json::dumps(c.params));
    EXPECT_EQ(family_fragments(c.family, c.params).inputs, c.inputs);
  }
}

// A required parameter has no default, and the error must carry its key. With several absent, the
// key tells which is read first: an empty Chandelier mapping reports atr_period, not period.
TEST(FamilyInputs, MissingAndUnreadableParametersAreNamed) {
  struct Case {
    const char* family;
    Json params;
    const char* missing;
  } missing[] = {
      {"EMA crossover", {{"fast", 8}}, "slow"},
      {"Chandelier (ATR trend reversal)", Json::object(), "atr_period"},
      {"ATR expansion range breakout", {{"atr_period", 14}}, "period"},
      {"RSI mean reversion", {{"period", 14}, {"upper", 70}}, "lower"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.family);
    try {
      (void)family_fragments(c.family, c.params);
      // Without this line a call that throws nothing would pass the test unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const MissingKeyError& e) {
      EXPECT_EQ(e.key(), c.missing);
    }
  }
  EXPECT_THROW((void)family_fragments("EMA crossover", Json{{"fast", "fast"}, {"slow", 20}}), InvalidValueError);
  // Text must hold a whole number for an integer input: "8.5" is refused, although the number 8.9
  // is accepted and cut to 8.
  EXPECT_THROW((void)family_fragments("EMA crossover", Json{{"fast", "8.5"}, {"slow", 20}}), InvalidValueError);
  // Null counts as a value of the wrong type here, neither as an absent key nor as a request for
  // the default of 1.00 that Chandelier uses.
  EXPECT_THROW((void)family_fragments("Supertrend (ATR trend)", Json{{"atr_period", 10}, {"multiplier", nullptr}}),
               TypeMismatchError);
}

// Handles keep one order in declaration, creation and release. Multi-line pieces have no indent on
// their first line and three spaces on later ones, since the template supplies the first indent
// where it inserts them.
TEST(FamilyHandles, DeclaredCreatedAndReleasedInOneOrder) {
  const auto f = family_fragments("EMA crossover", Json{{"fast", 12}, {"slow", 26}});
  EXPECT_EQ(f.handles, "int hFast=INVALID_HANDLE;\nint hSlow=INVALID_HANDLE;");
  EXPECT_EQ(f.handle_code,
            "hFast=iMA(_Symbol,_Period,FastPeriod,0,MODE_EMA,PRICE_CLOSE);\n"
            "   hSlow=iMA(_Symbol,_Period,SlowPeriod,0,MODE_EMA,PRICE_CLOSE);");
  EXPECT_EQ(f.release_code,
            "if(hFast!=INVALID_HANDLE) IndicatorRelease(hFast);\n   if(hSlow!=INVALID_HANDLE) IndicatorRelease(hSlow);");
  EXPECT_EQ(f.atr_code, "");

  const auto b = family_fragments("Bollinger breakout", Json{{"period", 20}, {"deviations", 2.0}});
  EXPECT_EQ(b.handle_code,
            "hBands=iBands(_Symbol,_Period,BandPeriod,0,BandDeviations,PRICE_CLOSE);\n"
            "   hRsi=iRSI(_Symbol,_Period,RsiConfirmPeriod,PRICE_CLOSE);");
  const auto a = family_fragments("EMA + ADX trend following",
                                  Json{{"fast", 20}, {"slow", 80}, {"adx_period", 10}, {"min_adx", 22}});
  EXPECT_NE(a.handle_code.find("\n   hAdx=iADXWilder(_Symbol,_Period,AdxPeriod);"), std::string::npos);
}

// Runs over every genetic family, then looks closely at three ATR families that are left with no
// handle, one handle and two handles after the rewrite.
TEST(FamilyHandles, TheVolatilityFamiliesUseTheirOwnAtr) {
  // One mapping holds the required parameters of all the families in the loop, so a single object
  // serves each call. A new family with another required key would throw a missing-key error until
  // that key is added here.
  const Json p = {{"period", 20},     {"atr_period", 14}, {"multiplier", 2.0}, {"threshold", 1.3},
                  {"expansion", 1.1}, {"fast", 20},       {"slow", 50},        {"depth", 0.8},
                  {"lower", 30},      {"upper", 70},      {"deviations", 2.0}, {"adx_period", 14},
                  {"min_adx", 20.0}};
  for (const auto family : families::GENETIC_FAMILIES) {
    SCOPED_TRACE(family);
    const auto f = family_fragments(family, p);
    // The family name alone decides what is expected, so an ATR family must have "ATR" in its name
    // and other families must not.
    const bool atr_family = family.find("ATR") != std::string_view::npos;
    EXPECT_EQ(f.atr_code.empty(), !atr_family);
    for (const auto* piece : {&f.handles, &f.handle_code, &f.release_code, &f.signal_code}) {
      // The word boundaries make this match the identifier hAtr alone, not a longer name that
      // contains it.
      EXPECT_FALSE(std::regex_search(*piece, std::regex("\\bhAtr\\b"))) << *piece;
    }
    if (!atr_family) continue;
    EXPECT_EQ(f.atr_code, wilder_atr_code());
    // A result of 0 from rfind with start position 0 means the text begins with this line. The
    // refresh has to come first because AtrValue reads the array without filling it.
    EXPECT_EQ(f.signal_code.rfind("\n   if(!RefreshAtr()) return 0;\n", 0), 0u) << f.signal_code;
    EXPECT_NE(f.signal_code.find("AtrValue("), std::string::npos);
  }
  const auto supertrend = family_fragments("Supertrend (ATR trend)", p);
  // Supertrend's ATR was its only handle, so all three pieces end up empty, with no stray newline
  // or separator left behind.
  EXPECT_EQ(supertrend.handles + supertrend.handle_code + supertrend.release_code, "");
  const auto keltner = family_fragments("Keltner (ATR channel breakout)", p);
  EXPECT_EQ(keltner.handles, "int hBasis=INVALID_HANDLE;");
  EXPECT_EQ(keltner.handle_code, "hBasis=iMA(_Symbol,_Period,BasisPeriod,0,MODE_EMA,PRICE_CLOSE);");
  EXPECT_EQ(keltner.release_code, "if(hBasis!=INVALID_HANDLE) IndicatorRelease(hBasis);");
  const auto pullback = family_fragments("ATR pullback continuation", p);
  EXPECT_EQ(pullback.handle_code,
            "hFast=iMA(_Symbol,_Period,FastPeriod,0,MODE_EMA,PRICE_CLOSE);\n"
            "   hSlow=iMA(_Symbol,_Period,SlowPeriod,0,MODE_EMA,PRICE_CLOSE);");
}

TEST(FamilyHandles, TheRewriteLeavesOtherFamiliesAlone) {
  // The fields are filled by position: inputs, handles, handle code, release code, signal code,
  // ATR code. Reordering the struct would silently move these strings. No hAtr occurs here, so the
  // rewrite has nothing to replace.
  FamilyFragments plain{"input int X=1;", "int hX=INVALID_HANDLE;", "hX=iMA(x);", "release", "\n   return 0;", ""};
  const auto same = with_wilder_atr(plain);
  EXPECT_EQ(same.signal_code, plain.signal_code);
  EXPECT_EQ(same.atr_code, "");
  // The ATR lines stand last in each piece, so removing them must also remove the newline and
  // indent before them. The two reads use different shift expressions to show that the argument is
  // carried over and not fixed.
  FamilyFragments atr{"", "int hA=INVALID_HANDLE;\nint hAtr=INVALID_HANDLE;", "hA=iMA(x);\n   hAtr=iATR(y);",
                      "if(hA) R(hA);\n   if(hAtr) R(hAtr);", "\n   return ReadValue(hAtr,0,s+1)>ReadValue(hAtr,0,2);", ""};
  const auto moved = with_wilder_atr(atr);
  EXPECT_EQ(moved.handles, "int hA=INVALID_HANDLE;");
  EXPECT_EQ(moved.handle_code, "hA=iMA(x);");
  EXPECT_EQ(moved.release_code, "if(hA) R(hA);");
  // ReadValue(hAtr,0,s+1) becomes AtrValue(s+1): the handle and buffer number go, the shift stays.
  // The refresh line appears once although there are two reads.
  EXPECT_EQ(moved.signal_code, "\n   if(!RefreshAtr()) return 0;\n   return AtrValue(s+1)>AtrValue(2);");
}

TEST(WilderAtrTexts, TheLabelNamesFiveIdentifiersAndThePeriodIsWhole) {
  // All four spellings must give the same period, with 14.9 cut to 14 rather than rounded to 15.
  for (const Json& period : {Json(14), Json(14.0), Json("14"), Json(14.9)}) {
    SCOPED_TRACE(json::dumps(period));
    const std::string block = wilder_atr_block("ExitSlTp", period);
    EXPECT_EQ(block.rfind("\ninput int ExitSlTpAtrPeriod=14;\ndouble gExitSlTpAtr[];\ndatetime gExitSlTpAtrStamp=0;\n", 0),
              0u)
        << block;
    EXPECT_NE(block.find("\nbool RefreshExitSlTpAtr()\n"), std::string::npos);
    // Unlike the family's AtrValue, the labelled value function refreshes by itself, so its
    // callers need no refresh beforehand. A failed refresh yields EMPTY_VALUE.
    EXPECT_NE(block.find("\ndouble ExitSlTpAtrValue(const int shift)\n  {\n   if(!RefreshExitSlTpAtr()) return EMPTY_VALUE;"),
              std::string::npos);
  }
  // Two labels share no identifier.
  const std::string a = wilder_atr_block("ExitSlTp", 14);
  const std::string b = wilder_atr_block("Entry2St", 10);
  // Checked in both directions, because blocks with different labels may stand in one program,
  // where a shared global or function name would be a duplicate definition.
  EXPECT_EQ(b.find("ExitSlTp"), std::string::npos);
  EXPECT_EQ(a.find("Entry2St"), std::string::npos);
  EXPECT_THROW((void)wilder_atr_block("X", "fourteen"), InvalidValueError);

  const std::string& family = wilder_atr_code();
  EXPECT_EQ(family.rfind("\n// Wilder (RMA) ATR, matching the research engine. Index = bar shift (1 = last closed bar).\n"
                         "double gAtr[];\ndatetime gAtrStamp=0;\n",
                         0),
            0u);
  // The family's value function reads the array only; its signal body refreshes first.
  EXPECT_NE(family.find("\ndouble AtrValue(const int shift)\n  {\n   if(shift<1"), std::string::npos);
}

}  // namespace
}  // namespace torvik::exporters
