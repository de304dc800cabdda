/*
 * Runs every bank member through Monte Carlo, then walk-forward, then the robustness gates, and
 * simulates the selected member again over the in-sample bars. Within each of the two test phases
 * the jobs may run side by side, but the calling thread takes their reports by rank, so events and
 * progress keep bank order. The reports wait in two vectors indexed like the bank until the gates
 * read them and they move into the validation rows. The genome-id helpers prepare the in-sample
 * metrics that the result carries along; the validation itself never reads them, so a caller may
 * fill them in afterwards, as run_search does.
 */
#include "engine/run/bank_validation.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/mapping_builder.hpp"
#include "engine/run/ordered_work.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/validation_gates.hpp"
#include "engine/search/events.hpp"
#include "engine/search/progress.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/search_records.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/validation/validation.hpp"

#include <optional>
#include <span>
#include <string>
#include <unordered_set>

namespace torvik::run {

using json::Json;

namespace {

// Works on its own copy, so the row the metrics came from keeps its screen.
Json without_screen(Json metrics) {
  if (metrics.is_object()) metrics.erase(metrics::kPropRuleScreen);
  return metrics;
}

// The walk-forward report of `spec` from the pool; nullopt when there is no pool, it takes no
// such task, or the task did not come back as a report.
std::optional<Json> wfo_in_pool(search::TaskPool* pool, const Json& spec) {
  // Each nullopt below sends the caller on to compute the report in this process, so trouble in
  // the pool costs time and not the run. Only TaskFailed is absorbed; any other exception passes
  // through.
  if (pool == nullptr) return std::nullopt;
  try {
    const auto future = pool->submit_wfo(spec);
    if (!future) return std::nullopt;
    search::WfoRecord record = future->wait();
    if (!record.error.empty()) return std::nullopt;
    return std::move(record.report);
  } catch (const search::TaskFailed&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// A null `wanted` takes every row. Otherwise rows of other genomes are skipped before their
// metrics are copied and converted, which matters when the search has ranked far more genomes than
// the bank holds.
Json metrics_by_id(std::span<const search::RankedRow> all_ranked, const std::unordered_set<std::string>* wanted) {
  Json out = Json::object();
  json::MappingBuilder by_id(out);
  by_id.reserve(wanted != nullptr ? wanted->size() : all_ranked.size());
  for (const search::RankedRow& row : all_ranked) {
    std::string id = search::genome_id(row.spec);
    if (wanted != nullptr && wanted->count(id) == 0) continue;
    // A row whose metrics are not an object still gets an entry, an empty one, so its id can be
    // looked up.
    by_id.set(std::move(id),
              row.metrics.is_object() ? scoring::json_metrics(without_screen(row.metrics)) : Json::object());
  }
  return out;
}

}  // namespace

Json in_sample_metrics_by_id(const std::vector<search::RankedRow>& all_ranked) { return metrics_by_id(all_ranked, nullptr); }

Json in_sample_metrics_by_id(const std::vector<search::RankedRow>& all_ranked, const std::vector<search::OosRow>& members) {
  // A set, so members that share a genome id count once.
  std::unordered_set<std::string> wanted;
  for (const search::OosRow& member : members) wanted.insert(search::genome_id(member.spec));
  return metrics_by_id(all_ranked, &wanted);
}

// Rows are in bank order, so the first pass is also the best-ranked one: passed values of false,
// true, true give index 1.
std::size_t select_member(const std::vector<Json>& validation_rows) {
  for (std::size_t i = 0; i < validation_rows.size(); ++i) {
    if (validation_rows[i]["passed"] == true) return i;
  }
  // Also the answer for an empty list, so a caller that indexes with it needs at least one row.
  return 0;
}

// The bank must hold at least one member, because the selection below reads bank[0] when none
// passed.
BankValidation validate_bank(const std::vector<search::OosRow>& bank, Json is_metrics_by_id,
                             const BankValidationInputs& in, const search::RunEnvironment& env) {
  const SearchConfig& cfg = env.cfg();
  const auto size = static_cast<std::int64_t>(bank.size());
  BankValidation out;
  out.is_metrics_by_id = std::move(is_metrics_by_id);
  // A configured point size takes precedence over the one inferred from the data.
  out.used_point = cfg.point_size ? *cfg.point_size : env.data.info->inferred_point_size;
  // The same reference price for every member: the mean out-of-sample close.
  const BarView oos = env.data.df.slice(env.data.split, env.data.df.size());
  // Computed once before the jobs start, which then only read it. With 1000 bars and a split at
  // 700, it averages the closes of bars 700 to 999.
  const double reference_price = validation::mean_close(oos.close);
  const BarView* execution = env.data.execution_data ? &*env.data.execution_data : nullptr;

  std::vector<Json> mc_by_index;
  {
    search::emit(env.callbacks.on_event, search::stage_start_event(search::ValidationPhase::MonteCarlo, size));
    // The job captures by reference and may run on several threads, so it must only read what it
    // shares with the others.
    OrderedWork work(bank.size(), env.threads(), [&](std::size_t i) {
      return validation::monte_carlo(bank[i].sim->trades, cfg, reference_price, out.used_point);
    });
    bool any_available = false;
    for (std::int64_t rank = 1; rank <= size; ++rank) {
      // Checked before each take, so a cancelled run stops between members without reporting the
      // next one.
      search::check_cancelled(env.callbacks.cancel_check, search::CancelPoint::MonteCarlo);
      Json report = work.take(static_cast<std::size_t>(rank - 1));
      any_available = any_available || report.value("available", false);
      // A report without a numeric iteration count is shown in the progress as 0 iterations.
      const std::int64_t iterations = report.contains("iterations") && report["iterations"].is_number()
                                          ? report["iterations"].get<std::int64_t>()
                                          : 0;
      search::report(env.callbacks.progress, search::monte_carlo_progress(rank, size, iterations));
      mc_by_index.push_back(std::move(report));
    }
    // One member with an available report is enough to mark the whole phase as available.
    search::emit(env.callbacks.on_event, search::monte_carlo_complete_event(any_available, cfg.mc_iterations, size));
  }

  std::vector<Json> wfo_by_index;
  {
    search::emit(env.callbacks.on_event, search::stage_start_event(search::ValidationPhase::WalkForward, size));
    // Each member's report is made by the run's pool when it has one (its workers are idle
    // once the search is over and hold the bars already; the driver sends the tasks ahead),
    // else here; a task that fails in the pool is made here, with the same result. Made here
    // one member after another, the members' simulations reuse one result's storage.
    metrics::SimResult kept_result;
    // The kept storage can serve only one simulation at a time; with more threads, jobs would
    // overwrite each other's results, so they get no scratch. It is declared before `work` and
    // therefore outlives it.
    const bool one_at_a_time = env.threads() == 1;
    OrderedWork work(bank.size(), env.threads(), [&](std::size_t i) {
      if (in.wfo_ahead != nullptr) {
        // A report sent ahead is used first; a member without one goes to the pool now, and only
        // then is it computed here.
        if (std::optional<Json> report = in.wfo_ahead->take(bank[i].spec)) return std::move(*report);
      }
      if (std::optional<Json> report = wfo_in_pool(env.pool, bank[i].spec)) return std::move(*report);
      validation::WfoOptions options;
      options.tick_data = env.data.tick_data;
      options.execution_data = execution;
      options.scratch = one_at_a_time ? &kept_result : nullptr;
      return validation::wfo(env.data.df, *env.data.info, std::span<const Json>(&bank[i].spec, 1), cfg, options);
    });
    for (std::int64_t rank = 1; rank <= size; ++rank) {
      search::check_cancelled(env.callbacks.cancel_check, search::CancelPoint::WalkForward);
      // Appended in rank order, so entry i belongs to bank[i], which the gates below depend on.
      wfo_by_index.push_back(work.take(static_cast<std::size_t>(rank - 1)));
      search::report(env.callbacks.progress, search::wfo_progress(rank, size, cfg.wfo_folds));
    }
    search::emit(env.callbacks.on_event, search::wfo_complete_event(size));
  }

  for (std::size_t i = 0; i < bank.size(); ++i) {
    // Must come before the moves below, which empty this member's entries in both vectors.
    const Json robustness = scoring::robustness_report(bank[i].metrics, mc_by_index[i], wfo_by_index[i], cfg,
                                                       in.prop_filter);
    Json row = Json::object();
    row["genome_id"] = search::genome_id(bank[i].spec);
    // Ranks count from 1, so bank[0] has rank 1.
    row["rank"] = static_cast<std::int64_t>(i + 1);
    row["passed"] = robustness["passed"];
    row["checks"] = robustness["checks"];
    row["monte_carlo"] = std::move(mc_by_index[i]);
    row["wfo"] = std::move(wfo_by_index[i]);
    if (row["passed"] == true) ++out.bank_passed;
    out.validation_rows.push_back(std::move(row));
  }

  out.selected_index = select_member(out.validation_rows);
  const search::OosRow& selected = bank[out.selected_index];
  const Json& selected_row = out.validation_rows[out.selected_index];
  // Reads the reports from the selected row, since mc_by_index and wfo_by_index have been moved
  // from by now.
  out.robustness = scoring::robustness_report(selected.metrics, selected_row["monte_carlo"], selected_row["wfo"], cfg,
                                              in.prop_filter);

  // Signals and simulation both use the settings derived for this spec, so the two agree with each
  // other.
  const SearchConfig& selected_cfg = simulation::cfg_for_spec(cfg, selected.spec);
  const BarView is_df = env.data.df.slice(0, env.data.split);
  // Signals are computed from the in-sample slice alone, so no bar from the split onward can
  // influence them.
  const series::Series signal = families::configured_signals(is_df, selected.spec, selected_cfg);
  out.is_sim = simulation::simulate_for_spec(is_df, selected.spec, signal, *env.data.info, selected_cfg,
                                             {.tick_data = env.data.tick_data, .execution_data = execution});
  out.is_metrics = scoring::json_metrics(out.is_sim.metrics);

  // Reported only after the final simulation: if that throws, neither the selected nor the
  // validation event goes out.
  search::report(env.callbacks.progress, search::validation_progress(out.bank_passed, size));
  const bool passed = out.robustness["passed"] == true;
  search::emit(env.callbacks.on_event, search::selected_event(selected.spec, size, in.prop_rejected,
                                                   without_screen(selected.metrics), search::row_returns(selected), passed));
  search::emit(env.callbacks.on_event,
               search::validation_event(selected.spec, passed, out.robustness["checks"], size, out.bank_passed));
  return out;
}

}  // namespace torvik::run
