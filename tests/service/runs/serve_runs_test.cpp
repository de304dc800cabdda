// Research runs through the real program: `torvik-quarn serve` on a loopback port with the
// engine's run_search, price files from the generator and a configuration that completes in
// seconds.
#include "service/core/database.hpp"
#include "tests/service/runs/fixtures.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/serve_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace torvik::service::runs::testing {
namespace {

// Used twice over: as the file's name in the data folder and as the `dataset` value that requests
// post and the list and stored result must give back.
constexpr const char* kMinutes = "XAUUSD_M1.csv";

// A small real search: one island, one bred generation, the fewest Monte Carlo paths and folds.
Json quick_body(const std::string& dataset = kMinutes) {
  // 100 paths and 2 folds sit on the lower bounds: the table of bounds below sees 99 and 1
  // refused.
  return Json{{"dataset", dataset}, {"genetic_islands", 1}, {"genetic_generations", 1}, {"mc_iterations", 100},
              {"wfo_folds", 2},     {"min_is_trades", 10}};
}

// The program with its folders in `root`, so that a second start finds what the first left.
struct Program {
  // Tests declare the TempDir before the Program, so the process handle is destroyed before the
  // owner of this folder.
  fs::path root;
  // Optional, because the price files are written before the first start, and because a test can
  // drop the process and start another in the same object.
  std::optional<torvik::testing::ServeProcess> serve;

