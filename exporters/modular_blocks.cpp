/*
 * Turns one entry block of a modular genome into MQL5 source text. modular_gp_entry_block reads
 * the bar shift, finds the id in the engine's catalogue and calls the function at the same
 * position of kBuilds. That function works on a Builder, which converts parameters, appends input
 * and handle lines and holds the growing result, and it ends by setting the long and short
 * conditions. Parameters are read while the text is written, so the order of calls decides which
 * missing or bad parameter is reported first. Supertrend, MACD and the reference ATR need many
 * bars and go in as helper functions.
 */
#include "exporters/modular_blocks.hpp"

#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/text.hpp"
#include "exporters/wilder_atr.hpp"

#include <algorithm>
#include <array>

namespace torvik::exporters {

namespace {

using json::Json;

// The direction of the Supertrend at each closed bar, replayed once per closed bar over at most
// 10000 bars with the block's own ATR. The bands carry as in research, and the close is compared
// with the bar's carried bands, as the engine's indicator does.
constexpr std::string_view kSupertrendHelper = R"MQL(
void RefreshEntry__I__Supertrend()
  {
   datetime stamp=iTime(_Symbol,_Period,1);
   if(stamp==gEntry__I__Stamp && ArraySize(gEntry__I__Dir)>0) return;
   int total=(int)MathMin(Bars(_Symbol,_Period)-2,10000);
   if(total<0) total=0;
   ArrayResize(gEntry__I__Dir,total+2);
   ArrayInitialize(gEntry__I__Dir,0);
   double upper=0.0;
   double lower=0.0;
   int direction=0;
   bool ready=false;
   for(int s=total;s>=1;s--)
     {
      double atr=Entry__I__StAtrValue(s);
      if(atr==EMPTY_VALUE) continue;
      double mid=(iHigh(_Symbol,_Period,s)+iLow(_Symbol,_Period,s))*0.5;
      double bu=mid+Entry__I__AtrMultiplier*atr;
      double bl=mid-Entry__I__AtrMultiplier*atr;
      double prevClose=iClose(_Symbol,_Period,s+1);
      if(ready) { if(bu>=upper && prevClose<=upper) bu=upper; if(bl<=lower && prevClose>=lower) bl=lower; }
      double c=iClose(_Symbol,_Period,s);
      if(ready) direction=(direction>=0 ? (c<bl?-1:1) : (c>bu?1:-1));
      else { direction=(c<bl ? -1 : 1); ready=true; }
      upper=bu;
      lower=bl;
      gEntry__I__Dir[s]=direction;
     }
   gEntry__I__Stamp=stamp;
  }
int Entry__I__Direction(const int shift) { RefreshEntry__I__Supertrend(); if(shift<1 || shift>=ArraySize(gEntry__I__Dir)) return 0; return gEntry__I__Dir[shift]; }
)MQL";

// The plain mean of the block's ATR over bars shift .. shift + MaPeriod - 1.
constexpr std::string_view kReferenceAtrHelper = R"MQL(
double Entry__I__VolRefAtr(const int shift)
  {
   double sum=0.0;
   int count=0;
   for(int j=0;j<Entry__I__MaPeriod;j++)
     {
      double v=Entry__I__VolAtrValue(shift+j);
      if(v==EMPTY_VALUE) return EMPTY_VALUE;
      sum+=v;
      count++;
     }
   return count>0 ? sum/count : EMPTY_VALUE;
  }
)MQL";

