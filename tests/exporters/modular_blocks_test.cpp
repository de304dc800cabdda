/*
 * Pins the MQL5 text fragments that modular_gp_entry_block returns for a block's position, kind
 * and JSON parameters. The table kCases pairs parameters with the expected declarations, setup,
 * release lines and conditions, and one loop compares them at position 2, so the block's own names
 * contain Entry2. Two further tests cover the helper functions carried in atr_blocks and the
 * exceptions for unknown kinds, absent keys and values that do not convert. The generated code is
 * never run here: field comparisons are on exact text, so even a change of spacing or operand
 * order fails them.
 */
#include "exporters/modular_blocks.hpp"

#include "engine/errors/errors.hpp"
#include "exporters/wilder_atr.hpp"
#include "tests/exporters/modular_cases.hpp"

#include <gtest/gtest.h>

namespace torvik::exporters {
namespace {

using json::Json;

// Ends every line with a newline, the last one included, so {"a", "b"} becomes "a\nb\n" and an
// empty list becomes "". That is why the table can demand "no lines at all" with an empty string.
std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& l : v) out += l + "\n";
  return out;
}

// The fields of each kind, written from the block templates, for the block at position 2.
struct Case {
  // Passed on as written, and matched by the exporter with regard to case. Several rows share a
  // kind and differ only in mode or shift.
  const char* kind;
  // Rows without a "shift" key expect the text for shift 1. Numbers are given as integers or
  // doubles on purpose, to show that both convert to the type of the input line.
  Json params;
  // Neither the shift nor an atr_period shows up among the inputs. The shift is written into the
  // conditions as a literal, and the ATR period goes into the helper text, which the test of
  // atr_blocks checks.
  const char* inputs;
  // Holds the block's global variables, not only indicator handles: supertrend_state declares a
  // direction array and a time stamp here. An empty string requires that nothing is declared,
  // whereas nullptr skips the comparison.
  const char* handles;
  // One assignment for each declared handle, passing the input variables and not the literal
  // numbers, so that a changed input reaches the indicator.
  const char* handle_init;
  // Each release is guarded by a test against INVALID_HANDLE, since a handle whose creation failed
  // must not be released.
  const char* release;
  // Required in each row, because the conditions are compared without a null check. Bars count
  // back from the shift: a cross at shift 2 compares bars 2 and 3, a slope of 3 bars at shift 2
  // compares bars 2 and 5, and the Donchian range at shift 2 starts at bar 3, which keeps the
  // signal bar out of its own range.
  const char* long_condition;
  // The mirror of the long side, with one exception: atr_volatility_expansion has the same text on
  // both sides, because it tests only the size of the ATR and gives no direction. For rsi_level
  // the mirrored threshold is 100.0 minus the level, so a level of 30 becomes 70.
  const char* short_condition;
};

