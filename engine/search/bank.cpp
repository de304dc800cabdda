/*
 * Screens each batch of simulated candidates and folds the survivors into a bounded bank that
 * avoids near duplicates. update() wraps update_quietly(), which streams the simulations, sorts
 * out rows screen by screen and hands the rest to merge(). For each candidate merge() asks
 * bank_twin(), which relies on param_clone() and then daily_correlation(). Bank, pool and counts
 * in state_ carry over from batch to batch, while the replacement budget starts afresh with each
 * one.
 */
#include "engine/search/bank.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/scoring/score.hpp"
#include "engine/search/events.hpp"
#include "engine/search/oos_stream.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace torvik::search {

namespace {

using json::Json;

// Floor of the scale of a relative parameter difference, so that 0 against 0 is close.
constexpr double kScaleFloor = 1e-9;

// The reference points into `spec`, so it is valid only while that mapping lives unchanged.
const Json& member(const Json& spec, const char* key) {
  if (!spec.is_object()) throw TypeMismatchError("strategy specification is not a mapping: " + json::dumps(spec));
  auto it = spec.find(key);
  if (it == spec.end()) throw MissingKeyError(key);
  return *it;
}

// Unlike member(), this does not throw: a spec without a family reads as null, and merge() groups
// such rows by that null.
Json family_of(const Json& spec) {
  if (!spec.is_object()) return nullptr;
  auto it = spec.find("family");
  return it == spec.end() ? Json() : *it;
}

const metrics::DailyReturns* daily_of(const OosRow& row) { return row.sim ? &row.sim->daily : nullptr; }

}  // namespace

// The test is not symmetric: the keys and the count come from `a`, and extra parameters in `b` are
// ignored. With a share of 75 %, four parameters need three close ones and five need four (3.75).
bool param_clone(const Json& a, const Json& b) {
  if (genome::is_modular_genome(a) || genome::is_modular_genome(b)) return genome::modular_gp_clone(a, b);
  if (!json::strictly_equal(member(a, "family"), member(b, "family"))) return false;
  const Json& pa = member(a, "params");
  const Json& pb = member(b, "params");
  std::size_t close = 0;
  for (const auto& [key, va] : pa.items()) {
    if (!pb.is_object()) return false;
    auto it = pb.find(key);
    if (it == pb.end() || it->is_null()) return false;
    const double x = scoring::real_of(va, key);
    const double y = scoring::real_of(*it, key);
    // The tolerance scales with the larger magnitude: at 15 %, 20 against 23 is close, since 3 <=
    // 3.45.
    if (std::fabs(x - y) <= genome::BANK_PARAM_TOLERANCE * std::max({std::fabs(x), std::fabs(y), kScaleFloor})) {
      ++close;
    }
  }
  // The minimum of one keeps two specs with empty params from being clones: no close pair cannot
  // reach a positive share.
  const double needed = genome::BANK_PARAM_SHARE * static_cast<double>(std::max<std::size_t>(1, pa.size()));
  return static_cast<double>(close) >= needed;
}

std::optional<double> daily_correlation(const metrics::DailyReturns& a, const metrics::DailyReturns& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  // Days 100 to 149 against 120 to 169 share 120 to 149. Series that do not overlap give first >=
  // end, so the loop collects nothing and the size check answers nullopt.
  const std::int64_t first = std::max(a.first_day, b.first_day);
  const std::int64_t end = std::min(a.first_day + static_cast<std::int64_t>(a.size()),
                                    b.first_day + static_cast<std::int64_t>(b.size()));
  std::vector<double> x, y;
  for (std::int64_t day = first; day < end; ++day) {
    const double va = a.values[static_cast<std::size_t>(day - a.first_day)];
    const double vb = b.values[static_cast<std::size_t>(day - b.first_day)];
    if (std::isnan(va) || std::isnan(vb)) continue;
    x.push_back(va);
    y.push_back(vb);
  }
  // Fewer shared dates are no evidence of a common return stream.
  if (x.size() < kBankMinSharedDates) return std::nullopt;
  // A constant series has no correlation (its mean may still leave rounding residue).
  const auto constant = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [&](double e) { return e == v.front(); });
  };
  if (constant(x) || constant(y)) return std::nullopt;
  const double n = static_cast<double>(x.size());
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double r = sxy / std::sqrt(sxx * syy);
  // The product of the two sums can underflow to zero even for series that vary, which makes the
  // quotient NaN or infinite.
  if (!std::isfinite(r)) return std::nullopt;
  // Rounding can carry r slightly past 1.
  return std::clamp(r, -1.0, 1.0);
}