// MACD as research computes it: exponential averages seeded with the first close, the line from
// the longer average's period on, and its signal line an exponential average of the line (the
// terminal's MACD smooths the signal with a simple average). Rebuilt once per closed bar over at
// most 10000 + 12 x the longest period bars; EMPTY_VALUE before the first reported values.
constexpr std::string_view kMacdHelper = R"MQL(
double gEntry__I__MacdMain[];
double gEntry__I__MacdSignal[];
datetime gEntry__I__MacdStamp=0;
bool RefreshEntry__I__Macd()
  {
   datetime stamp=iTime(_Symbol,_Period,1);
   if(stamp==0) return false;
   if(stamp==gEntry__I__MacdStamp && ArraySize(gEntry__I__MacdMain)>0) return true;
   int longest=Entry__I__Fast;
   if(Entry__I__Slow>longest) longest=Entry__I__Slow;
   if(Entry__I__Signal>longest) longest=Entry__I__Signal;
   int total=Bars(_Symbol,_Period)-1;
   if(total>10000+12*longest) total=10000+12*longest;
   if(total<1) return false;
   ArrayResize(gEntry__I__MacdMain,total+2);
   ArrayResize(gEntry__I__MacdSignal,total+2);
   ArrayInitialize(gEntry__I__MacdMain,EMPTY_VALUE);
   ArrayInitialize(gEntry__I__MacdSignal,EMPTY_VALUE);
   double fastAlpha=2.0/(Entry__I__Fast+1.0);
   double slowAlpha=2.0/(Entry__I__Slow+1.0);
   double signalAlpha=2.0/(Entry__I__Signal+1.0);
   double fastEma=0.0;
   double slowEma=0.0;
   double signalEma=0.0;
   int n=0;
   int m=0;
   for(int s=total;s>=1;s--)
     {
      double c=iClose(_Symbol,_Period,s);
      n++;
      if(n==1)
        {
         fastEma=c;
         slowEma=c;
        }
      else
        {
         fastEma=fastEma+(c-fastEma)*fastAlpha;
         slowEma=slowEma+(c-slowEma)*slowAlpha;
        }
      if(n<Entry__I__Fast || n<Entry__I__Slow) continue;
      double line=fastEma-slowEma;
      gEntry__I__MacdMain[s]=line;
      m++;
      if(m==1) signalEma=line;
      else signalEma=signalEma+(line-signalEma)*signalAlpha;
      if(m>=Entry__I__Signal) gEntry__I__MacdSignal[s]=signalEma;
     }
   gEntry__I__MacdStamp=stamp;
   return true;
  }
double Entry__I__MacdMain(const int shift)
  {
   if(!RefreshEntry__I__Macd()) return EMPTY_VALUE;
   if(shift<1 || shift>=ArraySize(gEntry__I__MacdMain)) return EMPTY_VALUE;
   return gEntry__I__MacdMain[shift];
  }
double Entry__I__MacdSignal(const int shift)
  {
   if(!RefreshEntry__I__Macd()) return EMPTY_VALUE;
   if(shift<1 || shift>=ArraySize(gEntry__I__MacdSignal)) return EMPTY_VALUE;
   return gEntry__I__MacdSignal[shift];
  }
)MQL";

// Builds one block: the shift and index texts, the parameters read in order, and the fields.
struct Builder {
  // Held by reference, so the caller's mapping must outlive the Builder. The four fields are
  // initialised by position in modular_gp_entry_block; a change of their order must be made there
  // too.
  const Json& params;
  std::string i;   // the index in decimal
  // Terminal bar index that the conditions judge; a larger index is an older bar.
  std::int64_t shift;
  EntryBlockCode code;

  // Folds the shift and an extra distance into one literal: with shift 1, s() gives "1" and s(1)
  // gives "2", the bar before the judged one.
  std::string s(std::int64_t extra = 0) const { return std::to_string(shift + extra); }
  std::string name(std::string_view suffix) const { return "Entry" + i + std::string(suffix); }
  std::string handle(std::string_view suffix) const { return "hEntry" + i + std::string(suffix); }
  // Replaces __I__ throughout a helper text: at index 2, Entry__I__VolAtrValue becomes
  // Entry2VolAtrValue. The suffixes in the helper texts must therefore agree with those passed to
  // name() and add_atr().
  std::string helper(std::string_view text) const { return text::fill(text, {{"__I__", i}}); }

