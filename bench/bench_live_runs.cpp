// Following and steering live runs.
//
// BM_LiveStreamPush: 20 clients follow one run's event stream over loopback while events are
// pushed to its buffer about once a millisecond; reports the cost of a push (`push_us`) and the
// delay from a push to its frame's arrival at a client (`delay_p50_ms`, `delay_p99_ms`,
// `delay_max_ms`; the p99 should stay under 50 ms).
//
// BM_RunControlDelay: the default research run with the real engine on the generated two-year
// sample data set; at the first progress report of each stage it requests a pause, a resume and
// then (in a run of its own per stage) a cancel, and reports the worst delay per stage until the
// run is paused, running again and cancelled (each should stay under 1 s).
//
//   ./dev bench --benchmark_filter='LiveStream|RunControl'   (TORVIK_ENGINE_WORKERS, default 8)
#include "engine/records/search_config_fields.hpp"
#include "engine/workers/process_pool.hpp"
#include "service/core/database.hpp"
#include "service/runs/runs.hpp"
#include "service/web/web.hpp"
#include "tests/service/runs/stream_reader.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace torvik;
using Clock = std::chrono::steady_clock;
using json::Json;

// Also used as the stream limit and as the number of threads that must be ready before the first
// push.
constexpr int kFollowers = 20;
constexpr int kPushes = 2000;
// 104 weeks of five 23-hour days: 104 * 5 * 23 * 60 = 717,600 rows.
constexpr std::size_t kTwoYearsOfMinutes = 104 * 5 * 23 * 60;

// Steady-clock time as a plain integer, so it can travel inside an event. Pusher and followers
// share one process, so the difference of two values is a real delay.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A driver that never runs: the benchmarks feed the buffers or use the engine.
class IdleDriver final : public service::runs::RunDriver {
 public:
  Json run(const BarView&, const DatasetInfo&, const SearchConfig&, const BarView&, const search::RunCallbacks&) override {
    return Json::object();
  }
};

// Builds an app whose data, results and database all lie under dir, which must outlive the app.
// The install step captures the parameters by reference and moves the driver out, so it can run
// only once and only before this function returns.
std::unique_ptr<service::web::App> runs_app(const std::filesystem::path& dir, std::unique_ptr<service::runs::RunDriver> driver,
                                            service::runs::RunsOptions options) {
  std::ostringstream warnings;
  return service::web::load_service(
      {{"TORVIK_DATA_DIR", (dir / "data").string()},
       {"TORVIK_RESULT_DIR", (dir / "results").string()},
       {"TORVIK_DB_PATH", (dir / "runs.sqlite3").string()}},
      dir / "bin", warnings,
      {[&](service::web::App& a) { service::runs::install_runs(a, std::move(driver), std::move(options)); },
       [](service::web::App& a) {
         // Only the runs part is installed, so routes still without a handler get a placeholder;
         // handlers already set are kept.
         for (auto* r : a.router().all_routes()) {
           if (!r->handler) r->handler = service::web::not_implemented;
         }
       }});
}

