/*
 * Run-length coding of a return row: packing drops the flat stretches, and unpacking lays the kept
 * values back over a row of zeros.
 */
#include "engine/search/packed_returns.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace torvik::search {

namespace {
// +0.0 alone is a flat unit: -0.0 and NaN are kept as values, so unpacking gives the same bits.
bool flat(double x) { return std::bit_cast<std::uint64_t>(x) == 0; }
}  // namespace

PackedReturns pack_returns(std::span<const double> returns) {
  PackedReturns p;
  p.size = returns.size();
  for (std::size_t i = 0; i < returns.size();) {
    if (flat(returns[i])) {
      ++i;
      continue;
    }
    // Returns {0, 0.5, -0.2, 0, 0.1} give starts {1, 4}, ends {3, 5} and values {0.5, -0.2, 0.1}.
    p.run_starts.push_back(i);
    while (i < returns.size() && !flat(returns[i])) p.values.push_back(returns[i++]);
    p.run_ends.push_back(i);
  }
  p.run_starts.shrink_to_fit();
  p.run_ends.shrink_to_fit();
  p.values.shrink_to_fit();
  return p;
}

std::vector<double> unpack_returns(const PackedReturns& p) {
  std::vector<double> out(p.size, 0.0);
  auto value = p.values.begin();
  for (std::size_t k = 0; k < p.run_starts.size(); ++k) {
    const auto length = static_cast<std::ptrdiff_t>(p.run_ends[k] - p.run_starts[k]);
    // The values carry no offsets, so the cursor must pass the runs in the order they were packed.
    std::copy(value, value + length, out.begin() + static_cast<std::ptrdiff_t>(p.run_starts[k]));
    value += length;
  }
  return out;
}

}  // namespace torvik::search
