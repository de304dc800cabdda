// Candidate details of a finished run on the sample data set (two years of generated minutes),
// with a 100-row bank of the default preset's strategies:
//   - Preparation: every rank prepared in the background, with one thread and with the
//     worker_budget threads; seconds and the process's peak memory.
//   - ParallelReads: 100 reads of distinct uncached ranks from 8 loopback clients; every reply,
//     the most builds at once against the pool, and the peak memory against the cache bound plus
//     the run's data.
//   - CacheHit: the latency of a cached detail over loopback for a large stored result.
//
//   ./dev bench --benchmark_filter=FinishedRuns
#include "engine/families/families.hpp"
#include "engine/run/result_parts.hpp"
#include "engine/workers/governor.hpp"
#include "service/core/database.hpp"
#include "service/core/schema.hpp"
#include "service/runs/runs.hpp"
#include "service/web/server.hpp"
#include "service/web/web.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace torvik;
using json::Json;
using Clock = std::chrono::steady_clock;

// 104 weeks of 5 days with 23 hours each, 717,600 minutes in all.
constexpr std::size_t kTwoYearsOfMinutes = 104 * 5 * 23 * 60;
// Besides sizing the bank, this is the number of cache entries the preparation waits for and the
// highest rank the parallel clients ask for, so the three stay in step.
constexpr int kBankRows = 100;

// The process's resident memory in MiB: the peak (VmHWM) or the current value (VmRSS).
double memory_mib(const char* field) {
  // The field is passed with its colon, as in "VmRSS:". The rest of the line is a padded number in
  // kB; stod skips the blanks and stops at the unit, so 2048 kB gives 2 MiB. An absent field gives
  // 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  }
  return 0.0;
}

// The engine's evaluations, counting the builds that run at once.
class CountedEvaluator final : public service::runs::CandidateEvaluator {
 public:
  // Wraps the engine's own evaluator and keeps references to the two counters, which therefore
  // have to outlive it; Rig declares them ahead of the app for that reason.
  CountedEvaluator(std::atomic<int>& running, std::atomic<int>& peak)
      : inner_(service::runs::engine_evaluator()), running_(running), peak_(peak) {}
  Json report(const BarView& b, const DatasetInfo& i, const SearchConfig& c, const Json& s, const BarView& m) override {
    // The incremented value includes this build, so a lone build counts as 1.
    const int now = ++running_;
    int seen = peak_.load();
    // Raises the peak without a lock. With a peak of 2 and now = 3 the exchange stores 3; if
    // another thread stored 4 first, the failed exchange reloads `seen` with 4 and the loop ends.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    Json out = inner_->report(b, i, c, s, m);
    --running_;
    return out;
  }
  // Passed through uncounted, so the peak covers full reports only.
  Json oos_metrics(const BarView& b, const DatasetInfo& i, const SearchConfig& c, const Json& s,
                   const BarView& m) override {
    return inner_->oos_metrics(b, i, c, s, m);
  }

 private:
  std::unique_ptr<service::runs::CandidateEvaluator> inner_;
  std::atomic<int>& running_;
  std::atomic<int>& peak_;
};

// The loaded service on loopback with one stored completed run; `padding` numbers per bank row
// make the stored result large.
struct Rig {
  // Members are destroyed in reverse order: the server goes before the app it serves, the app
  // before the counters its evaluator refers to, and the directory with the database last.
  testing::TempDir dir;
  std::atomic<int> running{0}, peak{0};
  std::unique_ptr<service::web::App> app;
  std::unique_ptr<service::web::HttpServer> server;
  std::string id;
  std::size_t stored_bytes = 0;

