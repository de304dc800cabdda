// Worker processes of the engine: the only engine code that knows about processes.
//
//   wire.hpp, frames.hpp     the exact binary encoding of values and records, and its frames
//   shared_bars.hpp          the pool's bar tables in sealed read-only shared memory
//   process_pool.hpp         a pool of fresh worker processes behind search::TaskPool
//   worker_process.hpp       the worker side, entered from main() in worker mode
//   pool_factory.hpp         worker counts and the pools of a run (a filled search::PoolFactory)
//   governor.hpp             CPU and memory limits of the program and its workers
//   service_manager.hpp      the governor's group as a scope of the user's service manager
#pragma once

#include "engine/workers/governor.hpp"
#include "engine/workers/limits_at_start.hpp"
#include "engine/workers/pool_factory.hpp"
#include "engine/workers/process_pool.hpp"
#include "engine/workers/worker_process.hpp"
