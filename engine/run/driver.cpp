#include "engine/run/driver.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/run/aside.hpp"
#include "engine/run/bank_validation.hpp"
#include "engine/run/in_sample_ranking.hpp"
#include "engine/run/oos_ranking.hpp"
#include "engine/run/preset.hpp"
#include "engine/run/rows_aside.hpp"
#include "engine/run/run_result.hpp"
#include "engine/run/settings_checks.hpp"
#include "engine/run/split.hpp"
#include "engine/run/wfo_ahead.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/search/bank.hpp"
#include "engine/search/event_order.hpp"
#include "engine/search/genetic_search.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace torvik::run {

using json::Json;

namespace {

Json space_entry(const SearchConfig& cfg, const char* key) { return scoring::stored_metric(cfg.space(), key); }

// Shuts the run pool down however the run ends.
struct PoolGuard {
  std::unique_ptr<search::TaskPool> pool;
  ~PoolGuard() {
    if (pool) pool->shutdown();
  }
};

std::unique_ptr<search::TaskPool> make_run_pool(const search::PoolFactory* pools, const search::PoolData& data) {
  if (pools == nullptr || !pools->make_run_pool) return nullptr;
  try {
    return pools->make_run_pool(data);
  } catch (const std::exception&) {
    return nullptr;  // a pool that cannot be made: the run works in the calling process
  }
}

std::vector<Json> member_specs(const std::vector<search::OosRow>& rows) {
  std::vector<Json> specs;
  specs.reserve(rows.size());
  for (const search::OosRow& row : rows) specs.push_back(row.spec);
  return specs;
}

// The members of the bank the search fed, when the ranking will take them as they are.
std::vector<Json> fed_members(const search::BankState& bank) {
  if (!bank.used) return {};
  return member_specs(bank.bank);
}

}  // namespace

Json run_search(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg, const RunOptions& options) {
  // A malformed prop filter fails before anything else.
  scoring::resolve_prop_filter(space_entry(cfg, "prop_filter"));
  // The run's effective settings, its own record: research runs screen prop rules out of sample
  // only, and the candidate space is settled below.
  SearchConfig effective = cfg;
  effective.is_prop_rules = nullptr;
  check_run_settings(df, info, effective, options.tick_data);

  const std::size_t split = in_sample_split(df.size(), effective.is_fraction);

  const SettledPreset preset = settle_preset(effective);
  if (!preset.genetic_mode) {
    // Every other preset is refused here, before any simulation.
    families::candidate_specs(effective.space());
    throw InvalidValueError("Unknown research preset");
  }
  std::vector<Json> seed_specs;
  if (preset.preset.is_string() && families::find_template(preset.preset.get<std::string>()) != nullptr) {
    seed_specs = families::candidate_specs(effective.space());
  }
  if (preset.preset == "custom") apply_custom_families(effective);
  const std::vector<std::string> allowed_families = {std::string(genome::MODULAR_GP_FAMILY_LABEL)};
  // The search's own checks are as cheap as the run's: a refused run starts no worker process.
  search::check_genetic_settings(effective, allowed_families);
  const Json oos_filters = scoring::resolve_oos_filters(space_entry(effective, "oos_filters"));
  const Json prop_filter = scoring::resolve_prop_filter(space_entry(effective, "prop_filter"));

  search::RunEnvironment env;
  env.data = search::split_pool_data(df, split, info, effective);
  env.data.tick_data = options.tick_data;
  env.data.execution_data = options.execution_data;
  PoolGuard guard{make_run_pool(options.pools, env.data)};
  env.pool = guard.pool.get();

  search::CandidateBank bank(env, search::BankInputs{.oos_filters = oos_filters, .prop_filter = prop_filter});
  // While the bank takes a batch beside the search, the run's reports wait for its event.
  search::EventOrder order(
      {options.progress, options.on_event, options.cancel_check},
      [&bank](const std::vector<Json>& fresh, const search::CancelCheck& cancel) {
        return bank.update_quietly(fresh, cancel);
      },
      env.pool != nullptr);
  env.callbacks = order.callbacks();

  search::GeneticSearchInputs search_in;
  search_in.allowed_families = allowed_families;
  search_in.seed_specs = std::move(seed_specs);
  search_in.on_batch = [&order](std::vector<Json> fresh) { order.hand_over(std::move(fresh)); };
  search::GeneticSearchResult searched = search::genetic_search(search_in, env);
  order.finish();

  // The bank the search fed is, in all but its fallbacks, the validation's: the workers start on
  // its walk-forward reports while the ranking and the Monte Carlo phase run here.
  WfoAhead wfo_ahead(env.pool);
  wfo_ahead.send(fed_members(bank.state()));

  InSampleRanking is = rank_in_sample(std::move(searched.ranked));

  const OosRanking oos = rank_out_of_sample(is.ranked(), std::move(bank.state()),
                                            OosRankingInputs{.oos_filters = oos_filters, .prop_filter = prop_filter}, env);
  {
    const std::vector<Json> members = member_specs(oos.candidate_bank);
    wfo_ahead.keep_only(members);
    wfo_ahead.send(members);
  }

  // Of the search's rows only the bank members' in-sample metrics are read from here on: they are
  // taken, and the rows freed, on a work thread while the validation runs.
  RowsAside rows_aside(is, oos.candidate_bank);
  // The leaderboard's out-of-sample sketches read the members' returns alone.
  Aside<std::vector<Json>> oos_sketches([&members = oos.candidate_bank] { return oos_equity_sketches(members); });

  BankValidation validation = validate_bank(
      oos.candidate_bank, Json::object(),
      BankValidationInputs{.prop_filter = prop_filter, .prop_rejected = oos.prop_rejected, .wfo_ahead = &wfo_ahead},
      env);
  validation.is_metrics_by_id = rows_aside.metrics_by_id();

  const std::vector<Json> members_sketches = oos_sketches.get();
  RunContext ctx{.df = df,
                 .split = split,
                 .info = &info,
                 .cfg = &effective,
                 .is_sketches = &searched.is_sketches,
                 .oos_sketches = &members_sketches,
                 .has_execution_data = options.execution_data.has_value(),
                 .evaluated_count = searched.unique_evaluated};
  return run_result(ctx, is, oos, validation);
}

}  // namespace torvik::run
