#include "engine/workers/process_pool.hpp"

#include "engine/errors/errors.hpp"
#include "engine/workers/frames.hpp"
#include "engine/workers/protocol.hpp"
#include "engine/workers/reaper.hpp"
#include "engine/workers/shared_bars.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace torvik::workers {

namespace {

std::mutex g_program_mu;
std::string g_program;

// How long a wait sleeps between two calls of its cancel poll.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

struct TaskState {
  enum class Status { Queued, Running, Done, Failed };
  std::uint64_t id = 0;
  TaskKind kind = TaskKind::Eval;
  std::string request;  // the Task frame's payload

  std::mutex m;
  std::condition_variable cv;
  Status status = Status::Queued;
  std::optional<bool> verdict;  // a verdict task's Verdict frame: degenerate
  std::chrono::steady_clock::time_point sent;  // to its worker
  double ran = 0.0;             // seconds from being sent to its record
  std::string result;
  std::string failure;

  bool finished() const { return status == Status::Done || status == Status::Failed; }
  void tell_verdict(bool degenerate) {
    {
      std::lock_guard lock(m);
      if (finished() || verdict) return;
      verdict = degenerate;
    }
    cv.notify_all();
  }
  void finish(Status s, std::string bytes) {
    {
      std::lock_guard lock(m);
      if (finished()) return;
      status = s;
      (s == Status::Done ? result : failure) = std::move(bytes);
    }
    cv.notify_all();
  }
};

using Clock = std::chrono::steady_clock;

struct Worker {
  pid_t pid = 0;
  int fd = -1;
  bool ready = false;
  // The tasks sent to it, in the order it answers them: the one it runs, then the one sent
  // ahead (kTasksPerWorker).
  std::deque<std::shared_ptr<TaskState>> tasks;
  // When it last became ready or idle, or began the task it runs (when its last record came,
  // for a task sent ahead).
  Clock::time_point since;
  FrameReader reader;  // its socket's frame in progress
};

// A worker holds at most this many tasks: while it runs one, the next waits in its socket, so
// it starts that one as soon as it has sent its record instead of waiting for the pool to
// read the record and answer (on a busy machine that round trip took as long as a tenth of
// the tasks' own time).
constexpr std::size_t kTasksPerWorker = 2;

// The socket buffer asked for on the workers' side, so that a worker's large record (the
// returns of an out-of-sample simulation) is written at once instead of in pieces, each
// waiting for the pool to read the one before. The system may grant less.
constexpr int kWorkerSendBufferBytes = 4 << 20;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

void set_worker_program(std::string path) {
  std::lock_guard lock(g_program_mu);
  g_program = std::move(path);
}

std::string worker_program() {
  std::lock_guard lock(g_program_mu);
  if (g_program.empty()) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    g_program = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "/proc/self/exe";
  }
  return g_program;
}

struct ProcessPool::Core {
  PoolKind kind = PoolKind::Eval;
  int max = 1;
  std::string program;
  std::string init_payload;
  int bars_fd = -1;
  int wake_fd = -1;

  mutable std::mutex mu;  // guards everything below
  std::deque<std::shared_ptr<TaskState>> queue;
  std::vector<Worker> workers;
  bool stopping = false;
  bool broken = false;
  int deaths = 0;
  std::uint64_t next_id = 1;
  std::thread dispatcher;
  ProcessPool::Timing timing;
  // What the dispatcher saw last: when, how many ready workers were idle, and whether nothing
  // was queued for them (they waited for the caller, not for the dispatcher).
  Clock::time_point mark = Clock::now();
  int idle_at_mark = 0;
  bool starved_at_mark = false;

  // Counts the idle worker time since the last mark and marks now. mu held.
  void account() {
    const auto now = Clock::now();
    if (starved_at_mark) timing.starved_seconds += idle_at_mark * seconds_between(mark, now);
    mark = now;
    idle_at_mark = static_cast<int>(std::count_if(workers.begin(), workers.end(), [](const Worker& w) { return w.ready && w.tasks.empty(); }));
    starved_at_mark = queue.empty() && !stopping;
  }

