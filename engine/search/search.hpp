// The genetic search and what it shares with the worker processes and the run driver.
//
//   search_records.hpp  genome key and id, equity sketch, rejection codes, in-sample selection
//   task_pool.hpp       the abstract pool of worker processes (filled by engine/workers)
//   evaluation.hpp      the work of one pool task: in-sample evaluation, out-of-sample simulation
//   run_callbacks.hpp   the progress, event and cancel callbacks of a run and its cancel points
//   progress.hpp        the progress reports of every stage, with their messages and details
//   events.hpp          the event records of a run, keys in their fixed order
//   islands.hpp         ranked rows, the evaluation cache, the parent pool and the island
//                       operations that draw, deal and breed populations
//   genetic_search.hpp  the island genetic search itself
//   oos_row.hpp         the out-of-sample row and the bank key every ordering of rows reads
//   oos_stream.hpp      the out-of-sample simulation stream over a pool, and its pruning
//   bank.hpp            the out-of-sample candidate bank fed by the search
//
// Nothing here knows about processes; every random draw and every decision stays with the
// caller, so a search gives the same result whatever the number of workers.
#pragma once

#include "engine/search/evaluation.hpp"
#include "engine/search/bank.hpp"
#include "engine/search/events.hpp"
#include "engine/search/genetic_search.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/oos_stream.hpp"
#include "engine/search/progress.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/search_records.hpp"
#include "engine/search/task_pool.hpp"
