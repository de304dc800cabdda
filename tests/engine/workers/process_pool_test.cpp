#include "engine/workers/process_pool.hpp"

#include "engine/families/families.hpp"
#include "engine/random/search_random.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/validation/walk_forward.hpp"
#include "engine/workers/frames.hpp"
#include "engine/workers/protocol.hpp"
#include "engine/workers/shared_bars.hpp"
#include "tests/engine/workers/self_process.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <span>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace torvik::workers {
namespace {

using json::Json;
using search::TaskFailed;

// The bars, provenance and settings of one pool, with the PoolData that points into them.
struct Fixture {
  BarTable bars;
  DatasetInfo info;
  search::PoolData data;

  explicit Fixture(std::size_t rows, std::string exit_mode = "signal_reversal") {
    bars = torvik::testing::generate_minute_bars({.rows = rows});
    info = DatasetInfo{.name = "XAUUSD_M1.csv", .source = "test", .rows = static_cast<std::int64_t>(rows),
                       .start = "", .end = "", .timeframe = "M1", .symbols = {"XAUUSD"}, .volume_column = "volume",
                       .volume_type = "tick", .spread_column = "spread", .spread_unit = "points",
                       .inferred_point_size = 0.01, .point_size_source = "inferred", .duplicates_removed = 0,
                       .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = 60.0,
                       .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
    const auto split = rows * 7 / 10;
    data.df = bars.view();
    data.is_df = data.df.slice(0, split);
    data.oos_df = data.df.slice(split, rows);
    data.split = split;
    data.info = &info;
    data.cfg.exit_mode = std::move(exit_mode);
  }
};

class ProcessPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { set_worker_program(TORVIK_QUARN_EXE); }
  static const Fixture& fixture() {
    static const Fixture f(30'000);
    return f;
  }
};

bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<pid_t> pids_of(const ProcessPool& pool) {
  std::vector<pid_t> out;
  for (const auto& w : pool.workers()) out.push_back(w.pid);
  return out;
}

// The one worker of a one-worker pool once it is initialised and idle.
pid_t idle_worker(const ProcessPool& pool) {
  pid_t pid = 0;
  EXPECT_TRUE(eventually([&] {
    const auto ws = pool.workers();
    if (ws.size() == 1 && ws[0].ready && !ws[0].busy) pid = ws[0].pid;
    return pid != 0;
  }));
  return pid;
}

void wait_busy(const ProcessPool& pool) {
  EXPECT_TRUE(eventually([&] {
    const auto ws = pool.workers();
    return ws.size() == 1 && ws[0].busy;
  }));
}

// The encoded record a worker answers for an out-of-sample task: the in-process record without
// the columns no consumer reads.
std::string oos_answer(const search::PoolData& data, const Json& spec) {
  search::OosRecord record = search::pool_eval_oos(data, spec);
  if (record.sim) search::drop_unread_columns(*record.sim);
  return encode_oos_record(record);
}

// The encoded record a worker answers for a walk-forward task: the report on the pool's whole
// table, or the failure's text.
std::string wfo_answer(const search::PoolData& data, const Json& spec) {
  search::WfoRecord record;
  try {
    validation::WfoOptions options;
    options.execution_data = data.execution_data ? &*data.execution_data : nullptr;
    record.report = validation::wfo(data.df, *data.info, std::span<const Json>(&spec, 1), data.cfg, options);
  } catch (const std::exception& e) {
    record = {};
    record.error = std::string("Error: ") + e.what();
  }
  return encode_wfo_record(record);
}

std::vector<Json> random_specs(std::int64_t seed, int modular) {
  random::MersenneRandom rng(seed);
  std::vector<Json> specs;
  for (int k = 0; k < modular; ++k) specs.push_back(families::genetic_random_spec(rng));
  for (auto family : families::GENETIC_FAMILIES) specs.push_back(families::genetic_random_spec(rng, family));
  // Failures inside the task become error records on both sides.
  specs.push_back(Json{{"family", "No Such Family"}, {"params", Json::object()}});
  specs.push_back(Json{{"architecture", "modular_gp"}, {"family", "Modular GP Strategy"}});
  return specs;
}

TEST_F(ProcessPoolTest, WorkerRecordsAreBitIdenticalToTheInProcessComputation) {
  // Signal reversal (the families refuse its default sizing: error records), fixed stop and
  // target, and a tiny data set on which most signals are degenerate.
  struct Case {
    std::size_t rows;
    const char* exit_mode;
    int min_errors, min_degenerate, min_evaluated;
  };
  const Case cases[] = {{30'000, "signal_reversal", 2, 0, 8}, {30'000, "fixed_sl_tp", 1, 0, 16}, {60, "fixed_sl_tp", 1, 8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " bars, " + c.exit_mode);
    const Fixture f(c.rows, c.exit_mode);
    ProcessPool pool(f.data, PoolKind::Run, 3);
    const auto specs = random_specs(static_cast<std::int64_t>(c.rows), 16);
    std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> evals;
    std::vector<std::unique_ptr<search::TaskFuture<search::OosRecord>>> sims;
    std::vector<std::unique_ptr<search::TaskFuture<search::WfoRecord>>> walks;
    // The same evaluations as redraws, which tell their verdict before their record.
    std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> redraws;
    for (const auto& spec : specs) {
      evals.push_back(pool.submit_eval(spec));
      redraws.push_back(pool.submit_eval_with_verdict(spec, redraws.size() % 2 == 1));
      sims.push_back(pool.submit_oos(spec));
      // Walk-forward for the first few: it simulates every fold of both modes.
      if (walks.size() < 4) walks.push_back(pool.submit_wfo(spec));
    }
    int errors = 0, degenerate = 0, evaluated = 0, reports = 0;
    for (std::size_t k = 0; k < specs.size(); ++k) {
      SCOPED_TRACE(json::dumps(specs[k]));
      const Json remote = search::eval_record_json(evals[k]->wait());
      const search::EvalRecord here = search::pool_eval(f.data, specs[k]);
      const Json local = search::eval_record_json(here);
      EXPECT_EQ(encode_json(remote), encode_json(local)) << json::dumps(remote) << "\n" << json::dumps(local);
      EXPECT_FALSE(evals[k]->wait_verdict().has_value());  // a plain evaluation tells none
      // A failure before the signal is known tells no verdict; every other redraw tells the
      // record's.
      const std::optional<bool> verdict = redraws[k]->wait_verdict();
      if (here.error.empty()) {
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, here.degenerate);
      }
      EXPECT_EQ(encode_eval_record(redraws[k]->wait()), encode_eval_record(here));
      errors += remote.contains("error");
      degenerate += remote.contains("degenerate");
      evaluated += remote.contains("metrics");
      EXPECT_EQ(encode_oos_record(sims[k]->wait()), oos_answer(f.data, specs[k]));
      if (k < walks.size()) {
        const search::WfoRecord walk = walks[k]->wait();
        EXPECT_EQ(encode_wfo_record(walk), wfo_answer(f.data, specs[k]));
        reports += walk.error.empty() && walk.report.contains("anchored");
      }
    }
    EXPECT_GE(errors, c.min_errors);
    EXPECT_GE(degenerate, c.min_degenerate);
    EXPECT_GE(evaluated, c.min_evaluated);
    if (c.rows > 1'000) {
      EXPECT_GE(reports, 1);
    }
  }
}

TEST_F(ProcessPoolTest, RecordsAreTakenInTheConsumersOrderWhateverOrderTheyFinish) {
  ProcessPool pool(fixture().data, PoolKind::Eval, 4);
  auto specs = random_specs(99, 24);
  std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> futures;
  for (const auto& s : specs) futures.push_back(pool.submit_eval(s));
  // Taken last to first: every future answers for its own specification.
  for (std::size_t k = specs.size(); k-- > 0;) {
    SCOPED_TRACE(k);
    EXPECT_EQ(encode_eval_record(futures[k]->wait()), encode_eval_record(search::pool_eval(fixture().data, specs[k])));
  }
}

TEST_F(ProcessPoolTest, TimingCountsTasksAndTheWaitForWork) {
  // Tasks given one at a time to two workers: while one runs, the other waits with nothing
  // queued, so part of the idle time is the caller's.
  ProcessPool pool(fixture().data, PoolKind::Eval, 2);
  const auto specs = random_specs(5, 4);
  for (const auto& s : specs) pool.submit_eval(s)->wait();
  const ProcessPool::Timing running = pool.timing();
  EXPECT_EQ(running.tasks, specs.size());
  EXPECT_GT(running.busy_seconds, 0.0);
  EXPECT_GT(running.starved_seconds, 0.0);
  pool.shutdown();
  // Once shut down, every idle stretch is closed: the caller's share is part of the idle time.
  const ProcessPool::Timing done = pool.timing();
  EXPECT_EQ(done.tasks, specs.size());
  // Bytes as the frames carry them: a header and the payload each way, per task.
  std::uint64_t sent = 0, taken = 0;
  for (const auto& s : specs) {
    Writer w;
    w.u8(static_cast<std::uint8_t>(TaskKind::Eval));
    w.json(s);
    sent += kFrameHeaderBytes + w.take().size();
    taken += kFrameHeaderBytes + encode_eval_record(search::pool_eval(fixture().data, s)).size();
  }
  EXPECT_EQ(done.task_bytes, sent);
  EXPECT_EQ(done.record_bytes, taken);
  EXPECT_GE(done.starved_seconds, running.starved_seconds);
  EXPECT_LE(done.starved_seconds, done.idle_seconds + 1e-6);
}

// While more tasks are queued than there are workers, a busy worker is sent the next in-sample
// evaluation ahead; a task sent can no longer be cancelled, a queued one can.
TEST_F(ProcessPoolTest, CancelRemovesQueuedTasksOnly) {
  ProcessPool pool(fixture().data, PoolKind::Stream, 1);
  const pid_t worker = idle_worker(pool);
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGSTOP);  // holds the first task in the worker
  const auto specs = random_specs(7, 3);
  auto running = pool.submit_oos(specs[0]);
  wait_busy(pool);
  auto ahead = pool.submit_eval(specs[1]);
  auto queued = pool.submit_eval(specs[2]);
  EXPECT_TRUE(eventually([&] { return pool.workers()[0].tasks == 2; }));
  // No task is ready: a wait would block.
  EXPECT_FALSE(running->ready());
  EXPECT_FALSE(ahead->ready());
  EXPECT_FALSE(running->cancel());
  EXPECT_FALSE(ahead->cancel());
  EXPECT_TRUE(queued->cancel());
  EXPECT_TRUE(queued->ready());  // cancelled: its wait fails at once
  EXPECT_THROW(queued->wait(), TaskFailed);
  ::kill(worker, SIGCONT);
  EXPECT_EQ(encode_oos_record(running->wait()), oos_answer(fixture().data, specs[0]));
  EXPECT_EQ(encode_eval_record(ahead->wait()), encode_eval_record(search::pool_eval(fixture().data, specs[1])));
  EXPECT_TRUE(ahead->ready());
  EXPECT_FALSE(ahead->cancel());  // done
}