  ~Core() {
    if (bars_fd >= 0) ::close(bars_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(wake_fd, &one, sizeof one);
  }

  // `first`: ahead of every queued task.
  std::shared_ptr<TaskState> submit(TaskKind task_kind, const json::Json& spec, bool first = false) {
    auto st = std::make_shared<TaskState>();
    st->kind = task_kind;
    Writer w;
    w.u8(static_cast<std::uint8_t>(task_kind));
    w.json(spec);
    st->request = w.take();
    {
      std::lock_guard lock(mu);
      if (stopping) throw search::TaskFailed("the worker pool is shut down");
      if (broken) throw search::TaskFailed("the worker pool is broken: its workers keep dying");
      st->id = next_id++;
      if (first) {
        queue.push_front(st);
      } else {
        queue.push_back(st);
      }
    }
    wake();
    return st;
  }

  bool cancel(const std::shared_ptr<TaskState>& st) {
    std::lock_guard lock(mu);
    const auto it = std::find(queue.begin(), queue.end(), st);
    if (it == queue.end()) return false;
    queue.erase(it);
    st->finish(TaskState::Status::Failed, "the task was cancelled");
    return true;
  }

  // Starts one worker and sends it the pool's data; the worker is not yet ready.
  Worker spawn() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw EngineError(errno_text("socketpair failed"));
    // Best effort: a smaller buffer only makes large records slower to send.
    [[maybe_unused]] const int buffered =
        ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &kWorkerSendBufferBytes, sizeof kWorkerSendBufferBytes);
    // Above the target descriptors, so placing them at 3 and 4 cannot overwrite one another.
    const int child_sock = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 64);
    const int child_bars = ::fcntl(bars_fd, F_DUPFD_CLOEXEC, 64);
    ::close(sv[1]);
    auto cleanup = [&] {
      if (child_sock >= 0) ::close(child_sock);
      if (child_bars >= 0) ::close(child_bars);
    };
    if (child_sock < 0 || child_bars < 0) {
      cleanup();
      ::close(sv[0]);
      throw EngineError(errno_text("duplicating a descriptor failed"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, child_sock, kWorkerSocketFd);
    posix_spawn_file_actions_adddup2(&actions, child_bars, kWorkerBarsFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerBarsFd + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string parent = std::to_string(::getpid());
    char* argv[] = {program.data(), const_cast<char*>(kWorkerFlag), parent.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    cleanup();
    if (rc != 0) {
      ::close(sv[0]);
      throw EngineError("starting the worker program " + program + " failed: " + std::strerror(rc));
    }
    Worker w;
    w.pid = pid;
    w.fd = sv[0];
    if (!write_frame(w.fd, FrameType::Init, 0, init_payload)) {
      // It died at once; the read side reports the end.
    }
    return w;
  }

  // Fails the worker's task, closes it and hands it to the reaper; starts a replacement unless
  // the pool is shutting down or has broken. Called on the dispatcher thread with mu held.
  void lose(std::size_t k, const std::string& why) {
    Worker w = workers[k];
    workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(k));
    ::kill(w.pid, SIGKILL);
    ::close(w.fd);
    reap(w.pid, std::chrono::milliseconds(0));
    for (const auto& st : w.tasks) {
      st->finish(TaskState::Status::Failed, "worker process " + std::to_string(w.pid) + " " + why);
    }
    if (stopping) return;
    if (++deaths >= kDeathsBeforeBroken) {
      broken = true;
      for (auto& st : queue) st->finish(TaskState::Status::Failed, "the worker pool is broken: its workers keep dying");
      queue.clear();
      return;
    }
    try {
      workers.push_back(spawn());
    } catch (const std::exception&) {
      // Counted as one more death at the next loss; with no worker left the pool breaks now.
      if (++deaths >= kDeathsBeforeBroken || workers.empty()) {
        broken = true;
        for (auto& st : queue) st->finish(TaskState::Status::Failed, "the worker pool is broken: no worker can start");
        queue.clear();
      }
    }
  }

  // Sends the first queued task to worker k; false when the worker was lost instead. mu held.
  bool send_next(std::size_t k) {
    Worker& w = workers[k];
    auto st = queue.front();
    queue.pop_front();
    const auto now = Clock::now();
    {
      std::lock_guard lock(st->m);
      st->status = TaskState::Status::Running;
      st->sent = now;
    }
    if (w.tasks.empty()) {
      timing.idle_seconds += seconds_between(w.since, now);
      w.since = now;
    }
    w.tasks.push_back(st);
    timing.task_bytes += kFrameHeaderBytes + st->request.size();
    if (!write_frame(w.fd, FrameType::Task, st->id, st->request)) {
      lose(k, "went away before it took its task");
      return false;
    }
    return true;
  }

  // Sends queued tasks to idle ready workers, then one more to each busy worker while more
  // tasks are queued than there are workers and the next is an in-sample evaluation (a short
  // task, for which the round trip counts; the others run long enough that it does not). A
  // task sent ahead can no longer be cancelled or taken by a worker that frees up sooner, so
  // the last tasks of a queue, which decide when the caller has all its records, always wait
  // for an idle worker. mu held.
  void dispatch() {
    for (std::size_t k = 0; k < workers.size() && !queue.empty();) {
      const Worker& w = workers[k];
      if (!w.ready || !w.tasks.empty()) {
        ++k;
        continue;
      }
      if (send_next(k)) ++k;
    }
    const auto short_next = [&] {
      const TaskKind next = queue.front()->kind;
      return next == TaskKind::Eval || next == TaskKind::EvalVerdict;
    };
    for (std::size_t k = 0; k < workers.size() && queue.size() > workers.size() && short_next();) {
      const Worker& w = workers[k];
      if (!w.ready || w.tasks.empty() || w.tasks.size() >= kTasksPerWorker) {
        ++k;
        continue;
      }
      if (send_next(k)) ++k;
    }
  }

  // Handles what a worker's socket said (a frame, end of file, or a broken frame). mu held.
  void on_frame(std::size_t k, std::optional<Frame> frame, const std::string& broken_frame) {
    Worker& w = workers[k];
    if (!broken_frame.empty()) {
      lose(k, "sent a broken frame (" + broken_frame + ")");
      return;
    }
    if (!frame) {
      lose(k, w.ready ? "ended" : "ended before it was initialised");
      return;
    }
    switch (frame->type) {
      case FrameType::InitOk:
        w.ready = true;
        w.since = Clock::now();
        return;
      case FrameType::InitFail:
        lose(k, "could not initialise: " + frame->payload);
        return;
      case FrameType::Verdict: {
        TaskState* st = w.tasks.empty() ? nullptr : w.tasks.front().get();
        if (st == nullptr || st->id != frame->id || st->kind != TaskKind::EvalVerdict || frame->payload.size() != 1) {
          lose(k, "sent a verdict it was not asked for");
          return;
        }
        st->tell_verdict(frame->payload[0] != 0);
        return;
      }
      case FrameType::Result: {
        // A worker answers its tasks in the order they were sent.
        if (w.tasks.empty() || w.tasks.front()->id != frame->id) {
          lose(k, "answered a task it was not given");
          return;
        }
        timing.record_bytes += kFrameHeaderBytes + frame->payload.size();
        const auto now = Clock::now();
        const std::shared_ptr<TaskState> st = std::move(w.tasks.front());
        w.tasks.pop_front();
        {
          std::lock_guard lock(st->m);
          st->ran = seconds_between(w.since, now);  // from when the worker began it
        }
        st->finish(TaskState::Status::Done, std::move(frame->payload));
        timing.busy_seconds += seconds_between(w.since, now);
        ++timing.tasks;
        w.since = now;  // it begins the task sent ahead, or is idle from now
        deaths = 0;
        return;
      }
      default:
        lose(k, "sent an unexpected frame");
        return;
    }
  }

  void run(std::promise<void>& started) {
    {
      std::lock_guard lock(mu);
      std::string last_error;
      for (int k = 0; k < max; ++k) {
        try {
          workers.push_back(spawn());
        } catch (const std::exception& e) {
          last_error = e.what();
        }
      }
      if (workers.empty()) {
        started.set_exception(std::make_exception_ptr(EngineError(last_error)));
        return;
      }
      started.set_value();
    }
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    std::vector<Frame> frames;
    while (true) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        account();
        dispatch();
        account();  // marks who is idle now
        fds.assign(1, pollfd{wake_fd, POLLIN, 0});
        pids.clear();
        for (const auto& w : workers) {
          fds.push_back(pollfd{w.fd, POLLIN, 0});
          pids.push_back(w.pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] const auto r = ::read(wake_fd, &n, sizeof n);
      }
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Only this thread reads the sockets and removes workers, so what a socket holds is read
        // without holding the lock (a large record takes a while), and only what it holds now:
        // the rest of a frame comes at a later poll, and the other workers are served meanwhile.
        // The worker of this socket now (a worker lost is removed). mu held.
        const auto worker_at = [&]() -> std::optional<std::size_t> {
          const auto it = std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.pid == pids[k - 1]; });
          if (it == workers.end()) return std::nullopt;
          return static_cast<std::size_t>(it - workers.begin());
        };
        FrameReader* reader = nullptr;
        {
          std::lock_guard lock(mu);
          if (const auto at = worker_at()) reader = &workers[*at].reader;
        }
        if (reader == nullptr) continue;
        frames.clear();
        bool open = true;
        std::string broken_frame;
        try {
          open = reader->read_available(fds[k].fd, frames);
        } catch (const std::exception& e) {
          broken_frame = e.what();
        }
        std::lock_guard lock(mu);
        account();
        for (Frame& frame : frames) {
          const auto at = worker_at();
          if (!at) break;
          on_frame(*at, std::move(frame), {});
        }
        if (!open || !broken_frame.empty()) {
          if (const auto at = worker_at()) on_frame(*at, std::nullopt, broken_frame);
        }
      }
    }
    // Shutting down: busy workers were killed by shutdown(); idle ones exit at end of file.
    std::lock_guard lock(mu);
    account();  // the stretch before shutdown
    const auto end = Clock::now();
    for (auto& w : workers) {
      if (w.ready && w.tasks.empty()) timing.idle_seconds += seconds_between(w.since, end);
      ::close(w.fd);
      reap(w.pid);
      for (const auto& st : w.tasks) st->finish(TaskState::Status::Failed, "the worker pool was shut down");
    }
    workers.clear();
  }
};

