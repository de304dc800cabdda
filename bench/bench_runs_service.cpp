// The default research run on the sample data set twice: by run_search directly, and through the
// runs service's executor, whose callbacks merge every progress step into the run's record, push
// every event and pass the checkpoint. Reports both wall times of the driver, their difference
// (`overhead_pct`, blurred by the machine's load), the share of the executor's driver time spent
// inside the service's callbacks (`callbacks_pct`), and the time from admission to the stored row.
//
//   ./dev bench --benchmark_filter=RunsService    (8 workers unless TORVIK_ENGINE_WORKERS says otherwise)
#include "engine/market/market.hpp"
#include "engine/records/search_config_fields.hpp"
#include "engine/run/driver.hpp"
#include "engine/workers/pool_factory.hpp"
#include "engine/workers/process_pool.hpp"
#include "service/core/database.hpp"
#include "service/runs/runs.hpp"
#include "service/web/web.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using namespace torvik;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTwoYearsOfMinutes = 104 * 5 * 23 * 60;

// The engine driver, timed, with the time spent inside the service's callbacks counted apart
// (the measure that the machine's load does not blur).
class TimedDriver final : public service::runs::RunDriver {
 public:
  TimedDriver(std::atomic<double>& seconds, std::atomic<double>& in_callbacks, std::atomic<long>& calls)
      : inner_(service::runs::engine_driver()), seconds_(seconds), in_callbacks_(in_callbacks), calls_(calls) {}
  json::Json run(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg, const BarView& minutes,
                 const search::RunCallbacks& callbacks) override {
    double spent = 0.0;
    long calls = 0;
    const auto timed = [&](auto&& call) {
      const auto start = Clock::now();
      call();
      spent += std::chrono::duration<double>(Clock::now() - start).count();
      ++calls;
    };
    search::RunCallbacks counted;
    counted.progress = [&](const search::Progress& p) { timed([&] { callbacks.progress(p); }); };
    counted.on_event = [&](const json::Json& e) { timed([&] { callbacks.on_event(e); }); };
    counted.cancel_check = [&] {
      bool cancelled = false;
      timed([&] { cancelled = callbacks.cancel_check(); });
      return cancelled;
    };
    const auto start = Clock::now();
    json::Json result = inner_->run(bars, info, cfg, minutes, counted);
    seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    in_callbacks_ = spent;
    calls_ = calls;
    return result;
  }

 private:
  std::unique_ptr<service::runs::RunDriver> inner_;
  std::atomic<double>& seconds_;
  std::atomic<double>& in_callbacks_;
  std::atomic<long>& calls_;
};

void BM_RunsServiceDefaultRun(benchmark::State& state) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  if (std::getenv("TORVIK_ENGINE_WORKERS") == nullptr) ::setenv("TORVIK_ENGINE_WORKERS", "8", 1);
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  const auto file = testing::write_price_file(dir.path() / "data" / "XAUUSD_M1.csv", {.rows = kTwoYearsOfMinutes},
                                              testing::PriceFileLayout::Mt5Export);
  auto [minutes, info] = market::load_csv(file);
  const BarTable bars = market::resample_ohlc(minutes, "M15");
  info.timeframe = "M15";

  std::atomic<double> driver_seconds{0.0}, callback_seconds{0.0};
  std::atomic<long> callback_calls{0};
  std::ostringstream warnings;
  auto app = service::web::load_service(
      {{"TORVIK_DATA_DIR", (dir.path() / "data").string()},
       {"TORVIK_RESULT_DIR", (dir.path() / "results").string()},
       {"TORVIK_DB_PATH", (dir.path() / "runs.sqlite3").string()}},
      dir.path() / "bin", warnings,
      {[&](service::web::App& a) { service::runs::install_runs(a, std::make_unique<TimedDriver>(driver_seconds, callback_seconds, callback_calls)); },
       [](service::web::App& a) {
         for (auto* r : a.router().all_routes()) {
           if (!r->handler) r->handler = service::web::not_implemented;
         }
       }});
  auto& runs = app->states().get<service::runs::RunsService>();

  // The same settings both ways: the engine's defaults, as a request.
  const SearchConfig defaults;
  json::Json body = json::Json{{"dataset", "XAUUSD_M1.csv"}, {"signal_timeframe", "M15"}};
  for (std::string_view name : service::runs::kRequestSettings) {
    body[std::string(name)] = field_value(defaults, *find_search_config_field(name));
  }
  json::Json errors = json::Json::array();
  const json::Json request = service::web::validate_model(app->model("RunRequest"), body, json::Json::array({"body"}), errors);
  if (!errors.empty()) {
    state.SkipWithError(errors.dump().c_str());
    return;
  }

  // The direct run takes the settings the executor builds from the request.
  const SearchConfig cfg = service::runs::search_config_for(request);
  const auto run_direct = [&] {
    const search::PoolFactory pools = workers::make_pool_factory();
    run::RunOptions options;
    options.execution_data = minutes.view();
    options.pools = &pools;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(run::run_search(bars.view(), info, cfg, options));
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const auto run_through_executor = [&] {
    const auto posted = Clock::now();
    const std::string id = runs.create_run(request, "local")["run_id"];
    for (;;) {
      const std::string status = service::db(app->config().DB_PATH, [&](service::DatabaseConnection& c) {
        return c.execute("SELECT status FROM runs WHERE id=?", {id})[0].text("status");
      });
      if (status != "queued" && status != "running") {
        if (status != "completed") state.SkipWithError(("the run ended " + status).c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double>(Clock::now() - posted).count();
  };

  double direct = 0.0, through = 0.0, admitted_to_stored = 0.0, in_callbacks = 0.0;
  long calls = 0;
  int round = 0;
  for (auto _ : state) {
    // Each way goes first in every other round, so neither gains from the other's warm caches.
    if (round++ % 2 == 0) {
      direct += run_direct();
      admitted_to_stored += run_through_executor();
    } else {
      admitted_to_stored += run_through_executor();
      direct += run_direct();
    }
    through += driver_seconds;
    in_callbacks += callback_seconds;
    calls += callback_calls;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["direct_s"] = direct / n;
  state.counters["executor_driver_s"] = through / n;
  state.counters["admitted_to_stored_s"] = admitted_to_stored / n;
  state.counters["overhead_pct"] = 100.0 * (through - direct) / direct;
  state.counters["callbacks_pct"] = 100.0 * in_callbacks / through;
  state.counters["callback_calls"] = static_cast<double>(calls) / n;
}
BENCHMARK(BM_RunsServiceDefaultRun)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
