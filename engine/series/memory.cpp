#include "engine/series/memory.hpp"

#include <malloc.h>

namespace torvik::series {

bool keep_freed_column_memory() {
  // 32 MiB is the largest mmap threshold the allocator accepts: columns of a few million rows
  // then come from the heap, and a trim threshold of 1 GiB keeps them there once freed.
  bool ok = mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) == 1;
  ok = mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024) == 1 && ok;
  return ok;
}

void return_free_memory() { malloc_trim(0); }

}  // namespace torvik::series
