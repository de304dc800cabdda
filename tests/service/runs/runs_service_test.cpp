// The runs service in this process with the scripted driver: progress, settings, admission,
// outcomes, saved runs and the result files.
#include "engine/records/search_config_fields.hpp"
#include "service/core/schema.hpp"
#include "service/runs/run_request.hpp"
#include "service/runs/run_store.hpp"
#include "tests/service/runs/in_process.hpp"

#include <unistd.h>

#include <atomic>
#include <set>

namespace torvik::service::runs::testing {
namespace {

// ASSERT_ macros need a function returning void, so a refused post is recorded with EXPECT_EQ and
// the reply's text, and the test carries on. The returned id is then empty when the reply has no
// run_id. Tests that expect a refusal call post themselves.
std::string started_run(ScriptedService& s, const Json& body = run_body(), const std::string& owner = "local") {
  const Reply r = s.post(body, owner);
  EXPECT_EQ(r.status, 200) << r.text;
  return r.body.value("run_id", "");
}

// The driver reports a stage and then stops at an observe step, where the live record is copied.
// The copies are compared after the run has ended, so the checks do not run on the thread that
// executes the script.
TEST(RunProgress, PercentOfEachStageAndTheMergeOrderOfTheRecord) {
  ScriptedService s;
  struct Case {
    const char* stage;
    std::int64_t current, total;
    Json percent;  // a real, or a whole number for a stage of constant weight
  };
  // The is_search values fit 5 + 45 * current / total: 50 of 100 gives 27.5, 1 of 3 gives 20.0,
  // and a total of 0 gives the 5.0 the stage starts at. The oos_ranking values fit 50 + 25 *
  // current / total: 1 of 4 is 56.25, an exact tie that goes to 56.2. For population_init, 9 of 2
  // still gives 4. An unknown stage name gets the same 88.0 as validation.
  const Case cases[] = {
      {"is_search", 0, 0, 5.0},     {"is_search", 50, 100, 27.5},  {"is_search", 1, 3, 20.0},
      {"population_init", 9, 2, 4}, {"monte_carlo", 1, 2, 79},     {"wfo_anchored", 1, 2, 85.0},
      {"validation", 2, 4, 88.0},   {"a_new_stage", 2, 4, 88.0},   {"oos_ranking", 1, 4, 56.2},
      {"oos_ranking", 3, 8, 59.4},  // 59.375 rounds to the nearest tenth of its exact value
  };
  std::string id;
  std::vector<Json> seen;
  // The hold has to be the first step. The observer reads id by reference, and id is assigned only
  // when the post returns, so without the hold a report could be observed while id is still empty.
  s.script->steps.push_back(hold());
  for (const Case& c : cases) {
    s.script->steps.push_back(report(c.stage, c.current, c.total));
    s.script->steps.push_back(observe());
  }
  // A detail's members go last and override a key of the same name.
  s.script->steps.push_back(report("is_search", 2, 4, Json{{"phase", "island 2"}, {"best", 1.5}}));
  // This observe gives one snapshot more than there are cases, hence the + 1 in the size check
  // below.
  s.script->steps.push_back(observe());
  s.script->on_observe = [&] { seen.push_back(s.runs().maps().progress(id)->snapshot()); };
  id = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  // Executing, the detail answers the live record only.
  const Json live = s.get("/api/runs/" + id).body;
  // The three members are run_id, status and progress. The percent of 3 is what the record shows
  // before the script has reported a stage.
  EXPECT_EQ(live["status"], "running");
  EXPECT_EQ(live.size(), 3u);
  EXPECT_EQ(live["progress"]["percent"], 3);
  s.script->release();
  EXPECT_EQ(s.finished(id)["status"], "completed");

  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].stage) + " " + std::to_string(cases[i].current));
    // Strict comparison also tells a whole number from a real, so 4 and 79 must not arrive as 4.0
    // and 79.0, which a plain == would let pass.
    EXPECT_TRUE(json::strictly_equal(seen[i]["percent"], cases[i].percent)) << seen[i]["percent"];
    EXPECT_EQ(seen[i]["phase"], cases[i].stage);
    EXPECT_EQ(seen[i]["current"], cases[i].current);
  }
  // The last report carries a detail with phase and best. The overridden phase keeps its first
  // place in the key order and only its value changes to "island 2", while the new key best is
  // appended after total. The percent is still worked out from the stage is_search: 5 + 45 * 2 / 4
  // = 27.5.
  const Json& last = seen.back();
  std::vector<std::string> keys;
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "percent", "message", "created_at_utc", "updated_at", "current",
                                            "total", "best"}));
  EXPECT_EQ(last["phase"], "island 2");
  EXPECT_EQ(last["percent"], 27.5);
}