namespace {

template <class Record, Record (*Decode)(std::string_view)>
class ProcessFuture final : public search::TaskFuture<Record> {
 public:
  ProcessFuture(std::shared_ptr<TaskState> st, std::weak_ptr<ProcessPool::Core> core)
      : st_(std::move(st)), core_(std::move(core)) {}

  Record wait(const search::CancelPoll& poll) override {
    std::unique_lock lock(st_->m);
    while (!st_->finished()) {
      st_->cv.wait_for(lock, kWaitSlice, [&] { return st_->finished(); });
      if (st_->finished() || !poll) continue;
      lock.unlock();
      poll();
      lock.lock();
    }
    if (st_->status == TaskState::Status::Failed) throw search::TaskFailed(st_->failure);
    try {
      return Decode(st_->result);
    } catch (const WireError& e) {
      throw search::TaskFailed(std::string("the worker's record cannot be read: ") + e.what());
    }
  }

  bool cancel() override {
    const auto core = core_.lock();
    return core && core->cancel(st_);
  }

  bool ready() const override {
    std::lock_guard lock(st_->m);
    return st_->finished();
  }

  double run_seconds() const override {
    std::lock_guard lock(st_->m);
    return st_->status == TaskState::Status::Done ? st_->ran : 0.0;
  }

