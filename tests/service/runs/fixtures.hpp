// What the runs tests share: a scripted driver that reports, emits, sleeps and waits on a script
// while honouring the cancel check, price files at any bar spacing, and JSON replies of a client.
#pragma once

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/series/time.hpp"
#include "service/runs/driver.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace torvik::service::runs::testing {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// One scripted action. Only the member that matches `kind` is read: `progress` for Report, `event`
// for Emit, `sleep` for Sleep. Hold and Observe need no data, so the helpers below build them from
// the kind alone.
struct Step {
  enum Kind { Report, Emit, Sleep, Hold, Observe };
  explicit Step(Kind k) : kind(k) {}
  Kind kind;
  search::Progress progress{};
  Json event;
  std::chrono::milliseconds sleep{0};
};

// The fourth progress member is fixed to "step". It is the text a pause shows after its prefix, so
// the control tests expect "Paused at a safe checkpoint · step" when this report was the last
// checkpoint.
inline Step report(std::string stage, std::int64_t current, std::int64_t total, std::optional<Json> detail = {}) {
  Step s(Step::Report);
  s.progress = search::Progress{std::move(stage), current, total, "step", std::move(detail)};
  return s;
}
inline Step emit(Json event) {
  Step s(Step::Emit);
  s.event = std::move(event);
  return s;
}
inline Step pause_for(std::chrono::milliseconds ms) {
  Step s(Step::Sleep);
  s.sleep = ms;
  return s;
}
inline Step hold() { return Step(Step::Hold); }
inline Step observe() { return Step(Step::Observe); }

// The script and what a run of it saw, shared by the test and the driver the service owns.
struct Script {
  // Guards the members that the test and the run's thread both touch. The driver copies `steps`
  // under it when a run starts, so a later change reaches only later runs, while `result` and
  // `failure` are read at the end and may still be set during a Hold.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Step> steps;
  Json result;                    // answered at the end
  std::string failure;            // when set, DataValidationError with this text at the end
  // Stays set once released: later Holds, also those of runs that start afterwards, pass straight
  // through.
  bool released = false;          // ends every Hold
  int holding = 0;                // runs inside a Hold now
  int runs = 0;
  std::vector<SearchConfig> configs;
  std::vector<std::string> timeframes;
  // Called on the run's thread without the mutex held, so the hook may lock it. The empty default
  // makes an Observe step valid without a hook.
  std::function<void()> on_observe = [] {};

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Waits until a run is inside a Hold; false after the time.
  bool wait_holding(std::chrono::milliseconds limit = 20s) {
    // The predicate is tested before the first wait, so a run that entered its Hold earlier is not
    // missed.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return holding > 0; });
  }
};

// The answer of a script whose `result` is left null. The counts 7 and 3 are plain values, not
// derived from the leaderboard, which has one row.
inline Json small_result() {
  return Json::parse(R"({"run": {"candidate_count": 7, "candidate_bank_size": 3},
    "selected_strategy": {"family": "ema_cross", "name": "Zürich"},
    "oos_metrics": {"net_return_pct": 4.25, "trades": 12},
    "oos_daily_returns": [{"date": "2024-01-03", "return": 0.5}],
    "candidate_leaderboard_oos": [{"rank": 1, "strategy": {"family": "ema_cross"}}],
    "dataset": {"name": "XAUUSD_M1.csv", "timeframe": "M15"}})");
}