// Two loops cover the whole of kSearchConfigFields: names in kRequestSettings must carry the value
// of the body, and the remaining fields must equal a default SearchConfig. A new request setting
// therefore needs a non-default value in this body, or the first loop fails.
TEST(RunSettings, TheThirtyEightFieldsComeFromTheRequest) {
  ScriptedService s;
  // Every setting away from its default, within its bounds.
  const Json body = Json::parse(R"({"dataset": "XAUUSD_M1.csv", "signal_timeframe": "M5", "is_fraction": 0.6,
    "commission_bps": 2.5, "slippage_points": 4, "spread_multiplier": 1.5, "point_size": 0.01, "mc_iterations": 250,
    "mc_seed": 4294967295, "mc_extra_slippage_points": 1.25, "wfo_folds": 3, "min_is_trades": 11, "max_is_trades": 90,
    "trailing_stop": true, "no_grid": false, "no_martingale": false, "candidate_space": {"preset": "xauusd_auto", "x": 1},
    "genetic_islands": 2, "genetic_population": 80, "genetic_crossover_rate": 0.5, "genetic_generations": 3,
    "exit_mode": "fixed_sl_tp", "stop_loss_pips": 12.5, "exit_unit_size": 0.1, "reward_risk": 1.5,
    "take_profit_points": 40, "swap_points": -2.5, "swap_free": true, "weekend_off": true, "session_filter": "london,asia",
    "data_timezone": "Europe/London", "skip_friday": true, "skip_monday_open": true, "friday_flat_hour": 20,
    "swap_triple_weekday": 2, "sizing_mode": "risk_percent", "risk_per_trade_pct": 1.5, "fixed_lot_size": 0.2,
    "account_balance": 7000, "contract_size_oz": 50, "not_a_member": [1, 2]})");
  // The body also holds not_a_member, so this post shows that a member the request does not know
  // is accepted rather than refused.
  const std::string id = started_run(s, body);
  EXPECT_EQ(s.finished(id)["status"], "completed");
  ASSERT_EQ(s.script->configs.size(), 1u);
  const SearchConfig& cfg = s.script->configs[0];
  const SearchConfig defaults;
  for (std::string_view name : kRequestSettings) {
    SCOPED_TRACE(std::string(name));
    const SearchConfigField& field = *find_search_config_field(name);
    EXPECT_EQ(field_value(cfg, field), body.at(std::string(name)));
    // Without this check a setting that never reaches the config would go unnoticed whenever the
    // body happened to repeat its default.
    EXPECT_NE(field_value(cfg, field), field_value(defaults, field));
  }
  // The driver is handed the timeframe separately from the config, so it is checked on its own.
  EXPECT_EQ(s.script->timeframes[0], "M5");
  // The other fields keep their defaults.
  for (const SearchConfigField& field : kSearchConfigFields) {
    if (std::find(kRequestSettings.begin(), kRequestSettings.end(), field.name) != kRequestSettings.end()) continue;
    EXPECT_EQ(field_value(cfg, field), field_value(defaults, field)) << field.name;
  }
}

