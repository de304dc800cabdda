// The bar tables of a pool in sealed read-only shared memory: one copy for all its workers.
//
// The engine writes the strategy bars (and the one-minute execution bars) once into an
// anonymous memory file, seals it against writing, growing and shrinking, and hands the file to
// every worker, which maps it read-only. The in-sample and out-of-sample tables are row ranges
// of the strategy bars, so a run holds its minute bars once however many workers it has, and
// no process can change them after the pool was made.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/search/task_pool.hpp"

#include <cstddef>
#include <optional>

namespace torvik::workers {

// The bar views of PoolData, as a worker sees them after mapping.
struct SharedViews {
  BarView df, is_df, oos_df;
  std::optional<BarView> execution_data;
};

// Writes df, is_df, oos_df and execution_data of `data` into a new sealed memory file and
// returns its descriptor (close-on-exec; the caller owns it). A view that is a row range of an
// earlier one (is_df and oos_df of df, usually) is stored as that range, not copied again.
// Throws EngineError with the system's reason on failure.
int write_shared_bars(const search::PoolData& data);

// A read-only mapping of such a file; the views point into it for the object's life.
class MappedBars {
 public:
  // Maps the file and checks its layout; throws EngineError when it is not one of ours or
  // not sealed against writing.
  explicit MappedBars(int fd);
  ~MappedBars();
  MappedBars(const MappedBars&) = delete;
  MappedBars& operator=(const MappedBars&) = delete;

  const SharedViews& views() const { return views_; }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
  SharedViews views_;
};

}  // namespace torvik::workers
