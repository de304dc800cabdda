/*
 * Produces the pieces of MQL5 source for one fixed family: input lines, indicator handles with
 * their creation and release, and the signal body that answers 1, -1 or 0. family_fragments checks
 * the family, raw_fragments reads its parameters and picks a signal body, assemble joins the
 * parts, and with_wilder_atr then swaps the built-in ATR handle for generated ATR code. Input and
 * handle names tie the pieces together as plain text, so a rename must reach the declarations,
 * handle calls, guards and signal bodies alike.
 */
#include "exporters/family_fragments.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/text.hpp"
#include "exporters/wilder_atr.hpp"

#include <cmath>
#include <vector>

namespace torvik::exporters {

namespace {

using json::Json;

// ---- parameter reading and input lines -------------------------------------------------------

struct Inputs {
  const Json& params;
  std::vector<std::string> lines;

  std::int64_t whole(std::string_view key) const { return json::require_whole(params, key); }
  std::int64_t whole_or(std::string_view key, std::int64_t fallback) const { return json::whole_or(params, key, fallback); }
  double real(std::string_view key) const { return json::require_real(params, key); }
  double real_or(std::string_view key, double fallback) const { return json::real_or(params, key, fallback); }
  // The ATR factor of the ATR breakout families: `multiplier`, else `threshold`, else 1.
  double atr_factor() const {
    // Presence alone decides: with multiplier 2 and threshold 3 the factor is 2, and threshold is
    // not read.
    if (json::find(params, "multiplier")) return real("multiplier");
    if (json::find(params, "threshold")) return real("threshold");
    return 1.0;
  }

  void add_int(std::string_view name, std::int64_t value) {
    lines.push_back("input int " + std::string(name) + "=" + std::to_string(value) + ";");
  }
  void add_double(std::string_view name, const std::string& value_text) {
    lines.push_back("input double " + std::string(name) + "=" + value_text + ";");
  }
};

// A level written as a whole number: the real cut toward zero.
std::string whole_text(double value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw InvalidValueError(std::string(key) + " is not a whole number: " + json::repr_double(value));
  }
  const double cut = std::trunc(value);
  // The bound lies just under the int64 maximum of about 9.22e18, which keeps the cast defined;
  // larger values are written by text::fixed. 29.9 gives 29 and -0.5 gives 0.
  if (std::fabs(cut) < 9.2e18) return std::to_string(static_cast<std::int64_t>(cut));
  return text::fixed(cut, 0);
}

// ---- indicator handles -----------------------------------------------------------------------

struct Handle {
  std::string name;
  std::string creation;  // the indicator call
};

Handle ema_handle(std::string_view name, std::string_view period_input) {
  return {std::string(name), "iMA(_Symbol,_Period," + std::string(period_input) + ",0,MODE_EMA,PRICE_CLOSE)"};
}
Handle adx_handle() { return {"hAdx", "iADXWilder(_Symbol,_Period,AdxPeriod)"}; }
Handle rsi_handle(std::string_view period_input) {
  return {"hRsi", "iRSI(_Symbol,_Period," + std::string(period_input) + ",PRICE_CLOSE)"};
}
Handle bands_handle() { return {"hBands", "iBands(_Symbol,_Period,BandPeriod,0,BandDeviations,PRICE_CLOSE)"}; }
// The name hAtr is a marker as well: with_wilder_atr finds the ATR lines and reads by it, so
// another name would leave iATR in the advisor.
Handle atr_handle() { return {"hAtr", "iATR(_Symbol,_Period,AtrPeriod)"}; }

// ---- signal bodies ---------------------------------------------------------------------------

// The replaying shape: count closed bars (at most 10000), too few answer 0, then the rule runs
// on shifts count .. 1, oldest first, and the direction after shift 1 is the answer.
std::string replay(std::string_view count_expr, std::string_view guard_expr, std::string_view state,
                   std::string_view rule) {
  // Shift 0 is the bar still forming. With bars-2 the oldest replayed shift still has one older
  // bar: 500 bars give count 498, and s+1 reaches 499, the last one there is.
  std::string out = "\n   int bars=Bars(_Symbol,_Period);\n   int count=" + std::string(count_expr) + ";\n";
  out += "   if(count>10000) count=10000;\n";
  out += "   if(count<" + std::string(guard_expr) + ") return 0;\n";
  out += "   int direction=0;\n";
  out += state;
  out += "   for(int s=count;s>=1;s--)\n     {\n";
  // The rule must be whole lines ending in a line feed, since the loop's closing brace follows at
  // once. A continue inside it keeps the direction set by older bars, so missing values do not
  // clear the signal.
  out += rule;
  out += "     }\n   return direction;";
  return out;
}

// Needs no replay: only the last closed bar and the fast average SlopeLookback bars earlier
// matter. With a lookback of 1, shifts 1 and 2 are compared; a fast average above the slow one but
// falling gives 0.
constexpr std::string_view kEmaCrossover = R"MQL(
   double f=ReadValue(hFast,0,1);
   double sl=ReadValue(hSlow,0,1);
   double fp=ReadValue(hFast,0,1+SlopeLookback);
   if(f==EMPTY_VALUE || sl==EMPTY_VALUE || fp==EMPTY_VALUE) return 0;
   if(f>sl && f>fp) return 1;
   if(f<sl && f<fp) return -1;
   return 0;)MQL";