// A preset that is missing, an empty string or false is replaced by xauusd_auto, and the other
// members are passed on as they came.
TEST(RunCreation, TheCandidateSpaceGetsItsPresetInPlace) {
  ScriptedService s;
  struct Case {
    const char* space;
    const char* executed;
  } cases[] = {
      {R"({})", R"({"preset": "xauusd_auto"})"},
      {R"({"preset": "", "x": [1]})", R"({"preset": "xauusd_auto", "x": [1]})"},
      {R"({"x": {"y": 2}, "preset": false})", R"({"x": {"y": 2}, "preset": "xauusd_auto"})"},
  };
  for (const auto& c : cases) {
    Json body = run_body();
    body["candidate_space"] = Json::parse(c.space);
    const std::string id = started_run(s, body);
    EXPECT_EQ(s.finished(id)["status"], "completed");
    const Json expected = Json::parse(c.executed);
    // Comparing the dumped texts makes key order count: in the third case preset has to stay
    // behind x, where the request put it. Each run is finished before the next is posted, so
    // back() is the config of this case.
    EXPECT_EQ(s.script->configs.back().candidate_space.dump(), expected.dump()) << c.space;
  }
}

// The hold keeps admitted runs unfinished, so they go on counting against the limits of two per
// owner and five overall.
TEST(RunAdmission, LimitsPerOwnerAndOverallAndNothingKeptOfARefusal) {
  ScriptedService s;
  s.script->steps = {hold()};
  std::vector<std::string> admitted;
  struct Case {
    const char* owner;
    // The third post of a@x breaks the owner's limit. With two runs of a@x, two of b@x and one of
    // c@x the total is five, so d@x is refused without having a run, and so is c@x although it has
    // only one.
    int status;
  } cases[] = {{"a@x", 200}, {"a@x", 200}, {"a@x", 429}, {"b@x", 200}, {"b@x", 200}, {"c@x", 200}, {"d@x", 429}, {"c@x", 429}};
  for (const auto& c : cases) {
    const Reply r = s.post(run_body(), c.owner);
    EXPECT_EQ(r.status, c.status) << c.owner << " " << r.text;
    if (r.status == 200) admitted.push_back(r.body["run_id"]);
    if (r.status == 429) {
      EXPECT_EQ(r.body["detail"], kQueueFull);
    }
  }
  // Eight posts leave five rows: a refused run must not stay in the table.
  const auto rows = db(s.db_path(), [](DatabaseConnection& c) { return c.execute("SELECT id FROM runs"); });
  EXPECT_EQ(rows.size(), 5u);
  // A full queue answers before the file is read: a file the loader refuses still gets 429.
  write_file(s.data() / "BROKEN_M1.csv", "not,a,price\nfile\n");
  EXPECT_EQ(s.post(run_body("BROKEN_M1.csv"), "e@x").status, 429);
  for (const auto& id : admitted) EXPECT_TRUE(s.runs().maps().has(id));
  s.script->release();
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    // The index leads from an admitted run back to a case with its owner: runs 0 and 1 belong to
    // a@x (case 0), runs 2 and 3 to b@x (case 3), run 4 to c@x (case 5). It depends on the order
    // of the cases, so changing them means changing this too.
    EXPECT_EQ(s.finished(admitted[i], cases[i < 2 ? 0 : i < 4 ? 3 : 5].owner)["status"], "completed");
  }
  EXPECT_EQ(s.post(run_body(), "d@x").status, 200);  // room again
  // The same file that got 429 from the full queue gets 422 now that there is room, because this
  // time it is read.
  EXPECT_EQ(s.post(run_body("BROKEN_M1.csv"), "e@x").status, 422);
}

