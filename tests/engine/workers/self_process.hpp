// Runs one test of this test program in a fresh process of its own, for what must not touch the
// test process itself (entering a control group, being killed with its workers). The child
// test is disabled in a normal run and acts only when its role variable is set.
#pragma once

#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

namespace torvik::workers::testing {

// Starts `<this test program> --gtest_filter=<test>` with the extra environment variables;
// answers its pid.
pid_t start_self(const std::string& test, const std::map<std::string, std::string>& env);
// Waits for it and answers its exit status (128 + signal when a signal ended it).
int wait_exit(pid_t pid);

// Whether the process `pid` is gone (or only a zombie that nothing waits for).
bool process_gone(pid_t pid);
// Waits up to `seconds` until every pid is gone.
bool all_gone(const std::vector<pid_t>& pids, double seconds);

}  // namespace torvik::workers::testing