  // Converts before it appends, so a bad value throws and leaves no half-written line. For suffix
  // Fast, key fast and value 12, block 1 gets "input int Entry1Fast=12;".
  std::int64_t int_input(std::string_view suffix, std::string_view key) {
    const std::int64_t v = json::require_whole(params, key);
    code.inputs.push_back("input int " + name(suffix) + "=" + std::to_string(v) + ";");
    return v;
  }
  // The caller chooses the decimals: the builders use 2 for multipliers, deviations and ratios,
  // and 1 for RSI, stochastic and ADX levels.
  void real_input(std::string_view suffix, std::string_view key, int decimals) {
    const double v = json::require_real(params, key);
    code.inputs.push_back("input double " + name(suffix) + "=" + text::fixed(v, decimals) + ";");
  }
  // Declaration, creation and release all come from one name and so cannot drift apart. The
  // variable starts as INVALID_HANDLE, which lets the release line skip a handle that was never
  // created.
  void add_handle(std::string_view suffix, const std::string& creation) {
    const std::string h = handle(suffix);
    code.handles.push_back("int " + h + "=INVALID_HANDLE;");
    code.handle_init.push_back(h + "=" + creation + ";");
    code.release.push_back("if(" + h + "!=INVALID_HANDLE) IndicatorRelease(" + h + ");");
  }
  // The block's own Wilder ATR under label Entry<I><tag>, with the unconverted atr_period.
  void add_atr(std::string_view tag) { code.atr_blocks.push_back(wilder_atr_block(name(tag), json::require(params, "atr_period"))); }
  // Gives a call such as ReadValue(hEntry1Fast,0,1): handle, indicator buffer, bar. The bar comes
  // as text because callers pass the result of s().
  std::string read(std::string_view suffix, int buffer, const std::string& at) const {
    return "ReadValue(" + handle(suffix) + "," + std::to_string(buffer) + "," + at + ")";
  }
  // An absent mode, or one that is no string, counts as no match, so the caller falls to its
  // default form. The type is tested before get_ref, which must not be used on a value of another
  // type.
  bool mode_is(std::string_view wanted) const {
    const Json* mode = json::find(params, "mode");
    return mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == wanted;
  }
  void conditions(std::string long_condition, std::string short_condition) {
    code.long_condition = std::move(long_condition);
    code.short_condition = std::move(short_condition);
  }
};

std::string close_at(const std::string& at) { return "iClose(_Symbol,_Period," + at + ")"; }

// A cross needs two bars: strictly apart on the judged bar, and on the other side or equal on the
// bar before. If both averages stand at 1.1000 on bar 2 and the fast one is higher on bar 1, the
// long condition holds at shift 1.
void ema_cross(Builder& b) {
  b.int_input("Fast", "fast");
  b.int_input("Slow", "slow");
  b.add_handle("Fast", "iMA(_Symbol,_Period," + b.name("Fast") + ",0,MODE_EMA,PRICE_CLOSE)");
  b.add_handle("Slow", "iMA(_Symbol,_Period," + b.name("Slow") + ",0,MODE_EMA,PRICE_CLOSE)");
  const auto f = b.read("Fast", 0, b.s()), sl = b.read("Slow", 0, b.s());
  const auto f1 = b.read("Fast", 0, b.s(1)), sl1 = b.read("Slow", 0, b.s(1));
  b.conditions("(" + f + ">" + sl + "&&" + f1 + "<=" + sl1 + ")", "(" + f + "<" + sl + "&&" + f1 + ">=" + sl1 + ")");
}