// Checking the limits and adding the run must act as one step. If two requests could both see four
// active runs, more than five would be admitted in some round, and twenty rounds give such an
// overlap many chances to show.
TEST(RunAdmission, ParallelPostsAdmitExactlyWhatTheLimitsAllow) {
  ScriptedService s;
  s.script->steps = {hold()};
  const char* owners[] = {"a@x", "b@x", "c@x"};
  for (int round = 0; round < 20; ++round) {
    // The previous round released the hold; setting this back makes the runs of the new round stop
    // at it again, so none finishes and frees a place while posts are still coming in.
    s.script->released = false;
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::string> ids;
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; ++client) {
      clients.emplace_back([&, client] {
        // Each thread has a client of its own; only statuses and ids are shared, and the mutex
        // guards those.
        auto c = s.served->client();
        for (int i = 0; i < 5; ++i) {
          // The 40 posts are spread as 14, 13 and 13 over three owners. Two runs per owner would
          // allow six, so the overall limit of five decides, whichever owners get in first.
          const std::string owner = owners[(client * 5 + i) % 3];
          const Reply r = to_reply(c->Post("/api/runs", s.as(owner), run_body().dump(), "application/json"));
          std::lock_guard lock(mutex);
          ++statuses[r.status];
          if (r.status == 200) ids.push_back(r.body["run_id"]);
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses[200], 5) << "round " << round;
    EXPECT_EQ(statuses[429], 35) << "round " << round;
    // Two distinct statuses means that not one request ended in anything but 200 or 429, such as a
    // server error from a busy database.
    EXPECT_EQ(statuses.size(), 2u);
    const auto active = db(s.db_path(), [](DatabaseConnection& c) {
      return c.execute("SELECT id FROM runs WHERE status IN ('queued','running','paused')");
    });
    EXPECT_EQ(active.size(), 5u);
    s.script->release();
    for (const auto& id : ids) {
      const auto end = std::chrono::steady_clock::now() + 30s;
      // Both conditions are needed before the next round: the row has to be completed and the live
      // record dropped. A run left over from this round could take one of the five places and
      // spoil the next count. The deadline turns a stuck run into a failed check instead of an
      // endless loop.
      while ((s.row_status(id) != "completed" || s.runs().maps().has(id)) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(s.row_status(id), "completed");
    }
    if (HasFailure()) break;
  }
}

// Whether the driver throws or its result cannot be saved, the run must end as failed, with the
// error repeated as the progress message and with no result file, no temporary and no download.
TEST(RunOutcomes, FailuresKeepTheirTextAndLeaveNoFile) {
  ScriptedService s;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // JSON has no way to write NaN, so this result comes back from the driver normally and the
  // failure arises only when it is to be stored.
  Json nan_result = small_result();
  nan_result["oos_metrics"]["net_return_pct"] = std::nan("");
  std::vector<Case> cases;
  cases.push_back({"a settings error of the driver", [&] { s.script->failure = "Stop loss must be positive"; },
                   "Stop loss must be positive"});
  cases.push_back({"a result holding NaN", [&] { s.script->result = nan_result; }, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are reset before a case arranges its own, so that the failure text of the first
    // case does not carry over into the second.
    s.script->failure.clear();
    s.script->result = nullptr;
    c.arrange();
    const std::string id = started_run(s);
    const Json detail = s.finished(id);
    EXPECT_EQ(detail["status"], "failed");
    // The exact text is compared only where the case gives one; in both cases the error must say
    // something.
    if (!c.error.empty()) {
      EXPECT_EQ(detail["error"], c.error);
    }
    EXPECT_FALSE(detail["error"].get<std::string>().empty());
    EXPECT_EQ(detail["progress"]["phase"], "failed");
    EXPECT_EQ(detail["progress"]["message"], detail["error"]);
    EXPECT_FALSE(fs::exists(result_file(s.served->app->config(), id)));
    EXPECT_EQ(temporaries_in(s.results()), 0);
    EXPECT_EQ(s.get("/api/runs/" + id + "/download").status, 404);
  }
}

// The loader reads the timeframe from the file's name, so bars of another spacing under an M1
// name pass its check; what it refuses in a file replaced after admission fails the run.
TEST(RunOutcomes, TheDatasetIsLoadedAgainWhenTheRunStarts) {
  ScriptedService s;
  // While the first run holds, the other two are admitted but not started, which leaves time to
  // change their files between the check at admission and the load at the start.
  s.script->steps = {hold()};
  const std::string first = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  write_file(s.data() / "REPLACED_M1.csv", bars_csv(6000, 1));
  write_file(s.data() / "GONE_M1.csv", bars_csv(6000, 1));
  const std::string replaced = started_run(s, run_body("REPLACED_M1.csv"));
  // The owner differs because first and replaced already use up the two places of local.
  const std::string gone = started_run(s, run_body("GONE_M1.csv"), "other@x");
  // Admission saw 6000 bars; the start finds 200, below the minimum of 300. The new file has
  // five-minute spacing under an M1 name, yet the error is about the number of bars.
  write_file(s.data() / "REPLACED_M1.csv", bars_csv(200, 5));
  fs::remove(s.data() / "GONE_M1.csv");
  s.script->release();
  EXPECT_EQ(s.finished(first)["status"], "completed");
  const Json few = s.finished(replaced);
  EXPECT_EQ(few["status"], "failed");
  EXPECT_EQ(few["error"], "Need at least 300 valid bars; found 200");
  const Json missing = s.finished(gone, "other@x");
  EXPECT_EQ(missing["error"], "CSV not found: GONE_M1.csv");  // the dataset's name, not the server's path
  // Only the first run reached the driver; the other two failed while loading.
  EXPECT_EQ(s.script->runs, 1);
}

// One run is cancelled inside the driver and the other while still queued. The first keeps the
// progress it made, the second gets a record of its own that says it never started.
TEST(RunOutcomes, CancelledBeforeTheStartOrWhileExecuting) {
  ScriptedService s;
  s.script->steps = {report("is_search", 50, 100), hold()};
  const std::string executing = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  const std::string waiting = started_run(s);
  // The waiting run is cancelled first. In the other order the executing run could end and the
  // waiting one start before its own event was set. The hold is never released here, so the cancel
  // event alone has to end the executing run.
  s.runs().maps().cancel_event(waiting)->set();
  s.runs().maps().cancel_event(executing)->set();
  const Json during = s.finished(executing);
  EXPECT_EQ(during["status"], "cancelled");
  EXPECT_EQ(during["progress"]["message"], "Run cancelled by user");  // not the driver's longer text
  EXPECT_EQ(during["progress"]["percent"], 27.5);                     // the last percent kept
  const Json before = s.finished(waiting);
  EXPECT_EQ(before, Json::parse(R"({"run_id": ")" + waiting +
                                R"(", "status": "cancelled", "progress": {"phase": "cancelled", "percent": 0,
                                "message": "Cancelled before worker started"}})"));
  // The run cancelled in the queue must not reach the driver, and its live record must be gone as
  // well.
  EXPECT_EQ(s.script->runs, 1);
  EXPECT_FALSE(s.runs().maps().has(waiting));
}

TEST(RunOutcomes, ASaveThatFindsNoRowFailsAndLeavesNoFile) {
  ScriptedService s;
  s.script->steps = {hold()};
  const std::string id = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  // Deleting the row while the driver holds means that the final update matches no row. The save
  // must then count as failed and take its file back, or a result would be left on disk that no
  // run refers to.
  db(s.db_path(), [&](DatabaseConnection& c) { c.execute("DELETE FROM runs WHERE id=?", {id}); });
  s.script->release();
  // The loop watches the live record because there is no row left whose status could show the end
  // of the run.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (s.runs().maps().has(id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(s.runs().maps().has(id));
  EXPECT_EQ(s.row_status(id), "(none)");
  EXPECT_FALSE(fs::exists(result_file(s.served->app->config(), id)));
  EXPECT_EQ(temporaries_in(s.results()), 0);
  EXPECT_EQ(s.get("/api/runs/" + id).status, 404);
}

// persist_run_result keeps the file and the row in step: it refuses a malformed id, and when the
// statement changes no row it leaves the existing file alone.
TEST(ResultFiles, SavesCheckTheIdAndReplaceTheFileWhole) {
  ScriptedService s;
  const Config& config = s.served->app->config();
  // Each id breaks one part of the rule: the first has the right length but upper case letters,
  // the second has lower case hexadecimal digits but only 31 of them.
  const std::string upper(32, 'A'), short_id(31, 'a');
  for (const std::string& bad : {upper, short_id}) {
    try {
      persist_run_result(config, bad, Json::object(), "UPDATE runs SET result_json=? WHERE id=?", {"{}", bad});
      ADD_FAILURE() << bad;
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Run ID must be a 32-character lowercase hexadecimal value");
    }
  }
  // The id is refused before anything is written, so there is no temporary to clean up.
  EXPECT_EQ(temporaries_in(s.results()), 0);

  const std::string id = started_run(s);
  EXPECT_EQ(s.finished(id)["status"], "completed");
  // The WHERE clause holds the conditions of the save. If owner or status no longer match, no row
  // changes, and that is what leads to the 409 below.
  const char* statement = "UPDATE runs SET result_json=? WHERE id=? AND owner_email=? AND status='completed'";
  const Json second = Json{{"second", true}};
  // Saving over a completed run replaces both copies: the file and the stored text that the detail
  // route answers with.
  persist_run_result(config, id, second, statement, {stored_json(second), id, std::string("local")});
  EXPECT_EQ(json::parse(read_file(result_file(config, id))), second);
  EXPECT_EQ(s.get("/api/runs/" + id).body, second);
  // Another owner's row is not changed: 409, and the file stays as it was.
  const Json third = Json{{"third", true}};
  try {
    persist_run_result(config, id, third, statement, {stored_json(third), id, std::string("other")});
    ADD_FAILURE();
  } catch (const web::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.detail(), kChangedBeforeSave);
  }
  EXPECT_EQ(json::parse(read_file(result_file(config, id))), second);
  EXPECT_EQ(temporaries_in(s.results()), 0);

  // Leftovers of an interrupted save go at the next start; other files stay.
  write_file(s.results() / ("." + id + ".json." + std::string(32, 'b') + ".tmp"), "{");
  write_file(s.results() / "notes.tmp", "x");
  // Only the name built from a dot, the run id, .json, 32 hexadecimal digits and .tmp counts as a
  // leftover. The ending .tmp alone is not enough, so notes.tmp is neither counted nor removed.
  EXPECT_EQ(sweep_result_temporaries(config), 1u);
  EXPECT_TRUE(fs::exists(s.results() / "notes.tmp"));
}

TEST(SavedRuns, TheListShowsTheNewestHundredWithFamilyAndReturn) {
  ScriptedService s;
  db(s.db_path(), [](DatabaseConnection& c) {
    // Rows are one minute apart, so a higher i is newer: i = 149 gives 02:29 and i = 60 gives
    // 01:00. The three newest are completed runs with an unreadable, a full and a nearly empty
    // payload; the others are failed runs.
    for (int i = 0; i < 150; ++i) {
      char created[32];
      std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:00Z", i / 60, i % 60);
      std::string payload = R"({"run_id": "x", "status": "failed", "error": "e", "progress": {}})";
      std::string status = "failed";
      if (i == 149) payload = "not json", status = "completed";
      if (i == 148) payload = stored_json(small_result()), status = "completed";
      if (i == 147) payload = R"({"selected_strategy": {}, "oos_metrics": null})", status = "completed";
      c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
                {"run" + std::to_string(i), std::string(created), std::string("XAUUSD_M1.csv"), status, payload,
                 std::string("local")});
    }
    // This row is newer than the rest but belongs to another owner, so it must neither appear in
    // the list nor take one of the hundred places.
    c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES "
              "('theirs', '2027-01-01T00:00:00Z', 'x.csv', 'failed', '{}', 'other@x')");
  });
  const Json items = s.get("/api/runs").body["items"];
  ASSERT_EQ(items.size(), 100u);
  // Text that is not JSON must not break the list: the item is still shown, without family and
  // oos_return. A payload that can be read but lacks the values gives null instead, as in items 2
  // and 3.
  EXPECT_EQ(items[0], Json::parse(R"({"id": "run149", "created_at": "2026-01-01T02:29:00Z", "dataset": "XAUUSD_M1.csv",
                                     "status": "completed"})"));
  EXPECT_EQ(items[1], Json::parse(R"({"id": "run148", "created_at": "2026-01-01T02:28:00Z", "dataset": "XAUUSD_M1.csv",
                                     "status": "completed", "family": "ema_cross", "oos_return": 4.25})"));
  EXPECT_EQ(items[2]["family"], nullptr);
  EXPECT_EQ(items[2]["oos_return"], nullptr);
  EXPECT_EQ(items[3]["family"], nullptr);
  // Counting down from run149, the hundredth item is run50; run0 to run49 are cut off.
  EXPECT_EQ(items[99]["id"], "run50");
  EXPECT_EQ(s.get("/api/runs", "other@x").body["items"].size(), 1u);
}

