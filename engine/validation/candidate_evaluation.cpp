/*
 * Simulates one strategy spec on both parts of a split bar table and gathers the results as JSON.
 * Both public evaluations build their out-of-sample result from the same PoolData and simulation
 * call, so their metrics agree apart from the optional screen. The out-of-sample trades feed the
 * Monte Carlo step, while walk-forward receives the whole table again. The robustness verdict
 * comes last because it reads the results of those steps.
 */
#include "engine/validation/candidate_evaluation.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/validation_gates.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/validation/monte_carlo.hpp"
#include "engine/validation/walk_forward.hpp"

#include <cmath>
#include <span>

namespace torvik::validation {

namespace {

// The run's rows as the pool tasks see them: the whole table, its two parts and the split.
search::PoolData split_data(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg,
                            const BarView* execution_data) {
  search::PoolData data = search::split_pool_data(df, in_sample_split(df.size(), cfg.is_fraction), info, cfg);
  // A null pointer leaves the field as split_pool_data set it.
  if (execution_data != nullptr) data.execution_data = *execution_data;
  return data;
}

}  // namespace

// One index reads label and value, so each row pairs a date with its own return; an empty series
// gives an empty array, not null.
Json daily_return_rows(const metrics::DailyReturns& daily) {
  Json rows = Json::array();
  for (std::size_t k = 0; k < daily.size(); ++k) {
    rows.push_back(Json{{"date", series::format_date(daily.label(k))},
                        {"return", scoring::json_metric(daily.values[k])}});
  }
  return rows;
}

Json evaluate_candidate(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg, const Json& spec,
                        const BarView* execution_data) {
  const search::PoolData data = split_data(df, info, cfg, execution_data);

  // In sample: the signal of the in-sample rows alone, started flat.
  const series::Series is_signal = families::configured_signals(data.is_df, spec, cfg);
  // Takes the caller's pointer directly, null included; the out-of-sample run gets the same bars
  // through data.
  const metrics::SimResult is_sim = simulation::simulate_for_spec(data.is_df, spec, is_signal, info, cfg,
                                                                  {.execution_data = execution_data});
  // Out of sample: warmed on the in-sample rows, started in the position held at the split.
  const metrics::SimResult oos_sim = search::oos_sim_local(data, spec);

  // A configured point size wins over the inferred one. It scales the slippage stress: 2 extra
  // points of 0.01 at a mean close of 100 take 0.0002 off each drawn trade.
  const double point = cfg.point_size.value_or(info.inferred_point_size);
  Json mc = monte_carlo(oos_sim.trades, cfg, mean_close(data.oos_df.close), point);
  const Json wfo_result = wfo(df, info, std::span(&spec, 1), cfg, {.execution_data = execution_data});

  Json oos_metrics = scoring::json_metrics(oos_sim.metrics);
  const Json prop_filter = scoring::resolve_prop_filter(json::value_or_null(cfg.space(), "prop_filter"));
  // Must precede both the report entry and robustness_report, which take oos_metrics with the
  // screen already in it.
  if (!prop_filter.is_null()) oos_metrics["prop_rule_screen"] = scoring::prop_rule_screen(oos_sim, prop_filter);

  Json report = Json::object();
  report["selected_strategy"] = spec;
  report["is_metrics"] = scoring::json_metrics(is_sim.metrics);
  report["oos_metrics"] = oos_metrics;
  report["monte_carlo"] = mc;
  report["robustness"] = scoring::robustness_report(oos_metrics, mc, wfo_result, cfg, prop_filter);
  report["is_daily_returns"] = daily_return_rows(is_sim.daily);
  report["oos_daily_returns"] = daily_return_rows(oos_sim.daily);
  report["wfo"] = wfo_report(wfo_result);
  return report;
}

Json evaluate_oos_metrics(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg, const Json& spec,
                          const BarView* execution_data) {
  // The temporary PoolData lives until the full expression ends, so it outlasts the simulation
  // that reads it.
  return scoring::json_metrics(search::oos_sim_local(split_data(df, info, cfg, execution_data), spec).metrics);
}

}  // namespace torvik::validation
