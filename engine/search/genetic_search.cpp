#include "engine/search/genetic_search.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/block_cache.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/mapping_builder.hpp"
#include "engine/random/search_random.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/scoring/fitness.hpp"
#include "engine/scoring/score.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/search/events.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/progress.hpp"
#include "engine/search/redraw_stream.hpp"
#include "engine/search/search_records.hpp"
#include "engine/search/settle_ahead.hpp"
#include "engine/simulation/entry_point.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace torvik::search {

using json::Json;

void check_genetic_settings(const SearchConfig& cfg, const std::vector<std::string>& allowed_families) {
  if (cfg.genetic_islands < 1 || cfg.genetic_islands > 20) {
    throw InvalidValueError("Genetic islands must be between 1 and 20");
  }
  if (cfg.genetic_population < 75 || cfg.genetic_population > 150 || cfg.genetic_population % 5 != 0) {
    throw InvalidValueError("Population per island must be from 75 to 150 in steps of 5");
  }
  // Written so that NaN fails too.
  if (!(cfg.genetic_crossover_rate >= 0.1 && cfg.genetic_crossover_rate <= 0.95)) {
    throw InvalidValueError("Crossover rate must be between 10% and 95%");
  }
  if (cfg.genetic_generations < 1 || cfg.genetic_generations > 60) {
    throw InvalidValueError("Genetic generations must be between 1 and 60");
  }
  const bool supported =
      !allowed_families.empty() && std::all_of(allowed_families.begin(), allowed_families.end(), [](const auto& f) {
        return f == genome::MODULAR_GP_FAMILY_LABEL || families::is_genetic_family(std::string_view(f));
      });
  if (!supported) throw InvalidValueError("Genetic search needs one or more supported candidate families");
}

namespace {

constexpr auto kParentPoolSize = static_cast<std::size_t>(kParentPoolTarget);

// Redraws drawn ahead with each island's tasks: the share of redraws per genome seen so far in
// the phase (starting from a guess), with a margin, and a few more at the front of the island.
constexpr std::array<double, 2> kRedrawsPerGenomeGuess = {0.3, 0.6};  // bred, fill
constexpr double kRedrawMargin = 1.1;
constexpr std::size_t kRedrawLead = 1;
// Redraws sent ahead of the queue when settling finds the stream empty: at least this many, and
// one per worker. The stream runs dry where a generation needs more redraws than were sent
// with it, which is at its end, when the workers have nothing else to do; a chain of
// degenerate redraws is then tested side by side instead of a few at a time.
constexpr std::size_t kRedrawsWhenDry = 4;

// The settings a search derives from its candidate space.
struct SpaceSettings {
  Json family_ranges = Json::object();
  genome::ModularBlocks modular_blocks;
  Json is_filters = Json::object();
};

SpaceSettings read_space(const Json& space) {
  SpaceSettings s;
  const Json preset = space.is_object() ? space.value("preset", Json()) : Json();
  if (preset.is_string() && preset.get<std::string>() == "custom") {
    const Json ranges = space.value("family_ranges", Json::object());
    if (!ranges.is_null()) {
      if (!ranges.is_object()) throw InvalidValueError("Custom family parameter ranges must be an object");
      s.family_ranges = ranges;
    }
  }
  const Json blocks = space.is_object() ? space.value("modular_gp_blocks", Json()) : Json();
  s.modular_blocks = genome::read_modular_gp_blocks(blocks);
  s.is_filters = scoring::resolve_is_filters(space.is_object() ? space.value("is_filters", Json()) : Json());
  return s;
}

class Search {
 public:
  Search(const GeneticSearchInputs& in, const RunEnvironment& env)
      : in_(in),
        env_(env),
        callbacks_(env.callbacks),
        is_df_(env.data.is_df),
        cfg_(env.data.cfg),
        islands_count_(static_cast<std::size_t>(cfg_.genetic_islands)),
        population_(static_cast<std::size_t>(cfg_.genetic_population)),
        generations_(cfg_.genetic_generations),
        rng_(search_seed(cfg_, is_df_.size())),
        trade_ceiling_(scoring::max_trades(cfg_, static_cast<std::int64_t>(is_df_.size()))),
        pool_(env.pool),
        options_{.initial_signal = 0.0,
                 .tick_data = env.data.tick_data,
                 .execution_data = env.data.execution_data ? &*env.data.execution_data : nullptr,
                 .cache = &cache_},
        total_(static_cast<std::int64_t>(islands_count_ * population_) * generations_),
        scope_(search_scope(in.allowed_families)),
        sketches_(sketch_json_),
        redraws_(pool_, [this](random::MersenneRandom& rng, const Json& family) { return random_genome_of(rng, family); }) {
    SpaceSettings space = read_space(cfg_.space());
    is_filters_ = std::move(space.is_filters);
    state_.islands = cfg_.genetic_islands;
    state_.population = cfg_.genetic_population;
    state_.crossover_rate = cfg_.genetic_crossover_rate;
    state_.rng = &rng_;
    state_.allowed_families = in.allowed_families;
    state_.family_ranges = std::move(space.family_ranges);
    state_.modular_blocks = std::move(space.modular_blocks);
  }

  GeneticSearchResult run();

 private:
  using Rows = std::vector<const RankedRow*>;
  // Remote evaluations in flight, by genome key.
  using Pending = std::unordered_map<std::string, std::unique_ptr<TaskFuture<EvalRecord>>>;

  // One genome of an island once its final form is settled (after any redraws), waiting to be
  // taken into the cache in island order.
  struct Settled {
    enum class Source {
      Known,         // its genome was known before: its row counts and is reported
      KnownRedraw,   // a redraw met a known genome: its row counts, without event or report
      Record,        // evaluated by the pool, record in hand
      Urgent,        // its record on its way: a redraw the pool evaluates ahead of its queue, or a
                     // genome whose verdict came before its record
      Here,          // evaluated in this process
    };
    Json genome;
    std::string key;
    Source source = Source::Here;
    std::optional<EvalRecord> record;
    std::unique_ptr<TaskFuture<EvalRecord>> urgent;
    std::optional<series::Series> signal;
    // Settled ahead in a parent fill: the generator as settling this genome left it.
    std::optional<random::MersenneRandom> rng_after;
    int redraws_ahead = 0;     // its redraws taken from those drawn ahead
    int redraws_in_place = 0;  // and those drawn in place
    int redraws_tested_here = 0;  // redraws drawn ahead, tested here while their record was on its way
    double cost = 0.0;            // seconds its record took a worker, when known
  };