// Sets direction on each bar it can read, 0 included, so the newest readable bar alone decides and
// nothing is carried from an earlier trend.
constexpr std::string_view kEmaAdx = R"MQL(      double f=ReadValue(hFast,0,s);
      double sl=ReadValue(hSlow,0,s);
      double adx=ReadValue(hAdx,0,s);
      double plus=ReadValue(hAdx,1,s);
      double minus=ReadValue(hAdx,2,s);
      if(f==EMPTY_VALUE || sl==EMPTY_VALUE || adx==EMPTY_VALUE || plus==EMPTY_VALUE || minus==EMPTY_VALUE) continue;
      double c=iClose(_Symbol,_Period,s);
      if(adx>=MinimumAdx && f>sl && c>f && plus>minus) direction=1;
      else if(adx>=MinimumAdx && f<sl && c<f && minus>plus) direction=-1;
      else direction=0;
)MQL";

// Copies the RSI buffer in one call, so it has its own loop; it needs no older neighbour, hence
// bars-1. With levels 30 and 70, the values 28, 45, 52 give 1, 1, 0. The level tests come before
// the midpoint exits, so a jump from 28 to 71 turns long straight into short.
constexpr std::string_view kRsi = R"MQL(
   int bars=Bars(_Symbol,_Period);
   int count=bars-1;
   if(count>10000) count=10000;
   if(count<RsiPeriod+2) return 0;
   double values[];
   if(CopyBuffer(hRsi,0,1,count,values)<count) return 0;
   int direction=0;
   // CopyBuffer places the oldest requested value at index 0; replay forward
   // to reconstruct the same threshold-entry / midpoint-exit state as research.
   for(int i=0;i<count;i++)
     {
      double v=values[i];
      if(v==EMPTY_VALUE) continue;
      if(v<=RsiLower) direction=1;
      else if(v>=RsiUpper) direction=-1;
      else if(direction>0 && v>=50.0) direction=0;
      else if(direction<0 && v<=50.0) direction=0;
     }
   return direction;)MQL";

// There is no exit branch: a close back inside the bands keeps the direction until the opposite
// breakout with RSI on its side of 50.
constexpr std::string_view kBollinger = R"MQL(      double upper=ReadValue(hBands,1,s);
      double lower=ReadValue(hBands,2,s);
      double rsi=ReadValue(hRsi,0,s);
      if(upper==EMPTY_VALUE || lower==EMPTY_VALUE || rsi==EMPTY_VALUE) continue;
      double c=iClose(_Symbol,_Period,s);
      if(c>upper && rsi>50.0) direction=1;
      else if(c<lower && rsi<50.0) direction=-1;
)MQL";