void price_vs_ema(Builder& b) {
  // Read ahead of period although its input line comes second, so slope_bars is the one reported
  // when both are missing.
  const std::int64_t bars = json::require_whole(b.params, "slope_bars");
  b.int_input("Period", "period");
  b.code.inputs.push_back("input int " + b.name("SlopeBars") + "=" + std::to_string(bars) + ";");
  b.add_handle("Ema", "iMA(_Symbol,_Period," + b.name("Period") + ",0,MODE_EMA,PRICE_CLOSE)");
  // The older EMA value lies slope_bars behind the judged bar: shift 1 with slope_bars 5 reads bar
  // 6. Long needs the close above the EMA and the EMA above that older value; equality on either
  // test gives no signal.
  const auto c = close_at(b.s()), e = b.read("Ema", 0, b.s()), prior = b.read("Ema", 0, b.s(bars));
  b.conditions("(" + c + ">" + e + "&&" + e + ">" + prior + ")", "(" + c + "<" + e + "&&" + e + "<" + prior + ")");
}

// Needs no terminal handle, so handle_init and release stay empty. The helper replays at most once
// per closed bar and keeps one direction per bar in an array. A close beyond the carried band
// turns the trend: in a down-trend with the upper band at 1.1050, a close of 1.1060 gives 1. A bar
// without an ATR keeps 0, which meets neither condition.
void supertrend_state(Builder& b) {
  b.real_input("AtrMultiplier", "multiplier", 2);
  // The tag St yields the EntryNStAtrValue function that the Supertrend helper calls; renaming one
  // without the other breaks the generated program.
  b.add_atr("St");
  b.code.atr_blocks.push_back(b.helper(kSupertrendHelper));
  // The handles slot carries the cache globals instead. The stamp starts at 0 and the array empty,
  // which makes the first call run the replay.
  b.code.handles = {"int gEntry" + b.i + "Dir[];", "datetime gEntry" + b.i + "Stamp=0;"};
  const auto d = b.name("Direction(") + b.s() + ")";
  b.conditions("(" + d + "==1)", "(" + d + "==-1)");
}

void rsi_level(Builder& b) {
  const bool momentum = b.mode_is("momentum");
  b.int_input("Period", "period");
  b.real_input("Level", "level", 1);
  b.add_handle("Rsi", "iRSI(_Symbol,_Period," + b.name("Period") + ",PRICE_CLOSE)");
  const auto r = b.read("Rsi", 0, b.s());
  // With a level of 30 the two tests are RSI below 30 and RSI above 70; exactly 30 or 70 meets
  // neither.
  const auto below = "(" + r + "<" + b.name("Level") + ")";
  const auto above = "(" + r + ">(100.0-" + b.name("Level") + "))";
  // Momentum swaps the sides: above 70 becomes long and below 30 short. Without that mode, the low
  // reading is the long one.
  if (momentum) {
    b.conditions(above, below);
  } else {
    b.conditions(below, above);
  }
}

// Both lines come from the block's own MACD; a condition holds only where both exist.
void macd_signal_cross(Builder& b) {
  b.int_input("Fast", "fast");
  b.int_input("Slow", "slow");
  b.int_input("Signal", "signal");
  // The helper text brings its own cache globals, so nothing goes into handles. It reports the
  // line once the longer average has seen its period, and the signal after a further run of line
  // values: with 12, 26 and 9 the line exists from the 26th replayed bar and the signal from the
  // 34th (26 + 9 - 1).
  b.code.atr_blocks.push_back(b.helper(kMacdHelper));
  const auto main = b.name("MacdMain(") + b.s() + ")", sig = b.name("MacdSignal(") + b.s() + ")";
  // EMPTY_VALUE is an ordinary, very large double and would pass a comparison as if it were a
  // reading. These tests stand first so that the && chain stops before either number is compared.
  const auto both = main + "!=EMPTY_VALUE&&" + sig + "!=EMPTY_VALUE&&";
  // Tests the state and not the moment of crossing: the long condition holds on every bar on which
  // the line stays above its signal.
  b.conditions("(" + both + main + ">" + sig + "&&(" + main + "-" + sig + ")>0)",
               "(" + both + main + "<" + sig + "&&(" + main + "-" + sig + ")<0)");
}

