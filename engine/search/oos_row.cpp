/*
 * Reads the metrics of out-of-sample rows in a form that can always be ordered, and sorts rows by
 * them. Both sorts go through the same readers, which replace unusable values instead of raising,
 * so one bad metric only lowers its row. Returns are read from the packed copy when there is one,
 * but dropping a row's simulation makes them empty in either form.
 */
#include "engine/search/oos_row.hpp"
#include "engine/metrics/metric_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>

namespace torvik::search {

namespace {
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The pointer leads into `metrics` and lasts no longer than it does.
const json::Json* find(const json::Json& metrics, std::string_view key) {
  if (!metrics.is_object()) return nullptr;
  auto it = metrics.find(key);
  return it == metrics.end() ? nullptr : &*it;
}

// Frees a vector's storage. `v = {}` would not: it assigns an empty initializer list, which keeps
// the capacity.
template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}
}  // namespace

std::vector<double> row_returns(const OosRow& row) {
  if (!row.sim) return {};
  return row.packed ? unpack_returns(*row.packed) : row.sim->returns;
}

void drop_unread_columns(metrics::SimResult& sim) {
  release(sim.sizing_times);
  release(sim.sizing_prices);
  sim.lent_times = {};
  sim.lent_prices = {};
  release(sim.trade_intervals);
  sim.zero_outside_trades = false;
  sim.trade_sl_distances.reset();
}

double ordering_real(const json::Json& metrics, std::string_view key) {
  const json::Json* v = find(metrics, key);
  if (v == nullptr || !v->is_number()) return kMinusInf;
  const double x = v->get<double>();
  // NaN compares false with everything, which would break the strict ordering that the sorts and
  // the tuple comparison rely on.
  return std::isnan(x) ? kMinusInf : x;
}

std::int64_t ordering_count(const json::Json& metrics, std::string_view key) {
  const json::Json* v = find(metrics, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    // An unsigned value above the signed maximum would turn negative in the cast and rank last, so
    // it saturates.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  const double x = std::trunc(v->get<double>());
  if (std::isnan(x)) return 0;
  // The bound is 2^63, the nearest double to the signed maximum, hence `>=`: casting 2^63 itself
  // would be undefined. Smaller values just lose their fraction, so 12.9 counts as 12.
  if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The greater value wins in each place, and a later place matters only when those before it are
// equal: (5, -2, 10) ranks above (5, -3, 40).
BankKey bank_key(const OosRow& row) {
  return {ordering_real(row.metrics, metrics::kNetReturnPct), ordering_real(row.metrics, metrics::kMaxDrawdownPct),
          ordering_count(row.metrics, metrics::kTrades)};
}

void sort_by_bank_key(std::vector<OosRow>& rows) {
  std::vector<BankKey> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(bank_key(r));
  // Positions are sorted rather than rows, so each key is computed once and keys[i] keeps matching
  // rows[i]. Rows move only after the sort, each exactly once.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  std::vector<OosRow> sorted;
  sorted.reserve(rows.size());
  for (auto i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

void sort_by_net_return(std::vector<OosRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const OosRow& a, const OosRow& b) {
    return ordering_real(a.metrics, metrics::kNetReturnPct) > ordering_real(b.metrics, metrics::kNetReturnPct);
  });
}

}  // namespace torvik::search