  void seed_islands();
  Json random_genome_of(random::MersenneRandom& rng, const Json& family) const;
  std::optional<RedrawStream::Redraw> redraw_ahead(const Json& family);
  std::optional<EvalRecord> take_redraw(RedrawStream::Redraw& redraw, const CancelPoll& poll, double& cost);
  double redraws_per_genome() const;
  void submit_island(std::size_t i);
  void forget_submissions() {
    submitted_.assign(islands_.size(), false);
    island_keys_.assign(islands_.size(), {});
  }
  void drop_pending();
  void update_hof(std::size_t i, const Rows& scored) {
    const RankedRow* best = scored.front();
    if (is_valid_score(best->score) && (hofs_[i] == nullptr || hofs_[i]->score < best->score)) hofs_[i] = best;
  }
  void evaluate_island(std::size_t i, bool in_fill, std::int64_t gen_no, Rows& scored);
  void evaluate_bred_generation(std::int64_t gen_no, std::vector<Rows>& scored_islands, bool breeds_ahead);
  void advance_breeding(bool settled, bool island_scored);
  void begin_next_generation();
  bool known(const std::string& key) const { return seen_keys_.contains(key); }
  Settled settle(std::size_t i, std::size_t j, const CancelPoll& poll);
  // Genomes settled ahead of the taking and their settling. Left early (a failure, a
  // cancellation), settling stops and the records still on their way are cancelled.
  struct Settling {
    std::deque<Settled> queue;
    std::optional<SettleAhead> settler;
    Settling() = default;
    Settling(const Settling&) = delete;
    Settling& operator=(const Settling&) = delete;
    ~Settling() {
      if (settler) settler->stop();
      for (Settled& s : queue) {
        if (s.urgent) s.urgent->cancel();
      }
    }
  };
  bool cancel_requested() const { return callbacks_.cancel_check && callbacks_.cancel_check(); }
  [[noreturn]] void stop_settling_and_cancel(Settling& settling) {
    if (settling.settler) settling.settler->stop();
    cancelled(pending_);
  }
  const RankedRow* take(Settled& settled, std::size_t island, std::int64_t gen_no, bool in_fill);
  std::optional<EvalRecord> record_of(std::unique_ptr<TaskFuture<EvalRecord>> task, const CancelPoll& poll,
                                      double& cost);
  bool degenerate_here(const Json& genome, std::optional<series::Series>& signal);
  const RankedRow& evaluate(const Json& genome, const std::string& key, std::optional<EvalRecord> remote,
                            std::optional<series::Series> signal, std::size_t island, std::int64_t gen_no,
                            bool in_fill);
  void report(std::size_t island, std::int64_t gen_no, bool in_fill, const Rows& scored, const RankedRow& current,
              const std::string& key);
  // The next generation while it is bred, island after island.
  struct NextGeneration {
    bool stagnant = false;
    bool migrates = false;
    bool sends = false;  // each island goes to the pool once it is bred
    Islands islands;
    std::size_t genomes = 0;
    bool migrant_due = false;  // island 0's last genome waits for the last island's best
  };
  // The next generation's islands; `sends`: each island goes to the pool once it is bred.
  Islands breed(const std::vector<Rows>& scored_islands, bool stagnant, bool migrates, bool sends);
  // Breeds the next generation's island i into `next`, from the first `scored` islands of
  // `scored_islands` (island i's, and the island before it when the generation migrates).
  void breed_island(std::size_t i, const std::vector<Rows>& scored_islands, std::size_t scored,
                    NextGeneration& next);
  // Island 0's migrant, the last island's best, once that island is scored.
  void place_migrant(const std::vector<Rows>& scored_islands, NextGeneration& next);
  void send_bred_island(std::size_t i, const Island& island, const std::vector<double>& costs,
                        std::vector<std::string> keys, bool hold_last = false);
  // Sends a bred genome the pool has not met (its key `key`); false when the pool refused it.
  bool send_bred_genome(const Json& genome, const std::string& key);
  void send_generation_redraws(std::size_t genomes);
  [[noreturn]] void cancelled(Pending& pending);
  CancelPoll poll() const;

  const GeneticSearchInputs& in_;
  const RunEnvironment& env_;
  const RunCallbacks& callbacks_;
  const BarView is_df_;
  const SearchConfig& cfg_;
  const std::size_t islands_count_;
  const std::size_t population_;
  const std::int64_t generations_;
  random::MersenneRandom rng_;
  const std::int64_t trade_ceiling_;
  TaskPool* pool_;
  // What the genomes evaluated here share on the search's tables, as a worker keeps it. Only the
  // search's thread uses it.
  simulation::SimulationCache cache_;
  // The entry-block conditions of the genomes tested while settling ahead, which runs on a
  // thread of its own beside the search's (one settling at a time), as a worker keeps them.
  genome::BlockSignalCache settle_blocks_{genome::kBlockCacheBytes, simulation::kWorkerIndicatorColumnBytes};
  const simulation::SimulateOptions options_;
  const std::int64_t total_;
  const std::string scope_;
  Json is_filters_;
  metrics::SimResult scratch_;  // reused genome after genome: its columns keep their storage
  Json sketch_json_ = Json::object();  // the in-sample sketches of the result, by genome id
  json::MappingBuilder sketches_;      // into sketch_json_, one entry per evaluated genome

  SearchState state_;  // cache, parent pool, generator and what the island operations read
  Islands islands_;
  // Evaluations in flight for the islands of this generation (and the first ones of the next).
  Pending pending_;
  std::vector<bool> submitted_;  // per island of islands_: its genomes went to the pool
  // Per island of islands_: the keys of its genomes as they were sent (empty when not sent).
  std::vector<std::vector<std::string>> island_keys_;
  // Every key settled for evaluation so far: the cache's keys and those of the genomes settled
  // but not yet taken. Only settling reads and writes it, so it may run on a thread of its own.
  std::unordered_set<std::string> seen_keys_;
  std::vector<Json> fresh_qualified_;
  std::vector<const RankedRow*> hofs_;  // null: no hall of fame yet
  std::int64_t generation_ = 0;
  std::int64_t progress_idx_ = 0;
  std::int64_t validated_ = 0;

