/*
 * Joins the outputs of the search, ranking and validation stages into one JSON record, computing
 * little itself. run_result fetches the selected bank member, decides on a warning, then walks the
 * bank in rank order to build the leaderboard, matching members to validation rows by genome id
 * and to prepared equity sketches by position. run_metadata fills the nested run record from
 * settings and counts. A last pass through json_safe covers the whole tree, so the steps before it
 * need not guard against non-finite numbers. The inputs are only read.
 */
#include "engine/run/run_result.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/run/split.hpp"
#include "engine/scoring/leaderboards.hpp"
#include "engine/scoring/score.hpp"
#include "engine/scoring/validation_gates.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/search_records.hpp"
#include "engine/validation/walk_forward.hpp"
#include "engine/series/time.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace torvik::run {

using json::Json;

namespace {

Json run_metadata(const RunContext& ctx, const InSampleRanking& is, const OosRanking& oos,
                  const BankValidation& validation, const Json& exit) {
  const SearchConfig& cfg = *ctx.cfg;
  const auto n = static_cast<std::int64_t>(ctx.df.size());
  const auto split = static_cast<std::int64_t>(ctx.split);
  const ExecutionText text = execution_text(cfg.exit_mode == "fixed_sl_tp", ctx.has_execution_data);

  Json run = Json::object();
  run["bar_count"] = n;
  // The split index is the first out-of-sample row. With 1000 bars and a split of 700, rows 0 to
  // 699 are in-sample and rows 700 to 999 are the 300 out-of-sample bars. A split of 0 leaves
  // is_end empty, and a split equal to the bar count leaves oos_start empty, because bar_time
  // answers so past the end.
  run["is_bars"] = split;
  run["oos_bars"] = n - split;
  run["is_start"] = bar_time(ctx.df, 0);
  run["is_end"] = split > 0 ? bar_time(ctx.df, ctx.split - 1) : std::string();
  run["oos_start"] = bar_time(ctx.df, ctx.split);
  run["oos_end"] = n > 0 ? bar_time(ctx.df, ctx.df.size() - 1) : std::string();
  run["split_fraction"] = cfg.is_fraction;
  run["candidate_count"] = ctx.evaluated_count;
  run["candidate_space"] = cfg.space();
  run["search_method"] = "island genetic search";
  run["genetic_search"] = {{"enabled", true},
                           {"islands", cfg.genetic_islands},
                           {"population_per_island", cfg.genetic_population},
                           {"crossover_rate", cfg.genetic_crossover_rate},
                           {"generations", cfg.genetic_generations},
                           {"unique_candidates_evaluated", ctx.evaluated_count}};
  run["minimum_is_trades"] = cfg.min_is_trades;
  // This is the limit max_trades works out from the settings and the in-sample length, while
  // max_is_trades further down stores the setting itself, so the two need not agree.
  run["maximum_is_trades"] = scoring::max_trades(cfg, split);
  // Taken from the fallback flag, not from comparing best_is_trade_count with the minimum, so this
  // field and the next are always opposites.
  run["minimum_is_trades_met"] = !is.minimum_trade_fallback;
  run["minimum_trade_fallback"] = is.minimum_trade_fallback;
  run["prop_rule_fallback"] = oos.prop_fallback;
  run["best_is_trade_count"] = is.best_trade_count;
  run["ranking_metric"] =
      "OOS net profit descending among all unique candidates discovered; OOS is used for selection and is no "
      "longer an untouched holdout";
  run["candidate_bank_size"] = static_cast<std::int64_t>(oos.candidate_bank.size());
  run["timeline"] = run_timeline(n, split, cfg);
  run["prop_rule_filter"] = oos.prop_filter;
  run["prop_rule_rejected_candidates"] = oos.prop_rejected;
  run["candidate_bank_tiebreakers"] = {"OOS max drawdown (higher is better)", "OOS trade count (higher is better)"};
  run["position_sizing"] = {{"mode", cfg.sizing_mode},
                            {"risk_per_trade_pct", cfg.risk_per_trade_pct},
                            {"fixed_lot_size", cfg.fixed_lot_size},
                            {"account_balance", cfg.account_balance},
                            {"contract_size_oz", cfg.contract_size_oz}};
  run["point_size_used"] = validation.used_point;
  run["execution_costs"] = {{"spread_multiplier", cfg.spread_multiplier},
                            {"commission_bps_per_turnover", cfg.commission_bps},
                            {"slippage_points_per_turnover", cfg.slippage_points},
                            {"swap_points_per_rollover", cfg.swap_points},
                            {"swap_free", cfg.swap_free},
                            {"weekend_off", cfg.weekend_off},
                            {"swap_triple_weekday", cfg.swap_triple_weekday}};
  run["exit_logic"] = exit;
  // execution_resolution takes the first that applies: M1 OHLC when one-minute data was replayed,
  // else the dataset's own timeframe, else null. The Json wrappers give the branches of the
  // conditional one common type.
  run["validation"] = {{"mc_iterations", cfg.mc_iterations},
                       {"mc_seed", cfg.mc_seed},
                       {"mc_extra_slippage_points_per_trade", cfg.mc_extra_slippage_points},
                       {"wfo_requested_folds", cfg.wfo_folds},
                       {"execution_mode", text.mode},
                       {"tick_dataset", nullptr},
                       {"execution_resolution", ctx.has_execution_data ? Json("M1 OHLC")
                                                : ctx.info->timeframe ? Json(*ctx.info->timeframe)
                                                                      : Json(nullptr)}};
  run["engine_version"] = kEngineVersion;
  run["oos_screen_fallback"] = oos.oos_screen_fallback;
  run["min_is_trades"] = cfg.min_is_trades;
  run["max_is_trades"] = cfg.max_is_trades;
  run["no_grid"] = cfg.no_grid;
  run["no_martingale"] = cfg.no_martingale;
  return run;
}

Json oos_equity_sketch(const search::OosRow& member) {
  return search::sketch_json(search::equity_sketch(search::row_returns(member), search::kOosEquityPoints));
}

}  // namespace

