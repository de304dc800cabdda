/*
 * Generates MQL5 code for an average true range by filling one template with two sets of names.
 * The generated refresh function runs from the oldest bar to bar 1, starts from the first true
 * range and moves the average by (tr-rma)/period: with period 14, an average of 10 and a true
 * range of 24 give 11. Two bars are held back from the count because each step also reads the
 * close one bar older. Values stay EMPTY_VALUE until `period` bars have been averaged.
 */
#include "exporters/wilder_atr.hpp"

#include "engine/json/value_reader.hpp"
#include "exporters/text.hpp"

namespace torvik::exporters {

namespace {

// Rebuilt at most once per closed bar (the stamp is the open time of bar 1) over at most
// 10000 + 12 x period bars: the 12 x period bars beyond the 10000-bar replay are warm-up.
constexpr std::string_view kRefresh = R"MQL(
bool __REFRESH__()
  {
   datetime stamp=iTime(_Symbol,_Period,1);
   if(stamp==0) return false;
   if(stamp==__STAMP__ && ArraySize(__ARRAY__)>0) return true;
   int total=Bars(_Symbol,_Period)-2;
   if(total>10000+__PERIOD__*12) total=10000+__PERIOD__*12;
   if(total<__PERIOD__+2) return false;
   ArrayResize(__ARRAY__,total+2);
   ArrayInitialize(__ARRAY__,EMPTY_VALUE);
   double rma=0.0;
   int n=0;
   for(int s=total;s>=1;s--)
     {
      double h=iHigh(_Symbol,_Period,s);
      double l=iLow(_Symbol,_Period,s);
      double pc=iClose(_Symbol,_Period,s+1);
      double tr=MathMax(h-l,MathMax(MathAbs(h-pc),MathAbs(l-pc)));
      n++;
      if(n==1) rma=tr;
      else rma=rma+(tr-rma)/__PERIOD__;
      if(n>=__PERIOD__) __ARRAY__[s]=rma;
     }
   __STAMP__=stamp;
   return true;
  }
double __VALUE__(const int shift)
  {__SELF_REFRESH__
   if(shift<1 || shift>=ArraySize(__ARRAY__)) return EMPTY_VALUE;
   return __ARRAY__[shift];
  }
)MQL";

std::string atr_functions(std::string_view array, std::string_view stamp, std::string_view period,
                          std::string_view refresh, std::string_view value, bool self_refresh) {
  // fill does not scan replacement texts again, so this one must carry the real function name and
  // not a placeholder. Without it, the generated code has to call the refresh function before
  // reading values.
  const std::string self = self_refresh ? "\n   if(!" + std::string(refresh) + "()) return EMPTY_VALUE;" : "";
  return text::fill(kRefresh, {{"__REFRESH__", refresh},
                               {"__STAMP__", stamp},
                               {"__ARRAY__", array},
                               {"__PERIOD__", period},
                               {"__VALUE__", value},
                               {"__SELF_REFRESH__", self}});
}

}  // namespace

const std::string& wilder_atr_code() {
  // Built on the first call and shared afterwards, which is why a reference can be returned.
  static const std::string code =
      "\n// Wilder (RMA) ATR, matching the research engine. Index = bar shift (1 = last closed bar).\n"
      "double gAtr[];\n"
      "datetime gAtrStamp=0;" +
      atr_functions("gAtr", "gAtrStamp", "AtrPeriod", "RefreshAtr", "AtrValue", false);
  return code;
}

// The label becomes part of identifiers: "Fast" gives FastAtrPeriod, gFastAtr and RefreshFastAtr.
// Blocks in one program need different labels, and an empty label would repeat the names of
// wilder_atr_code.
std::string wilder_atr_block(std::string_view label, const json::Json& period) {
  const std::string l(label);
  return "\ninput int " + l + "AtrPeriod=" + std::to_string(json::whole_number(period, l + "AtrPeriod")) + ";\n" +
         "double g" + l + "Atr[];\n" + "datetime g" + l + "AtrStamp=0;" +
         atr_functions("g" + l + "Atr", "g" + l + "AtrStamp", l + "AtrPeriod", "Refresh" + l + "Atr", l + "AtrValue",
                       true);
}

}  // namespace torvik::exporters
