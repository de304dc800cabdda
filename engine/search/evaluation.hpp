// The work a pool's task does, in a form that runs the same in a worker and in the calling
// process: the in-sample evaluation of one specification and its out-of-sample simulation.
#pragma once

#include "engine/search/task_pool.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>

namespace torvik::search {

// The fewest entries a signal series must have for a genome to be simulated.
inline constexpr std::int64_t kMinSignalEntries = 3;

// Number of k with s[k] != 0 and s[k] != s[k-1] (s[-1] = 0); NaN counts as an entry.
std::int64_t signal_entries(std::span<const double> signal);

// The in-sample prop screen: true without rules (no value or an empty mapping), the screen's
// `eligible` flag otherwise. A screen that cannot be evaluated rejects the genome, as the
// scoring verdict it wires to does (a failure is never reported as a pass).
bool is_prop_ok(const metrics::SimResult& sim, const SearchConfig& cfg);

// Told whether a genome is degenerate as soon as its signal is known, before its simulation.
using VerdictSink = std::function<void(bool degenerate)>;

// The in-sample evaluation record of `spec` on data.is_df: metrics, sketch, prop verdict and,
// for a modular genome, its fitness; or degenerate; or the error text. Never raises (nor does
// it pass on what `verdict` raises). `verdict`, when given, is called once the signal is known.
EvalRecord pool_eval(const PoolData& data, const json::Json& spec, const VerdictSink& verdict = {});
// The record as a mapping, for logs and tests: {metrics, sketch, is_prop_ok[, gp_fitness]},
// {degenerate: true} or {error: "Kind: message"}.
json::Json eval_record_json(const EvalRecord& record);

// The out-of-sample simulation of `spec`: the whole-table signal, cut at `split`, started from
// the signal in force at the last in-sample bar. Failures propagate.
metrics::SimResult oos_sim_local(const PoolData& data, const json::Json& spec);

// oos_sim_local as a task: the simulation without the columns no out-of-sample consumer reads
// (drop_unread_columns in oos_row.hpp), its returns packed, or the error text. Never raises.
OosRecord pool_eval_oos(const PoolData& data, const json::Json& spec);

// Frees the results pool_eval and pool_eval_oos keep on the calling thread between tasks (their
// per-minute columns, kept so that the next task allocates none); the next task makes them again.
// For a worker whose next work is of another kind.
void release_evaluation_scratch();

// The kind name of a failure: the class name for the engine's own errors
// ("DataValidationError", "RunCancelled", ...), "TypeError" and "KeyError" for the JSON
// library's type and lookup errors, "MemoryError" for an exhausted allocation, "ValueError" for
// other invalid arguments, and "RuntimeError" for any other exception.
std::string error_kind(const std::exception& e);
// "Kind: message", the error text of a task record.
std::string error_text(const std::exception& e);

}  // namespace torvik::search
