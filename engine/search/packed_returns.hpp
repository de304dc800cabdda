// Per-unit returns in the small form they wait and travel in (out-of-sample rows in the bank,
// out-of-sample records from a worker).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace torvik::search {

// Per-unit returns kept small: the stretches of units whose return is not +0.0 (a flat unit),
// with their values bit for bit; every other unit is +0.0. A strategy is flat most of the time,
// so a row waiting in the candidate bank holds a fraction of its minutes.
struct PackedReturns {
  std::size_t size = 0;
  std::vector<std::size_t> run_starts;  // first unit of each stretch, ascending
  std::vector<std::size_t> run_ends;    // one past its last unit
  std::vector<double> values;           // the stretches' returns, one after the other
};

PackedReturns pack_returns(std::span<const double> returns);
std::vector<double> unpack_returns(const PackedReturns& packed);

}  // namespace torvik::search