// The candidate is the first argument of param_clone(), so its parameters set the share. An error
// raised there propagates, while one from the correlation is swallowed.
std::optional<std::size_t> bank_twin(const OosRow& candidate, const std::vector<OosRow>& bank) {
  const metrics::DailyReturns* daily_c = daily_of(candidate);
  for (std::size_t i = 0; i < bank.size(); ++i) {
    if (param_clone(candidate.spec, bank[i].spec)) return i;
    const metrics::DailyReturns* daily_b = daily_of(bank[i]);
    if (daily_c == nullptr || daily_b == nullptr) continue;
    std::optional<double> r;
    try {
      r = daily_correlation(*daily_c, *daily_b);
    } catch (...) {
      r.reset();  // a correlation that cannot be computed is no evidence
    }
    // The sign counts: a correlation of -0.95 does not make a twin.
    if (r && *r >= kBankMaxCorrelation) return i;
  }
  return std::nullopt;
}

void CandidateBank::count_rejection(const std::string& code) {
  Json& counts = state_.oos_rejections;
  if (counts.contains(code)) {
    counts[code] = counts[code].get<std::int64_t>() + 1;
  } else {
    counts[code] = std::int64_t{1};
  }
}

std::size_t CandidateBank::update(const std::vector<Json>& fresh_specs) {
  std::optional<Json> event = update_quietly(fresh_specs, env_.callbacks.cancel_check);
  // The merge is finished by now, so a callback that looks at the state sees this batch in it.
  if (event && env_.callbacks.on_event) env_.callbacks.on_event(*event);
  return state_.bank.size();
}

std::optional<Json> CandidateBank::update_quietly(const std::vector<Json>& fresh_specs,
                                                  const std::function<bool()>& cancel_check) {
  if (fresh_specs.empty()) return std::nullopt;
  state_.used = true;
  // Null and an empty mapping both mean that there are no prop rules.
  const bool prop_rules = in_.prop_filter.is_object() && !in_.prop_filter.empty();

  std::vector<OosRow> accepted;
  OosStream stream(env_.data, fresh_specs, env_.pool, cancel_check);
  stream.share_local_work(&local_work_);
  for (std::size_t n = 0;; ++n) {
    std::optional<PackedSim> item = stream.next_packed();
    if (!item) break;
    // The row's returns stay packed from the worker on; the ranking after the search unpacks them.
    OosRow row{fresh_specs[n], scoring::json_metrics(item->sim.metrics), std::move(item->sim),
               std::move(item->returns)};
    // Written as a negated comparison so that a NaN is rejected too.
    if (!(ordering_real(row.metrics, metrics::kNetReturnPct) > 0.0)) {
      count_rejection("net_negative");
      continue;
    }
    if (const Json code = scoring::oos_filter_rejection_reason(row.metrics, in_.oos_filters); !code.is_null()) {
      count_rejection(code.get<std::string>());
      continue;
    }
    bool eligible = true;
    if (prop_rules) {
      Json screen = scoring::prop_rule_screen(row.sim->daily.values, unpack_returns(*row.packed), in_.prop_filter);
      // A screen without an `eligible` entry counts as failed. The flag must be read before the
      // screen is moved into the row's metrics, where it stays for passing and failing rows alike.
      eligible = scoring::is_truthy(screen.value("eligible", Json(false)));
      row.metrics[metrics::kPropRuleScreen] = std::move(screen);
    }
    if (!eligible) {
      ++state_.prop_rejected;
      state_.pool.push_back(std::move(row));
      // Trimming waits for row 161 and then cuts to 100, so the sort does not run for every row.
      // Rows cut here remain counted in prop_rejected.
      if (state_.pool.size() > kBankTrimAt) {
        sort_by_net_return(state_.pool);
        state_.pool.resize(kBankPoolTrimTo);
      }
      continue;
    }
    accepted.push_back(std::move(row));
    // Row 161 triggers a cut to the 110 strongest; the rows dropped here are not counted as
    // rejections.
    if (accepted.size() > kBankTrimAt) {
      sort_by_bank_key(accepted);
      accepted.resize(kBankAcceptedTrimTo);
    }
  }

  std::size_t replaced = 0;
  merge(std::move(accepted), replaced);

  const Json* first = state_.bank.empty() ? nullptr : &state_.bank.front().metrics;
  return bank_update_event(static_cast<std::int64_t>(state_.bank.size()), static_cast<std::int64_t>(replaced), first,
                           state_.oos_rejections);
}

