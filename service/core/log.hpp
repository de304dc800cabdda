// The service's log lines. Every line is written whole: the text and its line end go out in one
// write under one lock, so lines from several threads (a request thread reporting a damaged
// bundle while the main thread says where it serves) never run into each other. On the
// process's standard error the line is one write system call, below any stream buffer.
#pragma once

#include <iosfwd>
#include <string_view>

namespace torvik::service {

// Writes `line` and a line end to `out` (std::cerr: straight to the standard error).
void log_line(std::ostream& out, std::string_view line);

}  // namespace torvik::service
