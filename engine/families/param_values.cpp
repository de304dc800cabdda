#include "engine/families/param_values.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace torvik::families::detail {

double round4(double x) {
  if (!std::isfinite(x)) return x;
  char buf[512];  // room for the widest %.4f of a finite double
  std::snprintf(buf, sizeof buf, "%.4f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace torvik::families::detail