// Takes the values by copy, so sorting leaves the caller's order alone. The rank is rounded down:
// for 4,000 values and p = 0.99, 0.99 * 3999 = 3959.01 picks index 3959. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_LiveStreamPush(benchmark::State& state) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  service::runs::RunsOptions options;
  // Both limits equal the number of followers, so all 20 streams may be open at once even though
  // they belong to one owner.
  options.streams_per_owner = kFollowers;
  options.streams_in_all = kFollowers;
  auto app = runs_app(dir.path(), std::make_unique<IdleDriver>(), options);
  service::web::HttpServer server(*app, {});
  server.start();
  auto& runs = app->states().get<service::runs::RunsService>();

  std::vector<double> delays_ms, push_us;
  int round = 0;
  for (auto _ : state) {
    char id[33];
    // 32 hex digits padded with zeros, plus the terminator, fill the 33 bytes. The counter gives
    // each round a fresh id, since the rows of earlier rounds stay in the same database.
    std::snprintf(id, sizeof id, "%032x", ++round);
    service::db(app->config().DB_PATH, [&](service::DatabaseConnection& c) {
      c.execute("INSERT INTO runs(id, created_at, dataset, status, result_json, owner_email) VALUES(?,?,?,?,?,?)",
                {std::string(id), std::string("2026-01-01T00:00:00Z"), std::string("x.csv"), std::string("running"),
                 std::string("{}"), std::string("local")});
    });
    // The row and the event buffer both exist before any follower asks for this run's stream.
    runs.events().open(id);
    std::mutex mutex;
    std::atomic<int> ready{0};
    std::vector<std::thread> followers;
    for (int f = 0; f < kFollowers; ++f) {
      // f is captured by value because the loop changes it. The rest is captured by reference,
      // which holds because the threads are joined before the round's locals go away.
      followers.emplace_back([&, f] {
        // The integer division splits the followers over two loopback addresses: 0 to 9 get the
        // suffix 2 and 10 to 19 the suffix 3.
        service::runs::testing::StreamReader reader(server.port(), std::string("/api/runs/") + id + "/events", {},
                                                    "127.0.0." + std::to_string(2 + f / 10));
        // A follower counts as ready only once the stream's opening line has arrived. Pushing
        // starts when all 20 are ready, so connection time does not enter the delays.
        reader.read_until("retry: 2000\n\n");
        ++ready;
        std::vector<double> mine;
        std::size_t scanned = 0;
        while (!reader.ended()) {
          reader.read_until("\n\n", std::chrono::seconds(20), scanned);
          // Taken before the frames are parsed, so parsing this batch adds nothing to its delays.
          // Frames that came in together share one arrival time.
          const std::int64_t arrived = now_ns();
          const std::string& body = reader.body();
          // One read may bring several frames. Each pass handles the frame that ends at the next
          // blank line and then moves scanned past it, so no frame is counted twice.
          for (auto end = body.find("\n\n", scanned); end != std::string::npos; end = body.find("\n\n", scanned)) {
            const auto t = body.find("\"t\": ", scanned);
            // A stamp found beyond this frame's end belongs to a later frame, so a frame without
            // one is skipped. The offset 5 is the length of the searched key text, and dividing by
            // 1e6 turns nanoseconds into milliseconds.
            if (t != std::string::npos && t < end) mine.push_back(static_cast<double>(arrived - std::stoll(body.substr(t + 5))) / 1e6);
            scanned = end + 2;
          }
          // The loop above has already stepped past the blank line of the last frame, so the
          // search starts up to 32 bytes further back.
          if (body.find("event: end\n", scanned > 32 ? scanned - 32 : 0) != std::string::npos) break;
        }
        // Each thread collects into its own vector and merges once at the end, so followers do not
        // wait for each other while delays are measured.
        std::lock_guard lock(mutex);
        delays_ms.insert(delays_ms.end(), mine.begin(), mine.end());
      });
    }
    while (ready < kFollowers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kPushes; ++i) {
      // The stamp is taken while the event is built, so the delay covers the push itself as well
      // as the delivery.
      Json event = Json{{"type", "candidate"}, {"generation", i}, {"fitness", 1.25 * i}, {"t", now_ns()}};
      const auto start = Clock::now();
      // The last argument is true only for i = 1999, the final push of the round; followers read
      // on until an end frame or the end of the stream.
      runs.events().push(id, event, i + 1 == kPushes);
      push_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // Slept outside the measured span. With 2,000 pushes a round lasts at least two seconds.
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    // Joining ends all use of id and the mutex, and lets delays_ms be read below without a lock.
    for (auto& t : followers) t.join();
  }
  state.counters["push_us"] = percentile(push_us, 0.5);
  state.counters["push_p99_us"] = percentile(push_us, 0.99);
  state.counters["delay_p50_ms"] = percentile(delays_ms, 0.5);
  state.counters["delay_p99_ms"] = percentile(delays_ms, 0.99);
  state.counters["delay_max_ms"] = percentile(delays_ms, 1.0);
  // 2 rounds * 20 followers * 2,000 pushes gives 80,000 when every follower records every event; a
  // lower number means stamps were not seen.
  state.counters["frames"] = static_cast<double>(delays_ms.size());
}
BENCHMARK(BM_LiveStreamPush)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// What a run's live record says, polled.
std::string live_status(service::runs::RunsService& runs, const std::string& id) {
  // A run without a live record gives an empty string, which matches no status a caller waits for.
  auto p = runs.maps().progress(id);
  if (!p) return "";
  const Json s = p->value("status");
  return s.is_string() ? s.get<std::string>() : "";
}