// The window starts at s+1 because a close cannot exceed a range that includes its own bar's high.
// With period 20 and s=1 it covers shifts 2 to 21. An ADX below the minimum skips the bar and
// keeps the direction.
constexpr std::string_view kDonchian = R"MQL(      int hi=iHighest(_Symbol,_Period,MODE_HIGH,DonchianPeriod,s+1);
      int lo=iLowest(_Symbol,_Period,MODE_LOW,DonchianPeriod,s+1);
      double adx=ReadValue(hAdx,0,s);
      if(hi<0 || lo<0 || adx==EMPTY_VALUE || adx<AdxMinimum) continue;
      double c=iClose(_Symbol,_Period,s);
      if(c>iHigh(_Symbol,_Period,hi)) direction=1;
      else if(c<iLow(_Symbol,_Period,lo)) direction=-1;
)MQL";

// The bands carry as in research: a new upper band above the last one is kept at the last one
// while the previous close stayed at or below it (the lower band mirrored), and the close is
// compared with this bar's carried bands.
constexpr std::string_view kSupertrendState = R"MQL(   double upper=0.0;
   double lower=0.0;
   bool ready=false;
)MQL";
// With multiplier 3, ATR 1, high 102 and low 100 the raw bands are 104 and 98; if the last upper
// band was 103 and the previous close was no higher, 103 is kept. The first readable bar has no
// bands to carry and only picks the starting side.
constexpr std::string_view kSupertrend = R"MQL(      double a=ReadValue(hAtr,0,s);
      if(a==EMPTY_VALUE) continue;
      double mid=(iHigh(_Symbol,_Period,s)+iLow(_Symbol,_Period,s))*0.5;
      double bu=mid+AtrMultiplier*a;
      double bl=mid-AtrMultiplier*a;
      double pc=iClose(_Symbol,_Period,s+1);
      double c=iClose(_Symbol,_Period,s);
      if(ready)
        {
         if(bu>=upper && pc<=upper) bu=upper;
         if(bl<=lower && pc>=lower) bl=lower;
         if(direction>=0) direction=(c<bl) ? -1 : 1;
         else direction=(c>bu) ? 1 : -1;
        }
      else
        {
         direction=(c<bl) ? -1 : 1;
         ready=true;
        }
      upper=bu;
      lower=bl;
)MQL";

// A breakout counts only when the basis has moved the same way over SlopeLookback bars. With basis
// 100, ATR 2 and multiplier 1.5 a long needs a close above 103; bars that meet neither test keep
// the direction.
constexpr std::string_view kKeltner = R"MQL(      double basis=ReadValue(hBasis,0,s);
      double bp=ReadValue(hBasis,0,s+SlopeLookback);
      double a=ReadValue(hAtr,0,s);
      if(basis==EMPTY_VALUE || bp==EMPTY_VALUE || a==EMPTY_VALUE) continue;
      double c=iClose(_Symbol,_Period,s);
      if(c>basis+AtrMultiplier*a && basis>bp) direction=1;
      else if(c<basis-AtrMultiplier*a && basis<bp) direction=-1;
)MQL";

// Once set, direction flips but never returns to 0. With a highest high of 110, a lowest low of
// 100, ATR 2 and multiplier 3 the exits are 104 and 106: a long turns short below 104. While still
// flat, a close of 105 meets both entry tests, and the branch order makes it long.
constexpr std::string_view kChandelier = R"MQL(      int hi=iHighest(_Symbol,_Period,MODE_HIGH,Lookback,s+1);
      int lo=iLowest(_Symbol,_Period,MODE_LOW,Lookback,s+1);
      double a=ReadValue(hAtr,0,s);
      if(hi<0 || lo<0 || a==EMPTY_VALUE) continue;
      double longExit=iHigh(_Symbol,_Period,hi)-AtrMultiplier*a;
      double shortExit=iLow(_Symbol,_Period,lo)+AtrMultiplier*a;
      double c=iClose(_Symbol,_Period,s);
      if(direction>0) direction=(c<longExit) ? -1 : 1;
      else if(direction<0) direction=(c>shortExit) ? 1 : -1;
      else if(c>longExit) direction=1;
      else if(c<shortExit) direction=-1;
)MQL";

