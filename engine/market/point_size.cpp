#include "engine/market/point_size.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace torvik::market {

int decimal_places(double value) {
  if (!std::isfinite(value) || value == 0.0) return 0;
  // Shortest round-trip digits in scientific layout, "d.ddde-XX": the decimals are the mantissa's
  // fraction digits minus the exponent. This counts exponent forms (5e-05) correctly, which a
  // count of characters after the point would not.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  auto point = text.find('.');
  int fraction_digits = point == std::string_view::npos || point > e ? 0 : static_cast<int>(e - point - 1);
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return std::max(0, fraction_digits - exponent);
}

std::pair<double, std::string> infer_point(std::span<const double> close, bool integer_column) {
  std::vector<int> counts;
  counts.reserve(std::min(close.size(), kPointSampleSize));
  for (std::size_t i = close.size(); i-- > 0 && counts.size() < kPointSampleSize;) {
    if (!std::isnan(close[i])) counts.push_back(decimal_places(close[i]));
  }
  if (integer_column || counts.empty()) {
    return {1.0, "inferred: integer price precision; verify broker point size"};
  }
  std::sort(counts.begin(), counts.end());
  // 90th percentile with linear interpolation between neighbours (numpy's "linear" method).
  double position = 0.9 * static_cast<double>(counts.size() - 1);
  auto below = static_cast<std::size_t>(std::floor(position));
  auto above = std::min(below + 1, counts.size() - 1);
  double t = position - static_cast<double>(below);
  double a = counts[below], b = counts[above];
  double value = t >= 0.5 ? b - (b - a) * (1.0 - t) : a + (b - a) * t;
  int decimals = static_cast<int>(std::trunc(value));
  return {std::pow(10.0, -decimals), "inferred from quote precision (" + std::to_string(decimals) +
                                         " decimals); verify broker symbol specification"};
}

}  // namespace torvik::market
