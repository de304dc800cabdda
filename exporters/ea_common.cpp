/*
 * Refuses an expert-advisor export whose settings are out of range, turns accepted settings into
 * the text the templates embed, and supplies the MQL5 routines the generated advisors share.
 * Checks and texts are separate steps: ea_setting_texts tests no range, so check_ea_request has to
 * run on the same request first. Nothing is kept between calls.
 */
#include "exporters/ea_common.hpp"

#include "engine/errors/errors.hpp"
#include "exporters/text.hpp"

namespace torvik::exporters {

namespace {

// Compares with explicit ASCII ranges, so neither the locale nor a byte above 127 can widen the
// set: gold_01 passes, while a blank or an asterisk fails.
bool valid_strategy_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void check_ea_request(const EaRequest& r) {
  // Each range is a negated conjunction because a NaN makes both comparisons false: the negation
  // refuses it, while testing for "below 0.1 or above 2.0" would let it through.
  if (!(r.risk_percent >= 0.1 && r.risk_percent <= 2.0)) {
    throw InvalidValueError("Risk per trade must be between 0.10% and 2.00%");
  }
  if (!(r.stop_loss_points >= 1 && r.stop_loss_points <= 1'000'000)) {
    throw InvalidValueError("Stop-loss distance must be 1..1,000,000 points");
  }
  if (!(r.reward_risk >= 0.5 && r.reward_risk <= 10.0)) {
    throw InvalidValueError("Reward/risk must be between 0.5 and 10");
  }
  if (!(r.max_spread_points >= 1 && r.max_spread_points <= 1'000'000)) {
    throw InvalidValueError("Maximum spread must be a positive value in points");
  }
  if (!valid_strategy_id(text::require_text(r.strategy_id, "strategy_id"))) {
    throw InvalidValueError("Strategy id must be 1 to 64 letters, digits, '-' or '_'");
  }
  (void)text::require_text(r.name, "name");
}

EaSettingTexts ea_setting_texts(const EaRequest& r) {
  // The values fill EaSettingTexts by position, so their order must follow its fields. A risk of
  // 0.5 becomes 0.50.
  return {text::require_text(r.strategy_id, "strategy_id"), text::fixed(r.risk_percent, 2),
          std::to_string(r.stop_loss_points), text::fixed(r.reward_risk, 2), std::to_string(r.max_spread_points)};
}

std::string trading_routines(std::string_view lots_head, std::string_view distance) {
  // The surrounding advisor must declare lastBar, RiskPercent, MagicNumber and trade. Lots are
  // rounded down to the volume step so that rounding cannot raise the risk: equity 10,000 at 0.5%
  // risks 50; a distance of 3.0 with tick size 0.01 and tick value 1 loses 300 per lot, so 0.1666
  // lots become 0.16 at step 0.01. Position loops run from the last index down because closing a
  // position shifts the ones after it.
  static constexpr std::string_view routines = R"MQL(
bool NewBar()
  {
   datetime t=iTime(_Symbol,_Period,0);
   if(t==0 || t==lastBar) return false;
   lastBar=t;
   return true;
  }

__HEAD__
  {
   double equity=AccountInfoDouble(ACCOUNT_EQUITY);
   double riskMoney=equity*RiskPercent/100.0;
   double tickSize=SymbolInfoDouble(_Symbol,SYMBOL_TRADE_TICK_SIZE);
   double tickValue=SymbolInfoDouble(_Symbol,SYMBOL_TRADE_TICK_VALUE_LOSS);
   double distance=__DISTANCE__;
   if(equity<=0.0 || tickSize<=0.0 || tickValue<=0.0 || distance<=0.0) return 0.0;
   double lossPerLot=(distance/tickSize)*tickValue;
   if(lossPerLot<=0.0) return 0.0;
   double volume=riskMoney/lossPerLot;
   double minVolume=SymbolInfoDouble(_Symbol,SYMBOL_VOLUME_MIN);
   double maxVolume=SymbolInfoDouble(_Symbol,SYMBOL_VOLUME_MAX);
   double step=SymbolInfoDouble(_Symbol,SYMBOL_VOLUME_STEP);
   if(step<=0.0) return 0.0;
   if(volume<minVolume) return 0.0;
   volume=MathFloor(MathMin(maxVolume,volume)/step)*step;
   return NormalizeDouble(volume,8);
  }

int CurrentDirection()
  {
   for(int i=PositionsTotal()-1;i>=0;i--)
     {
      ulong ticket=PositionGetTicket(i);
      if(ticket==0) continue;
      if(PositionGetString(POSITION_SYMBOL)!=_Symbol) continue;
      if((ulong)PositionGetInteger(POSITION_MAGIC)!=MagicNumber) continue;
      if(PositionGetInteger(POSITION_TYPE)==POSITION_TYPE_BUY) return 1;
      return -1;
     }
   return 0;
  }

bool CloseStrategyPositions()
  {
   for(int i=PositionsTotal()-1;i>=0;i--)
     {
      ulong ticket=PositionGetTicket(i);
      if(ticket==0) continue;
      if(PositionGetString(POSITION_SYMBOL)!=_Symbol) continue;
      if((ulong)PositionGetInteger(POSITION_MAGIC)!=MagicNumber) continue;
      bool closed=trade.PositionClose(ticket);
      uint code=trade.ResultRetcode();
      if(!closed || (code!=TRADE_RETCODE_DONE && code!=TRADE_RETCODE_DONE_PARTIAL))
        {
         Print("Could not close strategy position ",ticket,". Retcode ",code);
         return false;
        }
     }
   return true;
  }
)MQL";
  return text::fill(routines, {{"__HEAD__", lots_head}, {"__DISTANCE__", distance}});
}

}  // namespace torvik::exporters
