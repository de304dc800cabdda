/*
 * Guards the optional callbacks of a run: each is tested before it is called, and a true answer to
 * the cancel check becomes a RunCancelled exception.
 */
#include "engine/search/run_callbacks.hpp"

#include "engine/errors/errors.hpp"

namespace torvik::search {

void report(const ProgressCallback& progress, const Progress& p) {
  if (progress) progress(p);
}

void emit(const EventCallback& on_event, const json::Json& record) {
  if (on_event) on_event(record);
}

const char* cancel_message(CancelPoint point) {
  switch (point) {
    case CancelPoint::Genome:
    case CancelPoint::StreamItem:
      return "Run cancelled by user";
    case CancelPoint::MonteCarlo:
      return "Run cancelled during Monte Carlo validation";
    case CancelPoint::WalkForward:
      return "Run cancelled during walk-forward validation";
  }
  return "Run cancelled by user";
}

void check_cancelled(const CancelCheck& cancel_check, CancelPoint point) {
  // The test for an empty function must come first: calling an empty std::function throws
  // bad_function_call.
  if (cancel_check && cancel_check()) throw RunCancelled(cancel_message(point));
}

}  // namespace torvik::search