  std::optional<bool> wait_verdict(const search::CancelPoll& poll) override {
    if (st_->kind != TaskKind::EvalVerdict) return std::nullopt;
    std::unique_lock lock(st_->m);
    while (!st_->finished() && !st_->verdict) {
      st_->cv.wait_for(lock, kWaitSlice, [&] { return st_->finished() || st_->verdict.has_value(); });
      if (st_->finished() || st_->verdict || !poll) continue;
      lock.unlock();
      poll();
      lock.lock();
    }
    return st_->verdict;
  }

 private:
  std::shared_ptr<TaskState> st_;
  std::weak_ptr<ProcessPool::Core> core_;
};

std::string init_payload(const search::PoolData& data, PoolKind kind) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(kind));
  w.u64(data.split);
  w.boolean(data.info != nullptr);
  if (data.info) w.dataset_info(*data.info);
  w.search_config(data.cfg);
  w.boolean(data.tick_data != nullptr);
  if (data.tick_data) w.tick_table(*data.tick_data);
  return w.take();
}

}  // namespace

ProcessPool::ProcessPool(const search::PoolData& data, PoolKind kind, int workers, const RunBars* bars)
    : core_(std::make_shared<Core>()) {
  core_->kind = kind;
  core_->max = std::max(1, workers);
  core_->program = worker_program();
  core_->init_payload = init_payload(data, kind);
  if (bars != nullptr && bars->serves(data)) {
    core_->bars_fd = ::fcntl(bars->fd(), F_DUPFD_CLOEXEC, 0);
    if (core_->bars_fd < 0) throw EngineError(errno_text("duplicating the shared bar file failed"));
  } else {
    core_->bars_fd = write_shared_bars(data);
  }
  core_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core_->wake_fd < 0) throw EngineError(errno_text("eventfd failed"));
  // Workers are started by the dispatcher thread, which lives as long as the pool: their
  // parent-death signal follows the thread that started them.
  std::promise<void> started;
  auto ready = started.get_future();
  core_->dispatcher = std::thread([core = core_.get(), &started] { core->run(started); });
  try {
    ready.get();
  } catch (...) {
    core_->dispatcher.join();
    throw;
  }
}

