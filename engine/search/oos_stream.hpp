// The out-of-sample simulation stream: a list of strategy specifications simulated on the
// out-of-sample bars and handed to the consumer one at a time, strictly in list order.
//
// Work goes to the run's pool when there is one, else it runs in the calling process (the stream
// never makes a pool of its own). A bounded window of tasks runs ahead of the consumer; whatever
// a worker does not deliver (an error record, a failed wait, a failed submission) is simulated
// again in the calling process, where a failure reaches the consumer. Cancellation is tested
// before each item; the tasks still in flight are cancelled however the stream ends.
//
//   OosStream stream(env.data, specs, env.pool, env.callbacks.cancel_check);
//   while (auto sim = stream.next()) consume(*sim);    // the n-th result is specs[n]'s
//   while (auto item = stream.next_packed()) keep(item->sim, item->returns);
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/task_pool.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace torvik::search {

// The in-flight window: max(kOosWindowFloor, kOosWindowFactor x the pool's worker count).
inline constexpr int kOosWindowFloor = 24;
inline constexpr int kOosWindowFactor = 3;
// How many rows keep their simulation in prune_oos_sims by default.
inline constexpr std::size_t kOosPruneKeep = 120;

// One item with its per-unit returns packed: `sim.returns` is empty.
struct PackedSim {
  metrics::SimResult sim;
  PackedReturns returns;
};

class OosStream {
 public:
  // `data` (the whole table, the out-of-sample rows, the split and the settings) must outlive
  // the stream; `pool` may be null. Nothing runs before the first next().
  OosStream(const PoolData& data, std::vector<json::Json> specs, TaskPool* pool = nullptr,
            std::function<bool()> cancel_check = {});
  ~OosStream();
  OosStream(const OosStream&) = delete;
  OosStream& operator=(const OosStream&) = delete;

  // The simulation of the next specification, or nullopt once all have been handed over; the
  // columns no consumer reads are left out (drop_unread_columns).
  // Raises RunCancelled when cancel_check answers true before an item, and whatever the
  // in-process simulation of an item raises.
  std::optional<metrics::SimResult> next();
  // The same item with its returns packed, as the workers send them: for a consumer that keeps
  // many rows and reads their returns rarely. Mixing next() and next_packed() is allowed.
  std::optional<PackedSim> next_packed();

  // The simulations made in this process share the work kept in `cache` (the minute alignment,
  // ATR series and block conditions of the whole table), which the calling thread alone uses and
  // which outlives the stream; the results are the same.
  void share_local_work(simulation::SimulationCache* cache) { local_cache_ = cache; }

  std::size_t size() const { return specs_.size(); }
  // The pool in use (null: the calling process), after the first next().
  const TaskPool* active_pool() const { return active_; }
  int window() const { return window_; }

 private:
  std::optional<OosRecord> take();  // the next record with a simulation; nullopt at the end
  void set_up();
  void fill_window();
  void close();                 // cancels what is in flight
  [[noreturn]] void cancelled();

  const PoolData& data_;
  simulation::SimulationCache* local_cache_ = nullptr;
  std::vector<json::Json> specs_;
  TaskPool* pool_;
  std::function<bool()> cancel_check_;

  bool started_ = false;
  TaskPool* active_ = nullptr;
  int window_ = kOosWindowFloor;
  std::size_t next_item_ = 0;
  std::size_t next_submit_ = 0;
  std::map<std::size_t, std::unique_ptr<TaskFuture<OosRecord>>> inflight_;
};

// Drops the simulations of the rows that rank beyond the best `keep` by out-of-sample net
// return (stable; a net return that is absent or not a number ranks last). Rows keep their
// length and order.
void prune_oos_sims(std::vector<OosRow>& rows, std::size_t keep = kOosPruneKeep);

}  // namespace torvik::search