// Reads the stored status, not the live record. The row must exist, because the first result is
// used unchecked.
std::string row_status(const service::web::App& app, const std::string& id) {
  return service::db(app.config().DB_PATH, [&](service::DatabaseConnection& c) {
    return c.execute("SELECT status FROM runs WHERE id=?", {id})[0].text("status");
  });
}

// Seconds until `check` holds (polled every 0.2 ms), at most `limit`.
double seconds_until(const std::function<bool()>& check, double limit = 60.0) {
  // A timeout returns the limit itself, so a reported delay of 60 means the state was not seen in
  // time.
  const auto start = Clock::now();
  while (!check()) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit) return limit;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RunControlDelay(benchmark::State& state) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  // An existing setting wins; 8 is only the fallback.
  if (std::getenv("TORVIK_ENGINE_WORKERS") == nullptr) ::setenv("TORVIK_ENGINE_WORKERS", "8", 1);
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  testing::write_price_file(dir.path() / "data" / "XAUUSD_M1.csv", {.rows = kTwoYearsOfMinutes},
                            testing::PriceFileLayout::Mt5Export);
  auto app = runs_app(dir.path(), service::runs::engine_driver(), {});
  auto& runs = app->states().get<service::runs::RunsService>();

  const SearchConfig defaults;
  Json body = Json{{"dataset", "XAUUSD_M1.csv"}, {"signal_timeframe", "M15"}};
  // The request spells out every setting with its SearchConfig default. Each name in the list must
  // be a SearchConfig field, as the lookup is dereferenced directly.
  for (std::string_view name : service::runs::kRequestSettings) {
    body[std::string(name)] = field_value(defaults, *find_search_config_field(name));
  }
  Json errors = Json::array();
  const Json request = service::web::validate_model(app->model("RunRequest"), body, Json::array({"body"}), errors);
  if (!errors.empty()) {
    state.SkipWithError(errors.dump().c_str());
    return;
  }
  // These must equal the phase names in the progress record and stand in the order a run passes
  // them: waiting for a stage already passed would last until the run ends or the wait times out.
  const char* stages[] = {"population_init", "is_search", "oos_ranking", "monte_carlo", "wfo_anchored", "validation"};
  const auto phase = [&](const std::string& id) {
    auto p = runs.maps().progress(id);
    if (!p) return std::string("(ended)");
    const Json v = p->value("phase");
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  // The phase is read again after the wait, so the result is false if the run ended, timed out or
  // has already moved on.
  const auto reach = [&](const std::string& id, const std::string& stage) {
    seconds_until([&] { const std::string ph = phase(id); return ph == stage || ph == "(ended)"; }, 600.0);
    return phase(id) == stage;
  };

  std::map<std::string, double> paused, resumed, cancelled;
  for (auto _ : state) {
    // One run pauses and resumes at each stage in turn.
    const std::string steered = runs.create_run(request, "local")["run_id"];
    for (const char* stage : stages) {
      if (!reach(steered, stage)) continue;
      runs.pause_run(steered, "local");
      // The clock starts after pause_run returns and stops when the database row says paused. The
      // map entry starts at 0 and keeps the worst value over the iterations.
      paused[stage] = std::max(paused[stage], seconds_until([&] { return row_status(*app, steered) == "paused"; }));
      runs.resume_run(steered, "local");
      // Resuming is judged by the live record, unlike pausing and cancelling, which wait for the
      // stored row.
      resumed[stage] = std::max(resumed[stage], seconds_until([&] { return live_status(runs, steered) == "running"; }));
    }
    // Waits for the steered run to leave the live records, so that it does not share the machine
    // with the runs measured next.
    seconds_until([&] { return !runs.maps().has(steered); }, 600.0);
    // One run per stage is cancelled there.
    for (const char* stage : stages) {
      const std::string id = runs.create_run(request, "local")["run_id"];
      if (!reach(id, stage)) continue;
      runs.cancel_run(id, "local");
      cancelled[stage] = std::max(cancelled[stage], seconds_until([&] { return row_status(*app, id) == "cancelled"; }));
      seconds_until([&] { return !runs.maps().has(id); });
    }
  }
  for (const char* stage : stages) {
    // A stage that was never reached has no entry, and reading it here creates a 0, so 0 can mean
    // not measured.
    state.counters[std::string(stage) + "_pause_s"] = paused[stage];
    state.counters[std::string(stage) + "_resume_s"] = resumed[stage];
    state.counters[std::string(stage) + "_cancel_s"] = cancelled[stage];
  }
}
BENCHMARK(BM_RunControlDelay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
