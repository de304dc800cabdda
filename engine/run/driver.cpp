#include "engine/run/driver.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/run/bank_validation.hpp"
#include "engine/run/in_sample_ranking.hpp"
#include "engine/run/oos_ranking.hpp"
#include "engine/run/preset.hpp"
#include "engine/run/run_result.hpp"
#include "engine/run/settings_checks.hpp"
#include "engine/run/split.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/search/bank.hpp"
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

}  // namespace

Json run_search(const BarView& df, const DatasetInfo& info, SearchConfig& cfg, const RunOptions& options) {
  // A malformed prop filter fails before anything else.
  scoring::resolve_prop_filter(space_entry(cfg, "prop_filter"));
  // Research runs screen prop rules out of sample only.
  cfg.is_prop_rules = nullptr;
  check_run_settings(df, info, cfg, options.tick_data);

  const std::size_t split = split_index(df.size(), cfg.is_fraction);
  search::PoolData data = search::split_pool_data(df, split, info, cfg);
  data.tick_data = options.tick_data;
  data.execution_data = options.execution_data;

  const SettledPreset preset = settle_preset(cfg);
  if (!preset.genetic_mode) {
    // Every other preset is refused here, before any simulation.
    families::candidate_specs(cfg.space());
    throw InvalidValueError("Unknown research preset");
  }
  std::vector<Json> seed_specs;
  if (preset.preset.is_string() && families::find_template(preset.preset.get<std::string>()) != nullptr) {
    seed_specs = families::candidate_specs(cfg.space());
  }
  if (preset.preset == "custom") apply_custom_families(cfg);
  const std::vector<std::string> allowed_families = {std::string(genome::MODULAR_GP_FAMILY_LABEL)};
  // The search's own checks are as cheap as the run's: a refused run starts no worker process.
  search::check_genetic_settings(cfg, allowed_families);
  const Json oos_filters = scoring::resolve_oos_filters(space_entry(cfg, "oos_filters"));
  const Json prop_filter = scoring::resolve_prop_filter(space_entry(cfg, "prop_filter"));

  PoolGuard guard{make_run_pool(options.pools, data)};
  search::TaskPool* pool = guard.pool.get();

  search::CandidateBank bank(search::BankInputs{.data = data,
                                                .shared_pool = pool,
                                                .factory = options.pools,
                                                .cancel_check = options.cancel_check,
                                                .oos_filters = oos_filters,
                                                .prop_filter = prop_filter,
                                                .on_event = options.on_event});

  search::GeneticSearchInputs search_in;
  search_in.is_df = data.is_df;
  search_in.info = &info;
  search_in.cfg = &cfg;
  search_in.tick_data = options.tick_data;
  search_in.execution_data = options.execution_data;
  search_in.allowed_families = allowed_families;
  search_in.seed_specs = std::move(seed_specs);
  search_in.shared_pool = pool;
  search_in.factory = options.pools;
  search_in.callbacks = {options.progress, options.on_event, options.cancel_check};
  search_in.on_generation_end = [&bank](const std::vector<Json>& fresh) { bank.update(fresh); };
  search_in.background_hand_over = [&bank](const std::vector<Json>& fresh, const search::CancelCheck& cancel) {
    return bank.update_quietly(fresh, cancel);
  };
  search::GeneticSearchResult searched = search::genetic_search(search_in);

  const InSampleRanking is = rank_in_sample(std::move(searched.ranked));

  OosRankingInputs oos_in;
  oos_in.data = &data;
  oos_in.shared_pool = pool;
  oos_in.factory = options.pools;
  oos_in.oos_filters = oos_filters;
  oos_in.prop_filter = prop_filter;
  oos_in.progress = options.progress;
  oos_in.on_event = options.on_event;
  oos_in.cancel_check = options.cancel_check;
  const OosRanking oos = rank_out_of_sample(is.ranked, std::move(bank.state()), oos_in);

  BankValidationInputs validation_in;
  validation_in.df = df;
  validation_in.split = split;
  validation_in.info = &info;
  validation_in.cfg = &cfg;
  validation_in.tick_data = options.tick_data;
  validation_in.execution_data = options.execution_data;
  validation_in.prop_filter = prop_filter;
  validation_in.prop_rejected = oos.prop_rejected;
  validation_in.threads = pool != nullptr ? pool->max_workers() : 1;
  validation_in.progress = options.progress;
  validation_in.on_event = options.on_event;
  validation_in.cancel_check = options.cancel_check;
  const BankValidation validation = validate_bank(oos.candidate_bank, is.all_ranked, validation_in);

  RunContext ctx{.df = df,
                 .split = split,
                 .info = &info,
                 .cfg = &cfg,
                 .has_execution_data = options.execution_data.has_value(),
                 .evaluated_count = searched.unique_evaluated};
  return run_result(ctx, is, oos, validation);
}

}  // namespace torvik::run
