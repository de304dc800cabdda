// Process-wide memory settings for programs that compute on large columns.
//
// Every indicator, signal and simulation returns fresh multi-megabyte columns. By default the C
// allocator serves blocks that large straight from the system and hands them back when they are
// freed, so the next call faults every page in again; over a research run that costs more than
// the arithmetic. Programs that evaluate many candidates (the worker processes, the benchmarks)
// call keep_freed_column_memory() once at start so freed columns are reused in place.
#pragma once

namespace torvik::series {

// Returns false when the allocator refused the settings (nothing else changes then).
bool keep_freed_column_memory();

// Gives the allocator's free memory back to the system (that kept by the settings above too):
// for the end of a stage that freed much, so the next stage does not start from the last
// one's peak. Nothing allocated changes; the next allocations may fault their pages in again.
void return_free_memory();

}  // namespace torvik::series
