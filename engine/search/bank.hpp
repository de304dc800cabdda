// The out-of-sample candidate bank of a research run.
//
// While the genetic search runs, every batch of genomes that qualified in sample is simulated
// out of sample (through OosStream) and screened: a net return at or below 0 and a failed
// out-of-sample filter are counted by code; with prop rules, a failed prop-rule screen sends the
// row to a separate pool instead. The rows that pass merge into a bank of at most 100 rows
// ordered by (net return, drawdown, trades): a twin of a bank row (near-clone parameters, or a
// daily out-of-sample correlation of at least 0.9 over at least 20 shared dates) replaces it
// only when stronger; once the bank spans three families no family holds more than 20 rows;
// a full bank takes at most 10 replacements of its weakest row per update.
//
//   CandidateBank bank(env, {.oos_filters = filters, .prop_filter = prop_rules});
//   search_inputs.on_batch = [&](const std::vector<Json>& fresh) { bank.update(fresh); };
//   ... after the search: bank.state().used, .bank, .pool, .prop_rejected
//
// Rows keep their simulation's returns packed, as the stream hands them over (next_packed); their
// readers unpack them one row at a time (row_returns).
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/run_environment.hpp"
#include "engine/simulation/simulation_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace torvik::search {

inline constexpr double kBankMaxCorrelation = 0.9;
inline constexpr std::size_t kBankFamilyCap = 20;
inline constexpr std::size_t kBankCapacity = 100;
inline constexpr std::size_t kBankFamiliesForCap = 3;
inline constexpr std::size_t kBankTrimAt = 160;           // accepted list and pool
inline constexpr std::size_t kBankAcceptedTrimTo = 110;
inline constexpr std::size_t kBankPoolTrimTo = 100;
inline constexpr std::size_t kBankMaxReplacements = 10;    // full-bank replacements per update
inline constexpr std::size_t kBankMinSharedDates = 20;    // for a correlation twin

// What the bank holds over a run.
struct BankState {
  bool used = false;                  // a non-empty batch has arrived
  std::vector<OosRow> bank;           // at most 100 rows, in bank-key order after every update
  std::vector<OosRow> pool;           // passed every screen but the prop rules; at most 160
  std::int64_t prop_rejected = 0;
  json::Json oos_rejections = json::Json::object();  // code -> count, in first-seen order
};

// The bank's own settings; the rest comes from the run environment.
struct BankInputs {
  json::Json oos_filters = json::Json::object();  // resolved out-of-sample filters
  json::Json prop_filter;                          // resolved prop rules, or null
};

// Near clones: modular genomes by the genome's clone test; family specifications of one family
// when at least 75 % of the first one's parameters are within 15 % of the second one's (a
// parameter the second lacks or holds as null rules a clone out). Raises for a family
// specification without `family` or `params`, or a parameter that is not a number.
bool param_clone(const json::Json& a, const json::Json& b);

// Pearson correlation of two daily series over the dates they share, pairs holding a NaN left
// out, clipped to [-1, 1]; nullopt for fewer than kBankMinSharedDates shared pairs, a constant
// series or a result that is not finite.
std::optional<double> daily_correlation(const metrics::DailyReturns& a, const metrics::DailyReturns& b);

// The index of the first bank row that is a twin of `candidate`, or nullopt.
std::optional<std::size_t> bank_twin(const OosRow& candidate, const std::vector<OosRow>& bank);

class CandidateBank {
 public:
  // `env` must outlive the bank.
  CandidateBank(const RunEnvironment& env, BankInputs inputs) : env_(env), in_(std::move(inputs)) {}

  // Simulates, screens and merges one batch; answers the number of bank rows. An empty batch
  // changes nothing. Failures (cancellation, a simulation that fails in process, the event
  // callback) propagate; they leave the bank as the previous update left it.
  std::size_t update(const std::vector<json::Json>& fresh_specs);
  // The same update without the run's callbacks, for a thread beside the search: `cancel_check`
  // stands in for the run's one, and the `bank_update` event update() would send is answered
  // (nullopt for an empty batch).
  std::optional<json::Json> update_quietly(const std::vector<json::Json>& fresh_specs,
                                           const std::function<bool()>& cancel_check);

  const BankState& state() const { return state_; }
  BankState& state() { return state_; }

 private:
  void count_rejection(const std::string& code);
  void merge(std::vector<OosRow> accepted, std::size_t& replaced);

  const RunEnvironment& env_;
  BankInputs in_;
  BankState state_;
  // What the batches simulated in this process share on the whole table (one batch at a time).
  simulation::SimulationCache local_work_;
};

}  // namespace torvik::search