ProcessPool::~ProcessPool() { shutdown(); }

std::unique_ptr<search::TaskFuture<search::EvalRecord>> ProcessPool::submit_eval(const json::Json& spec) {
  return std::make_unique<ProcessFuture<search::EvalRecord, &decode_eval_record>>(core_->submit(TaskKind::Eval, spec), core_);
}

std::unique_ptr<search::TaskFuture<search::EvalRecord>> ProcessPool::submit_eval_urgent(const json::Json& spec) {
  return std::make_unique<ProcessFuture<search::EvalRecord, &decode_eval_record>>(core_->submit(TaskKind::Eval, spec, true), core_);
}

std::unique_ptr<search::TaskFuture<search::EvalRecord>> ProcessPool::submit_eval_with_verdict(const json::Json& spec, bool urgent) {
  return std::make_unique<ProcessFuture<search::EvalRecord, &decode_eval_record>>(
      core_->submit(TaskKind::EvalVerdict, spec, urgent), core_);
}

std::unique_ptr<search::TaskFuture<search::OosRecord>> ProcessPool::submit_oos(const json::Json& spec) {
  return std::make_unique<ProcessFuture<search::OosRecord, &decode_oos_record>>(core_->submit(TaskKind::Oos, spec),
                                                                               core_);
}

std::unique_ptr<search::TaskFuture<search::WfoRecord>> ProcessPool::submit_wfo(const json::Json& spec) {
  return std::make_unique<ProcessFuture<search::WfoRecord, &decode_wfo_record>>(core_->submit(TaskKind::Wfo, spec),
                                                                               core_);
}

void ProcessPool::shutdown() {
  std::deque<std::shared_ptr<TaskState>> queued;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) return;
    core_->stopping = true;
    queued.swap(core_->queue);
    // A busy worker's record would be dropped anyway; a hung one must not hold the pool.
    for (const auto& w : core_->workers) {
      if (!w.tasks.empty()) ::kill(w.pid, SIGKILL);
    }
  }
  for (auto& st : queued) st->finish(TaskState::Status::Failed, "the task was cancelled: the worker pool shut down");
  core_->wake();
  if (core_->dispatcher.joinable()) core_->dispatcher.join();
}

int ProcessPool::max_workers() const { return core_->max; }

std::vector<ProcessPool::WorkerStatus> ProcessPool::workers() const {
  std::lock_guard lock(core_->mu);
  std::vector<WorkerStatus> out;
  for (const auto& w : core_->workers) out.push_back({w.pid, w.ready, !w.tasks.empty(), static_cast<int>(w.tasks.size())});
  return out;
}

ProcessPool::Timing ProcessPool::timing() const {
  std::lock_guard lock(core_->mu);
  return core_->timing;
}

bool ProcessPool::broken() const {
  std::lock_guard lock(core_->mu);
  return core_->broken;
}

}  // namespace torvik::workers