TEST_F(ProcessPoolTest, AWorkerThatDiesFailsItsTasksAndIsReplaced) {
  ProcessPool pool(fixture().data, PoolKind::Run, 1);
  const auto specs = random_specs(11, 4);
  const pid_t first = idle_worker(pool);
  ::kill(first, SIGSTOP);
  auto lost = pool.submit_eval(specs[0]);
  wait_busy(pool);
  auto lost_ahead = pool.submit_eval(specs[1]);  // sent ahead once a third is queued
  auto kept = pool.submit_eval(specs[2]);
  EXPECT_TRUE(eventually([&] { return pool.workers()[0].tasks == 2; }));
  ::kill(first, SIGKILL);
  EXPECT_THROW(lost->wait(), TaskFailed);
  EXPECT_THROW(lost_ahead->wait(), TaskFailed);
  // The task still queued goes to the replacement.
  EXPECT_EQ(encode_eval_record(kept->wait()), encode_eval_record(search::pool_eval(fixture().data, specs[2])));
  const pid_t second = idle_worker(pool);
  EXPECT_NE(second, first);
  EXPECT_TRUE(testing::all_gone({first}, 5.0));  // collected, not left as a zombie
  EXPECT_FALSE(pool.broken());
  EXPECT_EQ(encode_eval_record(pool.submit_eval(specs[3])->wait()),
            encode_eval_record(search::pool_eval(fixture().data, specs[3])));
}