constexpr std::string_view kImpulseState = R"MQL(   int upRun=0;
   int downRun=0;
)MQL";
// The ATR comes from the bar before, so the jump being measured cannot raise its own threshold.
// With ATR 2, threshold 1.5 and a previous close of 100, a close above 103 extends the up run. A
// missing ATR resets both runs, so confirmation cannot span a gap, but direction stays.
constexpr std::string_view kImpulse = R"MQL(      double a=ReadValue(hAtr,0,s+1);
      if(a==EMPTY_VALUE)
        {
         upRun=0;
         downRun=0;
         continue;
        }
      double pc=iClose(_Symbol,_Period,s+1);
      double c=iClose(_Symbol,_Period,s);
      if(c>pc+AtrThreshold*a) upRun++;
      else upRun=0;
      if(c<pc-AtrThreshold*a) downRun++;
      else downRun=0;
      if(upRun>=ConfirmBars) direction=1;
      else if(downRun>=ConfirmBars) direction=-1;
)MQL";

// Compares the bar's ATR with the mean of the AtrPeriod values before it. With a mean of 2 and
// Expansion 1.5 the ATR must exceed 3 before the range break is tested. One missing value skips
// the bar, because a shorter sum divided by AtrPeriod would understate the mean.
constexpr std::string_view kExpansion = R"MQL(      double a=ReadValue(hAtr,0,s);
      if(a==EMPTY_VALUE) continue;
      double sum=0.0;
      bool complete=true;
      for(int k=1;k<=AtrPeriod;k++)
        {
         double v=ReadValue(hAtr,0,s+k);
         if(v==EMPTY_VALUE)
           {
            complete=false;
            break;
           }
         sum+=v;
        }
      if(!complete) continue;
      double avg=sum/AtrPeriod;
      int hi=iHighest(_Symbol,_Period,MODE_HIGH,Lookback,s+1);
      int lo=iLowest(_Symbol,_Period,MODE_LOW,Lookback,s+1);
      if(hi<0 || lo<0) continue;
      if(a<=avg*Expansion) continue;
      double c=iClose(_Symbol,_Period,s);
      if(c>iHigh(_Symbol,_Period,hi)) direction=1;
      else if(c<iLow(_Symbol,_Period,lo)) direction=-1;
)MQL";

// The depth is measured wholly on the previous bar. With its fast average at 100, ATR 2 and depth
// 0.5, a long needs that close at 99 or lower and this close back above the current fast average.
// The exits come last, so an opposite entry reverses the direction in one step.
constexpr std::string_view kPullback = R"MQL(      double f=ReadValue(hFast,0,s);
      double sl=ReadValue(hSlow,0,s);
      double pf=ReadValue(hFast,0,s+1);
      double a=ReadValue(hAtr,0,s+1);
      if(f==EMPTY_VALUE || sl==EMPTY_VALUE || pf==EMPTY_VALUE || a==EMPTY_VALUE) continue;
      double pc=iClose(_Symbol,_Period,s+1);
      double c=iClose(_Symbol,_Period,s);
      if(f>sl && pc<=pf-PullbackDepth*a && c>f) direction=1;
      else if(f<sl && pc>=pf+PullbackDepth*a && c<f) direction=-1;
      else if(direction>0 && f<sl) direction=0;
      else if(direction<0 && f>sl) direction=0;
)MQL";

FamilyFragments assemble(const Inputs& inputs, const std::vector<Handle>& handles, std::string signal) {
  FamilyFragments out;
  out.inputs = text::join(inputs.lines, "\n");
  std::vector<std::string> decl, create, release;
  for (const auto& h : handles) {
    // Starts at INVALID_HANDLE so that the release lines skip an indicator that was never created.
    decl.push_back("int " + h.name + "=INVALID_HANDLE;");
    create.push_back(h.name + "=" + h.creation + ";");
    release.push_back("if(" + h.name + "!=INVALID_HANDLE) IndicatorRelease(" + h.name + ");");
  }
  out.handles = text::join(decl, "\n");
  // These statements belong inside a function body, so the separator carries an indentation of
  // three blanks; the declarations above stay at the margin.
  out.handle_code = text::join(create, "\n   ");
  out.release_code = text::join(release, "\n   ");
  out.signal_code = std::move(signal);
  return out;
}

