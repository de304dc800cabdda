// The research runs service: run requests checked and admitted into a bounded queue, executed
// one at a time by the research-run driver with a live percentage, stored atomically as a result
// file and a row, and the saved runs each owner lists, reads, downloads and deletes.
//
//   run_request.hpp   the request model and the settings built from it
//   run_state.hpp     the in-memory records of active runs
//   run_store.hpp     status writes, the run result file saved with its row
//   event_buffers.hpp the live event buffers of runs;  event_stream.hpp  their event stream
//   run_samples.hpp   the price overview and the heartbeat's system sample
//   driver.hpp        the driver interface (run_search is the real one)
//   executor.hpp      the one-thread executor in admission order
//   runs_service.hpp  admission, execution, pause, resume, cancel and the saved runs
//   finished_runs.hpp candidate details, bank edits and the re-ranking of older runs
//   candidate_cache.hpp  the byte-bounded cache of candidate details
//   build_pool.hpp    the one pool of threads for candidate work
//   return_correlation.hpp  return correlation between runs and the research presets
//   install.hpp       the routes
#pragma once

#include "service/runs/driver.hpp"
#include "service/runs/event_buffers.hpp"
#include "service/runs/event_stream.hpp"
#include "service/runs/executor.hpp"
#include "service/runs/finished_runs.hpp"
#include "service/runs/return_correlation.hpp"
#include "service/runs/install.hpp"
#include "service/runs/run_request.hpp"
#include "service/runs/run_samples.hpp"
#include "service/runs/run_state.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"
