#include "engine/market/exit_unit.hpp"

#include "engine/errors/errors.hpp"

#include <algorithm>
#include <array>
#include <string_view>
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

// ISO 4217 codes of the circulating currencies (national and the four shared ones: XAF, XCD,
// XOF, XPF), sorted. The metals, the fund units and the test codes (XAU, XAG, XPT, XPD, XDR, XTS,
// ...) are not currencies here: BTCUSD, ETHUSD or XPTUSD are no currency pairs.
constexpr std::array<std::string_view, 168> kCurrencyCodes = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD",
    "BIF", "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHE", "CHF",
    "CHW", "CLF", "CLP", "CNY", "COP", "COU", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD",
    "EGP", "ERN", "ETB", "EUR", "FJD", "FKP", "GBP", "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD",
    "HNL", "HRK", "HTG", "HUF", "IDR", "ILS", "INR", "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS",
    "KHR", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL",
    "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN",
    "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD",
    "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD", "SHP", "SLE", "SLL", "SOS", "SRD", "SSP", "STN",
    "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD",
    "USN", "UYI", "UYU", "UYW", "UZS", "VED", "VES", "VND", "VUV", "WST", "XAF", "XCD", "XOF", "XPF", "YER",
    "ZAR", "ZMW", "ZWL",
};

bool is_currency_code(std::string_view code) {
  return std::binary_search(kCurrencyCodes.begin(), kCurrencyCodes.end(), code);
}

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
  // A currency pair, also with a broker suffix (EURUSD.m, USDJPYm): both groups currency codes.
  const std::string_view view(symbol);
  if (view.size() >= 6 && is_currency_code(view.substr(0, 3)) && is_currency_code(view.substr(3, 3))) {
    return view.substr(3, 3) == "JPY" ? 0.01 : 0.0001;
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