// The fragments before the ATR rewrite, parameters read in each family's order.
FamilyFragments raw_fragments(std::string_view family, const Json& params) {
  Inputs in{params, {}};
  if (family == "EMA crossover") {
    in.add_int("FastPeriod", in.whole("fast"));
    in.add_int("SlowPeriod", in.whole("slow"));
    in.add_int("SlopeLookback", in.whole_or("slope_lookback", 1));
    return assemble(in, {ema_handle("hFast", "FastPeriod"), ema_handle("hSlow", "SlowPeriod")},
                    std::string(kEmaCrossover));
  }
  if (family == "EMA + ADX trend following") {
    in.add_int("FastPeriod", in.whole("fast"));
    in.add_int("SlowPeriod", in.whole("slow"));
    in.add_int("AdxPeriod", in.whole("adx_period"));
    in.add_double("MinimumAdx", text::fixed(in.real("min_adx"), 1));
    return assemble(in, {ema_handle("hFast", "FastPeriod"), ema_handle("hSlow", "SlowPeriod"), adx_handle()},
                    replay("bars-2", "SlowPeriod+AdxPeriod+2", "", kEmaAdx));
  }
  if (family == "RSI mean reversion") {
    in.add_int("RsiPeriod", in.whole("period"));
    in.add_double("RsiLower", whole_text(in.real("lower"), "lower"));
    in.add_double("RsiUpper", whole_text(in.real("upper"), "upper"));
    return assemble(in, {rsi_handle("RsiPeriod")}, std::string(kRsi));
  }
  if (family == "Bollinger breakout") {
    in.add_int("BandPeriod", in.whole("period"));
    in.add_double("BandDeviations", text::shortest(in.real("deviations")));
    in.add_int("RsiConfirmPeriod", in.whole_or("rsi_period", 14));
    return assemble(in, {bands_handle(), rsi_handle("RsiConfirmPeriod")},
                    replay("bars-2", "BandPeriod+2", "", kBollinger));
  }
  if (family == "Donchian breakout") {
    in.add_int("DonchianPeriod", in.whole("period"));
    in.add_int("AdxPeriod", in.whole_or("adx_period", 14));
    in.add_double("AdxMinimum", text::fixed(in.real_or("adx_min", 15.0), 1));
    // With 500 bars and period 20 the count is 478, so the oldest window ends at shift 498, inside
    // the history. The count already allows for the period, so the guard need not.
    return assemble(in, {adx_handle()}, replay("bars-DonchianPeriod-2", "2", "", kDonchian));
  }
  if (family == "Supertrend (ATR trend)") {
    in.add_int("AtrPeriod", in.whole("atr_period"));
    in.add_double("AtrMultiplier", text::fixed(in.real("multiplier"), 2));
    return assemble(in, {atr_handle()}, replay("bars-2", "AtrPeriod+2", kSupertrendState, kSupertrend));
  }
  if (family == "Keltner (ATR channel breakout)") {
    in.add_int("BasisPeriod", in.whole("period"));
    in.add_int("AtrPeriod", in.whole("atr_period"));
    in.add_double("AtrMultiplier", text::fixed(in.real("multiplier"), 2));
    in.add_int("SlopeLookback", in.whole_or("slope_lookback", 1));
    return assemble(in, {ema_handle("hBasis", "BasisPeriod"), atr_handle()},
                    replay("bars-2", "BasisPeriod+AtrPeriod+SlopeLookback+2", "", kKeltner));
  }
  if (family == "Chandelier (ATR trend reversal)") {
    // Read before period although its input is written later, so with both missing atr_period is
    // the key reported.
    const auto atr_period = in.whole("atr_period");
    const double factor = in.atr_factor();
    in.add_int("Lookback", in.whole("period"));
    in.add_int("AtrPeriod", atr_period);
    in.add_double("AtrMultiplier", text::fixed(factor, 2));
    return assemble(in, {atr_handle()}, replay("bars-Lookback-2", "2", "", kChandelier));
  }
  if (family == "ATR impulse breakout") {
    const auto atr_period = in.whole("atr_period");
    const double factor = in.atr_factor();
    in.add_int("AtrPeriod", atr_period);
    in.add_double("AtrThreshold", text::fixed(factor, 2));
    in.add_int("ConfirmBars", in.whole_or("confirm_bars", 1));
    return assemble(in, {atr_handle()}, replay("bars-2", "AtrPeriod+ConfirmBars+2", kImpulseState, kImpulse));
  }
  if (family == "ATR expansion range breakout") {
    const auto atr_period = in.whole("atr_period");
    (void)in.atr_factor();  // read like its two siblings, though no input carries it
    in.add_int("Lookback", in.whole("period"));
    in.add_int("AtrPeriod", atr_period);
    in.add_double("Expansion", text::fixed(in.real("expansion"), 2));
    // With Lookback 20 and AtrPeriod 14 the guard is 50; AtrPeriod counts twice, once for the ATR
    // itself and once for its mean.
    return assemble(in, {atr_handle()}, replay("bars-2", "Lookback+AtrPeriod*2+2", "", kExpansion));
  }
  if (family == "ATR pullback continuation") {
    in.add_int("FastPeriod", in.whole("fast"));
    in.add_int("SlowPeriod", in.whole("slow"));
    in.add_int("AtrPeriod", in.whole("atr_period"));
    in.add_double("PullbackDepth", text::fixed(in.real("depth"), 2));
    return assemble(in, {ema_handle("hFast", "FastPeriod"), ema_handle("hSlow", "SlowPeriod"), atr_handle()},
                    replay("bars-2", "SlowPeriod+AtrPeriod+2", "", kPullback));
  }
  throw InvalidValueError("This strategy family has no MQL5 transpiler: " + std::string(family));
}