// Entry i belongs to bank member i. run_result looks the sketches up by that position, so the bank
// must not be reordered or changed in between.
std::vector<Json> oos_equity_sketches(const std::vector<search::OosRow>& bank) {
  std::vector<Json> sketches;
  sketches.reserve(bank.size());
  for (const search::OosRow& member : bank) sketches.push_back(oos_equity_sketch(member));
  return sketches;
}

// The context's cfg and info must be set, as they are dereferenced untested, while the two sketch
// pointers may be null. A bank without members cannot be reported: the selection is fetched with
// at(), which throws for an index outside the bank.
Json run_result(const RunContext& ctx, const InSampleRanking& is, const OosRanking& oos,
                const BankValidation& validation) {
  const SearchConfig& cfg = *ctx.cfg;
  // Built before the rest, so an invalid exit unit throws ahead of the leaderboard work;
  // run_metadata gets the finished record.
  const Json exit = exit_logic(*ctx.info, cfg);
  const search::OosRow& selected = oos.candidate_bank.at(validation.selected_index);

  // The minimum-trade fallback takes precedence, so a ranking warning set at the same time is not
  // shown. With neither, the field stays null.
  Json warning = nullptr;
  if (is.minimum_trade_fallback) {
    warning = "No evolved candidate reached the preferred minimum of " + std::to_string(cfg.min_is_trades) +
              " IS trades; the highest-scoring diagnostic candidate (" + std::to_string(is.best_trade_count) +
              " trades) is shown as unqualified. It did not pass the minimum-trade screen.";
  } else if (oos.fallback_warning) {
    warning = *oos.fallback_warning;
  }

  // Rows are found by genome id; a later row with the same id replaces an earlier one.
  std::unordered_map<std::string, const Json*> validation_by_genome;
  // The map holds pointers into validation_rows, which saves copying whole rows but relies on that
  // list staying unchanged until the leaderboard is done.
  for (const Json& row : validation.validation_rows) validation_by_genome[row["genome_id"].get<std::string>()] = &row;

  Json leaderboard = Json::array();
  Json entries = Json::array();
  for (std::size_t i = 0; i < oos.candidate_bank.size(); ++i) {
    const search::OosRow& member = oos.candidate_bank[i];
    const std::string id = search::genome_id(member.spec);
    // at() throws when a member has no validation row, so a bank that was only partly validated
    // gives no result.
    const Json& row = *validation_by_genome.at(id);
    Json entry = Json::object();
    entry["rank"] = static_cast<std::int64_t>(i + 1);
    entry["strategy"] = member.spec;
    entry["genome_id"] = id;
    entry["oos_metrics"] = member.metrics;
    entry["is_metrics"] = lookup_or_null(validation.is_metrics_by_id, id);
    entry["is_equity"] = ctx.is_sketches != nullptr ? lookup_or_null(*ctx.is_sketches, id) : Json(nullptr);
    entry["validation_gates"] = row["checks"];
    entry["passed_all_validation_gates"] = row["passed"];
    // Prepared sketches are read by bank position, unlike the in-sample ones, which are keyed by
    // genome id; a list that is too short throws.
    entry["oos_equity"] = ctx.oos_sketches != nullptr ? ctx.oos_sketches->at(i) : oos_equity_sketch(member);
    leaderboard.push_back(std::move(entry));
    entries.push_back({{"genome_id", id}, {"oos_metrics", member.metrics}});
  }

  const auto bank_size = static_cast<std::int64_t>(oos.candidate_bank.size());
  Json summary = Json::object();
  summary["bank_size"] = bank_size;
  summary["bank_passed_oos_gates"] = validation.bank_passed;
  summary["bank_passed_all_gates"] = validation.bank_passed;
  summary["all_bank_members_validated"] = validation.validation_rows.size() == oos.candidate_bank.size();
  summary["selected_passed_all_gates"] = validation.robustness["passed"];
  summary["prop_rule_rejected_candidates"] = oos.prop_rejected;

  const ExecutionText text = execution_text(cfg.exit_mode == "fixed_sl_tp", ctx.has_execution_data);
  const Json& oos_metrics = selected.metrics;
  Json result = Json::object();
  result["dataset"] = to_json(*ctx.info);
  result["run"] = run_metadata(ctx, is, oos, validation, exit);
  result["selected_strategy"] = selected.spec;
  result["is_metrics"] = validation.is_metrics;
  result["candidate_selection_warning"] = warning;
  result["oos_metrics"] = oos_metrics;
  result[metrics::kPropRuleScreen] = lookup_or_null(oos_metrics, metrics::kPropRuleScreen);
  // selected_index counts into the bank and into validation_rows alike, so the two must be in the
  // same order for the selection, although the leaderboard matches them by id.
  result["monte_carlo"] = validation.validation_rows.at(validation.selected_index)["monte_carlo"];
  result["is_daily_returns"] = daily_return_rows(validation.is_sim.daily);
  // A selected member without a stored simulation gives an empty list of days.
  result["oos_daily_returns"] = daily_return_rows(selected.sim ? selected.sim->daily : metrics::DailyReturns{});
  result["wfo"] = validation::wfo_report(validation.validation_rows.at(validation.selected_index)["wfo"]);
  result["candidate_leaderboard_oos"] = std::move(leaderboard);
  result["classification"] = scoring::classification_leaderboards(entries);
  result["robustness"] = validation.robustness;
  result["validation_summary"] = std::move(summary);
  result["selection_config"] = selection_config(cfg);
  result["pearson"] = {{"available", false},
                       {"reason", "Pearson requires two separate strategies evaluated on aligned OOS daily returns"}};
  result["interpretation"] = text.interpretation;
  return json_safe(std::move(result));
}

}  // namespace torvik::run
