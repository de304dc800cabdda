// What the classic and the modular expert advisors share (internal to the exporters): the
// checks of an export request, the texts of its settings and the routines that find and close
// the strategy's own positions.
#pragma once

#include "exporters/exporters.hpp"

#include <string>
#include <string_view>

namespace torvik::exporters {

// The four risk checks in order, then the strategy id (1 to 64 ASCII letters, digits, "-" or
// "_", so that it cannot break out of the comment it is written in); InvalidValueError with the
// first failing check's sentence, TypeMismatchError when the id or the name is not a text.
void check_ea_request(const EaRequest& request);

// The request's settings as the templates write them.
struct EaSettingTexts {
  std::string id;
  std::string risk;         // two decimals
  std::string stop_loss;    // decimal whole number
  std::string reward_risk;  // two decimals
  std::string max_spread;   // decimal whole number
};
EaSettingTexts ea_setting_texts(const EaRequest& request);

// The routines both expert advisors share, in this order: NewBar() (true on the first tick of a
// new bar), the volume whose loss at the stop is the risk amount (`lots_head` is its definition
// line, `distance` the stop-loss distance in price; 0 when the account, the tick data or the
// volume step are not usable or the volume is below the minimum, which is not forced),
// CurrentDirection() and CloseStrategyPositions() over the strategy's positions (chart symbol,
// magic number MagicNumber). Begins and ends with a line feed.
std::string trading_routines(std::string_view lots_head, std::string_view distance);

}  // namespace torvik::exporters
