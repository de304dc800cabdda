// The three callbacks through which a research run reports to its caller, and the points at
// which it asks whether to stop.
//
//   progress(report)   a running position and a message (progress.hpp builds the reports)
//   on_event(record)   a structured record of a notable moment (events.hpp builds them)
//   cancel_check()     true when the user has cancelled
//
// Each callback is optional: an empty one is never called. They are called only on the thread
// that runs the research run, never from a worker process and never after the run has returned.
// A callback that does not return holds the run where it is (the service pauses runs this way),
// and whatever a callback throws, RunCancelled included, leaves the engine unchanged: nothing
// here or in the stages catches it.
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace torvik::search {

// One progress call. `detail` is present only for the two stages of the genetic search
// ("population_init" and "is_search"); every other stage passes the first four values alone.
struct Progress {
  std::string stage;
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string message;
  std::optional<json::Json> detail;
};

using ProgressCallback = std::function<void(const Progress&)>;
// The record is complete and JSON-ready; the receiver may keep it but never changes it.
using EventCallback = std::function<void(const json::Json&)>;
using CancelCheck = std::function<bool()>;

struct RunCallbacks {
  ProgressCallback progress;
  EventCallback on_event;
  CancelCheck cancel_check;
};

// Calls the callback when it is set.
void report(const ProgressCallback& progress, const Progress& p);
void emit(const EventCallback& on_event, const json::Json& record);

// Where a run polls for cancellation. Nothing else polls: not the checks, the split, the
// rankings, the gates, the selection or the result assembly.
enum class CancelPoint {
  Genome,         // before each genome of each island, in every pass of the genetic search
  StreamItem,     // before each out-of-sample simulation of the stream
  MonteCarlo,     // before each bank member's Monte Carlo test
  WalkForward,    // before each bank member's walk-forward test
};

// "Run cancelled by user" at a genome or a stream item, "Run cancelled during Monte Carlo
// validation" and "Run cancelled during walk-forward validation" in the bank validation.
const char* cancel_message(CancelPoint point);

// Asks `cancel_check` (when set) and throws RunCancelled with the point's message on true.
void check_cancelled(const CancelCheck& cancel_check, CancelPoint point);

}  // namespace torvik::search
