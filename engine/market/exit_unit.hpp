// The exit unit: the price distance that stop-loss and take-profit settings are counted in.
#pragma once

#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <string>

namespace torvik::market {

// The configured `exit_unit_size` when set (it must be finite and positive, else
// DataValidationError "Exit pip size must be a positive price distance"); otherwise the pip of the
// dataset's symbol (upper-cased, "/" removed): XAU* 0.1, XAG* 0.01, a six-letter pair 0.01 for
// JPY quotes and 0.0001 else; for anything else the inferred point size, at least 1e-12.
double exit_unit_size(const DatasetInfo& info, const SearchConfig& cfg);

// "gold pips", "silver pips" or "pips", from the symbol alone.
std::string exit_unit_label(const DatasetInfo& info);

}  // namespace torvik::market
