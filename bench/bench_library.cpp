#include "service/library/library.hpp"

#include <benchmark/benchmark.h>
