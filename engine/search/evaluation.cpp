#include "engine/search/evaluation.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/scoring/fitness.hpp"
#include "engine/scoring/prop_screen.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/search_records.hpp"
#include "engine/simulation/entry_point.hpp"

#include <new>
#include <stdexcept>

namespace torvik::search {

namespace {

simulation::SimulateOptions simulate_options(const PoolData& data, double initial_signal) {
  simulation::SimulateOptions options;
  options.initial_signal = initial_signal;
  options.tick_data = data.tick_data;
  options.execution_data = data.execution_data ? &*data.execution_data : nullptr;
  options.cache = data.cache;
  return options;
}

// The results pool_eval and pool_eval_oos simulate into, one of each per thread.
thread_local metrics::SimResult kept_in_sample;
thread_local metrics::SimResult kept_out_of_sample;

genome::BlockSignalCache* block_cache_of(const PoolData& data) {
  return data.cache != nullptr ? &data.cache->block_signals() : nullptr;
}

const DatasetInfo& info_of(const PoolData& data) {
  if (data.info == nullptr) throw InvalidValueError("The pool data holds no dataset information");
  return *data.info;
}

}  // namespace

std::int64_t signal_entries(std::span<const double> signal) {
  // Each row compared with the row before, without a branch or a value carried from row to row,
  // so that the loop vectorises; a NaN differs from everything.
  const std::size_t n = signal.size();
  if (n == 0) return 0;
  const double* const s = signal.data();
  std::int64_t count = s[0] != 0.0 ? 1 : 0;
  for (std::size_t k = 1; k < n; ++k) count += static_cast<std::int64_t>((s[k] != 0.0) & (s[k] != s[k - 1]));
  return count;
}

bool is_prop_ok(const metrics::SimResult& sim, const SearchConfig& cfg) { return scoring::is_prop_ok(sim, cfg).ok; }

EvalRecord pool_eval(const PoolData& data, const json::Json& spec, const VerdictSink& verdict) {
  EvalRecord record;
  try {
    const DatasetInfo& info = info_of(data);
    const series::Series signal = families::configured_signals(data.is_df, spec, data.cfg, block_cache_of(data));
    const bool degenerate = signal_entries(signal) < kMinSignalEntries;
    if (verdict) {
      try {
        verdict(degenerate);
      } catch (...) {
        // The verdict is a courtesy; the record says the same.
      }
    }
    if (degenerate) {
      record.degenerate = true;
      return record;
    }
    const SearchConfig& eff_cfg = simulation::cfg_for_spec(data.cfg, spec);
    // A worker evaluates genome after genome: one result per thread keeps the storage of its
    // per-minute columns, so the steady state allocates none of them.
    metrics::SimResult& sim = kept_in_sample;
    simulation::simulate_for_spec_into(sim, data.is_df, spec, signal, info, eff_cfg, simulate_options(data, 0.0));
    record.metrics = sim.metrics;
    const bool modular = genome::is_modular_genome(spec);
    record.sketch = sketch_json(result_sketch(sim, modular));
    record.is_prop_ok = is_prop_ok(sim, eff_cfg);
    if (modular) record.gp_fitness = scoring::gp_fitness(sim.metrics, sim.returns, sim.trades);
    return record;
  } catch (const std::exception& e) {
    record = {};
    record.error = error_text(e);
  } catch (...) {
    record = {};
    record.error = "RuntimeError: unknown failure";
  }
  return record;
}

json::Json eval_record_json(const EvalRecord& record) {
  if (!record.error.empty()) return json::Json{{"error", record.error}};
  if (record.degenerate) return json::Json{{"degenerate", true}};
  json::Json out = json::Json::object();
  out["metrics"] = record.metrics;
  out["sketch"] = record.sketch;
  out["is_prop_ok"] = record.is_prop_ok;
  if (record.gp_fitness) out["gp_fitness"] = *record.gp_fitness;
  return out;
}

namespace {

void oos_sim_into(metrics::SimResult& sim, const PoolData& data, const json::Json& spec) {
  const DatasetInfo& info = info_of(data);
  const series::Series full = families::configured_signals(data.df, spec, data.cfg, block_cache_of(data));
  if (data.split > full.size() || full.size() - data.split != data.oos_df.size()) {
    throw InvalidValueError("Out-of-sample split " + std::to_string(data.split) + " does not fit " +
                            std::to_string(full.size()) + " bars with " + std::to_string(data.oos_df.size()) +
                            " out-of-sample bars");
  }
  const std::span<const double> oos_signal = std::span<const double>(full).subspan(data.split);
  const double prior_signal = data.split > 0 ? full[data.split - 1] : 0.0;
  // The out-of-sample rows as the tail of the whole table: their ATR and stop-order levels are
  // warmed on the in-sample rows before them, as their signal is.
  simulation::SimulateOptions options = simulate_options(data, prior_signal);
  options.history = &data.df;
  simulation::simulate_for_spec_into(sim, data.df.slice(data.split, data.df.size()), spec, oos_signal, info,
                                     data.cfg, options);
}

}  // namespace

metrics::SimResult oos_sim_local(const PoolData& data, const json::Json& spec) {
  metrics::SimResult sim;
  oos_sim_into(sim, data, spec);
  return sim;
}

OosRecord pool_eval_oos(const PoolData& data, const json::Json& spec) {
  OosRecord record;
  try {
    // As in pool_eval, one result per thread keeps its per-minute returns and trade intervals
    // (which tell the next simulation what to clear) from task to task; the record takes the
    // rest, less the columns no out-of-sample consumer reads, and the returns packed.
    metrics::SimResult& sim = kept_out_of_sample;
    oos_sim_into(sim, data, spec);
    metrics::SimResult& kept = record.sim.emplace(std::move(sim));
    sim.returns = std::move(kept.returns);
    sim.trade_intervals = std::move(kept.trade_intervals);
    drop_unread_columns(kept);
    record.returns = pack_returns(sim.returns);
  } catch (const std::exception& e) {
    record.error = error_text(e);
  } catch (...) {
    record.error = "RuntimeError: unknown failure";
  }
  return record;
}

void release_evaluation_scratch() {
  kept_in_sample = metrics::SimResult();
  kept_out_of_sample = metrics::SimResult();
}

std::string error_kind(const std::exception& e) {
  // Most derived kinds first.
  if (dynamic_cast<const DataValidationError*>(&e)) return "DataValidationError";
  if (dynamic_cast<const InvalidValueError*>(&e)) return "InvalidValueError";
  if (dynamic_cast<const MissingKeyError*>(&e)) return "MissingKeyError";
  if (dynamic_cast<const TypeMismatchError*>(&e)) return "TypeMismatchError";
  if (dynamic_cast<const RunCancelled*>(&e)) return "RunCancelled";
  if (dynamic_cast<const EngineError*>(&e)) return "EngineError";
  if (dynamic_cast<const json::Json::type_error*>(&e)) return "TypeError";
  if (dynamic_cast<const json::Json::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e)) {
    return "ValueError";
  }
  return "RuntimeError";
}

std::string error_text(const std::exception& e) { return error_kind(e) + ": " + e.what(); }

}  // namespace torvik::search