// The order of rows matters where a field is nullptr, since such a row relies on an earlier row of
// its kind to check that field. Some rows also fix conversions: a slow period of 26.7 is cut to
// 26, a level of 30.25 prints with one decimal as 30.2, and a multiplier of 3 prints as 3.00. The
// mode "Momentum" with a capital letter is not recognized and gives the same conditions as a row
// without a mode.
const Case kCases[] = {
    {"ema_cross", {{"fast", 12.0}, {"slow", 26.7}},
     "input int Entry2Fast=12;\ninput int Entry2Slow=26;\n",
     "int hEntry2Fast=INVALID_HANDLE;\nint hEntry2Slow=INVALID_HANDLE;\n",
     "hEntry2Fast=iMA(_Symbol,_Period,Entry2Fast,0,MODE_EMA,PRICE_CLOSE);\n"
     "hEntry2Slow=iMA(_Symbol,_Period,Entry2Slow,0,MODE_EMA,PRICE_CLOSE);\n",
     "if(hEntry2Fast!=INVALID_HANDLE) IndicatorRelease(hEntry2Fast);\n"
     "if(hEntry2Slow!=INVALID_HANDLE) IndicatorRelease(hEntry2Slow);\n",
     "(ReadValue(hEntry2Fast,0,1)>ReadValue(hEntry2Slow,0,1)&&ReadValue(hEntry2Fast,0,2)<=ReadValue(hEntry2Slow,0,2))",
     "(ReadValue(hEntry2Fast,0,1)<ReadValue(hEntry2Slow,0,1)&&ReadValue(hEntry2Fast,0,2)>=ReadValue(hEntry2Slow,0,2))"},
    {"ema_cross", {{"fast", 12}, {"slow", 26}, {"shift", 2}},
     "input int Entry2Fast=12;\ninput int Entry2Slow=26;\n", nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Fast,0,2)>ReadValue(hEntry2Slow,0,2)&&ReadValue(hEntry2Fast,0,3)<=ReadValue(hEntry2Slow,0,3))",
     "(ReadValue(hEntry2Fast,0,2)<ReadValue(hEntry2Slow,0,2)&&ReadValue(hEntry2Fast,0,3)>=ReadValue(hEntry2Slow,0,3))"},
    {"price_vs_ema", {{"period", 20}, {"slope_bars", 3}, {"shift", 2}},
     "input int Entry2Period=20;\ninput int Entry2SlopeBars=3;\n", "int hEntry2Ema=INVALID_HANDLE;\n",
     "hEntry2Ema=iMA(_Symbol,_Period,Entry2Period,0,MODE_EMA,PRICE_CLOSE);\n",
     "if(hEntry2Ema!=INVALID_HANDLE) IndicatorRelease(hEntry2Ema);\n",
     "(iClose(_Symbol,_Period,2)>ReadValue(hEntry2Ema,0,2)&&ReadValue(hEntry2Ema,0,2)>ReadValue(hEntry2Ema,0,5))",
     "(iClose(_Symbol,_Period,2)<ReadValue(hEntry2Ema,0,2)&&ReadValue(hEntry2Ema,0,2)<ReadValue(hEntry2Ema,0,5))"},
    {"supertrend_state", {{"multiplier", 3}, {"atr_period", 10}}, "input double Entry2AtrMultiplier=3.00;\n",
     "int gEntry2Dir[];\ndatetime gEntry2Stamp=0;\n", "", "", "(Entry2Direction(1)==1)", "(Entry2Direction(1)==-1)"},
    {"rsi_level", {{"period", 14}, {"level", 30}}, "input int Entry2Period=14;\ninput double Entry2Level=30.0;\n",
     "int hEntry2Rsi=INVALID_HANDLE;\n", "hEntry2Rsi=iRSI(_Symbol,_Period,Entry2Period,PRICE_CLOSE);\n",
     "if(hEntry2Rsi!=INVALID_HANDLE) IndicatorRelease(hEntry2Rsi);\n", "(ReadValue(hEntry2Rsi,0,1)<Entry2Level)",
     "(ReadValue(hEntry2Rsi,0,1)>(100.0-Entry2Level))"},
    {"rsi_level", {{"period", 14}, {"level", 30.25}, {"mode", "momentum"}, {"shift", 2}},
     "input int Entry2Period=14;\ninput double Entry2Level=30.2;\n", nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Rsi,0,2)>(100.0-Entry2Level))", "(ReadValue(hEntry2Rsi,0,2)<Entry2Level)"},
    {"rsi_level", {{"period", 14}, {"level", 30}, {"mode", "Momentum"}}, nullptr, nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Rsi,0,1)<Entry2Level)", "(ReadValue(hEntry2Rsi,0,1)>(100.0-Entry2Level))"},
    // MACD comes from the block's own helper (no handle); both lines must exist.
    {"macd_signal_cross", {{"fast", 12}, {"slow", 26}, {"signal", 9}},
     "input int Entry2Fast=12;\ninput int Entry2Slow=26;\ninput int Entry2Signal=9;\n", "", "", "",
     "(Entry2MacdMain(1)!=EMPTY_VALUE&&Entry2MacdSignal(1)!=EMPTY_VALUE&&Entry2MacdMain(1)>Entry2MacdSignal(1)&&"
     "(Entry2MacdMain(1)-Entry2MacdSignal(1))>0)",
     "(Entry2MacdMain(1)!=EMPTY_VALUE&&Entry2MacdSignal(1)!=EMPTY_VALUE&&Entry2MacdMain(1)<Entry2MacdSignal(1)&&"
     "(Entry2MacdMain(1)-Entry2MacdSignal(1))<0)"},
    {"stochastic_cross", {{"k_period", 14}, {"d_period", 3}, {"oversold", 20}, {"shift", 2}},
     "input int Entry2KPeriod=14;\ninput int Entry2DPeriod=3;\ninput double Entry2Oversold=20.0;\n",
     "int hEntry2Stoch=INVALID_HANDLE;\n",
     "hEntry2Stoch=iStochastic(_Symbol,_Period,Entry2KPeriod,Entry2DPeriod,1,MODE_SMA,STO_LOWHIGH);\n",
     "if(hEntry2Stoch!=INVALID_HANDLE) IndicatorRelease(hEntry2Stoch);\n",
     "(ReadValue(hEntry2Stoch,0,2)>ReadValue(hEntry2Stoch,1,2)&&ReadValue(hEntry2Stoch,0,2)<(100.0-Entry2Oversold))",
     "(ReadValue(hEntry2Stoch,0,2)<ReadValue(hEntry2Stoch,1,2)&&ReadValue(hEntry2Stoch,0,2)>Entry2Oversold)"},
    {"adx_trend_filter", {{"period", 14}, {"min_adx", 22.5}},
     "input int Entry2Period=14;\ninput double Entry2MinAdx=22.5;\n", "int hEntry2Adx=INVALID_HANDLE;\n",
     "hEntry2Adx=iADXWilder(_Symbol,_Period,Entry2Period);\n",
     "if(hEntry2Adx!=INVALID_HANDLE) IndicatorRelease(hEntry2Adx);\n",
     "(ReadValue(hEntry2Adx,0,1)>=Entry2MinAdx&&ReadValue(hEntry2Adx,1,1)>ReadValue(hEntry2Adx,2,1))",
     "(ReadValue(hEntry2Adx,0,1)>=Entry2MinAdx&&ReadValue(hEntry2Adx,2,1)>ReadValue(hEntry2Adx,1,1))"},
    {"bollinger_band_signal", {{"period", 20}, {"deviations", 2}},
     "input int Entry2Period=20;\ninput double Entry2Deviations=2.00;\n", "int hEntry2Bands=INVALID_HANDLE;\n",
     "hEntry2Bands=iBands(_Symbol,_Period,Entry2Period,0,Entry2Deviations,PRICE_CLOSE);\n",
     "if(hEntry2Bands!=INVALID_HANDLE) IndicatorRelease(hEntry2Bands);\n",
     "(iClose(_Symbol,_Period,1)>ReadValue(hEntry2Bands,1,1))", "(iClose(_Symbol,_Period,1)<ReadValue(hEntry2Bands,2,1))"},
    {"bollinger_band_signal", {{"period", 20}, {"deviations", 2}, {"mode", "reversion"}, {"shift", 2}}, nullptr,
     nullptr, nullptr, nullptr,
     "(iClose(_Symbol,_Period,3)<ReadValue(hEntry2Bands,2,3)&&iClose(_Symbol,_Period,2)>ReadValue(hEntry2Bands,2,2))",
     "(iClose(_Symbol,_Period,3)>ReadValue(hEntry2Bands,1,3)&&iClose(_Symbol,_Period,2)<ReadValue(hEntry2Bands,1,2))"},
    {"donchian_channel_breakout", {{"period", 20}, {"shift", 2}}, "input int Entry2Period=20;\n", "", "", "",
     "(iClose(_Symbol,_Period,2)>iHigh(_Symbol,_Period,iHighest(_Symbol,_Period,MODE_HIGH,Entry2Period,3)))",
     "(iClose(_Symbol,_Period,2)<iLow(_Symbol,_Period,iLowest(_Symbol,_Period,MODE_LOW,Entry2Period,3)))"},
    {"atr_volatility_expansion", {{"ma_period", 10}, {"ratio", 1.2}, {"atr_period", 14}},
     "input int Entry2MaPeriod=10;\ninput double Entry2Ratio=1.20;\n", "", "", "",
     "(Entry2VolAtrValue(1)!=EMPTY_VALUE&&Entry2VolRefAtr(1)!=EMPTY_VALUE&&Entry2VolAtrValue(1)>Entry2VolRefAtr(1)*Entry2Ratio)",
     "(Entry2VolAtrValue(1)!=EMPTY_VALUE&&Entry2VolRefAtr(1)!=EMPTY_VALUE&&Entry2VolAtrValue(1)>Entry2VolRefAtr(1)*Entry2Ratio)"},
    {"bar_range_breakout", {{"body_atr_mult", 0.5}, {"atr_period", 14}, {"shift", 2}},
     "input double Entry2BodyAtrMult=0.50;\n", "", "", "",
     "(Entry2BarAtrValue(2)!=EMPTY_VALUE&&(iClose(_Symbol,_Period,2)-iOpen(_Symbol,_Period,2))>Entry2BarAtrValue(2)*"
     "Entry2BodyAtrMult&&iClose(_Symbol,_Period,2)>iHigh(_Symbol,_Period,3))",
     "(Entry2BarAtrValue(2)!=EMPTY_VALUE&&(iOpen(_Symbol,_Period,2)-iClose(_Symbol,_Period,2))>Entry2BarAtrValue(2)*"
     "Entry2BodyAtrMult&&iClose(_Symbol,_Period,2)<iLow(_Symbol,_Period,3))"},
    // The other shift of each kind (fields as above).
    {"price_vs_ema", {{"period", 20}, {"slope_bars", 3}}, nullptr, nullptr, nullptr, nullptr,
     "(iClose(_Symbol,_Period,1)>ReadValue(hEntry2Ema,0,1)&&ReadValue(hEntry2Ema,0,1)>ReadValue(hEntry2Ema,0,4))",
     "(iClose(_Symbol,_Period,1)<ReadValue(hEntry2Ema,0,1)&&ReadValue(hEntry2Ema,0,1)<ReadValue(hEntry2Ema,0,4))"},
    {"supertrend_state", {{"multiplier", 3}, {"atr_period", 10}, {"shift", 2}}, nullptr, nullptr, nullptr, nullptr,
     "(Entry2Direction(2)==1)", "(Entry2Direction(2)==-1)"},
    {"rsi_level", {{"period", 14}, {"level", 30}, {"shift", 2}}, nullptr, nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Rsi,0,2)<Entry2Level)", "(ReadValue(hEntry2Rsi,0,2)>(100.0-Entry2Level))"},
    {"rsi_level", {{"period", 14}, {"level", 30}, {"mode", "momentum"}}, nullptr, nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Rsi,0,1)>(100.0-Entry2Level))", "(ReadValue(hEntry2Rsi,0,1)<Entry2Level)"},
    {"macd_signal_cross", {{"fast", 12}, {"slow", 26}, {"signal", 9}, {"shift", 2}}, nullptr, "", "", "",
     "(Entry2MacdMain(2)!=EMPTY_VALUE&&Entry2MacdSignal(2)!=EMPTY_VALUE&&Entry2MacdMain(2)>Entry2MacdSignal(2)&&"
     "(Entry2MacdMain(2)-Entry2MacdSignal(2))>0)",
     "(Entry2MacdMain(2)!=EMPTY_VALUE&&Entry2MacdSignal(2)!=EMPTY_VALUE&&Entry2MacdMain(2)<Entry2MacdSignal(2)&&"
     "(Entry2MacdMain(2)-Entry2MacdSignal(2))<0)"},
    {"stochastic_cross", {{"k_period", 14}, {"d_period", 3}, {"oversold", 20}}, nullptr, nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Stoch,0,1)>ReadValue(hEntry2Stoch,1,1)&&ReadValue(hEntry2Stoch,0,1)<(100.0-Entry2Oversold))",
     "(ReadValue(hEntry2Stoch,0,1)<ReadValue(hEntry2Stoch,1,1)&&ReadValue(hEntry2Stoch,0,1)>Entry2Oversold)"},
    {"adx_trend_filter", {{"period", 14}, {"min_adx", 22.5}, {"shift", 2}}, nullptr, nullptr, nullptr, nullptr,
     "(ReadValue(hEntry2Adx,0,2)>=Entry2MinAdx&&ReadValue(hEntry2Adx,1,2)>ReadValue(hEntry2Adx,2,2))",
     "(ReadValue(hEntry2Adx,0,2)>=Entry2MinAdx&&ReadValue(hEntry2Adx,2,2)>ReadValue(hEntry2Adx,1,2))"},
    {"bollinger_band_signal", {{"period", 20}, {"deviations", 2}, {"mode", "breakout"}, {"shift", 2}}, nullptr, nullptr,
     nullptr, nullptr, "(iClose(_Symbol,_Period,2)>ReadValue(hEntry2Bands,1,2))",
     "(iClose(_Symbol,_Period,2)<ReadValue(hEntry2Bands,2,2))"},
    {"bollinger_band_signal", {{"period", 20}, {"deviations", 2}, {"mode", "reversion"}}, nullptr, nullptr, nullptr,
     nullptr,
     "(iClose(_Symbol,_Period,2)<ReadValue(hEntry2Bands,2,2)&&iClose(_Symbol,_Period,1)>ReadValue(hEntry2Bands,2,1))",
     "(iClose(_Symbol,_Period,2)>ReadValue(hEntry2Bands,1,2)&&iClose(_Symbol,_Period,1)<ReadValue(hEntry2Bands,1,1))"},
    {"donchian_channel_breakout", {{"period", 20}}, nullptr, nullptr, nullptr, nullptr,
     "(iClose(_Symbol,_Period,1)>iHigh(_Symbol,_Period,iHighest(_Symbol,_Period,MODE_HIGH,Entry2Period,2)))",
     "(iClose(_Symbol,_Period,1)<iLow(_Symbol,_Period,iLowest(_Symbol,_Period,MODE_LOW,Entry2Period,2)))"},
    {"atr_volatility_expansion", {{"ma_period", 10}, {"ratio", 1.2}, {"atr_period", 14}, {"shift", 2}}, nullptr, nullptr,
     nullptr, nullptr,
     "(Entry2VolAtrValue(2)!=EMPTY_VALUE&&Entry2VolRefAtr(2)!=EMPTY_VALUE&&Entry2VolAtrValue(2)>Entry2VolRefAtr(2)*Entry2Ratio)",
     "(Entry2VolAtrValue(2)!=EMPTY_VALUE&&Entry2VolRefAtr(2)!=EMPTY_VALUE&&Entry2VolAtrValue(2)>Entry2VolRefAtr(2)*Entry2Ratio)"},
    {"bar_range_breakout", {{"body_atr_mult", 0.5}, {"atr_period", 14}}, nullptr, nullptr, nullptr, nullptr,
     "(Entry2BarAtrValue(1)!=EMPTY_VALUE&&(iClose(_Symbol,_Period,1)-iOpen(_Symbol,_Period,1))>Entry2BarAtrValue(1)*"
     "Entry2BodyAtrMult&&iClose(_Symbol,_Period,1)>iHigh(_Symbol,_Period,2))",
     "(Entry2BarAtrValue(1)!=EMPTY_VALUE&&(iOpen(_Symbol,_Period,1)-iClose(_Symbol,_Period,1))>Entry2BarAtrValue(1)*"
     "Entry2BodyAtrMult&&iClose(_Symbol,_Period,1)<iLow(_Symbol,_Period,2))"},
};

