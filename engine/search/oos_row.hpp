// The out-of-sample row the candidate bank, the out-of-sample ranking and the stream's pruning
// share, and the one way they read and order its metrics.
//
// A metric that is absent, null, NaN or not a number at all never ends a run: a net return or
// drawdown read that way ranks below every real value (minus infinity) and a trade count reads
// as 0, so such a candidate sinks to the end of every ordering instead of raising.
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/search/packed_returns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

namespace torvik::search {

// One strategy judged out of sample: its specification, its JSON-ready metrics (every value of
// the simulation's metrics through json_metric, in their order, then `prop_rule_screen` when the
// run screens prop rules) and the simulation itself, which the ranking may drop to save memory.
// While the row waits in the bank, its simulation's returns may be held in `packed` instead.
struct OosRow {
  json::Json spec;
  json::Json metrics = json::Json::object();
  std::optional<metrics::SimResult> sim;
  std::optional<PackedReturns> packed = std::nullopt;
};

// The row's per-unit returns, unpacked when they are held packed; empty without a simulation.
std::vector<double> row_returns(const OosRow& row);

// Frees the parts of a finished out-of-sample simulation that no consumer reads: the valuation
// time and price of every unit (copied or lent from the bars), the trade intervals and the stop
// distances. What stays is what the bank, the ranking and validation read: the per-unit and
// daily returns, the trade returns, the metrics and the extras. A row holds whole minutes of
// out-of-sample data, so this is most of its memory; a worker calls it before answering, so the
// columns do not cross either.
void drop_unread_columns(metrics::SimResult& sim);

// A metric as a real for ordering: minus infinity unless it is a number that is not NaN.
double ordering_real(const json::Json& metrics, std::string_view key);
// A count for ordering: the integer part of a number (saturating at the 64-bit range), 0 for
// anything else (absent, null, NaN, a text).
std::int64_t ordering_count(const json::Json& metrics, std::string_view key);

// (net_return_pct, max_drawdown_pct, trades) read as above; compared element by element.
using BankKey = std::tuple<double, double, std::int64_t>;
BankKey bank_key(const OosRow& row);

// Stable sort, strongest bank key first.
void sort_by_bank_key(std::vector<OosRow>& rows);
// Stable sort by out-of-sample net return alone, highest first.
void sort_by_net_return(std::vector<OosRow>& rows);

}  // namespace torvik::search