  // The next redraws, drawn ahead from a copy of the generator and evaluated by the pool while
  // the genomes before them are settled. Used by the thread that settles.
  RedrawStream redraws_;
  Json redraw_family_;  // the family of the last redraw asked for: the stream's guess
  bool filling_ = false;
  // Per phase (the parent fill, bred generations): genomes settled and redraws they took, from
  // which the share of redraws drawn ahead with each island is judged.
  std::array<std::int64_t, 2> settled_count_{};
  std::array<std::int64_t, 2> redraw_count_{};
  // The redraws of the genomes taken, drawn ahead and drawn in place.
  std::int64_t redraws_ahead_ = 0;
  std::int64_t redraws_in_place_ = 0;
  std::int64_t redraws_tested_here_ = 0;
  // What the pool's evaluations of the cached rows took, in seconds, and their mean: a bred
  // child is expected to cost what its parents did. Breeding ahead reads them on the settling
  // thread while the search's thread notes more.
  std::unordered_map<const RankedRow*, double> costs_;
  double cost_sum_ = 0.0;
  mutable std::mutex costs_mu_;
  void note_cost(const RankedRow* row, double seconds) {
    std::lock_guard lock(costs_mu_);
    if (costs_.emplace(row, seconds).second) cost_sum_ += seconds;
  }
  double cost_of(const RankedRow& row) const {
    std::lock_guard lock(costs_mu_);
    const auto it = costs_.find(&row);
    return it != costs_.end() ? it->second : mean_cost_locked();
  }
  double mean_cost() const {
    std::lock_guard lock(costs_mu_);
    return mean_cost_locked();
  }
  double mean_cost_locked() const {
    return costs_.empty() ? 0.0 : cost_sum_ / static_cast<double>(costs_.size());
  }