TEST_F(ProcessPoolTest, APoolWhoseWorkersKeepDyingIsBroken) {
  ProcessPool pool(fixture().data, PoolKind::Run, 1);
  const Json spec = random_specs(3, 1)[0];
  for (int death = 0; death < kDeathsBeforeBroken; ++death) {
    const pid_t w = idle_worker(pool);
    ::kill(w, SIGSTOP);
    auto f = pool.submit_eval(spec);
    wait_busy(pool);
    ::kill(w, SIGKILL);
    EXPECT_THROW(f->wait(), TaskFailed);
  }
  EXPECT_TRUE(eventually([&] { return pool.broken(); }));
  EXPECT_THROW(pool.submit_eval(spec), TaskFailed);  // the caller works in process from here

  // A program that ends at once never initialises: the pool breaks by itself and fails the
  // tasks it holds instead of hanging.
  set_worker_program("/bin/false");
  ProcessPool dead(fixture().data, PoolKind::Eval, 2);
  std::unique_ptr<search::TaskFuture<search::EvalRecord>> waiting;
  try {
    waiting = dead.submit_eval(spec);
  } catch (const TaskFailed&) {
  }
  if (waiting) {
    EXPECT_THROW(waiting->wait(), TaskFailed);
  }
  EXPECT_TRUE(eventually([&] { return dead.broken(); }));
  // A program that cannot be started makes no pool.
  set_worker_program("/nonexistent/torvik-quarn");
  EXPECT_THROW(ProcessPool(fixture().data, PoolKind::Eval, 2), EngineError);
}

