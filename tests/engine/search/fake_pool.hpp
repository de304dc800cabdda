// An in-process stand-in for a pool of worker processes: tasks run on a few threads of the test,
// computed by the same task functions the workers run (or by a task the test supplies), and
// complete in a scrambled order. A test can make chosen tasks answer an error record, make their
// wait fail, refuse submissions, and read back what was submitted, cancelled and shut down.
#pragma once

#include "engine/search/evaluation.hpp"
#include "engine/search/task_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace torvik::search::testing {

struct FakePoolOptions {
  int workers = 2;
  std::uint64_t scramble = 1;                        // seed of the completion order
  std::function<bool(std::size_t)> error_record;     // task number -> answers {error: ...}
  std::function<bool(std::size_t)> wait_fails;       // task number -> its wait raises TaskFailed
  std::optional<std::size_t> refuse_from;            // this submission (0-based) and later throw
  std::function<OosRecord(const json::Json&)> oos_task;  // replaces pool_eval_oos
  std::function<WfoRecord(const json::Json&)> wfo_task;  // walk-forward tasks; none taken when empty
  std::function<bool(std::size_t)> never_ready;      // task number -> ready() answers false until taken
  std::function<double(std::size_t)> run_seconds;    // task number -> what its future says it took
  // Evaluations sent with their verdict tell it as soon as their signal is known, before the
  // record (as workers do); without, they tell none.
  bool verdicts = false;

  static FakePoolOptions of(int workers, std::uint64_t scramble = 1) {
    FakePoolOptions o;
    o.workers = workers;
    o.scramble = scramble;
    return o;
  }
};

// What a pool did; it outlives the pool.
struct PoolLog {
  std::size_t submitted = 0;
  std::size_t cancelled = 0;
  int shutdowns = 0;
  std::vector<std::size_t> completed;  // task numbers in completion order
};

class FakePool final : public TaskPool {
 public:
  explicit FakePool(const PoolData& data, FakePoolOptions options = {},
                    std::shared_ptr<PoolLog> log = std::make_shared<PoolLog>())
      : data_(data), options_(std::move(options)), core_(std::make_shared<Core>()) {
    core_->log = std::move(log);
    core_->scramble = options_.scramble;
    for (int w = 0; w < std::max(1, options_.workers); ++w) threads_.emplace_back([core = core_] { work(*core); });
  }
  ~FakePool() override {
    stop(false);
    for (auto& t : threads_) t.join();
  }

  std::unique_ptr<TaskFuture<EvalRecord>> submit_eval(const json::Json& spec) override {
    return submit<EvalRecord>([this, spec] { return pool_eval(data_, spec); });
  }
  std::unique_ptr<TaskFuture<EvalRecord>> submit_eval_with_verdict(const json::Json& spec, bool urgent) override {
    if (!options_.verdicts) return TaskPool::submit_eval_with_verdict(spec, urgent);
    return submit<EvalRecord>([this, spec](const VerdictSink& verdict) { return pool_eval(data_, spec, verdict); });
  }
  std::unique_ptr<TaskFuture<OosRecord>> submit_oos(const json::Json& spec) override {
    return submit<OosRecord>(
        [this, spec] { return options_.oos_task ? options_.oos_task(spec) : pool_eval_oos(data_, spec); });
  }
  std::unique_ptr<TaskFuture<WfoRecord>> submit_wfo(const json::Json& spec) override {
    if (!options_.wfo_task) return nullptr;
    return submit<WfoRecord>([this, spec] { return options_.wfo_task(spec); });
  }
  void shutdown() override { stop(true); }
  int max_workers() const override { return options_.workers; }

  const PoolLog& log() const { return *core_->log; }

 private:
  struct Task {
    std::size_t number = 0;
    std::function<void()> run;
    std::function<void()> drop;  // finishes the future as not run
  };
  struct Core {
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Task>> queue;
    bool stopping = false;
    std::uint64_t scramble = 1;
    std::shared_ptr<PoolLog> log;
  };