  // Writes the price file, loads the service on it, starts the server, and then puts a finished
  // run straight into the database, so no search has to run first. Everything here lies outside
  // the times the benchmarks set by hand.
  Rig(int workers, std::size_t padding = 0) {
    std::filesystem::create_directories(dir.path() / "data");
    testing::write_price_file(dir.path() / "data" / "XAUUSD_M1.csv", {.rows = kTwoYearsOfMinutes},
                              testing::PriceFileLayout::Mt5Export);
    std::ostringstream warnings;
    // The settings send data, results and database into the temporary directory, so each Rig
    // starts with no stored runs and an empty cache.
    app = service::web::load_service(
        {{"TORVIK_DATA_DIR", (dir.path() / "data").string()},
         {"TORVIK_RESULT_DIR", (dir.path() / "results").string()},
         {"TORVIK_DB_PATH", (dir.path() / "runs.sqlite3").string()}},
        dir.path() / "bin", warnings,
        {[&](service::web::App& a) {
           // The counting evaluator and the thread count are handed over when the runs service is
           // installed, so every build of this app passes through the counters.
           service::runs::RunsOptions options;
           options.finished.evaluator = std::make_unique<CountedEvaluator>(running, peak);
           options.finished.workers = workers;
           service::runs::install_runs(a, service::runs::engine_driver(), std::move(options));
         },
         [](service::web::App& a) {
           // Only the runs service is installed, so the remaining routes have no handler yet and
           // get a placeholder one. This installer comes after the first, since it fills just the
           // handlers still empty.
           for (auto* r : a.router().all_routes()) {
             if (!r->handler) r->handler = service::web::not_implemented;
           }
         }});
    server = std::make_unique<service::web::HttpServer>(*app, service::web::ServerOptions{});
    server->start();

    const std::vector<Json> specs = families::candidate_specs(Json{{"preset", "xauusd_auto"}});
    Json bank = Json::array();
    for (int k = 0; k < kBankRows; ++k) {
      // Ranks start at 1. The modulo reuses strategies when the preset yields fewer than 100: with
      // 40 specs, rank 41 repeats the strategy of rank 1.
      Json row{{"rank", k + 1}, {"strategy", specs[static_cast<std::size_t>(k) % specs.size()]}};
      // With a padding of 2000 the 100 rows carry 200,000 extra numbers, which enlarges the stored
      // result without adding candidates to evaluate.
      if (padding > 0) row["equity_sketch"] = std::vector<double>(padding, 1234.5678 + k);
      bank.push_back(std::move(row));
    }
    SearchConfig cfg;
    cfg.mc_iterations = 200;
    cfg.sizing_mode = "notional";  // as a run request has it
    id = service::runs::new_run_id();
    Json result{{"dataset", {{"name", "XAUUSD_M1.csv"}, {"timeframe", "M15"}}},
                {"run", {{"candidate_bank_size", kBankRows}}},
                {"candidate_leaderboard_oos", bank},
                {"selection_config", run::selection_config(cfg)},
                {"run_id", id},
                {"status", "completed"}};
    // Serialised once, so the size reported later is exactly that of the text inserted below.
    const std::string text = service::stored_json(result);
    stored_bytes = text.size();
    // The row is already marked completed, and its owner is the same "local" that the preparation
    // benchmark passes to run_saved.
    service::db(app->config().DB_PATH, [&](service::DatabaseConnection& c) {
      c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
                {id, std::string("2026-01-01T00:00:00Z"), std::string("XAUUSD_M1.csv"), std::string("completed"),
                 text, std::string("local")});
    });
  }
  // Stops serving while the app and the database are still there; the members go only afterwards.
  ~Rig() { server->stop(); }

  service::runs::FinishedRuns& finished() { return app->states().get<service::runs::RunsService>().finished(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    // A read of an uncached rank may wait behind other builds in the pool, so the limit is ten
    // minutes.
    c.set_read_timeout(600, 0);
    return c;
  }
};

