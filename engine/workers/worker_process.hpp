// The worker side: what the program does when a pool started it in worker mode.
//
// main() calls is_worker_mode first, before any thread, file or window exists, and hands over
// to run_worker, which never returns to the program's commands. The worker sets a parent-death
// signal and then checks that its parent is still the one that started it (the parent may have
// died in between), reads the pool's data once, enters the engine job when its pool is a run or
// stream pool, and then answers tasks one at a time until the socket reaches end of file.
#pragma once

namespace torvik::workers {

bool is_worker_mode(int argc, char** argv);

// The worker's whole life; the result is the process's exit status.
int run_worker(int argc, char** argv);

}  // namespace torvik::workers
