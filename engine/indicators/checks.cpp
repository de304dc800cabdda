/*
 * Turns bad arguments into an InvalidValueError whose text names the calling indicator and the
 * offending values; the indicators call these checks before they size a result or index a column.
 */
#include "engine/indicators/checks.hpp"

#include "engine/errors/errors.hpp"

#include <string>

namespace torvik::indicators::detail {

void check_period(int value, const char* function, const char* argument) {
  if (value < 1) {
    throw InvalidValueError(std::string(function) + ": " + argument + " must be at least 1, got " +
                            std::to_string(value));
  }
}

void check_same_length(std::span<const double> high, std::span<const double> low,
                       std::span<const double> close, const char* function) {
  // Two comparisons against high cover all three columns. Three empty columns pass; lengths 5, 5
  // and 4 are refused.
  if (high.size() != low.size() || high.size() != close.size()) {
    throw InvalidValueError(std::string(function) + ": high, low and close differ in length (" +
                            std::to_string(high.size()) + ", " + std::to_string(low.size()) +
                            ", " + std::to_string(close.size()) + ")");
  }
}

}  // namespace torvik::indicators::detail
