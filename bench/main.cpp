// Entry point of every benchmark program: the process is set up as an engine worker would be
// (freed columns reused in place), then Google Benchmark runs.
#include "engine/series/memory.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  torvik::series::keep_freed_column_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