  // The minute file stands for both price files: when it is there neither is written again, so a
  // further Program on the same folder keeps its data. The files are in place before the service
  // starts.
  explicit Program(const fs::path& folder) : root(folder) {
    if (!fs::exists(data() / kMinutes)) {
      fs::create_directories(data());
      torvik::testing::PriceGeneratorOptions minutes{.rows = 20'000};
      torvik::testing::write_price_file(data() / kMinutes, minutes, torvik::testing::PriceFileLayout::PlainCsv);
      // A dataset that is found by name but is refused for its bars, 15 minutes apart; the last
      // case of the bounds table needs it.
      write_file(data() / "XAUUSD_M15.csv", bars_csv(600, 15));
    }
    start();
  }
  // Passes the same three paths at each call, so a new process opens the database and results of
  // the one before. The single engine worker matters too: it keeps a second run queued while the
  // first executes, which the restart test relies on.
  void start() {
    serve.emplace(TORVIK_QUARN_EXE, std::map<std::string, std::string>{{"TORVIK_DATA_DIR", data().string()},
                                                                       {"TORVIK_RESULT_DIR", results().string()},
                                                                       {"TORVIK_DB_PATH", db_path().string()},
                                                                       {"TORVIK_ENGINE_WORKERS", "1"}});
  }
  fs::path data() const { return root / "data"; }
  fs::path results() const { return root / "results"; }
  fs::path db_path() const { return root / "runs.sqlite3"; }

  // The three request helpers go through `serve`, so they may not be called between
  // `serve.reset()` and the next `start()`.
  Reply post(const Json& body) const { return to_reply(serve->client().Post("/api/runs", body.dump(), "application/json")); }
  Reply get(const std::string& path) const { return to_reply(serve->client().Get(path)); }
  Reply del(const std::string& path) const { return to_reply(serve->client().Delete(path)); }

  // Reads the database file directly and not through the service, so it also works after the
  // process has stopped. An unknown id gives an empty vector; callers that take `[0]` must know
  // that the row exists.
  std::vector<Row> row(const std::string& id) const {
    return db(db_path(), [&](DatabaseConnection& c) { return c.execute("SELECT * FROM runs WHERE id=?", {id}); });
  }
  // Polls the detail until the run has left the active states.
  Json finished(const std::string& id, std::chrono::seconds limit = 120s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const Reply r = get("/api/runs/" + id);
      // A reply whose body is no JSON object counts as "not finished yet", because `value()` would
      // throw on it. Polling then goes on until the limit.
      const std::string status = r.body.is_object() ? r.body.value("status", "") : "";
      if (status == "completed" || status == "failed" || status == "cancelled") return r.body;
      std::this_thread::sleep_for(50ms);
    }
    // ADD_FAILURE records the failure but does not leave the function, so the caller still gets a
    // value, a null, when the time runs out.
    ADD_FAILURE() << "run " << id << " did not finish";
    return nullptr;
  }
};

// Posts each case over a body that names a dataset that does not exist, so even an accepted body
// ends in 404 and no run starts. A seed of 4294967295 passes the model and gets the 404, while
// 4294967296 stops earlier with 422 and the field `mc_seed`.
TEST(ServedRunCreation, EachMemberAtAndPastItsBoundsAndTheOrderOfChecks) {
  torvik::testing::TempDir dir;
  Program program(dir.path());
  // A body the model accepts reaches the dataset lookup: 404 for a dataset that is not there.
  constexpr int kAccepted = 404;
  // A case without `detail` checks the status alone. Otherwise the shape of the reply decides how
  // `detail` is read: as a field name for a list of errors, as the whole message for a plain text.
  struct Case {
    const char* body;  // members over a body naming a missing dataset
    int status;
    const char* detail = nullptr;  // the text, or the first error's field
  };
  // Most bounds come as a pair, the last value taken and the first one refused, such as 75 and 74
  // for `genetic_population`. Each case breaks at most one member, so the first error in the reply
  // is the one meant.
  const Case cases[] = {
      {R"({})", kAccepted, "Dataset not found"},
      {R"({"genetic_population": 74})", 422, "genetic_population"},
      {R"({"genetic_population": 75})", kAccepted},
      {R"({"genetic_population": 150})", kAccepted},
      {R"({"genetic_population": 151})", 422, "genetic_population"},
      {R"({"mc_seed": 0})", kAccepted},
      {R"({"mc_seed": -1})", 422, "mc_seed"},
      {R"({"mc_seed": 4294967295})", kAccepted},
      {R"({"mc_seed": 4294967296})", 422, "mc_seed"},
      {R"({"is_fraction": 0.5})", kAccepted},
      {R"({"is_fraction": 0.49})", 422, "is_fraction"},
      {R"({"is_fraction": 0.9})", kAccepted},
      {R"({"is_fraction": 0.91})", 422, "is_fraction"},
      {R"({"mc_iterations": 99})", 422, "mc_iterations"},
      {R"({"mc_iterations": 100000})", kAccepted},
      {R"({"mc_iterations": 100001})", 422, "mc_iterations"},
      {R"({"wfo_folds": 1})", 422, "wfo_folds"},
      {R"({"wfo_folds": 8})", kAccepted},
      {R"({"swap_points": -100000})", kAccepted},
      {R"({"swap_points": -100000.5})", 422, "swap_points"},
      // Exclusive lower bounds, and nulls only where a member allows them.
      {R"({"point_size": 0})", 422, "point_size"},
      {R"({"point_size": null})", kAccepted},
      {R"({"point_size": 0.00001})", kAccepted},
      {R"({"point_size": 1000.5})", 422, "point_size"},
      {R"({"risk_per_trade_pct": 0})", 422, "risk_per_trade_pct"},
      {R"({"risk_per_trade_pct": 10})", kAccepted},
      {R"({"account_balance": 0})", 422, "account_balance"},
      {R"({"take_profit_points": null, "exit_unit_size": null})", kAccepted},
      {R"({"friday_flat_hour": null})", kAccepted},
      {R"({"friday_flat_hour": 23})", kAccepted},
      {R"({"friday_flat_hour": 24})", 422, "friday_flat_hour"},
      {R"({"mc_seed": null})", 422, "mc_seed"},
      {R"({"trailing_stop": null})", 422, "trailing_stop"},
      // Strict types: integers only for integer members, true and false only for booleans.
      {R"({"mc_iterations": 500.0})", 422, "mc_iterations"},
      {R"({"mc_iterations": "500"})", 422, "mc_iterations"},
      {R"({"commission_bps": 1})", kAccepted},
      {R"({"no_grid": "true"})", 422, "no_grid"},
      {R"({"no_grid": 1})", 422, "no_grid"},
      {R"({"candidate_space": []})", 422, "candidate_space"},
      {R"({"dataset": 12})", 422, "dataset"},
      {R"({"dataset": "ab"})", 422, "dataset"},
      // Patterns.
      {R"({"signal_timeframe": "M5"})", kAccepted},
      {R"({"signal_timeframe": "m15"})", 422, "signal_timeframe"},
      {R"({"signal_timeframe": "M2"})", 422, "signal_timeframe"},
      {R"({"session_filter": "london,new_york,asia"})", kAccepted},
      {R"({"session_filter": "london,asia,london,asia"})", 422, "session_filter"},
      {R"({"session_filter": ""})", 422, "session_filter"},
      {R"({"data_timezone": "Europe/Paris"})", 422, "data_timezone"},
      {R"({"sizing_mode": "fixed_lot"})", kAccepted},
      {R"({"exit_mode": "trailing"})", 422, "exit_mode"},
      {R"({"an_unknown_member": {"x": 1}})", kAccepted},
      // The order of checks: the candidate space before the dataset, the name before the file,
      // the file before its bars.
      {R"({"candidate_space": {"preset": "no_such_preset"}})", 422, "Unknown research preset"},
      {R"({"candidate_space": {"preset": ""}})", kAccepted},
      {R"({"dataset": "../XAUUSD_M1.csv"})", 400, "Invalid dataset name"},
      {R"({"dataset": "XAUUSD_M15.csv"})", 422,
       "Select an M1 OHLC dataset for the chosen instrument; strategy signals can run on M1, M15, or H1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Json body = Json{{"dataset", "MISSING_M1.csv"}};
    // `update` replaces members of the same name, so a case can also set its own dataset. It
    // stores a null as a value, where a merge patch would remove the member, and so the null cases
    // reach the server as nulls.
    body.update(Json::parse(c.body));
    const Reply r = program.post(body);
    ASSERT_EQ(r.status, c.status) << r.text;
    if (!c.detail) continue;
    // Errors of the model arrive as an array with a location per error, for example `["body",
    // "mc_seed"]`. Errors from the later checks, such as an unknown preset or dataset, arrive as
    // one string.
    if (r.body["detail"].is_array()) {
      EXPECT_EQ(r.body["detail"][0]["loc"], (Json{"body", c.detail})) << r.text;
    } else {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // An explicit object, because a default Json would be sent as `null` and not as `{}`.
  Json missing = Json::object();
  EXPECT_EQ(program.post(missing).body["detail"][0]["loc"], (Json{"body", "dataset"}));
  // 196 letters and the four of `.csv` make 200 characters, the longest name accepted; one more
  // makes 201 and is refused.
  const std::string longest = std::string(196, 'x') + ".csv";
  EXPECT_EQ(program.post(Json{{"dataset", longest}}).status, kAccepted);
  EXPECT_EQ(program.post(Json{{"dataset", longest + "x"}}).status, 422);
  // Nothing above was admitted.
  EXPECT_TRUE(program.get("/api/runs").body["items"].empty());
}

// Follows one run through the places that hold it and compares them with each other: the creation
// reply, the database row, the detail, the file on disk, the list and the download. After the
// delete it checks that the detail, the download, the file and the list entry are gone.
TEST(ServedRuns, ARunToCompletionIsStoredListedDownloadedAndDeleted) {
  torvik::testing::TempDir dir;
  Program program(dir.path());
  const Reply created = program.post(quick_body());
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["run_id"];
  EXPECT_EQ(created.body, (Json{{"run_id", id},
                                {"status", "queued"},
                                {"progress", {{"phase", "queued"}, {"percent", 0}, {"message", "Waiting for local worker"}}}}));
  const auto first = program.row(id);
  ASSERT_EQ(first.size(), 1u);
  // The worker runs alongside the test and may have completed the run before this read. The row
  // then holds the result in place of the creation reply, so the comparison applies only before
  // that.
  if (first[0].text("status") != "completed") {
    EXPECT_EQ(json::parse(first[0].text("result_json")), created.body);
  }

  const Json detail = program.finished(id);
  // Ends the test here for a run that did not complete, since the checks below read members that
  // only a result has.
  ASSERT_EQ(detail["status"], "completed") << detail.dump();
  const auto row = program.row(id);
  const Json stored = json::parse(row[0].text("result_json"));
  EXPECT_EQ(stored, detail);
  const Json file = json::parse(read_file(program.results() / (id + ".json")));
  // Compares parsed values, so the indentation of the file plays no part here; the download check
  // further down compares the exact bytes.
  EXPECT_EQ(file, stored);
  // The four keys the service adds come last.
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  // Guards the `keys.end() - 4` in the next check, which needs at least four keys.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"run_id", "created_at_utc", "status", "progress"}));
  EXPECT_EQ(stored["run_id"], id);
  EXPECT_EQ(stored["created_at_utc"], row[0].text("created_at"));
  EXPECT_EQ(stored["progress"], (Json{{"phase", "complete"}, {"percent", 100}, {"message", "Research pipeline completed"}}));
  // The input holds M1 bars and `quick_body` names no signal timeframe, so M15 is what the service
  // reports when the request leaves it open.
  EXPECT_EQ(stored["dataset"]["timeframe"], "M15");
  EXPECT_EQ(stored["dataset"]["source"], kMinutes);  // the dataset's name, not the server's path
  // Searches the raw text and not one member, so a server path would be found at any depth of the
  // result.
  EXPECT_EQ(row[0].text("result_json").find(program.root.string()), std::string::npos);

  const Json items = program.get("/api/runs").body["items"];
  ASSERT_EQ(items.size(), 1u);
  // Compares the whole item, so an extra member in the list would fail too. The family and the
  // return must be the ones in the stored result.
  EXPECT_EQ(items[0], (Json{{"id", id},
                            {"created_at", row[0].text("created_at")},
                            {"dataset", kMinutes},
                            {"status", "completed"},
                            {"family", stored["selected_strategy"]["family"]},
                            {"oos_return", stored["oos_metrics"]["net_return_pct"]}}));

  const Reply download = program.get("/api/runs/" + id + "/download");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.content_type, "application/json");
  EXPECT_EQ(download.disposition, "attachment; filename=\"torvik-quarn-run-" + id + ".json\"");
  EXPECT_EQ(download.text, read_file(program.results() / (id + ".json")));
  EXPECT_NE(download.text.find("\n  \""), std::string::npos);  // the indented file as it lies on disk

  EXPECT_EQ(program.del("/api/runs/" + id).body, (Json{{"deleted", true}, {"run_id", id}}));
  for (const std::string& path : {"/api/runs/" + id, "/api/runs/" + id + "/download"}) {
    EXPECT_EQ(program.get(path).status, 404) << path;
  }
  // A second delete answers 404 and does not report success again.
  EXPECT_EQ(program.del("/api/runs/" + id).status, 404);
  EXPECT_FALSE(fs::exists(program.results() / (id + ".json")));
  EXPECT_TRUE(program.get("/api/runs").body["items"].empty());
}

// A run the engine refuses for its settings (a lot too large for the account at the stop) is
// admitted, fails with the engine's own text and leaves no file.
TEST(ServedRuns, ASettingsErrorOfTheEngineFailsTheRun) {
  torvik::testing::TempDir dir;
  Program program(dir.path());
  Json body = quick_body();
  // A stop of 10000 pips against a balance of 100 makes the fixed lot too large. Both values pass
  // the model, so the refusal can only show up once the run executes.
  body.update(Json{{"sizing_mode", "fixed_lot"}, {"exit_mode", "fixed_sl_tp"}, {"stop_loss_pips", 10000.0},
                   {"account_balance", 100.0}});
  const Reply created = program.post(body);
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["run_id"];
  const Json detail = program.finished(id);
  EXPECT_EQ(detail["status"], "failed");
  const std::string error = detail.value("error", "");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(program.root.string()), std::string::npos) << error;
  EXPECT_EQ(detail["progress"]["phase"], "failed");
  EXPECT_EQ(detail["progress"]["message"], error);
  // The run itself is still there, so the text speaks of the artifact; an unknown run gets "Run
  // not found" instead.
  EXPECT_EQ(program.get("/api/runs/" + id + "/download").body["detail"], "Run artifact not found");
  EXPECT_EQ(temporaries_in(program.results()), 0);
  // A failed run can be deleted although it has no result file.
  EXPECT_EQ(program.del("/api/runs/" + id).status, 200);
}

// Killed, or stopped by SIGTERM (which stops the executing run at its next checkpoint without
// recording it as cancelled by the user), the service leaves one run executing and one waiting:
// the next start runs the waiting one and gives the other the interrupted record.
TEST(ServedRuns, AStoppedServiceQueuesTheWaitingRunAgainAndFailsTheExecutingOne) {
  // Each signal gets its own folder and service, so nothing carries over from the first round to
  // the second.
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    torvik::testing::TempDir dir;
    Program program(dir.path());
    Json longer = quick_body();
    // Thirty generations on four islands keep the run executing long enough to be stopped midway,
    // while the quick run waits behind it for the only worker.
    longer["genetic_generations"] = 30;
    longer["genetic_islands"] = 4;
    const std::string executing = program.post(longer).body["run_id"];
    const std::string waiting = program.post(quick_body()).body["run_id"];
    // Stops the test on a malformed id before the `row(...)[0]` reads below, which need a row to
    // exist.
    ASSERT_EQ(executing.size(), 32u);
    ASSERT_EQ(waiting.size(), 32u);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (program.row(executing)[0].text("status") != "running" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    // The loop above also ends when its 30 seconds run out, so the state is asserted again. The
    // rest of the test needs exactly this start: one run running, one queued.
    ASSERT_EQ(program.row(executing)[0].text("status"), "running");
    ASSERT_EQ(program.row(waiting)[0].text("status"), "queued");
    if (signal == SIGKILL) {
      ::kill(program.serve->pid(), SIGKILL);
    } else {
      // An orderly stop exits with 0 and leaves both rows as they were. The next start therefore
      // finds the same states as after a SIGKILL, which gives the process no chance to write
      // anything.
      EXPECT_EQ(program.serve->stop(), 0);
      EXPECT_EQ(program.row(executing)[0].text("status"), "running");
      EXPECT_EQ(program.row(waiting)[0].text("status"), "queued");
    }
    program.serve.reset();

    program.start();
    // Nothing is posted after the restart, so the waiting run can only complete from its stored
    // row.
    const Json waited = program.finished(waiting);
    EXPECT_EQ(waited["status"], "completed") << waited.dump();
    EXPECT_EQ(waited["created_at_utc"], program.row(waiting)[0].text("created_at"));
    // Compares the whole body: the interrupted record takes the place of the creation reply, and
    // its percent is 0 whatever the run had reached.
    EXPECT_EQ(program.get("/api/runs/" + executing).body,
              (Json{{"run_id", executing},
                    {"status", "failed"},
                    {"error", "Worker stopped before the run completed; start a new reproducible run."},
                    {"progress", {{"phase", "failed"}, {"percent", 0}, {"message", "Worker stopped before completion"}}}}));
    EXPECT_EQ(program.get("/api/runs/" + waiting + "/download").status, 200);
    // The interrupted run has a detail but no result file, so its download is 404 while that of
    // the waiting run succeeds.
    EXPECT_EQ(program.get("/api/runs/" + executing + "/download").status, 404);
  }
}

}  // namespace
}  // namespace torvik::service::runs::testing