class ScriptedDriver final : public RunDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  // Notes the call, plays the copied steps in order, then fails or answers. A callback may block
  // while the run is paused, and an exception from one leaves here at once, skipping the remaining
  // steps.
  Json run(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg, const BarView&,
           const search::RunCallbacks& callbacks) override {
    (void)bars;
    std::vector<Step> steps;
    {
      // The lock ends with this block because a Hold step takes the same non-recursive mutex, and
      // the test must be able to reach the script while the steps play.
      std::lock_guard lock(script_->mutex);
      ++script_->runs;
      script_->configs.push_back(cfg);
      // A missing timeframe is stored as an empty string, so `timeframes` and `configs` keep one
      // entry per run at the same index.
      script_->timeframes.push_back(info.timeframe.value_or(""));
      steps = script_->steps;
    }
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Report: callbacks.progress(step.progress); break;
        case Step::Emit: callbacks.on_event(step.event); break;
        case Step::Observe: script_->on_observe(); break;
        case Step::Sleep: {
          // The end is a fixed point in time: a pause spent inside cancel_check uses up the sleep
          // instead of extending it. The 5 ms slices bound how late a cancel is noticed.
          const auto end = std::chrono::steady_clock::now() + step.sleep;
          while (std::chrono::steady_clock::now() < end) {
            if (callbacks.cancel_check()) throw RunCancelled("Run cancelled by user while the script slept");
            std::this_thread::sleep_for(5ms);
          }
          break;
        }
        case Step::Hold: {
          std::unique_lock lock(script_->mutex);
          // Counted and announced under the lock, so wait_holding sees the run as soon as it is
          // here. Each way out of this case takes the count back.
          ++script_->holding;
          script_->changed.notify_all();
          while (!script_->released) {
            // The mutex must be free during the check, which can block for as long as a pause
            // lasts. Holding it would also block release() and wait_holding() in the test.
            lock.unlock();
            bool cancelled = false;
            try {
              cancelled = callbacks.cancel_check();  // may pause the run, or raise
            } catch (...) {
              // The check threw while the lock was open, so it is taken again before the count
              // changes. The original exception goes on to the service unchanged.
              lock.lock();
              --script_->holding;
              throw;
            }
            if (cancelled) {
              lock.lock();
              --script_->holding;
              throw RunCancelled("Run cancelled by user while the script held");
            }
            lock.lock();
            // release() notifies and ends this wait early. Nothing notifies for a cancel or a
            // pause request, so the timeout brings the loop back to the check about every 5 ms.
            script_->changed.wait_for(lock, 5ms);
          }
          --script_->holding;
          break;
        }
      }
    }
    std::lock_guard lock(script_->mutex);
    // A failure wins over a result when both are set. The guard frees the mutex as the exception
    // leaves.
    if (!script_->failure.empty()) throw DataValidationError(script_->failure);
    return script_->result.is_null() ? small_result() : script_->result;
  }

 private:
  std::shared_ptr<Script> script_;
};

// `rows` bars `step_minutes` apart from 2024-01-02 00:00, a seeded walk in cents.
inline std::string bars_csv(int rows, int step_minutes, unsigned seed = 7) {
  // The same seed repeats the same file under one standard library. The distributions' mapping is
  // left to the implementation, so tests should not rely on exact prices across platforms.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> move(-40, 40), wick(0, 25);
  std::string out = "datetime,open,high,low,close\n";
  const series::Timestamp start = series::make_timestamp(2024, 1, 2);
  // Prices are whole cents, here 2050.00, so no rounding enters the text.
  long price = 205000;
  char line[128];
  for (int i = 0; i < rows; ++i) {
    const long open = price;
    // The close becomes the next row's open, so the bars join without gaps. The floor of 1000
    // cents with a wick of at most 25 keeps each low at 975 or more, so division and remainder
    // below are never negative.
    price = std::max(1000L, price + move(random));
    // Wicks are added outside the open and close, so high and low always enclose both. Open
    // 205000, close 205030 and wicks 10 and 5 give high 205040 and low 204995, printed as 2050.40
    // and 2049.95.
    const long high = std::max(open, price) + wick(random), low = std::min(open, price) - wick(random);
    // The cast comes first so that the product is computed in the timestamp's type, not in int.
    // Row 4 at 15 minutes is 60 minutes after the start, 01:00.
    const auto t = series::format_timestamp(start + static_cast<series::Timestamp>(i) * step_minutes * series::kNanosPerMinute);
    std::snprintf(line, sizeof line, "%s,%ld.%02ld,%ld.%02ld,%ld.%02ld,%ld.%02ld\n", t.c_str(), open / 100, open % 100,
                  high / 100, high % 100, low / 100, low % 100, price / 100, price % 100);
    out += line;
  }
  return out;
}

// Creates missing folders and replaces an existing file. The stream is a temporary that closes at
// the end of its statement, so the content can be read back on return. Binary mode keeps the bytes
// as given.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reply {
  int status = 0;
  Json body;
  std::string text;
  std::string disposition;
  std::string content_type;
};

// When no response arrived, the status stays 0 and the body null, so a status check in the test
// fails without the response being dereferenced.
inline Reply to_reply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.text = r->body;
  // Parsing without exceptions: text that is not JSON, such as a CSV download, gives a discarded
  // value, and `text` still has the raw body.
  out.body = Json::parse(r->body, nullptr, false);
  out.disposition = r->get_header_value("Content-Disposition");
  out.content_type = r->get_header_value("Content-Type");
  return out;
}

// Temporary files an interrupted or failed save could leave in the results folder.
inline int temporaries_in(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  // The error_code forms make a missing folder count as 0 instead of throwing, and stop the walk
  // on a read error. Subfolders are not entered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tmp") ++n;
  }
  return n;
}

}  // namespace torvik::service::runs::testing
