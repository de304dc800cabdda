// Finding the engine worker processes a program started, for tests that check none is left.
#pragma once

#include <sys/types.h>

#include <vector>

namespace torvik::testing {

// Live (not zombie) processes started in worker mode by `parent`, found by their command line.
std::vector<pid_t> worker_processes_of(pid_t parent);

// Waits up to `seconds` until `parent` has no live worker process; true when none is left.
bool no_workers_left(pid_t parent, double seconds);

}  // namespace torvik::testing
