// The order of a run's progress reports and events while the candidate bank takes a batch of
// genomes beside the genetic search.
//
// The search hands each batch of newly qualified genomes to one callback. With a pool the
// batch's out-of-sample update runs on a work thread (work_threads.hpp) while the search goes
// on with the next generation; what the search reports meanwhile is held back and sent after
// the update's own event once the update has finished, so the caller sees the events in the order a
// sequential run gives them (every report before the hand-over, then the bank's event, then
// everything after). Without a pool the update runs at once, on the calling thread.
//
//   EventOrder order(run_callbacks, [&](const auto& batch, const CancelCheck& c) {
//     return bank.update_quietly(batch, c); }, pool != nullptr);
//   env.callbacks = order.callbacks();                        // what every stage calls
//   search_inputs.on_batch = [&](std::vector<Json> b) { order.hand_over(std::move(b)); };
//   genetic_search(search_inputs, env);
//   order.finish();                                           // before the next stage
//
// The update beside the search never calls the run's callbacks: it is given a cancel check
// that is safe on its thread. Only the run's thread calls hand_over, finish and the callbacks.
#pragma once

#include "engine/json/json.hpp"
#include "engine/search/run_callbacks.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <vector>

namespace torvik::search {

class EventOrder {
 public:
  // The update of one batch: the event it would send (nullopt for none). `cancel` answers true
  // when the update should stop.
  using Update = std::function<std::optional<json::Json>(const std::vector<json::Json>&, const CancelCheck& cancel)>;

  EventOrder(RunCallbacks run, Update update, bool beside);
  // Stops a running update and waits for it; what it answers or raises is dropped with what
  // was held back (a sequential run would have stopped inside the update).
  ~EventOrder() { stop(); }
  EventOrder(const EventOrder&) = delete;
  EventOrder& operator=(const EventOrder&) = delete;

  // The run's callbacks as the stages call them: a report or event sent while an update runs
  // is held back. An empty callback of the run stays empty; the cancel check is the run's.
  RunCallbacks callbacks();

  // Waits for the update before (one batch at a time, in order), then updates with `batch`:
  // beside the caller, or here and now. RunCancelled when the run's cancel check answers true
  // while waiting; what an update raises is raised here or at the next report.
  void hand_over(std::vector<json::Json> batch);

  // Waits for the running update, if any, and sends its event and what was held back.
  void finish();

 private:
  bool running();
  void send_finished();
  void stop() noexcept;
  void send_progress(const Progress& p);
  void send_event(const json::Json& record);

  struct Held {
    std::optional<Progress> progress;
    json::Json event;
  };

  RunCallbacks run_;
  Update update_;
  bool beside_;
  std::future<std::optional<json::Json>> running_;
  std::atomic<bool> stopping_{false};
  std::vector<Held> held_;
};

}  // namespace torvik::search