  // Breeding ahead (advance_breeding): how far the generation is, the next generation as far
  // as it is bred, the islands scored it reads, what settling had seen when the generation
  // began (the share of new genomes is judged from it), and what breeding raised (raised again
  // where breeding would otherwise have run).
  struct AheadState {
    bool settled = false;    // every island of the generation is settled
    std::size_t scored = 0;  // islands scored whole
    std::size_t bred = 0;    // islands of the next generation bred
    bool breeding = false;   // a thread is breeding
  };
  std::mutex ahead_mu_;  // guards ahead_ and next_failure_
  AheadState ahead_;
  std::optional<NextGeneration> next_;
  const std::vector<Rows>* ahead_rows_ = nullptr;
  std::size_t seen_at_start_ = 0;
  std::exception_ptr next_failure_;
};

CancelPoll Search::poll() const {
  if (!callbacks_.cancel_check) return {};
  return [this] { check_cancelled(callbacks_.cancel_check, CancelPoint::Genome); };
}

void Search::cancelled(Pending& pending) {
  for (auto& [key, future] : pending) future->cancel();
  pending.clear();
  redraws_.clear();
  throw RunCancelled(cancel_message(CancelPoint::Genome));
}

// A random genome of the family (the modular label: a random modular genome).
Json Search::random_genome_of(random::MersenneRandom& rng, const Json& family) const {
  if (!family.is_string()) return families::genetic_random_spec(rng, std::nullopt, Json(), state_.modular_blocks);
  const std::string& name = family.get_ref<const std::string&>();
  return families::genetic_random_spec(rng, name, state_.family_ranges.value(name, Json()), state_.modular_blocks);
}

void Search::seed_islands() {
  islands_ = random_islands(state_);
  const std::size_t seeds = std::min(in_.seed_specs.size(), islands_count_);
  for (std::size_t i = 0; i < seeds; ++i) {
    const Json& seed = in_.seed_specs[i];
    const Json family = seed.is_object() ? seed.value("family", Json()) : Json();
    const auto& allowed = in_.allowed_families;
    if (family.is_string() && std::find(allowed.begin(), allowed.end(), family.get<std::string>()) != allowed.end()) {
      islands_[i][0] = seed;
    }
  }
}

// The task's record; nothing when it failed or answered an error (the genome is then
// evaluated here).
std::optional<EvalRecord> Search::record_of(std::unique_ptr<TaskFuture<EvalRecord>> task, const CancelPoll& poll,
                                            double& cost) {
  try {
    EvalRecord record = task->wait(poll);
    cost = task->run_seconds();
    if (record.error.empty()) return record;
  } catch (const RunCancelled&) {
    cancelled(pending_);
  } catch (...) {
    // The worker did not deliver: the genome is evaluated here.
  }
  return std::nullopt;
}

bool Search::degenerate_here(const Json& genome, std::optional<series::Series>& signal) {
  // Without a pool every genome settles on the search's thread, the one user of the cache; with
  // one, settling ahead has a cache of its own.
  signal = families::configured_signals(is_df_, genome, cfg_, pool_ == nullptr ? &cache_.block_signals() : &settle_blocks_);
  return signal_entries(*signal) < kMinSignalEntries;
}

// Evaluates a genome not yet in the cache and records it; answers its cache row.
const RankedRow& Search::evaluate(const Json& genome, const std::string& key, std::optional<EvalRecord> remote,
                                  std::optional<series::Series> signal, std::size_t island, std::int64_t gen_no,
                                  bool in_fill) {
  Json metrics;
  Json equity = Json::array();
  bool prop_ok = true;
  double fitness = 0.0;
  if (remote) {
    // The record is ours: its values are moved out, not copied.
    metrics = std::move(remote->metrics);
    equity = std::move(remote->sketch);
    prop_ok = remote->is_prop_ok;
    fitness = remote->gp_fitness ? *remote->gp_fitness : scoring::gp_fitness(metrics);
  } else {
    if (!signal) signal = families::configured_signals(is_df_, genome, cfg_, &cache_.block_signals());
    metrics::SimResult& sim = scratch_;
    const SearchConfig& eff_cfg = simulation::cfg_for_spec(cfg_, genome);
    simulation::simulate_for_spec_into(sim, is_df_, genome, *signal, *env_.data.info, eff_cfg, options_);
    prop_ok = is_prop_ok(sim, eff_cfg);
    metrics = sim.metrics;
    const bool modular = genome::is_modular_genome(genome);
    // As from a pool record: only a modular genome's fitness reads the returns and trades.
    fitness = modular ? scoring::gp_fitness(metrics, std::span<const double>(sim.returns),
                                            std::span<const double>(sim.trades))
                      : scoring::gp_fitness(metrics);
    equity = sketch_json(result_sketch(sim, modular));
  }
  const double score = row_score(fitness, prop_ok);
  const RankedRow& row = state_.cache.insert(key, RankedRow{score, genome, std::move(metrics)});
  if (is_valid_score(score)) ++validated_;

  const IsSelection verdict =
      select_in_sample(row.metrics, score, prop_ok, cfg_.min_is_trades, trade_ceiling_, is_filters_);
  if (verdict.qualified) {
    fresh_qualified_.push_back(genome);
    if (in_fill) state_.parent_keys.insert(key);
  }
  std::string id = genome_id_of_key(key);
  if (callbacks_.on_event) {
    IsCandidate c;
    c.generation = gen_no;
    c.generation_total = generations_;
    c.island = static_cast<std::int64_t>(island + 1);
    c.island_total = cfg_.genetic_islands;
    c.genome = &row.spec;
    c.fitness = fitness;
    c.qualified = verdict.qualified;
    c.rejection = verdict.rejection;
    c.metrics = &row.metrics;
    c.equity = &equity;
    c.tested = static_cast<std::int64_t>(state_.cache.size());
    c.genome_id = &id;
    callbacks_.on_event(is_candidate_event(c));
  }
  sketches_.set(std::move(id), std::move(equity));
  return row;
}

void Search::report(std::size_t island, std::int64_t gen_no, bool in_fill, const Rows& scored,
                    const RankedRow& current, const std::string& key) {
  if (!callbacks_.progress) return;
  if (!(progress_idx_ % kProgressEvery == 0 || progress_idx_ == total_)) return;
  const std::string id = genome_id_of_key(key);
  double island_best = scored.front()->score;
  for (const RankedRow* r : scored) island_best = std::max(island_best, r->score);
  SearchProgress p;
  p.in_fill = in_fill;
  p.parent_pool_count = static_cast<std::int64_t>(state_.parent_keys.size());
  p.generation = gen_no;
  p.generation_total = generations_;
  p.island = static_cast<std::int64_t>(island + 1);
  p.island_total = cfg_.genetic_islands;
  p.current = progress_idx_;
  p.total = total_;
  p.scope = scope_;
  p.island_best = island_best;
  p.island_hof_fitness = hofs_[island] != nullptr ? hofs_[island]->score : island_best;
  p.genome = &current.spec;
  p.fitness = current.score;
  p.metrics = &current.metrics;
  p.tested = static_cast<std::int64_t>(state_.cache.size());
  p.validated = validated_;
  p.genome_id = &id;
  callbacks_.progress(is_search_progress(p));
}

// Sends every distinct genome of island i that the cache lacks and no task carries yet to the
// pool. A bred generation is sent whole before its first record is taken, so the workers are
// never left without work while the search takes records; a parent fill, which may stop at any
// genome, is sent one island ahead of the one being taken. Records are still taken in island
// order, and a genome that turns out cached meanwhile only costs its task.
void Search::submit_island(std::size_t i) {
  if (pool_ == nullptr || i >= islands_.size() || submitted_[i]) return;
  submitted_[i] = true;
  if (redraw_family_.is_null() && !islands_[i].empty()) redraw_family_ = islands_[i].front().value("family", Json());
  // The redraws this island is likely to need go with its genomes, spread among them, so that
  // each is evaluated about when settling reaches it.
  const double share = redraws_per_genome();
  double due = static_cast<double>(kRedrawLead);
  const auto send_redraws_due = [&] {
    const auto whole = static_cast<std::size_t>(due);
    if (whole == 0) return;
    redraws_.supply(rng_, redraw_family_, whole);
    due -= static_cast<double>(whole);
  };
  send_redraws_due();
  try {
    std::vector<std::string> keys;
    keys.reserve(islands_[i].size());
    for (const Json& genome : islands_[i]) {
      std::string key = genome_key(genome);
      keys.push_back(key);
      due += share;
      send_redraws_due();
      if (state_.cache.contains(key) || pending_.contains(key)) continue;
      auto future = pool_->submit_eval_with_verdict(genome, false);
      pending_.emplace(std::move(key), std::move(future));
    }
    island_keys_[i] = std::move(keys);
  } catch (...) {
    // These genomes are evaluated here; what was submitted is left to the pool.
    pending_.clear();
  }
}

double Search::redraws_per_genome() const {
  const std::size_t phase = filling_ ? 1 : 0;
  // The guess weighs as much as one island of genomes.
  const auto weight = static_cast<double>(population_);
  return kRedrawMargin * (kRedrawsPerGenomeGuess[phase] * weight + static_cast<double>(redraw_count_[phase])) /
         (weight + static_cast<double>(settled_count_[phase]));
}

// Tasks nobody will take (their genomes were cached another way, or a fill stopped early).
void Search::drop_pending() {
  for (auto& [k, future] : pending_) future->cancel();
  pending_.clear();
  redraws_.clear();
}

// The next redraw of `family` from the stream when it is the one the generator gives now (the
// generator then stands past it); nothing when it is not, and the caller draws in place. An
// empty stream is first sent redraws ahead of the pool's queue (kRedrawsWhenDry).
std::optional<RedrawStream::Redraw> Search::redraw_ahead(const Json& family) {
  redraw_family_ = family;
  if (redraws_.size() == 0) {
    const auto workers = static_cast<std::size_t>(std::max(0, pool_ != nullptr ? pool_->max_workers() : 0));
    redraws_.supply(rng_, family, std::max(kRedrawsWhenDry, workers), true);
  }
  return redraws_.take(rng_, family);
}

// The pool's record of a redraw drawn ahead; nothing when it did not deliver one (the redraw is
// then tested here).
std::optional<EvalRecord> Search::take_redraw(RedrawStream::Redraw& redraw, const CancelPoll& poll, double& cost) {
  if (!redraw.task) return std::nullopt;
  return record_of(std::move(redraw.task), poll, cost);
}

// Settles genome j of the island: the cache is asked, its pool record taken, and a degenerate
// genome redrawn until one has entries. Every draw happens here, in island order, so the
// generator runs exactly as if each genome were evaluated before the next is settled. A redraw
// comes from the stream drawn ahead when it is the very draw the generator would make now, its
// pool record in hand or on its way; otherwise it is drawn and tested here, and one that has
// entries goes to the pool ahead of its queue.
Search::Settled Search::settle(std::size_t i, std::size_t j, const CancelPoll& poll) {
  Island& island = islands_[i];
  Settled out;
  out.genome = island[j];
  out.key = j < island_keys_[i].size() ? island_keys_[i][j] : genome_key(out.genome);
  const std::size_t phase = filling_ ? 1 : 0;
  ++settled_count_[phase];
  if (known(out.key)) {
    out.source = Settled::Source::Known;
    return out;
  }
  std::optional<EvalRecord> remote;
  std::optional<series::Series>& signal = out.signal;
  // The genome's record when its verdict came first: only whether it is degenerate decides
  // what settling does next, and the record is taken with the genome.
  std::unique_ptr<TaskFuture<EvalRecord>> remote_on_its_way;
  bool degenerate = false;
  if (auto node = pending_.extract(out.key)) {
    std::unique_ptr<TaskFuture<EvalRecord>> task = std::move(node.mapped());
    std::optional<bool> verdict;
    try {
      verdict = task->wait_verdict(poll);
    } catch (const RunCancelled&) {
      cancelled(pending_);
    }
    if (verdict) {
      degenerate = *verdict;
      if (!degenerate) remote_on_its_way = std::move(task);  // a degenerate one's record says no more
    } else {
      remote = record_of(std::move(task), poll, out.cost);
      degenerate = remote ? remote->degenerate : degenerate_here(out.genome, signal);
    }
  } else {
    degenerate = degenerate_here(out.genome, signal);
  }
  const bool remote_degenerate = remote && degenerate;
  bool redrawn = false;
  std::optional<EvalRecord> redraw_record;  // the pool's record of the last redraw drawn ahead
  // The last redraw drawn ahead, tested here while its record is still on its way: the record
  // is taken with the genome, in island order.
  std::unique_ptr<TaskFuture<EvalRecord>> redraw_on_its_way;
  for (int tries = 0; degenerate && tries < kMaxDegenerateRedraws; ++tries) {
    ++redraw_count_[phase];
    const Json family = out.genome.value("family", Json());
    std::optional<RedrawStream::Redraw> ahead = redraw_ahead(family);
    if (ahead) {
      out.genome = std::move(ahead->genome);
      out.key = std::move(ahead->key);
      ++out.redraws_ahead;
    } else {
      out.genome = random_genome_of(rng_, family);
      out.key = genome_key(out.genome);
      ++out.redraws_in_place;
    }
    signal.reset();
    redraw_record.reset();
    if (redraw_on_its_way) redraw_on_its_way->cancel();
    redraw_on_its_way.reset();
    redrawn = true;
    if (known(out.key)) {
      if (ahead && ahead->task) ahead->task->cancel();
      degenerate = false;
      continue;
    }
    if (ahead && ahead->task && !ahead->task->ready()) {
      // Only whether the redraw is degenerate decides what is drawn next, and its signal alone
      // answers that: the worker tells it as soon as it has the signal, or it is found here
      // when the task tells no verdict, so a chain of redraws (at the end of an island, with
      // workers idle) does not wait for whole evaluations.
      std::optional<bool> verdict;
      try {
        verdict = ahead->task->wait_verdict(poll);
      } catch (const RunCancelled&) {
        cancelled(pending_);
      }
      if (verdict || !ahead->task->ready()) {
        if (verdict) {
          degenerate = *verdict;
        } else {
          degenerate = degenerate_here(out.genome, signal);
          ++out.redraws_tested_here;
        }
        if (degenerate) {
          ahead->task->cancel();
        } else {
          redraw_on_its_way = std::move(ahead->task);
        }
        continue;
      }
      // It ended without a verdict: its record, or its failure, is taken as before.
    }
    std::optional<EvalRecord> answer = ahead ? take_redraw(*ahead, poll, out.cost) : std::nullopt;
    if (answer) {
      degenerate = answer->degenerate;
      if (!degenerate) redraw_record = std::move(answer);
    } else {
      degenerate = degenerate_here(out.genome, signal);
    }
  }
  island[j] = out.genome;
  if (remote_degenerate) remote.reset();
  if (known(out.key)) {
    if (redraw_on_its_way) redraw_on_its_way->cancel();
    out.source = Settled::Source::KnownRedraw;
    out.signal.reset();
    return out;
  }
  seen_keys_.insert(out.key);
  if (remote || redraw_record) {
    out.source = Settled::Source::Record;
    out.record = remote ? std::move(remote) : std::move(redraw_record);
    return out;
  }
  if (redraw_on_its_way && !degenerate) {
    out.urgent = std::move(redraw_on_its_way);
    out.source = Settled::Source::Urgent;
    out.signal.reset();
    return out;
  }
  if (remote_on_its_way) {
    out.urgent = std::move(remote_on_its_way);
    out.source = Settled::Source::Urgent;
    return out;
  }
  // A genome that stayed degenerate is simulated here: the pool would only answer "degenerate".
  if (redrawn && !degenerate && pool_ != nullptr) {
    try {
      out.urgent = pool_->submit_eval_urgent(out.genome);
      out.source = Settled::Source::Urgent;
      out.signal.reset();
      return out;
    } catch (...) {
      // Evaluated here.
    }
  }
  out.source = Settled::Source::Here;
  return out;
}

// Takes a settled genome into the cache (evaluating it when needed) and answers its row; null
// for a redraw that met a known genome.
const RankedRow* Search::take(Settled& settled, std::size_t island, std::int64_t gen_no, bool in_fill) {
  using Source = Settled::Source;
  redraws_ahead_ += settled.redraws_ahead;
  redraws_in_place_ += settled.redraws_in_place;
  redraws_tested_here_ += settled.redraws_tested_here;
  switch (settled.source) {
    case Source::Known:
    case Source::KnownRedraw:
      return state_.cache.find(settled.key);
    case Source::Urgent: {
      std::optional<EvalRecord> record;
      try {
        EvalRecord answer = settled.urgent->wait(poll());
        settled.cost = settled.urgent->run_seconds();
        if (answer.evaluated()) {
          record = std::move(answer);
        }
      } catch (const RunCancelled&) {
        throw;
      } catch (...) {
        // The worker did not deliver: the genome is evaluated here.
      }
      settled.urgent.reset();
      settled.record = std::move(record);
      break;
    }
    case Source::Record:
    case Source::Here:
      break;
  }
  const bool remote = settled.record.has_value();
  const RankedRow* row = &evaluate(settled.genome, settled.key, std::move(settled.record), std::move(settled.signal),
                                   island, gen_no, in_fill);
  if (remote && settled.cost > 0.0) note_cost(row, settled.cost);
  return row;
}

void Search::evaluate_island(std::size_t i, bool in_fill, std::int64_t gen_no, Rows& scored) {
  Island& island = islands_[i];
  submit_island(i);
  submit_island(i + 1);
  if (!in_fill) {
    for (std::size_t k = i + 2; k < islands_.size(); ++k) submit_island(k);
  }

  // With a pool the genomes are settled on a thread of their own, up to kSettleAhead ahead of
  // the one taken, so the settling work overlaps the taking. A parent fill may stop after any
  // genome, and what it has not reached must have drawn nothing: each genome settled ahead keeps
  // the generator as it left it, and a fill that stops puts the generator back to where its last
  // genome taken left it and forgets the keys of the genomes settled past it. A search without a
  // pool settles one genome at a time.
  const bool with_pool = pool_ != nullptr;
  Settling settling;
  std::deque<Settled>& queue = settling.queue;
  std::optional<SettleAhead>& settler = settling.settler;
  const auto stop_and_cancel = [&] { stop_settling_and_cancel(settling); };
  if (with_pool) {
    settler.emplace(island.size(), kSettleAhead);
    settler->start<Settled>(queue, [this, i, in_fill](std::size_t j, const CancelPoll& poll) {
      Settled settled = settle(i, j, poll);
      if (in_fill) settled.rng_after = rng_;
      return settled;
    });
  }
  std::optional<random::MersenneRandom> rng_taken;  // a fill settling ahead: as the last genome taken left it
  bool stopped = false;

  for (std::size_t j = 0; j < island.size(); ++j) {
    if (cancel_requested()) stop_and_cancel();
    Settled settled = with_pool ? settler->take(queue, j, [&] {
      if (cancel_requested()) stop_and_cancel();
    })
                            : settle(i, j, poll());
    const bool reported = settled.source != Settled::Source::KnownRedraw;
    if (settled.rng_after) rng_taken = std::move(settled.rng_after);
    const RankedRow* row = take(settled, i, gen_no, in_fill);
    scored.push_back(row);
    if (!reported) {
      if (!in_fill) ++progress_idx_;
      continue;
    }
    if (in_fill && state_.parent_keys.size() >= kParentPoolSize) {
      stopped = true;
      break;
    }
    if (!in_fill) ++progress_idx_;
    report(i, gen_no, in_fill, scored, *row, settled.key);
  }
  if (settler) settler->stop();
  if (stopped && rng_taken) {
    // Nothing past the last genome taken was drawn or seen.
    rng_ = *rng_taken;
    for (const Settled& s : queue) {
      if (s.source != Settled::Source::Known && s.source != Settled::Source::KnownRedraw) seen_keys_.erase(s.key);
    }
  }
  sort_rows_by_score(scored);
}

// A bred generation with a pool. Its islands are settled one after the other on a thread of
// their own, ahead of the genomes taken on the search's thread without bound, so settling an
// island does not wait for the records of the islands before it. With `breeds_ahead`, the
// next generation's islands before the last are bred as soon as the generation is settled and
// each island is scored (advance_breeding), while the last island's records are on their way.
// A genome tested here does not keep its signal so long (it is made again when taken).
void Search::evaluate_bred_generation(std::int64_t gen_no, std::vector<Rows>& scored_islands, bool breeds_ahead) {
  const std::size_t count = islands_.size();
  for (std::size_t i = 0; i < count; ++i) submit_island(i);
  std::vector<std::size_t> first(count + 1, 0);  // the first genome of each island, in settling order
  for (std::size_t i = 0; i < count; ++i) first[i + 1] = first[i] + islands_[i].size();
  // Sized at once: breeding ahead reads the islands scored while the search's thread fills the next.
  scored_islands.assign(count, {});
  {
    std::lock_guard lock(ahead_mu_);
    ahead_ = AheadState{};
    next_.reset();
    next_failure_ = nullptr;
  }
  seen_at_start_ = seen_keys_.size();
  ahead_rows_ = &scored_islands;

  Settling settling;
  std::deque<Settled>& queue = settling.queue;
  std::optional<SettleAhead>& settler = settling.settler;
  const auto stop_and_cancel = [&] { stop_settling_and_cancel(settling); };
  const bool ahead = breeds_ahead && count > 1;
  settler.emplace(first[count], first[count]);
  std::function<void()> after;
  if (ahead) after = [this] { advance_breeding(true, false); };
  settler->start<Settled>(
      queue,
      [this, &first](std::size_t k, const CancelPoll& poll) {
        const auto at = std::upper_bound(first.begin(), first.end(), k) - first.begin() - 1;
        const auto i = static_cast<std::size_t>(at);
        Settled settled = settle(i, k - first[i], poll);
        if (settled.source == Settled::Source::Here) settled.signal.reset();
        return settled;
      },
      std::move(after));

  for (std::size_t i = 0; i < count; ++i) {
    Rows& scored = scored_islands[i];
    for (std::size_t k = first[i]; k < first[i + 1]; ++k) {
      if (cancel_requested()) stop_and_cancel();
      Settled settled = settler->take(queue, k, [&] {
        if (cancel_requested()) stop_and_cancel();
      });
      const bool reported = settled.source != Settled::Source::KnownRedraw;
      const RankedRow* row = take(settled, i, gen_no, false);
      scored.push_back(row);
      ++progress_idx_;
      if (reported) report(i, gen_no, false, scored, *row, settled.key);
    }
    sort_rows_by_score(scored);
    // The hall of fame of an island depends on its own rows alone; breeding ahead reads it.
    update_hof(i, scored);
    if (ahead && i + 1 < count) advance_breeding(false, true);
  }
  settler->stop();
}

// Breeds the next generation's islands before the last, in order, as far as the generation is
// settled (the generator then stands where the generation leaves it, and every key it met is
// known) and its islands are scored: on whichever thread brings either about, one at a time.
void Search::advance_breeding(bool settled, bool island_scored) {
  const std::size_t ahead_islands = islands_.size() - 1;
  {
    std::lock_guard lock(ahead_mu_);
    if (settled) ahead_.settled = true;
    if (island_scored) ++ahead_.scored;
    if (ahead_.breeding) return;  // that thread breeds this island too
    ahead_.breeding = true;
  }
  while (true) {
    std::size_t i = 0;
    {
      std::lock_guard lock(ahead_mu_);
      if (!ahead_.settled || next_failure_ || ahead_.bred >= std::min(ahead_.scored, ahead_islands)) {
        ahead_.breeding = false;
        return;
      }
      i = ahead_.bred;
    }
    try {
      if (i == 0) begin_next_generation();
      breed_island(i, *ahead_rows_, i + 1, *next_);
    } catch (...) {
      std::lock_guard lock(ahead_mu_);
      next_failure_ = std::current_exception();
      ahead_.breeding = false;
      return;
    }
    std::lock_guard lock(ahead_mu_);
    ++ahead_.bred;
  }
}

// Before the first island is bred ahead: what this generation left in the pool (tasks of
// genomes that met a known one, redraws drawn ahead and not needed) goes, as it would at the
// generation's end, and the generation's share of new genomes is judged from the keys settled.
void Search::begin_next_generation() {
  drop_pending();
  forget_submissions();
  // Every genome settled this generation that was new is taken into the cache, and no other.
  const double new_share = static_cast<double>(seen_keys_.size() - seen_at_start_) /
                           static_cast<double>(islands_count_ * population_);
  NextGeneration next;
  next.stagnant = new_share < kStagnationThreshold;
  next.migrates = generation_ % 2 == 1;
  next.sends = true;
  next_ = std::move(next);
}

Islands Search::breed(const std::vector<Rows>& scored_islands, bool stagnant, bool migrates, bool sends) {
  NextGeneration next;
  next.stagnant = stagnant;
  next.migrates = migrates;
  next.sends = sends;
  for (std::size_t i = 0; i < scored_islands.size(); ++i) breed_island(i, scored_islands, scored_islands.size(), next);
  if (sends) send_generation_redraws(next.genomes);
  return std::move(next.islands);
}

void Search::breed_island(std::size_t i, const std::vector<Rows>& scored_islands, std::size_t scored,
                          NextGeneration& next) {
  const std::size_t keep = std::max<std::size_t>(2, population_ / 10);
  const std::size_t count = islands_.size();
  state_.parents = breeding_parents(scored_islands[i]);
  const Rows& parents = state_.parents;
  Island island;
  std::vector<double> costs;  // what each genome is expected to cost the pool
  const double unknown = mean_cost();
  for (std::size_t k = 0; k < std::min(keep, parents.size()); ++k) {
    island.push_back(parents[k]->spec);
    costs.push_back(cost_of(*parents[k]));
  }
  // An island other than the last is followed in the queue by the islands after it, so the
  // order of its own tasks hardly matters: each child goes to the pool as soon as it is bred
  // (the workers are idle while a generation's first island is bred), but the one whose place a
  // migrant may take. The last island is sent whole, longest tasks first.
  const bool migrant_place = next.migrates && count > 1;
  bool streams = next.sends && pool_ != nullptr && i + 1 < count && i < submitted_.size() && !submitted_[i];
  std::vector<std::string> keys;  // of the genomes so far, when streaming
  if (streams) {
    keys.reserve(population_);
    for (const Json& genome : island) keys.push_back(genome_key(genome));
  }
  while (island.size() < population_) {
    // The uniform is drawn only when the search stagnates.
    if (next.stagnant && rng_.uniform() < kImmigrantProbability) {
      const std::string& family = state_.allowed_families[rng_.choice_index(state_.allowed_families.size())];
      island.push_back(random_genome_of(rng_, Json(family)));
      costs.push_back(unknown);
    } else {
      const RankedRow& a = tournament_pick(state_);
      const RankedRow& b = tournament_pick(state_);
      island.push_back(genetic_child(rng_, a.spec, b.spec, state_.crossover_rate, state_.family_ranges,
                                     state_.allowed_families, state_.modular_blocks));
      costs.push_back(0.5 * (cost_of(a) + cost_of(b)));
    }
    if (!streams) continue;
    keys.push_back(genome_key(island.back()));
    // Place 0 is the hall of fame's; the last may be the migrant's.
    const std::size_t at = island.size() - 1;
    if (at == 0 || (migrant_place && at + 1 == population_)) continue;
    if (!send_bred_genome(island.back(), keys.back())) streams = false;
  }
  if (hofs_[i] != nullptr) island[0] = hofs_[i]->spec;
  // Ring migration: island i receives island i-1's best (island 0 the last island's, which may
  // still be on its way: that genome is then placed and sent later).
  bool hold_last = false;
  if (next.migrates && count > 1) {
    const std::size_t from = (i + count - 1) % count;
    if (from < scored) {
      island.back() = scored_islands[from].front()->spec;
    } else {
      hold_last = true;
      next.migrant_due = true;
    }
  }
  // The island is final: its genomes go to the pool while the next islands are bred.
  if (next.sends) {
    if (keys.size() == island.size()) {
      keys.front() = genome_key(island.front());
      keys.back() = genome_key(island.back());
    } else {
      keys.clear();
    }
    send_bred_island(i, island, costs, std::move(keys), hold_last);
  }
  next.genomes += island.size();
  next.islands.push_back(std::move(island));
}

void Search::place_migrant(const std::vector<Rows>& scored_islands, NextGeneration& next) {
  if (!next.migrant_due) return;
  next.migrant_due = false;
  Json& migrant = next.islands.front().back();
  migrant = scored_islands.back().front()->spec;
  if (!next.sends) return;
  std::string key = genome_key(migrant);
  if (!island_keys_.empty() && !island_keys_.front().empty()) island_keys_.front().back() = key;
  // The best of an island scored is known: it goes to the pool only if it ever was not (when
  // the pool refuses it, it is evaluated here).
  if (pool_ != nullptr) send_bred_genome(migrant, key);
}

bool Search::send_bred_genome(const Json& genome, const std::string& key) {
  // Every genome the cache holds is known to settling, and while breeding runs ahead those of
  // the last island are known before the cache has them.
  if (known(key) || pending_.contains(key)) return true;
  try {
    auto future = pool_->submit_eval_with_verdict(genome, false);
    pending_.emplace(key, std::move(future));
    return true;
  } catch (...) {
    // Sent with the rest of its island, or evaluated here.
    return false;
  }
}

// Sends the genomes of bred island i (not yet in islands_) as submit_island does, without its
// redraws: the generator is still breeding, and redraws are drawn from where it stops. The
// genomes expected to cost most (`costs`, one per genome) go first, so that the island's last
// tasks are short ones and the generation's end does not wait for a long task started late;
// records are still taken in island order. `keys`: the genomes' keys when the caller has them,
// else empty.
void Search::send_bred_island(std::size_t i, const Island& island, const std::vector<double>& costs,
                              std::vector<std::string> keys, bool hold_last) {
  if (pool_ == nullptr || i >= submitted_.size() || submitted_[i]) return;
  submitted_[i] = true;
  if (redraw_family_.is_null() && !island.empty()) redraw_family_ = island.front().value("family", Json());
  try {
    if (keys.size() != island.size()) {
      keys.clear();
      keys.reserve(island.size());
      for (const Json& genome : island) keys.push_back(genome_key(genome));
    }
    std::vector<std::size_t> order(island.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });
    for (const std::size_t k : order) {
      if (hold_last && k + 1 == island.size()) continue;
      if (!send_bred_genome(island[k], keys[k])) {
        pending_.clear();  // these genomes are evaluated here; what was submitted is left to the pool
        return;
      }
    }
    island_keys_[i] = std::move(keys);
  } catch (...) {
    // These genomes are evaluated here; what was submitted is left to the pool.
    pending_.clear();
  }
}

