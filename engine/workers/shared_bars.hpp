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
#include <memory>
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
  // not sealed against writing. A file written by RunBars holds no in-sample and out-of-sample
  // views of its own: they are the rows of df before and after `split` (the pool's split, which
  // the worker learns from the pool's first frame), and left empty without one.
  explicit MappedBars(int fd, std::optional<std::size_t> split = std::nullopt);
  ~MappedBars();
  MappedBars(const MappedBars&) = delete;
  MappedBars& operator=(const MappedBars&) = delete;

  const SharedViews& views() const { return views_; }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
  SharedViews views_;
};

// The bars of a research run written once, before its split is known, into a sealed memory file
// that this process maps read-only too: the program reads its strategy bars and one-minute bars
// from the mapping, frees its own copies, and the run's pool hands the same file to its workers
// (ProcessPool takes it when serves() holds), so the run holds its minutes once in all.
class RunBars {
 public:
  // Writes `df` and, when given, `execution` (stored once when it is a row range of df) and
  // maps the file. Throws EngineError with the system's reason on failure.
  RunBars(const BarView& df, const std::optional<BarView>& execution);
  ~RunBars();
  RunBars(const RunBars&) = delete;
  RunBars& operator=(const RunBars&) = delete;

  // Views into the mapping, valid for the object's life.
  const BarView& df() const { return mapped_->views().df; }
  const std::optional<BarView>& execution() const { return mapped_->views().execution_data; }
  // The file, owned by this object (close-on-exec).
  int fd() const { return fd_; }
  // Whether a pool over `data` can take this file as it is: its whole table and execution bars
  // are these very views, and its in-sample and out-of-sample parts are the rows of the whole
  // table before and after its split.
  bool serves(const search::PoolData& data) const;

 private:
  int fd_ = -1;
  std::unique_ptr<MappedBars> mapped_;
};

}  // namespace torvik::workers