void BM_FinishedRunsPreparation(benchmark::State& state) {
  // The argument 0 stands for the worker budget, which is known only at run time and so cannot be
  // written into the registration.
  const int workers = state.range(0) == 0 ? workers::worker_budget() : static_cast<int>(state.range(0));
  for (auto _ : state) {
    Rig rig(workers);
    const auto start = Clock::now();
    // The run was inserted directly into the database, so the notice that it was saved is given by
    // hand; this starts the background preparation.
    rig.finished().run_saved(rig.id, "local");
    // The wait ends when all 100 details are in the cache together, so the cache has to be large
    // enough for them. Polling every 5 ms adds about that much to the result at most, little
    // against a time in seconds.
    while (rig.finished().cache().entries() < static_cast<std::size_t>(kBankRows)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Hands the measured span to the library, which leaves the building of the Rig out; it works
    // together with UseManualTime in the registration.
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    state.counters["workers"] = workers;
    state.counters["peak_builds"] = rig.peak.load();
    state.counters["peak_rss_mib"] = memory_mib("VmHWM:");
  }
}
BENCHMARK(BM_FinishedRunsPreparation)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FinishedRunsParallelReads(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(workers::worker_budget());
    // Taken once the service and its data are loaded, so the growth reported below belongs to the
    // reads. No run_saved call is made here, which leaves the ranks to be built on request.
    const double before = memory_mib("VmRSS:");
    std::atomic<int> next{0}, answered{0};
    std::atomic<double> peak_rss{0.0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        auto client = rig.client();
        // The shared counter gives each rank to exactly one client. After rank 100 each of the 8
        // threads draws one number too many and stops, leaving the counter at 108.
        for (int rank = ++next; rank <= kBankRows; rank = ++next) {
          const auto r = client.Get("/api/runs/" + rig.id + "/candidates/" + std::to_string(rank));
          if (r && r->status == 200) ++answered;
          // Samples the current size after each reply, because the kernel's own peak would still
          // hold the maximum of benchmarks run earlier in this process. The exchange loop keeps
          // the largest sample of all threads.
          double seen = peak_rss.load(), now = memory_mib("VmRSS:");
          while (now > seen && !peak_rss.compare_exchange_weak(seen, now)) {
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["answered"] = answered.load();
    state.counters["pool"] = rig.finished().pool().workers();
    state.counters["peak_builds"] = rig.peak.load();
    state.counters["cache_mib"] = static_cast<double>(rig.finished().cache().bytes()) / (1 << 20);
    state.counters["cache_bound_mib"] = static_cast<double>(rig.finished().cache().capacity()) / (1 << 20);
    state.counters["rss_growth_mib"] = peak_rss.load() - before;
    if (answered.load() != kBankRows) state.SkipWithError("not every read was answered");
    // The peak counts builds across all 8 clients, so this checks that concurrent requests share
    // the pool's limit and do not build on threads of their own.
    if (rig.peak.load() > rig.finished().pool().workers()) state.SkipWithError("more builds than the pool's threads");
  }
}
BENCHMARK(BM_FinishedRunsParallelReads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FinishedRunsCacheHit(benchmark::State& state) {
  // The argument is the padding per bank row: 0 gives a small stored result, 2000 a large one, so
  // the two cases show whether a hit depends on the size of the stored text.
  Rig rig(workers::worker_budget(), static_cast<std::size_t>(state.range(0)));
  auto client = rig.client();
  const std::string path = "/api/runs/" + rig.id + "/candidates/1";
  // This read builds the detail and fills the cache, so the loop measures repeated reads of the
  // same rank.
  const auto first = client.Get(path);
  if (!first || first->status != 200) {
    state.SkipWithError(("the first read failed: " + (first ? first->body.substr(0, 300) : std::string("no reply"))).c_str());
    return;
  }
  const int built = rig.peak.load();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto r = client.Get(path);
    // A missing reply counts as 0 bytes, and the last iteration's size is the one reported.
    bytes = r ? r->body.size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["stored_kib"] = static_cast<double>(rig.stored_bytes) / 1024.0;
  state.counters["reply_kib"] = static_cast<double>(bytes) / 1024.0;
  if (rig.peak.load() != built) state.SkipWithError("a hit evaluated");
}
BENCHMARK(BM_FinishedRunsCacheHit)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
