/*
 * Builds the final candidate bank from one of two sources: rows the bank already judged during the
 * search, or a fresh pass that simulates and screens the ranked rows one by one. Both sources fill
 * the same record of passed rows, fallback pools and counts, so the choice of fallback, the final
 * sort, the cut and the trimming of simulations are written once. Events and progress go out while
 * the rows are worked through, in row order. A fallback pool is used only when no row passed.
 */
#include "engine/run/oos_ranking.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/errors/errors.hpp"
#include "engine/run/ordered_work.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/search/events.hpp"
#include "engine/search/oos_stream.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "engine/search/progress.hpp"
#include "engine/search/search_records.hpp"

#include <algorithm>

namespace torvik::run {

using json::Json;

namespace {

constexpr std::size_t kBankSize = 100;
constexpr int kEventThreads = 4;  // threads that make the bank road's events ahead
// Counted in passed rows, not in rows looked at: pruning runs when the 100th, 200th and so on is
// added.
constexpr std::size_t kPruneEvery = 100;

// Takes its own copy, so the row keeps its prop screen entry while the event shows the metrics
// without it.
Json without_screen(Json metrics) {
  if (metrics.is_object()) metrics.erase(metrics::kPropRuleScreen);
  return metrics;
}

// The `candidate` event of one out-of-sample row; `violations` null means no prop screen ran.
Json candidate_event(std::int64_t idx, std::int64_t total, const Json& spec, bool qualified, const Json* violations,
                     const Json& metrics, std::span<const double> returns) {
  // The candidate record below holds pointers, so this copy has to live until the event is built.
  const Json shown = without_screen(metrics);
  search::OosCandidate c;
  c.index = idx;
  c.total = total;
  c.spec = &spec;
  c.qualified = qualified;
  c.violations = violations;
  c.metrics = &shown;
  c.returns = returns;
  return search::oos_candidate_event(c);
}

// Keeps a fallback pool bounded: past 160 rows, the 100 best out-of-sample net returns stay.
void append_bounded(std::vector<search::OosRow>& pool, search::OosRow row) {
  // The gap between the two limits keeps sorting rare: the 161st row triggers a sort and a cut to
  // 100, and the next sort comes only after 61 more rows.
  pool.push_back(std::move(row));
  if (pool.size() > kFallbackPoolTrimAt) {
    search::sort_by_net_return(pool);
    pool.resize(kFallbackPoolTrimTo);
  }
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// What either road hands to rank_out_of_sample. A row sits in one of the three lists only. The
// bank road leaves screen_pool empty and screen_rejected at 0, so the screen fallback can only
// follow the stream road.
struct Road {
  std::vector<search::OosRow> passed;        // passed every screen (or was not subject to one)
  std::vector<search::OosRow> prop_pool;     // failed only the prop rules
  std::vector<search::OosRow> screen_pool;   // failed the net-return screen or a filter
  std::int64_t prop_rejected = 0;
  std::int64_t prop_screened = 0;
  std::int64_t screen_rejected = 0;
};

// Moves the rows out of the bank, sorts them, then reports them one at a time. The sort has to be
// finished before the event threads start, because they read the board by index while this thread
// waits in take(). Progress is reported for each member even when nobody listens for events.
Road bank_road(search::BankState bank, const search::RunEnvironment& env) {
  Road road;
  road.passed = std::move(bank.bank);
  road.prop_pool = std::move(bank.pool);
  road.prop_rejected = bank.prop_rejected;
  // The bank does not count the candidates that passed its prop screen; a prop fallback only
  // happens when none did, so then every screened candidate is a rejected one.
  road.prop_screened = bank.prop_rejected;
  // The board is the bank in bank-key order, which is also the order of the final bank.
  std::vector<search::OosRow>& board = road.passed;
  search::sort_by_bank_key(board);
  const auto total = static_cast<std::int64_t>(board.size());
  // The rows stay packed; each one's returns are unpacked for its event only. The events are
  // made ahead on a few threads (a member's reads its row alone) and sent in board order; each
  // thread holds one member's returns unpacked.
  const bool events = static_cast<bool>(env.callbacks.on_event);
  // Without a listener the count is 0, so no event is built and take() is not called.
  OrderedWork made(events ? board.size() : 0, std::min(env.threads(), kEventThreads), [&](std::size_t i) {
    const search::OosRow& row = board[i];
    return candidate_event(static_cast<std::int64_t>(i + 1), total, row.spec, true, nullptr, row.metrics,
                           search::row_returns(row));
  });
  for (std::int64_t idx = 1; idx <= total; ++idx) {
    if (events) env.callbacks.on_event(made.take(static_cast<std::size_t>(idx - 1)));
    search::report(env.callbacks.progress, search::oos_ranking_progress(search::OosRankingStep::BankMember, idx, total));
  }
  return road;
}

// Pulls one simulation per ranked row and sorts each row into passed, prop_pool or screen_pool.
// Results are matched to rows by position, so the stream has to return them in the order of the
// specs. An empty ranking gives an empty Road, which the caller turns into an error.
Road stream_road(std::span<const search::RankedRow> ranked, const OosRankingInputs& in,
                 const search::RunEnvironment& env) {
  Road road;
  if (ranked.empty()) return road;
  std::vector<Json> specs;
  specs.reserve(ranked.size());
  for (const search::RankedRow& row : ranked) specs.push_back(row.spec);
  search::OosStream stream(env.data, specs, env.pool, env.callbacks.cancel_check);
  simulation::SimulationCache local_work;
  stream.share_local_work(&local_work);
  const auto total = static_cast<std::int64_t>(ranked.size());
  const std::string of_total = std::string("/").append(std::to_string(total));
  for (std::int64_t idx = 1; idx <= total; ++idx) {
    std::optional<metrics::SimResult> sim = stream.next();
    // An empty result ends the loop early; the rows gathered so far are still used.
    if (!sim) break;
    const Json& spec = ranked[static_cast<std::size_t>(idx - 1)].spec;
    Json metrics = scoring::json_metrics(sim->metrics);
    const std::string position = std::to_string(idx) + of_total;

    // This screen comes before the prop rules, so a candidate that fails here is not counted in
    // prop_screened and the prop warning speaks only of those that got past it.
    if (const auto code = oos_screen_code(metrics, in.oos_filters)) {
      if (env.callbacks.on_event) {
        Json event = candidate_event(idx, total, spec, false, nullptr, metrics, sim->returns);
        event["rejection"] = *code;
        env.callbacks.on_event(event);
      }
      ++road.screen_rejected;
      // The row takes over the metrics and the simulation, so the event above, which reads both,
      // has to be sent first. The spec is copied, because it belongs to the ranking.
      append_bounded(road.screen_pool, {spec, std::move(metrics), std::move(sim)});
      search::report(env.callbacks.progress, {std::string(search::stage_text(search::RunStage::OosRanking)), idx, total,
                                   "Excluded candidate " + position + ": OOS screen failed (" + *code + ")", {}});
      continue;
    }

    // Stays null when the run has no prop rules, and null counts as qualified below.
    Json screen;
    if (!in.prop_filter.is_null()) {
      screen = scoring::prop_rule_screen(*sim, in.prop_filter);
      ++road.prop_screened;
    }
    // A screen without an "eligible" entry counts as failed.
    const bool qualified = screen.is_null() || screen.value("eligible", false);
    if (env.callbacks.on_event) {
      const Json violations = screen.is_null() ? Json::array() : screen.value("violations", Json::array());
      env.callbacks.on_event(
          candidate_event(idx, total, spec, qualified, screen.is_null() ? nullptr : &violations, metrics, sim->returns));
    }
    // Stored with the row, so later readers of the metrics can see how the prop rules judged it.
    if (!screen.is_null()) metrics[metrics::kPropRuleScreen] = screen;
    if (!qualified) {
      ++road.prop_rejected;
      append_bounded(road.prop_pool, {spec, std::move(metrics), std::move(sim)});
      search::report(env.callbacks.progress, search::oos_ranking_progress(search::OosRankingStep::Excluded, idx, total));
      continue;
    }
    road.passed.push_back({spec, std::move(metrics), std::move(sim)});
    if (road.passed.size() % kPruneEvery == 0) search::prune_oos_sims(road.passed);
    search::report(env.callbacks.progress, search::oos_ranking_progress(search::OosRankingStep::Ranked, idx, total));
  }
  return road;
}

std::string prop_fallback_warning(std::int64_t rejected, std::int64_t screened) {
  return "No candidate passed the selected prop-firm rule screen (" + std::to_string(rejected) + " of " +
         std::to_string(screened) +
         " breached it). The top candidates by out-of-sample net profit are shown as diagnostics only; none "
         "of them is a qualified candidate. Choose None, or review the rule thresholds (target, drawdown, "
         "minimum profitable days) and the data window.";
}

std::string screen_fallback_warning(std::int64_t rejected, std::size_t total) {
  return "No candidate passed the out-of-sample screen (" + std::to_string(rejected) + " of " + count_text(total) +
         " had a net return at or below zero or failed an out-of-sample filter). The top candidates by "
         "out-of-sample net profit are shown as diagnostics only; none of them is a qualified candidate. "
         "Review the out-of-sample filters and the data window.";
}

}  // namespace

std::optional<std::string> oos_screen_code(const Json& metrics, const Json& oos_filters) {
  const Json net = scoring::stored_metric(metrics, metrics::kNetReturnPct);
  const double value = net.is_number() ? net.get<double>() : 0.0;
  // Written as "not above zero" so that NaN is refused too; a test for value <= 0 would let it
  // through. A return of 0.0 stops here, while 0.1 goes on to the filters.
  if (!(value > 0.0)) return std::string(search::kRejectNetNegative);
  const Json code = scoring::oos_filter_rejection_reason(metrics, oos_filters);
  if (code.is_string()) return code.get<std::string>();
  return std::nullopt;
}

void keep_what_validation_reads(metrics::SimResult& sim) {
  // Swapped with empty vectors: assigning {} would keep their storage.
  std::vector<Timestamp>().swap(sim.sizing_times);
  std::vector<double>().swap(sim.sizing_prices);
  sim.lent_times = {};
  sim.lent_prices = {};
}

// Picks the road, then the rows to show, then sorts, cuts and trims them.
OosRanking rank_out_of_sample(std::span<const search::RankedRow> ranked, search::BankState bank,
                              const OosRankingInputs& in, const search::RunEnvironment& env) {
  // A bank with nothing but prop-rejected rows still counts as fed, while one that was used but
  // stayed empty falls back to simulating the ranking. This is read before the bank is moved from.
  const bool bank_fed = bank.used && (!bank.bank.empty() || !bank.pool.empty());
  Road road = bank_fed ? bank_road(std::move(bank), env) : stream_road(ranked, in, env);

  OosRanking out;
  out.prop_filter = in.prop_filter;
  out.prop_rejected = road.prop_rejected;
  std::vector<search::OosRow> rows = std::move(road.passed);
  if (rows.empty()) {
    // The prop pool is tried first: on the stream road its rows have already passed the
    // out-of-sample screen, which the screen pool's rows have not.
    if (!in.prop_filter.is_null() && !road.prop_pool.empty()) {
      rows = std::move(road.prop_pool);
      out.prop_fallback = true;
      out.fallback_warning = prop_fallback_warning(road.prop_rejected, road.prop_screened);
    } else if (!road.screen_pool.empty()) {
      rows = std::move(road.screen_pool);
      out.oos_screen_fallback = true;
      out.fallback_warning = screen_fallback_warning(road.screen_rejected, ranked.size());
    } else {
      throw DataValidationError(
          "No discovered candidate passed the selected prop-firm rule screen. Choose None or review the "
          "selected rule thresholds and dataset.");
    }
  }
  // Sorting has to come before the cut: with 250 passed rows, the first 100 in key order stay.
  search::sort_by_bank_key(rows);
  if (rows.size() > kBankSize) rows.resize(kBankSize);
  for (search::OosRow& row : rows) {
    // A row can arrive without its simulation, so it is computed again here. Doing this after the
    // cut limits the work to the rows that stay.
    if (!row.sim) row.sim = search::oos_sim_local(env.data, row.spec);
    keep_what_validation_reads(*row.sim);
  }
  out.candidate_bank = std::move(rows);
  return out;
}

}  // namespace torvik::run