  template <class Record>
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    bool tells_verdict = false;
    std::optional<bool> verdict;
    Record record{};
  };

  template <class Record>
  class Future final : public TaskFuture<Record> {
   public:
    Future(std::shared_ptr<State<Record>> s, std::shared_ptr<Core> core, std::size_t number, bool never_ready,
           double seconds)
        : s_(std::move(s)), core_(std::move(core)), number_(number), never_ready_(never_ready), seconds_(seconds) {}
    Record wait(const CancelPoll& poll) override {
      std::unique_lock lock(s_->m);
      while (!s_->done) {
        s_->cv.wait_for(lock, std::chrono::milliseconds(2));
        if (!s_->done && poll) {
          lock.unlock();
          poll();
          lock.lock();
        }
      }
      if (s_->failed) throw TaskFailed("task " + std::to_string(number_) + " did not run to a record");
      return s_->record;
    }
    bool cancel() override {
      std::lock_guard lock(core_->m);
      for (auto it = core_->queue.begin(); it != core_->queue.end(); ++it) {
        if ((*it)->number != number_) continue;
        (*it)->drop();
        core_->queue.erase(it);
        ++core_->log->cancelled;
        return true;
      }
      return false;
    }
    bool ready() const override {
      if (never_ready_) return false;
      std::lock_guard lock(s_->m);
      return s_->done;
    }
    double run_seconds() const override { return seconds_; }
    std::optional<bool> wait_verdict(const CancelPoll& poll) override {
      std::unique_lock lock(s_->m);
      if (!s_->tells_verdict) return std::nullopt;
      while (!s_->done && !s_->verdict) {
        s_->cv.wait_for(lock, std::chrono::milliseconds(2));
        if (!s_->done && !s_->verdict && poll) {
          lock.unlock();
          poll();
          lock.lock();
        }
      }
      return s_->verdict;
    }

   private:
    std::shared_ptr<State<Record>> s_;
    std::shared_ptr<Core> core_;
    std::size_t number_;
    bool never_ready_;
    double seconds_;
  };

  template <class Record, class Compute>
  std::unique_ptr<TaskFuture<Record>> submit(Compute compute) {
    std::lock_guard lock(core_->m);
    if (core_->stopping) throw TaskFailed("pool is shut down");
    const std::size_t number = core_->log->submitted;
    if (options_.refuse_from && number >= *options_.refuse_from) throw std::runtime_error("submission refused");
    ++core_->log->submitted;
    auto state = std::make_shared<State<Record>>();
    auto task = std::make_shared<Task>();
    task->number = number;
    const bool error = options_.error_record && options_.error_record(number);
    const bool fails = options_.wait_fails && options_.wait_fails(number);
    constexpr bool tells_verdict = std::is_invocable_v<Compute, const VerdictSink&>;
    state->tells_verdict = tells_verdict;
    task->run = [state, compute, error, fails] {
      Record record{};
      if (error) {
        record.error = "DataValidationError: injected";
      } else if (!fails) {
        if constexpr (tells_verdict) {
          record = compute([&state](bool degenerate) {
            std::lock_guard l(state->m);
            state->verdict = degenerate;
            state->cv.notify_all();
          });
        } else {
          record = compute();
        }
      }
      std::lock_guard l(state->m);
      state->record = std::move(record);
      state->failed = fails;
      state->done = true;
      state->cv.notify_all();
    };
    task->drop = [state] {
      std::lock_guard l(state->m);
      state->failed = true;
      state->done = true;
      state->cv.notify_all();
    };
    core_->queue.push_back(task);
    core_->wake.notify_one();
    return std::make_unique<Future<Record>>(state, core_, number,
                                            options_.never_ready && options_.never_ready(number),
                                            options_.run_seconds ? options_.run_seconds(number) : 0.0);
  }

  void stop(bool counted) {
    std::lock_guard lock(core_->m);
    if (counted) ++core_->log->shutdowns;
    core_->stopping = true;
    for (auto& task : core_->queue) task->drop();
    core_->queue.clear();
    core_->wake.notify_all();
  }

  static void work(Core& core) {
    for (;;) {
      std::shared_ptr<Task> task;
      {
        std::unique_lock lock(core.m);
        core.wake.wait(lock, [&] { return core.stopping || !core.queue.empty(); });
        if (core.queue.empty()) return;
        // Any queued task may run next: completion order is scrambled.
        core.scramble = core.scramble * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t pick = static_cast<std::size_t>(core.scramble >> 33) % core.queue.size();
        task = core.queue[pick];
        core.queue.erase(core.queue.begin() + static_cast<std::ptrdiff_t>(pick));
      }
      task->run();
      std::lock_guard lock(core.m);
      core.log->completed.push_back(task->number);
    }
  }

  const PoolData data_;  // a copy, as a worker receives it
  FakePoolOptions options_;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace torvik::search::testing