void stochastic_cross(Builder& b) {
  b.int_input("KPeriod", "k_period");
  b.int_input("DPeriod", "d_period");
  b.real_input("Oversold", "oversold", 1);
  b.add_handle("Stoch", "iStochastic(_Symbol,_Period," + b.name("KPeriod") + "," + b.name("DPeriod") +
                            ",1,MODE_SMA,STO_LOWHIGH)");
  // Buffer 0 is the %K line and buffer 1 its %D average. Oversold also sets the upper limit: with
  // 20, long needs %K above %D and below 80, short needs %K below %D and above 20.
  const auto k = b.read("Stoch", 0, b.s()), d = b.read("Stoch", 1, b.s());
  b.conditions("(" + k + ">" + d + "&&" + k + "<(100.0-" + b.name("Oversold") + "))",
               "(" + k + "<" + d + "&&" + k + ">" + b.name("Oversold") + ")");
}

void adx_trend_filter(Builder& b) {
  b.int_input("Period", "period");
  b.real_input("MinAdx", "min_adx", 1);
  b.add_handle("Adx", "iADXWilder(_Symbol,_Period," + b.name("Period") + ")");
  // Buffers 0, 1 and 2 are ADX, +DI and -DI. An ADX equal to the minimum passes, while equal DI
  // values give no direction.
  const auto adx = b.read("Adx", 0, b.s()), plus = b.read("Adx", 1, b.s()), minus = b.read("Adx", 2, b.s());
  b.conditions("(" + adx + ">=" + b.name("MinAdx") + "&&" + plus + ">" + minus + ")",
               "(" + adx + ">=" + b.name("MinAdx") + "&&" + minus + ">" + plus + ")");
}

void bollinger_band_signal(Builder& b) {
  const bool reversion = b.mode_is("reversion");
  b.int_input("Period", "period");
  b.real_input("Deviations", "deviations", 2);
  b.add_handle("Bands", "iBands(_Symbol,_Period," + b.name("Period") + ",0," + b.name("Deviations") + ",PRICE_CLOSE)");
  // In iBands buffer 1 is the upper band and buffer 2 the lower.
  const auto c = close_at(b.s()), up = b.read("Bands", 1, b.s()), lo = b.read("Bands", 2, b.s());
  const auto c1 = close_at(b.s(1)), up1 = b.read("Bands", 1, b.s(1)), lo1 = b.read("Bands", 2, b.s(1));
  // Reversion waits for the return: the previous bar closed outside its own band and the judged
  // bar closes back inside. With the lower band at 1.1000 on both bars, closes of 1.0990 and then
  // 1.1010 are long. The other form takes a close outside the band as a signal in that direction.
  if (reversion) {
    b.conditions("(" + c1 + "<" + lo1 + "&&" + c + ">" + lo + ")", "(" + c1 + ">" + up1 + "&&" + c + "<" + up + ")");
  } else {
    b.conditions("(" + c + ">" + up + ")", "(" + c + "<" + lo + ")");
  }
}

void donchian_channel_breakout(Builder& b) {
  b.int_input("Period", "period");
  const auto c = close_at(b.s());
  // The channel starts one bar behind the judged one, since a close can never exceed the high of
  // its own bar. Period 20 at shift 1 searches bars 2 to 21; iHighest and iLowest return a bar
  // index, which iHigh and iLow turn into a price.
  b.conditions("(" + c + ">iHigh(_Symbol,_Period,iHighest(_Symbol,_Period,MODE_HIGH," + b.name("Period") + "," + b.s(1) +
                   ")))",
               "(" + c + "<iLow(_Symbol,_Period,iLowest(_Symbol,_Period,MODE_LOW," + b.name("Period") + "," + b.s(1) +
                   ")))");
}