void CandidateBank::merge(std::vector<OosRow> accepted, std::size_t& replaced) {
  // Strongest first, so that the limited replacements go to the best candidates and, among twins
  // within one batch, the stronger one is already in the bank when the weaker arrives.
  sort_by_bank_key(accepted);
  std::vector<OosRow>& bank = state_.bank;
  for (OosRow& cand : accepted) {
    // Taken before any branch moves the candidate away.
    const BankKey key = bank_key(cand);
    if (const auto twin = bank_twin(cand, bank)) {
      // On a tie the older row stays. A twin that is not stronger is dropped here and never tries
      // for another place.
      if (key > bank_key(bank[*twin])) bank[*twin] = std::move(cand);
      continue;
    }
    const Json family = family_of(cand.spec);
    std::vector<Json> families;
    std::size_t same_family = 0;
    for (const auto& row : bank) {
      const Json f = family_of(row.spec);
      if (std::none_of(families.begin(), families.end(), [&](const Json& g) { return json::strictly_equal(f, g); })) {
        families.push_back(f);
      }
      if (json::strictly_equal(f, family)) ++same_family;
    }
    // The candidate's own family is not counted among the three. Rows are traded one for one, so
    // the cap stops growth but does not cut back a family that passed 20 while the bank spanned
    // only two.
    if (families.size() >= kBankFamiliesForCap && same_family >= kBankFamilyCap) {
      std::optional<std::size_t> weakest;
      for (std::size_t i = 0; i < bank.size(); ++i) {
        if (!json::strictly_equal(family_of(bank[i].spec), family)) continue;
        if (!weakest || bank_key(bank[i]) < bank_key(bank[*weakest])) weakest = i;
      }
      // `weakest` is set here, because the cap test has just found at least 20 rows of this
      // family.
      if (key > bank_key(bank[*weakest])) bank[*weakest] = std::move(cand);
      continue;
    }
    if (bank.size() < kBankCapacity) {
      bank.push_back(std::move(cand));
      continue;
    }
    // Only this branch spends the budget; twin and family swaps do not. If 15 candidates beat the
    // weakest row of a full bank, the first ten enter and the other five are dropped.
    if (replaced < kBankMaxReplacements) {
      // Earlier swaps and appends leave the bank unordered, and back() is the weakest row only
      // after a sort.
      sort_by_bank_key(bank);
      if (key > bank_key(bank.back())) {
        bank.back() = std::move(cand);
        ++replaced;
      }
    }
  }
  // update_quietly() reads the front row as the best one for its event.
  sort_by_bank_key(bank);
}

}  // namespace torvik::search