std::string without_atr_lines(const std::string& code, std::string_view separator, bool trim_lines) {
  std::vector<std::string> kept;
  for (const auto line : text::split_lines(code)) {
    if (line.find("hAtr") != std::string_view::npos) continue;
    // Lines after the first carry the three blanks from assemble; they are stripped because the
    // join adds them again.
    kept.emplace_back(trim_lines ? json::strip_blanks(line) : line);
  }
  return text::join(kept, separator);
}

std::string replace_all(std::string source, std::string_view from, std::string_view to) {
  // Continues after the inserted text, so a replacement that contains the search text is not
  // replaced again; from must not be empty.
  for (auto pos = source.find(from); pos != std::string::npos; pos = source.find(from, pos + to.size())) {
    source.replace(pos, from.size(), to);
  }
  return source;
}

}  // namespace

FamilyFragments with_wilder_atr(FamilyFragments f) {
  // Families without an ATR pass through unchanged. So does a second application, as the marker is
  // gone from handles by then.
  if (f.handles.find("hAtr") == std::string::npos) return f;
  // Replaces just the front of each read, so the shift and closing parenthesis stay:
  // ReadValue(hAtr,0,s+1) becomes AtrValue(s+1). RefreshAtr must run ahead of these reads; the
  // signal body begins with a line feed, which ends the inserted line.
  f.signal_code = "\n   if(!RefreshAtr()) return 0;" + replace_all(f.signal_code, "ReadValue(hAtr,0,", "AtrValue(");
  f.handles = without_atr_lines(f.handles, "\n", false);
  f.handle_code = without_atr_lines(f.handle_code, "\n   ", true);
  f.release_code = without_atr_lines(f.release_code, "\n   ", true);
  f.atr_code = wilder_atr_code();
  return f;
}

FamilyFragments family_fragments(std::string_view family, const Json& params) {
  // Refuses the family before a parameter is read, so an unknown family is not reported as a
  // missing key.
  if (!families::is_genetic_family(family)) {
    throw InvalidValueError("This strategy family has no MQL5 transpiler: " + std::string(family));
  }
  return with_wilder_atr(raw_fragments(family, params));
}

}  // namespace torvik::exporters