// The reference is the mean of MaPeriod ATR values including the judged bar, and is EMPTY_VALUE as
// soon as one of them is unavailable. An ATR of 0.0012 against a reference of 0.0010 passes a
// ratio of 1.1 (0.0012 > 0.0011).
void atr_volatility_expansion(Builder& b) {
  b.int_input("MaPeriod", "ma_period");
  b.real_input("Ratio", "ratio", 2);
  b.add_atr("Vol");
  b.code.atr_blocks.push_back(b.helper(kReferenceAtrHelper));
  const auto atr = b.name("VolAtrValue(") + b.s() + ")", ref = b.name("VolRefAtr(") + b.s() + ")";
  const auto both = "(" + atr + "!=EMPTY_VALUE&&" + ref + "!=EMPTY_VALUE&&" + atr + ">" + ref + "*" + b.name("Ratio") + ")";
  // Volatility has no side, so the same text serves long and short and the two hold or fail
  // together.
  b.conditions(both, both);
}

void bar_range_breakout(Builder& b) {
  b.real_input("BodyAtrMult", "body_atr_mult", 2);
  b.add_atr("Bar");
  const auto atr = b.name("BarAtrValue(") + b.s() + ")";
  const auto o = "iOpen(_Symbol,_Period," + b.s() + ")", c = close_at(b.s());
  const auto h1 = "iHigh(_Symbol,_Period," + b.s(1) + ")", l1 = "iLow(_Symbol,_Period," + b.s(1) + ")";
  const auto mult = b.name("BodyAtrMult");
  // The body is signed, so a falling bar cannot be long however large it is. Open 1.1000, close
  // 1.1030 and ATR 0.0020 pass a multiplier of 1.0, provided the close is also above the previous
  // bar's high.
  b.conditions("(" + atr + "!=EMPTY_VALUE&&(" + c + "-" + o + ")>" + atr + "*" + mult + "&&" + c + ">" + h1 + ")",
               "(" + atr + "!=EMPTY_VALUE&&(" + o + "-" + c + ")>" + atr + "*" + mult + "&&" + c + "<" + l1 + ")");
}

// One builder per kind, in the order of the engine's entry catalogue.
using Build = void (*)(Builder&);
// Position is the only link between an id and its builder. The size comes from the catalogue, so
// an id added there leaves a null pointer in the last slot until its builder is entered here at
// the same place.
constexpr std::array<Build, genome::MODULAR_GP_ENTRY_BLOCKS.size()> kBuilds = {
    ema_cross,        price_vs_ema,     supertrend_state,      rsi_level,
    macd_signal_cross, stochastic_cross, adx_trend_filter,      bollinger_band_signal,
    donchian_channel_breakout, atr_volatility_expansion, bar_range_breakout};
// Pins the ids at positions 0, 2, 4, 8 and 10; moving one of them in the catalogue stops the
// build.
static_assert(genome::MODULAR_GP_ENTRY_BLOCKS[0] == "ema_cross" && genome::MODULAR_GP_ENTRY_BLOCKS[2] == "supertrend_state" &&
                  genome::MODULAR_GP_ENTRY_BLOCKS[4] == "macd_signal_cross" &&
                  genome::MODULAR_GP_ENTRY_BLOCKS[8] == "donchian_channel_breakout" &&
                  genome::MODULAR_GP_ENTRY_BLOCKS[10] == "bar_range_breakout",
              "the builders follow the engine's entry catalogue");

}  // namespace

EntryBlockCode modular_gp_entry_block(int index, std::string_view block, const Json& params) {
  const Json* shift = json::find(params, "shift");
  // Runs before the id is looked up, so a bad shift is reported ahead of an unknown block.
  Builder b{params, std::to_string(index), shift ? json::whole_number(*shift, "shift") : 1, {}};
  const auto& ids = genome::MODULAR_GP_ENTRY_BLOCKS;
  const auto it = std::find(ids.begin(), ids.end(), block);
  if (it == ids.end()) throw InvalidValueError("Unknown modular_gp entry block: " + std::string(block));
  // The table and the catalogue have the same length, so an index found in one is valid in the
  // other.
  kBuilds[static_cast<std::size_t>(it - ids.begin())](b);
  // A member of a local object is not moved implicitly; without std::move the strings and vectors
  // would be copied.
  return std::move(b.code);
}

}  // namespace torvik::exporters
