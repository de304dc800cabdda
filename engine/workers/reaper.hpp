// Collects the exit of every worker process the pools hand over, so none is left as a zombie,
// and kills one that has not exited within its grace time. One thread for the whole program,
// started at first use; it waits only for the processes it was given, never for any child.
#pragma once

#include <chrono>
#include <sys/types.h>

namespace torvik::workers {

// `pid` is collected once it exits; after `grace` it is sent SIGKILL first.
void reap(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace torvik::workers