// Generates each row's block once and compares it field by field. The expectations are nonfatal,
// so one wrong field does not hide the others or the rows after it.
TEST(ModularEntryBlocks, EveryKindInEachModeAtShiftOneAndTwo) {
  for (const auto& c : kCases) {
    // The kind alone would not identify a failing row, as kinds repeat, so the parameters are part
    // of the trace.
    SCOPED_TRACE(std::string(c.kind) + " " + json::dumps(c.params));
    // The position 2 supplies the digit in Entry2 and must agree with the names spelled out in the
    // table.
    const auto code = modular_gp_entry_block(2, c.kind, c.params);
    // A null expectation is the same field as the row above shows.
    const auto expect_lines = [](const std::vector<std::string>& got, const char* want) {
      // Only nullptr skips the check. An empty string is still compared and fails as soon as the
      // block returns a line.
      if (want != nullptr) {
        EXPECT_EQ(lines(got), want);
      }
    };
    expect_lines(code.inputs, c.inputs);
    expect_lines(code.handles, c.handles);
    expect_lines(code.handle_init, c.handle_init);
    expect_lines(code.release, c.release);
    EXPECT_EQ(code.long_condition, c.long_condition);
    EXPECT_EQ(code.short_condition, c.short_condition);
  }
}

// Looks at atr_blocks, which the table above leaves out: how many helper texts a kind brings, in
// which order, and under which label.
TEST(ModularEntryBlocks, HelperTextsCarryTheBlocksLabel) {
  // The fractional period 14.9 is cut to 14, which shows in the helper expected below.
  const auto st = modular_gp_entry_block(1, "supertrend_state", Json{{"multiplier", 2.0}, {"atr_period", 14.9}});
  // A fatal assertion, because the lines below index both elements.
  ASSERT_EQ(st.atr_blocks.size(), 2u);
  // The expected text comes from wilder_atr_block itself, so this checks the label, the period and
  // the place in the list, not the ATR formula.
  EXPECT_EQ(st.atr_blocks[0], wilder_atr_block("Entry1St", 14));
  EXPECT_NE(st.atr_blocks[1].find("\nvoid RefreshEntry1Supertrend()\n"), std::string::npos);
  // Takes everything from the last line that starts with "int " to the end of the text, so this
  // function must also come last. For a shift below 1 or beyond the array it returns 0, which
  // equals neither 1 nor -1, and then neither the long nor the short condition holds.
  EXPECT_EQ(st.atr_blocks[1].substr(st.atr_blocks[1].rfind("\nint ") + 1),
            "int Entry1Direction(const int shift) { RefreshEntry1Supertrend(); if(shift<1 || "
            "shift>=ArraySize(gEntry1Dir)) return 0; return gEntry1Dir[shift]; }\n");
  // A period given as the string "7" is accepted and becomes the number 7.
  const auto vol = modular_gp_entry_block(3, "atr_volatility_expansion", Json{{"ma_period", 5}, {"ratio", 1}, {"atr_period", "7"}});
  ASSERT_EQ(vol.atr_blocks.size(), 2u);
  EXPECT_EQ(vol.atr_blocks[0], wilder_atr_block("Entry3Vol", 7));
  EXPECT_NE(vol.atr_blocks[1].find("\ndouble Entry3VolRefAtr(const int shift)\n"), std::string::npos);
  const auto bar = modular_gp_entry_block(2, "bar_range_breakout", Json{{"body_atr_mult", 1}, {"atr_period", 9}});
  // Comparing whole vectors also proves that this kind adds no second helper.
  EXPECT_EQ(bar.atr_blocks, std::vector<std::string>{wilder_atr_block("Entry2Bar", 9)});
  const auto macd = modular_gp_entry_block(1, "macd_signal_cross", Json{{"fast", 12}, {"slow", 26}, {"signal", 9}});
  ASSERT_EQ(macd.atr_blocks.size(), 1u);
  EXPECT_NE(macd.atr_blocks[0].find("\nbool RefreshEntry1Macd()\n"), std::string::npos);
  // The MACD lines are computed by the block's own text, so the terminal's indicator function must
  // not appear in it.
  EXPECT_EQ(macd.atr_blocks[0].find("iMACD"), std::string::npos);
  // This kind reads highs, lows and closes directly from the price series and therefore needs no
  // globals, setup, release or helper.
  const auto donchian = modular_gp_entry_block(1, "donchian_channel_breakout", Json{{"period", 20}});
  EXPECT_TRUE(donchian.handles.empty() && donchian.handle_init.empty() && donchian.release.empty() &&
              donchian.atr_blocks.empty());
  // One kind at positions 1 and 3 shares no identifier.
  const auto first = modular_gp_entry_block(1, "supertrend_state", Json{{"multiplier", 2.0}, {"atr_period", 14}});
  // A genome may repeat a kind, and both copies then land in one program, where equal global names
  // would clash. The label has to keep them apart in the helpers as well as in the declarations.
  const auto third = modular_gp_entry_block(3, "supertrend_state", Json{{"multiplier", 2.0}, {"atr_period", 14}});
  for (const auto& text : third.atr_blocks) EXPECT_EQ(text.find("Entry1"), std::string::npos);
  EXPECT_EQ(lines(first.handles).find("Entry3"), std::string::npos);
}