// Runs are brought into different states first and then deleted in one loop. A 200 has to remove
// everything, a 409 has to leave the row and whatever stands at the file's path.
TEST(SavedRuns, DeletionPerStatusAndNothingLeftAfter) {
  ScriptedService s;
  const Config& config = s.served->app->config();
  // At most two runs of local may be unfinished at a time, so runs are started in pairs and waited
  // for before the next ones.
  const std::string completed = started_run(s), kept_link = started_run(s);
  EXPECT_EQ(s.finished(completed)["status"], "completed");
  EXPECT_EQ(s.finished(kept_link)["status"], "completed");
  s.script->failure = "refused";
  const std::string failed = started_run(s), file_gone = started_run(s);
  EXPECT_EQ(s.finished(failed)["status"], "failed");
  EXPECT_EQ(s.finished(file_gone)["status"], "failed");
  s.script->failure.clear();
  const std::string unremovable = started_run(s);
  EXPECT_EQ(s.finished(unremovable)["status"], "completed");
  // The hold is set only after the earlier runs have finished, so that it stops just the run that
  // has to stay active.
  s.script->steps = {hold()};
  const std::string active = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());

  // A link in place of the file, and a file that cannot be removed (a folder with content).
  const fs::path link = result_file(config, kept_link);
  // The real report now lies outside the results directory and a link stands at its old path.
  // Deletion must refuse and touch neither.
  fs::rename(link, s.folders.path() / "elsewhere.json");
  fs::create_symlink(s.folders.path() / "elsewhere.json", link);
  const fs::path stuck = result_file(config, unremovable);
  // fs::remove deletes a folder only when it is empty, so a folder with a file inside makes the
  // removal fail without depending on file permissions.
  fs::remove(stuck);
  write_file(stuck / "inside", "x");

  struct Case {
    std::string id;
    int status;
    const char* detail;
  } cases[] = {
      {active, 409, "Stop the run and wait for it to finish before deleting it"},
      {kept_link, 409, "The run report is outside the results directory"},
      {unremovable, 409, "Could not remove the run report. Close any application using it and retry"},
      {completed, 200, nullptr},
      {failed, 200, nullptr},
      {file_gone, 200, nullptr},
      {"ABC", 404, "Run not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Reply r = s.del("/api/runs/" + c.id);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.detail) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, (Json{{"deleted", true}, {"run_id", c.id}}));
      // After a deletion the detail, the download and a second deletion answer as for a run that
      // never existed.
      for (const char* suffix : {"", "/download"}) EXPECT_EQ(s.get("/api/runs/" + c.id + suffix).status, 404);
      EXPECT_EQ(s.del("/api/runs/" + c.id).status, 404);
      EXPECT_FALSE(fs::exists(result_file(config, c.id)));
    } else if (c.status == 409) {
      // A refused deletion must keep the row, otherwise the report would stay behind with nothing
      // pointing to it and a retry would be impossible.
      EXPECT_NE(s.row_status(c.id), "(none)");
    }
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(stuck / "inside"));
  EXPECT_TRUE(s.runs().maps().has(active));
  // The held run is let go only after the checks, because until then it has to count as active.
  s.script->release();
}

