/*
 * Runs walk-forward folds in two passes, anchored then rolling, and joins the results into one
 * JSON document. A pass lays out the windows, picks a specification from a fold's training rows,
 * simulates it on the test rows and compounds the daily returns of the tested folds. Both passes
 * use one SharedWork, whose maps are keyed by row ranges and specification index, so the second
 * pass finds what the first already computed. The simulations share one scratch result, so
 * whatever is needed from a run is copied out before the next one starts.
 */
#include "engine/validation/walk_forward.hpp"

#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/scoring/fitness.hpp"
#include "engine/scoring/score.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/simulation_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace torvik::validation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* mode_name(WfoMode mode) { return mode == WfoMode::Anchored ? "anchored" : "rolling"; }

std::string method_text(WfoMode mode) {
  return std::string(mode_name(mode)) + " train windows; each test window is the immediately following unseen period";
}

// The training score: the modular fitness for a modular genome, the family score with the
// run's trade bounds otherwise.
double training_score(const metrics::SimResult& sim, const Json& spec, const SearchConfig& cfg,
                      std::int64_t train_bars) {
  if (genome::is_modular_genome(spec)) {
    return scoring::gp_fitness(sim.metrics, std::span<const double>(sim.returns),
                               std::span<const double>(sim.trades));
  }
  return scoring::score(sim.metrics, cfg.min_is_trades, scoring::max_trades(cfg, train_bars));
}

// The position of the best qualifying specification on the training rows, the earliest on ties.
std::optional<std::size_t> choose_on_training(const BarView& train, const DatasetInfo& info,
                                              std::span<const Json> specs, const SearchConfig& cfg,
                                              const simulation::SimulateOptions& sim_options,
                                              metrics::SimResult& sim) {
  // sim is overwritten by each candidate in turn, so on return it holds the last one simulated,
  // not the chosen one; callers use the index.
  std::optional<std::size_t> chosen;
  double best = 0.0;
  genome::BlockSignalCache* blocks = sim_options.cache != nullptr ? &sim_options.cache->block_signals() : nullptr;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // No warm-up: the training signal sees the training rows alone.
    const series::Series signal = families::configured_signals(train, specs[i], cfg, blocks);
    simulation::simulate_for_spec_into(sim, train, specs[i], signal, info, cfg, sim_options);
    const double s = training_score(sim, specs[i], cfg, static_cast<std::int64_t>(train.size()));
    // A NaN score fails the first comparison and cannot be chosen. The strict > keeps the earlier
    // index on a tie: qualifying scores 1.2, 1.5, 1.5 choose index 1.
    if (s > scoring::kNotQualified && (!chosen || s > best)) {
      chosen = i;
      best = s;
    }
  }
  return chosen;
}

// What one call's two passes share: the choice on a training window (the first fold's is the
// same rows in both), the test of a chosen specification on a test window (the same in both
// passes whenever both choose it), and the whole-table signal of each chosen specification.
struct SharedWork {
  struct Tested {
    Json metrics;
    std::vector<double> days;
  };
  // A nullopt is stored as well, so a window on which nothing qualified is not scored again by the
  // other pass.
  std::map<std::pair<std::int64_t, std::int64_t>, std::optional<std::size_t>> choices;  // by training rows
  std::map<std::tuple<std::size_t, std::int64_t, std::int64_t>, Tested> tests;        // by spec and test rows
  std::map<std::size_t, series::Series> full_signals;                                   // by spec
  metrics::SimResult own_scratch;  // when the caller keeps none
  // Points at a member of the same object, so SharedWork is passed by reference; a copy would
  // still point at the source's scratch.
  metrics::SimResult* scratch = &own_scratch;
};

std::string text_at(const BarView& df, std::int64_t row) {
  return series::format_timestamp(df.datetime[static_cast<std::size_t>(row)]);
}

// NaN-propagating maximum and minimum, as array reductions give them.
double max_nan(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::max(a, b); }
// Plain std::min(worst, NaN) returns worst, and std::max(peak, NaN) returns peak, which would
// leave a finite drawdown after a NaN day.
double min_nan(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::min(a, b); }

