// The user's service manager as a home for the engine job: over the session bus, ask it for a
// transient scope that holds this process, with the CPU quota and memory limit as its
// properties. The service manager owns the scope's control group, so this works without root
// wherever a user service manager answers; elsewhere the governor makes a group of its own.
//
// Only what this needs of the bus protocol is spoken here: the EXTERNAL authentication, Hello
// and one method call, with the reply matched by its serial.
#pragma once

#include "engine/workers/governor.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace torvik::workers {

// The session bus's socket path from DBUS_SESSION_BUS_ADDRESS ("unix:path=...") or
// $XDG_RUNTIME_DIR/bus; nullopt when neither names one.
std::optional<std::string> session_bus_path();

// Asks the service manager on the bus at `bus_path` for the scope `unit` holding `pid` with the
// planned limits and waits briefly until this process is in it. Answers the scope's control
// group as a path under the cgroup2 mount, or nullopt with the reason in `why`.
std::optional<std::string> start_engine_scope(const std::string& bus_path, const std::string& unit, pid_t pid,
                                              const LimitPlan& plan, std::string& why);

}  // namespace torvik::workers