TEST_F(ProcessPoolTest, AHungWorkerCannotHoldAWaitThatIsCancelled) {
  ProcessPool pool(fixture().data, PoolKind::Run, 1);
  const pid_t w = idle_worker(pool);
  ::kill(w, SIGSTOP);  // hangs from now on
  auto f = pool.submit_eval(random_specs(5, 1)[0]);
  int polls = 0;
  EXPECT_THROW(f->wait([&] {
    if (++polls == 20) throw RunCancelled();
  }),
               RunCancelled);
  EXPECT_EQ(polls, 20);
  pool.shutdown();  // ends the busy worker
  EXPECT_THROW(f->wait(), TaskFailed);
  EXPECT_TRUE(testing::all_gone({w}, 5.0));
}

// The inode of the shared bar file a process maps, 0 when it maps none.
ino_t mapped_bar_file(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:torvik-quarn-bars") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    ino_t inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    return inode;
  }
  return 0;
}

ino_t inode_of(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Stops `worker` inside a task, kills it and waits for its replacement.
pid_t replaced_worker(ProcessPool& pool, pid_t worker, const Json& spec) {
  ::kill(worker, SIGSTOP);
  auto lost = pool.submit_eval(spec);
  wait_busy(pool);
  ::kill(worker, SIGKILL);
  EXPECT_THROW(lost->wait(), TaskFailed);
  return idle_worker(pool);
}

// A pool over the run's bars already shared hands that very file to its workers, holds it as long
// as it may start one (the program may drop its own mapping first), and answers as over a copy.
TEST_F(ProcessPoolTest, APoolOverTheRunsSharedBarsMapsThatFileForItsLife) {
  const Fixture& f = fixture();
  const auto specs = random_specs(31, 3);
  auto run = std::make_unique<RunBars>(f.data.df, std::nullopt);
  search::PoolData data = f.data;
  data.df = run->df();
  data.is_df = data.df.slice(0, data.split);
  data.oos_df = data.df.slice(data.split, data.df.size());
  const ino_t file = inode_of(run->fd());

  // Over the caller's own copy the pool writes a file of its own.
  {
    ProcessPool copy(f.data, PoolKind::Run, 1, run.get());
    const pid_t w = idle_worker(copy);
    EXPECT_NE(mapped_bar_file(w), 0u);
    EXPECT_NE(mapped_bar_file(w), file);
  }

  ProcessPool pool(data, PoolKind::Run, 1, run.get());
  const pid_t first = idle_worker(pool);
  EXPECT_EQ(mapped_bar_file(first), file);
  run.reset();
  EXPECT_EQ(encode_eval_record(pool.submit_eval(specs[0])->wait()),
            encode_eval_record(search::pool_eval(f.data, specs[0])));
  EXPECT_EQ(encode_oos_record(pool.submit_oos(specs[1])->wait()), oos_answer(f.data, specs[1]));
  const pid_t second = replaced_worker(pool, first, specs[0]);
  ASSERT_NE(second, first);
  EXPECT_EQ(mapped_bar_file(second), file);
  EXPECT_EQ(encode_eval_record(pool.submit_eval(specs[2])->wait()),
            encode_eval_record(search::pool_eval(f.data, specs[2])));
}

TEST_F(ProcessPoolTest, ShutdownDoesNotWaitAndLeavesNoWorker) {
  auto pool = std::make_unique<ProcessPool>(fixture().data, PoolKind::Run, 4);
  ASSERT_TRUE(eventually([&] {
    const auto ws = pool->workers();
    return ws.size() == 4 && std::all_of(ws.begin(), ws.end(), [](const auto& s) { return s.ready; });
  }));
  const auto pids = pids_of(*pool);
  const auto specs = random_specs(21, 40);
  std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> futures;
  for (const auto& s : specs) futures.push_back(pool->submit_eval(s));
  futures.front()->wait();
  pool->shutdown();
  pool->shutdown();  // twice is harmless
  EXPECT_THROW(pool->submit_eval(specs[0]), TaskFailed);
  EXPECT_FALSE(futures.back()->cancel());
  EXPECT_THROW(futures.back()->wait(), TaskFailed);  // queued: cancelled by the shutdown
  EXPECT_TRUE(testing::all_gone(pids, 5.0));
  pool.reset();
}

// The child's side of the next test: holds a pool, writes its workers' pids, waits to be killed.
TEST(PoolHolderChild, DISABLED_HoldAPool) {
  const char* out = std::getenv("TORVIK_TEST_POOL_PIDS");
  if (!out) GTEST_SKIP() << "runs only as the child of ProcessPoolTest.WorkersDoNotOutliveAKilledParent";
  set_worker_program(TORVIK_QUARN_EXE);
  const Fixture f(2'000);
  ProcessPool pool(f.data, PoolKind::Run, 3);
  ASSERT_TRUE(eventually([&] {
    const auto ws = pool.workers();
    return ws.size() == 3 && std::all_of(ws.begin(), ws.end(), [](const auto& s) { return s.ready; });
  }));
  {
    std::ofstream file(std::string(out) + ".tmp");
    for (pid_t p : pids_of(pool)) file << p << "\n";
  }
  std::rename((std::string(out) + ".tmp").c_str(), out);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(ProcessPoolTest, WorkersDoNotOutliveAKilledParent) {
  torvik::testing::TempDir dir;
  const std::string file = (dir.path() / "pids").string();
  const pid_t parent = testing::start_self("PoolHolderChild.DISABLED_HoldAPool", {{"TORVIK_TEST_POOL_PIDS", file}});
  ASSERT_TRUE(eventually([&] { return std::ifstream(file).good(); }, 30.0));
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t p; in >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t p : pids) EXPECT_FALSE(testing::process_gone(p));
  ::kill(parent, SIGKILL);
  EXPECT_EQ(testing::wait_exit(parent), 128 + SIGKILL);
  EXPECT_TRUE(testing::all_gone(pids, 5.0));
}

// Starts the program in worker mode by hand, its socket at 3 and `bars_fd` (when given) at 4,
// naming `parent` as its parent; answers its pid and our end of the socket.
std::pair<pid_t, int> start_worker(const std::string& parent, int bars_fd) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Placed above 3 and 4 first, so that putting one in place cannot overwrite the other.
  const int child_sock = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 64);
  const int child_bars = bars_fd >= 0 ? ::fcntl(bars_fd, F_DUPFD_CLOEXEC, 64) : -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_sock, kWorkerSocketFd);
  if (child_bars >= 0) posix_spawn_file_actions_adddup2(&actions, child_bars, kWorkerBarsFd);
  char* argv[] = {const_cast<char*>(TORVIK_QUARN_EXE), const_cast<char*>(kWorkerFlag),
                  const_cast<char*>(parent.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, TORVIK_QUARN_EXE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  ::close(child_sock);
  if (child_bars >= 0) ::close(child_bars);
  return {pid, sv[0]};
}

TEST_F(ProcessPoolTest, AWorkerEndsAtEndOfFileOnItsSocket) {
  const auto& f = fixture();
  const int bars = write_shared_bars(f.data);
  const auto [pid, sock] = start_worker(std::to_string(::getpid()), bars);
  ::close(bars);
  Writer init;
  init.u8(static_cast<std::uint8_t>(PoolKind::Eval));
  init.u64(f.data.split);
  init.boolean(true);
  init.dataset_info(f.info);
  init.search_config(f.data.cfg);
  init.boolean(false);
  ASSERT_TRUE(write_frame(sock, FrameType::Init, 0, init.bytes()));
  const auto ready = read_frame(sock);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->type, FrameType::InitOk) << ready->payload;
  ::close(sock);  // end of file: the worker leaves by itself, with status 0
  EXPECT_EQ(testing::wait_exit(pid), 0);

  // Before its first frame as well.
  const auto [early, early_sock] = start_worker(std::to_string(::getpid()), -1);
  ::close(early_sock);
  EXPECT_EQ(testing::wait_exit(early), 0);
}

TEST_F(ProcessPoolTest, AWorkerWhoseParentIsNotTheOneNamedEndsAtOnce) {
  // Started by us but told another parent: as if its parent had died before the death signal
  // was set.
  char* argv[] = {const_cast<char*>(TORVIK_QUARN_EXE), const_cast<char*>(kWorkerFlag), const_cast<char*>("1"),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TORVIK_QUARN_EXE, nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(testing::wait_exit(pid), 3);
}

}  // namespace
}  // namespace torvik::workers