// Makes one pass over the folds. records and fold_days grow together, one entry per tested fold; a
// fold that is too short or has no qualifying candidate adds to neither, so the aggregate covers
// tested folds alone and the fold numbers in the report can have gaps.
Json mode_report(const BarView& df, const DatasetInfo& info, std::span<const Json> specs, const SearchConfig& cfg,
                 const WfoOptions& options, WfoMode mode, SharedWork& shared) {
  const std::int64_t folds = clamped_folds(cfg.wfo_folds);
  const std::string stage = std::string("wfo_") + mode_name(mode);
  std::string label = mode_name(mode);
  label[0] = static_cast<char>(label[0] - 'a' + 'A');
  const simulation::SimulateOptions train_options{.initial_signal = 0.0,
                                                  .tick_data = options.tick_data,
                                                  .execution_data = options.execution_data,
                                                  .cache = options.cache};
  genome::BlockSignalCache* blocks = options.cache != nullptr ? &options.cache->block_signals() : nullptr;

  Json records = Json::array();
  std::vector<std::vector<double>> fold_days;
  for (const FoldWindow& w : fold_windows(df.size(), cfg.wfo_folds, mode)) {
    if (!w.runs()) continue;
    // In the first fold both modes train on the rows from 0 to the first test bar, so the rolling
    // pass finds the anchored pass's choice here.
    auto known_choice = shared.choices.find({w.train_begin, w.train_end});
    if (known_choice == shared.choices.end()) {
      const BarView train = df.slice(static_cast<std::size_t>(w.train_begin), static_cast<std::size_t>(w.train_end));
      known_choice = shared.choices.emplace(std::pair{w.train_begin, w.train_end},
                                            choose_on_training(train, info, specs, cfg, train_options, *shared.scratch)).first;
    }
    const std::optional<std::size_t> chosen = known_choice->second;
    if (!chosen) {
      if (options.progress) {
        options.progress(stage, w.fold, folds,
                         "Skipped " + std::string(mode_name(mode)) + " fold " + std::to_string(w.fold) +
                             ": no IS candidate reached the trade minimum");
      }
      continue;
    }
    const Json& spec = specs[*chosen];

    auto tested = shared.tests.find({*chosen, w.test_begin, w.test_end});
    if (tested == shared.tests.end()) {
      // The test signal is warmed on every earlier bar of the table.
      const auto begin = static_cast<std::size_t>(w.test_begin);
      const auto end = static_cast<std::size_t>(w.test_end);
      auto known = shared.full_signals.find(*chosen);
      if (known == shared.full_signals.end()) {
        // Computed over the whole table once per specification and cut by row range below; map
        // references stay valid while later folds insert more entries.
        known = shared.full_signals.emplace(*chosen, families::configured_signals(df, spec, cfg, blocks)).first;
      }
      const series::Series& full = known->second;
      const std::span<const double> test_signal(full.data() + begin, end - begin);
      simulation::SimulateOptions test_options = train_options;
      // The signal of the bar just before the window: for a test window starting at row 400 this
      // is full[399].
      test_options.initial_signal = begin > 0 ? full[begin - 1] : 0.0;
      // Its ATR and stop-order levels likewise: the window is simulated as the tail of the rows
      // up to its end.
      const BarView rows_to_end = df.slice(0, end);
      // history points at a local, so rows_to_end has to stay in scope until the simulation below
      // returns. test_options is a copy, which leaves train_options unchanged for later folds.
      test_options.history = &rows_to_end;
      metrics::SimResult& sim = *shared.scratch;
      simulation::simulate_for_spec_into(sim, df.slice(begin, end), spec, test_signal, info, cfg, test_options);
      tested = shared.tests
                   .emplace(std::tuple{*chosen, w.test_begin, w.test_end},
                            SharedWork::Tested{scoring::json_metrics(sim.metrics), sim.daily.values})
                   .first;
    }

    Json record = Json::object();
    record["fold"] = w.fold;
    record["train_start"] = text_at(df, w.train_begin);
    record["train_end"] = text_at(df, w.train_end - 1);
    record["test_start"] = text_at(df, w.test_begin);
    record["test_end"] = text_at(df, w.test_end - 1);
    record["selected_strategy"] = spec;
    record["test_metrics"] = tested->second.metrics;
    records.push_back(std::move(record));
    // Copied, not moved, because the other pass may look up the same test.
    fold_days.push_back(tested->second.days);
    if (options.progress) {
      options.progress(stage, w.fold, folds,
                       label + " WFO test fold " + std::to_string(w.fold) + "/" + std::to_string(folds));
    }
  }

  Json aggregate = wfo_aggregate(fold_days, static_cast<std::int64_t>(records.size()));
  Json report = Json::object();
  report["method"] = method_text(mode);
  report["requested_folds"] = folds;
  report["folds"] = std::move(records);
  report["aggregate"] = std::move(aggregate);
  return report;
}

}  // namespace

