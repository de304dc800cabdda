// The genetic search and what it shares with the worker processes and the run driver.
//
//   search_records.hpp  genome key and id, equity sketch, rejection codes, in-sample selection
//   task_pool.hpp       the abstract pool of worker processes (filled by engine/workers)
//   evaluation.hpp      the work of one pool task: in-sample evaluation, out-of-sample simulation
//   run_callbacks.hpp   the progress, event and cancel callbacks of a run and its cancel points
//   run_environment.hpp what every stage of a run shares: pool data, the run's pool, callbacks
//   stages.hpp          the stages of a run and their texts
//   progress.hpp        the progress reports of every stage, with their messages and details
//   events.hpp          the event records of a run, keys in their fixed order
//   islands.hpp         ranked rows, the evaluation cache, the parent pool and the island
//                       operations that draw, deal and breed populations
//   genetic_search.hpp  the island genetic search itself (breeding and scheduling)
//   settle_ahead.hpp    settling a bred island's genomes on a thread ahead of the search
//   redraw_stream.hpp   redraws of degenerate genomes drawn ahead and evaluated by the pool
//   work_threads.hpp    the long-lived threads a run's side work runs on
//   event_order.hpp     the run's reports held back while the bank takes a batch beside the search
//   oos_row.hpp         the out-of-sample row and the bank key every ordering of rows reads
//   oos_stream.hpp      the out-of-sample simulation stream over a pool, and its pruning
//   bank.hpp            the out-of-sample candidate bank fed by the search
//
// Nothing here knows about processes; every random draw and every decision stays with the
// caller, so a search gives the same result whatever the number of workers.
#pragma once

#include "engine/search/evaluation.hpp"
#include "engine/search/bank.hpp"
#include "engine/search/event_order.hpp"
#include "engine/search/events.hpp"
#include "engine/search/genetic_search.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/oos_stream.hpp"
#include "engine/search/progress.hpp"
#include "engine/search/redraw_stream.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/run_environment.hpp"
#include "engine/search/search_records.hpp"
#include "engine/search/settle_ahead.hpp"
#include "engine/search/stages.hpp"
#include "engine/search/task_pool.hpp"