// Separates the two kinds of refusal: MissingKeyError names an absent key, while InvalidValueError
// covers unknown kinds and values that do not convert.
TEST(ModularEntryBlocks, RefusalsAndReadingOrder) {
  // Names must match exactly: another case, a hyphen for the underscore and the empty string are
  // refused, and so is the name of an order block, which is valid elsewhere in a genome but not as
  // an entry.
  for (const char* unknown : {"EMA_CROSS", "ema-cross", "", "order_market_next_open"}) {
    try {
      (void)modular_gp_entry_block(1, unknown, Json{{"fast", 1}, {"slow", 2}});
      ADD_FAILURE() << unknown;
    } catch (const InvalidValueError& e) {
      // The name is repeated unchanged in the message, so for the empty string the message ends
      // after the colon and space.
      EXPECT_EQ(std::string(e.what()), "Unknown modular_gp entry block: " + std::string(unknown));
    }
  }
  // The shift is read first, even for an unknown kind.
  EXPECT_THROW((void)modular_gp_entry_block(1, "nope", Json{{"shift", "one"}}), InvalidValueError);
  // Each row leaves out at least one required key. Where several are absent, the key expected is
  // the one read first.
  struct Missing {
    const char* kind;
    Json params;
    // The empty object lacks both period and slope_bars, and slope_bars is expected, so the
    // exporter has to read it before the period.
    const char* key;
  } missing[] = {
      {"price_vs_ema", Json::object(), "slope_bars"},
      {"ema_cross", {{"fast", 5}}, "slow"},
      {"supertrend_state", {{"multiplier", 2.0}}, "atr_period"},
      {"atr_volatility_expansion", {{"ma_period", 5}, {"ratio", 1.1}}, "atr_period"},
      {"bar_range_breakout", {{"body_atr_mult", 0.5}}, "atr_period"},
      {"rsi_level", {{"mode", "momentum"}, {"level", 30}}, "period"},
  };
  for (const auto& m : missing) {
    try {
      (void)modular_gp_entry_block(1, m.kind, m.params);
      ADD_FAILURE() << m.kind;
    } catch (const MissingKeyError& e) {
      // Checks the key carried by the exception and not its message, with the kind added because
      // this loop sets no trace.
      EXPECT_EQ(e.key(), m.key) << m.kind;
    }
  }
  // The key is present but "x" is not a number, so this is an invalid value and not a missing key.
  // Compare the string "7" above, which converts.
  EXPECT_THROW((void)modular_gp_entry_block(1, "ema_cross", Json{{"fast", "x"}, {"slow", 2}}), InvalidValueError);
}

}  // namespace
}  // namespace torvik::exporters