// Another owner gets the same status and text as for an id that does not exist, so the answer does
// not tell whether there is such a run.
TEST(SavedRuns, AnotherOwnersRunIsNotFoundOnEveryRoute) {
  ScriptedService s;
  const std::string id = started_run(s, run_body(), "a@x");
  EXPECT_EQ(s.finished(id, "a@x")["status"], "completed");
  for (const std::string& path : {"/api/runs/" + id, "/api/runs/" + id + "/download"}) {
    const Reply r = s.get(path, "b@x");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["detail"], "Run not found");
  }
  EXPECT_EQ(s.del("/api/runs/" + id, "b@x").status, 404);
  EXPECT_TRUE(s.get("/api/runs", "b@x").body["items"].empty());
  // The owner can still download the file, which shows that the 404s above come from the owner
  // check and not from a missing result.
  EXPECT_EQ(s.get("/api/runs/" + id + "/download", "a@x").status, 200);
}

}  // namespace
}  // namespace torvik::service::runs::testing

namespace torvik::service::runs::testing {
namespace {

// The events a run pushes, in order: its start, the engine's events each followed by a heartbeat
// when two seconds have passed since the last one, and one run end.
TEST(RunEvents, StartEngineEventsHeartbeatsAndOneEnd) {
  // The fixture supplies the configuration, the request model and the database, while the run goes
  // through a second RunsService with its own script. That gives the test direct access to the
  // service and its event buffer.
  ScriptedService s;
  auto script = std::make_shared<Script>();
  script->steps = {emit(Json{{"type", "generation_start"}}), emit(Json{{"type", "candidate"}}),
                   pause_for(2100ms), emit(Json{{"type", "stage_start"}, {"message", "Monte Carlo"}})};
  RunsService runs(s.served->app->config(), std::make_unique<ScriptedDriver>(script));
  Json errors = Json::array();
  // create_run is called directly, so the body first goes through the RunRequest model, which
  // collects problems in errors.
  const Json request = web::validate_model(s.served->app->model("RunRequest"), run_body(), Json::array(), errors);
  ASSERT_TRUE(errors.empty()) << errors;
  // A refused run opens nothing.
  Json bad = request;
  // The unknown preset is refused by create_run itself, and the refusal must come before an event
  // buffer is opened, or the size below would not be 0.
  bad["candidate_space"] = Json{{"preset", "no_such_preset"}};
  EXPECT_THROW(runs.create_run(bad, "local"), web::HttpError);
  EXPECT_EQ(runs.events().size(), 0u);
  const std::string id = runs.create_run(request, "local")["run_id"];
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Both the row and the live record are waited for, so that the run has ended completely before
  // its events are read.
  while ((s.row_status(id) != "completed" || runs.maps().has(id)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(runs.events().size(), 1u);
  // Asking from 0 returns the run's events from the first one on, since their numbers run from 1
  // to 7 here. closed says that no more will follow.
  const EventsSince buffered = runs.events().since(id, 0);
  ASSERT_TRUE(buffered.known);
  EXPECT_TRUE(buffered.closed);
  std::vector<std::pair<std::string, Json>> pushed;
  for (const auto& record : buffered.events) pushed.emplace_back(id, record->record());
  std::vector<std::string> types;
  for (const auto& [run, event] : pushed) {
    EXPECT_EQ(run, id);
    types.push_back(event["type"]);
  }
  // The first engine event brings a heartbeat at once, as there was none before it. candidate
  // follows within two seconds and gets none; stage_start comes after the pause and gets the
  // second.
  EXPECT_EQ(types, (std::vector<std::string>{"run_start", "generation_start", "heartbeat", "candidate", "stage_start",
                                             "heartbeat", "run_end"}));
  const Json& start = pushed.front().second;
  std::vector<std::string> keys;
  for (auto it = start.begin(); it != start.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "stage", "dataset", "signal_timeframe", "islands", "population",
                                            "generations", "candidate_space", "min_is_trades", "mc_seed",
                                            "mc_iterations", "wfo_folds", "price", "seq", "ts"}));
  // The start event shows the candidate space with its preset filled in, as the driver receives
  // it.
  EXPECT_EQ(start["candidate_space"], (Json{{"preset", "xauusd_auto"}}));
  Json last = pushed.back().second;
  // Seven events were pushed and the last is number 7, so numbering starts at 1 and counts
  // run_start and heartbeats too. seq and ts are then removed, since ts differs from run to run
  // and the rest is compared whole.
  EXPECT_EQ(last["seq"], 7);
  last.erase("seq");
  last.erase("ts");
  EXPECT_EQ(last, (Json{{"type", "run_end"}, {"status", "completed"}, {"candidate_count", 7}, {"bank_size", 3}}));
}

}  // namespace
}  // namespace torvik::service::runs::testing
