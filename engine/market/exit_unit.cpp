#include "engine/market/exit_unit.hpp"

#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cmath>

namespace torvik::market {

namespace {

std::string normalised_symbol(const DatasetInfo& info) {
  std::string out;
  if (info.symbols.empty()) return out;
  for (char c : info.symbols.front()) {
    if (c == '/') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

double exit_unit_size(const DatasetInfo& info, const SearchConfig& cfg) {
  if (cfg.exit_unit_size) {
    const double size = *cfg.exit_unit_size;
    if (!std::isfinite(size) || size <= 0.0) {
      throw DataValidationError("Exit pip size must be a positive price distance");
    }
    return size;
  }
  const std::string symbol = normalised_symbol(info);
  if (symbol.starts_with("XAU")) return 0.1;
  if (symbol.starts_with("XAG")) return 0.01;
  if (symbol.size() >= 6 && std::all_of(symbol.begin(), symbol.begin() + 6, is_letter)) {
    return symbol.compare(3, 3, "JPY") == 0 ? 0.01 : 0.0001;
  }
  return std::max(info.inferred_point_size, 1e-12);
}

std::string exit_unit_label(const DatasetInfo& info) {
  const std::string symbol = normalised_symbol(info);
  if (symbol.starts_with("XAU")) return "gold pips";
  if (symbol.starts_with("XAG")) return "silver pips";
  return "pips";
}

}  // namespace torvik::market