std::int64_t clamped_folds(std::int64_t wfo_folds) { return std::max<std::int64_t>(2, std::min<std::int64_t>(wfo_folds, 8)); }

std::vector<FoldWindow> fold_windows(std::size_t n_bars, std::int64_t wfo_folds, WfoMode mode) {
  const auto n = static_cast<std::int64_t>(n_bars);
  const std::int64_t folds = clamped_folds(wfo_folds);
  // With 1400 bars and 5 folds, test_len is 1400 / 7 = 200 and first_train is 1400 - 1000 = 400.
  // Fold 1 trains on [0, 400) and tests on [400, 600); fold 5 tests on [1200, 1400) after training
  // on [0, 1200) anchored or [800, 1200) rolling. Bars left over by the integer division go to
  // first_train, so the last test window ends at the last bar.
  const std::int64_t test_len = std::max<std::int64_t>(1, n / (folds + 2));
  // Negative when the table has fewer bars than folds: 3 bars and 8 folds give 3 - 8 = -5. Such
  // windows are still returned and fail runs().
  const std::int64_t first_train = n - folds * test_len;
  std::vector<FoldWindow> out;
  for (std::int64_t k = 0; k < folds; ++k) {
    FoldWindow w;
    w.fold = k + 1;
    w.train_end = first_train + k * test_len;
    w.train_begin = mode == WfoMode::Anchored ? 0 : std::max<std::int64_t>(0, w.train_end - first_train);
    w.test_begin = w.train_end;
    w.test_end = std::min(n, w.train_end + test_len);
    out.push_back(w);
  }
  return out;
}

// Daily returns of +0.10 and then -0.20 take equity to 1.1 and 0.88: a net return of -12 percent
// and, against the peak of 1.1, a drawdown of -20 percent. A NaN day turns equity, peak and worst
// into NaN for good, so both percentages come out null, while test_days still counts the day.
Json wfo_aggregate(std::span<const std::vector<double>> fold_days, std::int64_t test_folds) {
  if (test_folds == 0) return nullptr;
  double equity = 1.0;
  double peak = 1.0;  // the starting equity: a loss on the first test day is a drawdown
  double worst = 0.0;
  std::int64_t days = 0;
  for (const auto& fold : fold_days) {
    for (double d : fold) {
      equity *= 1.0 + d;
      peak = max_nan(peak, equity);
      worst = min_nan(worst, equity / peak - 1.0);
      ++days;
    }
  }
  Json out = Json::object();
  out["net_return_pct"] = scoring::json_metric((equity - 1.0) * 100.0);
  out["max_drawdown_pct"] = scoring::json_metric(worst * 100.0);
  out["test_folds"] = test_folds;
  out["test_days"] = days;
  return out;
}

Json wfo(const BarView& df, const DatasetInfo& info, std::span<const Json> specs, const SearchConfig& cfg,
         const WfoOptions& options) {
  SharedWork shared;
  if (options.scratch != nullptr) shared.scratch = options.scratch;
  Json result = Json::object();
  result["anchored"] = mode_report(df, info, specs, cfg, options, WfoMode::Anchored, shared);
  result["rolling"] = mode_report(df, info, specs, cfg, options, WfoMode::Rolling, shared);
  return result;
}

Json wfo_report(const Json& result) {
  const Json& anchored = result.at("anchored");
  const Json& rolling = result.at("rolling");
  Json out = Json::object();
  out["method"] = anchored.at("method");
  // Taken from one pass, since both clamp the same cfg.wfo_folds.
  out["requested_folds"] = anchored.at("requested_folds");
  out["folds"] = anchored.at("folds");
  out["aggregate"] = anchored.at("aggregate");
  out["rolling_folds"] = rolling.at("folds");
  out["rolling_aggregate"] = rolling.at("aggregate");
  out["rolling_method"] = rolling.at("method");
  return out;
}

}  // namespace torvik::validation
