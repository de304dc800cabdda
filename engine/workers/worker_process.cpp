#include "engine/workers/worker_process.hpp"

#include "engine/search/evaluation.hpp"
#include "engine/validation/walk_forward.hpp"
#include "engine/series/memory.hpp"
#include "engine/workers/frames.hpp"
#include "engine/workers/governor.hpp"
#include "engine/workers/protocol.hpp"
#include "engine/workers/shared_bars.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace torvik::workers {

namespace {

// The pool's data for this process's life, filled once by the initialiser.
struct PoolState {
  std::unique_ptr<MappedBars> bars;
  std::optional<DatasetInfo> info;
  std::optional<TickTable> ticks;
  search::PoolData data;
  simulation::SimulationCache cache{simulation::kWorkerIndicatorColumnBytes};  // the only user of its tables
  std::uint8_t last_kind = 0;  // of the task answered before
};

// The size of a task record that counts as large, and how many large records the worker sends
// between two returns of its free memory to the system. Each return costs the next tasks page
// faults on the memory given back (about 2 MB of it every time on two years of minutes): after
// every 8th record that was half of all the faults of a run with 8 workers, for 17 MB less
// peak memory than after every 64th.
constexpr std::size_t kLargeRecordBytes = 256 * 1024;
constexpr std::uint64_t kTrimEveryLargeRecords = 64;

// A walk-forward task simulates whole windows of the table and reads none of what the search's
// tasks keep between them (the cache's tables, the kept results): a run sends them once its
// search is over, so at the first one that memory is freed and given back to the system, and
// the walk-forward's own results take its place rather than adding to it.
void prepare_for(PoolState& state, std::uint8_t kind) {
  const auto wfo = static_cast<std::uint8_t>(TaskKind::Wfo);
  if (kind == wfo && state.last_kind != wfo) {
    state.cache.clear();
    search::release_evaluation_scratch();
    series::return_free_memory();
  }
  state.last_kind = kind;
}

void initialise(PoolState& state, std::string_view payload) {
  Reader r(payload);
  const auto kind = static_cast<PoolKind>(r.u8());
  if (kind == PoolKind::Run || kind == PoolKind::Stream) {
    // Outside the job the worker still runs; the answer does not matter.
    try {
      join_engine_job();
    } catch (...) {
    }
  }
  state.data.split = r.u64();
  if (r.boolean()) state.info = r.dataset_info();
  state.data.cfg = r.search_config();
  if (r.boolean()) state.ticks = r.tick_table();
  r.expect_end();
  state.bars = std::make_unique<MappedBars>(kWorkerBarsFd, state.data.split);
  ::close(kWorkerBarsFd);  // the mapping stays
  const SharedViews& v = state.bars->views();
  state.data.df = v.df;
  state.data.is_df = v.is_df;
  state.data.oos_df = v.oos_df;
  state.data.execution_data = v.execution_data;
  state.data.info = state.info ? &*state.info : nullptr;
  state.data.tick_data = state.ticks ? &*state.ticks : nullptr;
  state.data.cache = &state.cache;
}

std::string error_text(const char* kind, const char* what) { return std::string(kind) + ": " + what; }

// `verdict`: sends a verdict task's Verdict frame.
std::string answer(const search::PoolData& data, std::string_view request, const search::VerdictSink& verdict) {
  Reader r(request);
  const auto kind = r.u8();
  if (kind != static_cast<std::uint8_t>(TaskKind::Eval) && kind != static_cast<std::uint8_t>(TaskKind::Oos) &&
      kind != static_cast<std::uint8_t>(TaskKind::Wfo) && kind != static_cast<std::uint8_t>(TaskKind::EvalVerdict)) {
    throw WireError("unknown task kind " + std::to_string(kind));
  }
  const json::Json spec = r.json();
  r.expect_end();
  if (kind == static_cast<std::uint8_t>(TaskKind::Eval) || kind == static_cast<std::uint8_t>(TaskKind::EvalVerdict)) {
    search::EvalRecord record;
    try {
      record = search::pool_eval(data, spec,
                                 kind == static_cast<std::uint8_t>(TaskKind::EvalVerdict) ? verdict : search::VerdictSink());
    } catch (const std::exception& e) {
      record = {};
      record.error = error_text("Error", e.what());
    }
    return encode_eval_record(record);
  }
  if (kind == static_cast<std::uint8_t>(TaskKind::Wfo)) {
    search::WfoRecord record;
    try {
      if (data.info == nullptr) throw std::invalid_argument("the pool has no dataset information");
      validation::WfoOptions options;
      options.tick_data = data.tick_data;
      options.execution_data = data.execution_data ? &*data.execution_data : nullptr;
      static metrics::SimResult kept_result;  // the members' simulations reuse its storage
      options.scratch = &kept_result;
      record.report = validation::wfo(data.df, *data.info, std::span<const json::Json>(&spec, 1), data.cfg, options);
    } catch (const std::exception& e) {
      record = {};
      record.error = error_text("Error", e.what());
    }
    return encode_wfo_record(record);
  }
  search::OosRecord record;
  try {
    record = search::pool_eval_oos(data, spec);
  } catch (const std::exception& e) {
    record = {};
    record.error = error_text("Error", e.what());
  }
  return encode_oos_record(record);
}

}  // namespace