// The redraws a bred generation of `genomes` is likely to need, drawn from where breeding left
// the generator and sent ahead of the queued genomes, so that their records are in hand when
// settling reaches them.
void Search::send_generation_redraws(std::size_t genomes) {
  if (pool_ == nullptr) return;
  const double due = static_cast<double>(kRedrawLead * submitted_.size()) +
                     redraws_per_genome() * static_cast<double>(genomes);
  redraws_.supply(rng_, redraw_family_, static_cast<std::size_t>(due), true);
}

GeneticSearchResult Search::run() {
  seed_islands();
  hofs_.assign(islands_count_, nullptr);
  if (callbacks_.progress) {
    callbacks_.progress(
        population_init_progress(generations_, cfg_.genetic_islands, cfg_.genetic_population, islands_));
  }

  std::int64_t fill_cycles = 0;
  while (generation_ < generations_) {
    const bool in_fill = state_.parent_keys.size() < kParentPoolSize;
    filling_ = in_fill;
    const std::int64_t gen_no = in_fill ? 0 : generation_ + 1;
    const std::size_t cache_before = state_.cache.size();
    if (callbacks_.on_event) {
      callbacks_.on_event(generation_start_event(gen_no, in_fill, generations_, static_cast<std::int64_t>(cache_before)));
    }
    std::vector<Rows> scored_islands;
    if (submitted_.size() != islands_.size()) forget_submissions();
    // With a pool, a bred generation that another follows breeds the next one's islands before
    // the last while its own last records are on their way; every draw still comes in the order
    // it would without a pool.
    const bool another = generation_ + 1 < generations_;
    if (pool_ != nullptr && !in_fill) {
      evaluate_bred_generation(gen_no, scored_islands, another);
    } else {
      for (std::size_t i = 0; i < islands_.size(); ++i) {
        Rows scored;
        evaluate_island(i, in_fill, gen_no, scored);
        scored_islands.push_back(std::move(scored));
        if (in_fill && state_.parent_keys.size() >= kParentPoolSize) break;
      }
    }
    if (!next_ && !next_failure_) {
      drop_pending();
      forget_submissions();
    }

    // Hand-over after bred generations 2, 4, 6, ...; the fill's qualified genomes ride along. It
    // is made once the next generation is bred and its islands are with the pool, so the
    // workers evaluate them while the bank simulates the batch out of sample.
    std::vector<Json> batch;
    const bool hands_over = static_cast<bool>(in_.on_batch);
    if (!in_fill && hands_over && !fresh_qualified_.empty() && (generation_ + 1) % 2 == 0) {
      batch = std::move(fresh_qualified_);
      fresh_qualified_.clear();
    }

    if (in_fill) {
      ++fill_cycles;
      const std::size_t known = state_.parent_keys.size();
      if (known < kParentPoolSize && fill_cycles >= kFillSafetyCap) {
        throw InvalidValueError("Genetic parent fill stopped after " + std::to_string(fill_cycles) +
                                " cycles with only " + std::to_string(known) + " of " +
                                std::to_string(kParentPoolTarget) +
                                " qualified IS genomes. Broaden the selected families or relax the optional IS "
                                "filters.");
      }
      islands_ = known >= kParentPoolSize ? islands_from_survivors(state_) : random_islands(state_);
      continue;
    }

    for (std::size_t i = 0; i < scored_islands.size(); ++i) update_hof(i, scored_islands[i]);
    const double new_share = static_cast<double>(state_.cache.size() - cache_before) /
                             static_cast<double>(islands_count_ * population_);
    // Ring migration after bred generations 2, 4, 6, ... Each island bred goes to the pool at
    // once, unless no generation follows.
    const bool migrates = generation_ % 2 == 1;
    if (next_failure_) std::rethrow_exception(next_failure_);
    if (next_) {
      // Bred ahead up to the last island.
      NextGeneration next = std::move(*next_);
      next_.reset();
      breed_island(islands_.size() - 1, scored_islands, scored_islands.size(), next);
      place_migrant(scored_islands, next);
      send_generation_redraws(next.genomes);
      islands_ = std::move(next.islands);
    } else {
      islands_ = breed(scored_islands, new_share < kStagnationThreshold, migrates, another);
    }
    ++generation_;
    if (!batch.empty()) in_.on_batch(std::move(batch));
  }

  GeneticSearchResult result;
  result.ranked = state_.cache.release_ranked();
  result.unique_evaluated = static_cast<std::int64_t>(result.ranked.size());
  result.is_sketches = std::move(sketch_json_);
  result.redraws.ahead = redraws_ahead_;
  result.redraws.in_place = redraws_in_place_;
  result.redraws.sent_ahead = redraws_.counts().drawn;
  result.redraws.tested_here = redraws_tested_here_;
  return result;
}

}  // namespace

GeneticSearchResult genetic_search(const GeneticSearchInputs& in, const RunEnvironment& env) {
  if (env.data.info == nullptr) throw InvalidValueError("genetic search needs a dataset");
  check_genetic_settings(env.cfg(), in.allowed_families);
  // The space is read (and refused) before any genome is drawn.
  read_space(env.cfg().space());
  Search search(in, env);
  return search.run();
}

}  // namespace torvik::search
