// The average true range with Wilder's smoothing, computed inside an expert advisor rather than
// by the terminal's ATR indicator, so that its values are the engine's (seeded with the first
// true range, no simple-average seed). One algorithm, written in two namings: the fixed
// families' RefreshAtr()/AtrValue() over their own AtrPeriod input, and labelled blocks that
// bring their own period input and refresh themselves when read.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <string>
#include <string_view>

namespace torvik::exporters {

// The fixed families' ATR text: gAtr, gAtrStamp, RefreshAtr() and AtrValue(shift), reading the
// family input AtrPeriod; AtrValue does not refresh. Begins with a line feed.
const std::string& wilder_atr_code();

// The ATR text named after `label`: input <label>AtrPeriod (`period` as a whole number, the
// fraction dropped), g<label>Atr, g<label>AtrStamp, Refresh<label>Atr() and
// <label>AtrValue(shift), which refreshes first. Begins with a line feed.
std::string wilder_atr_block(std::string_view label, const json::Json& period);

}  // namespace torvik::exporters