bool is_worker_mode(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], kWorkerFlag) == 0; }

int run_worker(int argc, char** argv) {
  // Die with the parent; then make sure it did not die before the signal was set.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const long parent = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (parent <= 0 || ::getppid() != static_cast<pid_t>(parent)) return 3;
  std::signal(SIGPIPE, SIG_IGN);
  // Under a memory limit the kernel should pick a worker before the program that runs the run.
  if (const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
    [[maybe_unused]] const auto w = ::write(fd, "500", 3);
    ::close(fd);
  }
  series::keep_freed_column_memory();

  const int sock = kWorkerSocketFd;
  PoolState state;
  try {
    const auto init = read_frame(sock);
    if (!init) return 0;
    if (init->type != FrameType::Init) throw WireError("the first frame is not the pool's data");
    initialise(state, init->payload);
  } catch (const std::exception& e) {
    write_frame(sock, FrameType::InitFail, 0, e.what());
    return 4;
  }
  if (!write_frame(sock, FrameType::InitOk, 0, {})) return 0;

  std::uint64_t large_records = 0;
  while (true) {
    std::optional<Frame> task;
    try {
      task = read_frame(sock);
    } catch (const std::exception&) {
      return 5;
    }
    if (!task) return 0;  // the pool closed our socket
    if (task->type != FrameType::Task) return 5;
    std::string record;
    try {
      if (!task->payload.empty()) prepare_for(state, static_cast<std::uint8_t>(task->payload[0]));
      const std::uint64_t id = task->id;
      record = answer(state.data, task->payload, [sock, id](bool degenerate) {
        const char byte = degenerate ? 1 : 0;
        write_frame(sock, FrameType::Verdict, id, std::string_view(&byte, 1));
      });
    } catch (const std::exception&) {
      return 5;  // an unreadable task: the pool treats the end as a failed wait
    }
    if (!write_frame(sock, FrameType::Result, task->id, record)) return 0;
    // Large records (out-of-sample simulations' returns, packed and encoded) leave free blocks
    // of every size behind them, which the settings of keep_freed_column_memory would keep
    // resident for the worker's life: after every few of them, once sent, they go back to the
    // system (each time costs page faults, so not after every one).
    if (record.size() >= kLargeRecordBytes && ++large_records % kTrimEveryLargeRecords == 0) {
      std::string().swap(record);
      task.reset();
      series::return_free_memory();
    }
  }
}

}  // namespace torvik::workers
