// Steering a live run: the pause, resume and cancel routes over every row status with and
// without the run's live records, the safe checkpoint's texts and guarded writes, and what each
// request does to a scripted run that holds, pauses or waits for the engine; engine shutdown.
#include "service/runs/install.hpp"
#include "tests/service/runs/live_fixture.hpp"

#include <cstdlib>

namespace torvik::service::runs::testing {
namespace {

// Puts a row in place without the start route: no live records are opened and nothing executes it.
// The result is an empty object, so whatever a request later writes there stands out.
void insert_row(const ScriptedService& s, const std::string& id, const std::string& status,
                const std::string& owner = "local") {
  db(s.db_path(), [&](DatabaseConnection& c) {
    c.execute("INSERT INTO runs(id, created_at, dataset, status, result_json, owner_email) VALUES(?,?,?,?,?,?)",
              {id, std::string("2026-01-01T00:00:00Z"), std::string("XAUUSD_M1.csv"), status, std::string("{}"), owner});
  });
}

// Changes the status behind the service's back, with no event and no progress update, as another
// writer to the database would.
void set_row(const ScriptedService& s, const std::string& id, const std::string& status) {
  db(s.db_path(), [&](DatabaseConnection& c) { c.execute("UPDATE runs SET status=? WHERE id=?", {status, id}); });
}

// Takes the first row unchecked, so the run must exist.
Json stored(const ScriptedService& s, const std::string& id) {
  return db(s.db_path(), [&](DatabaseConnection& c) {
    return json::parse(c.execute("SELECT result_json FROM runs WHERE id=?", {id})[0].text("result_json"));
  });
}

// "type/status" of each buffered record of the run.
std::vector<std::string> statuses(ScriptedService& s, const std::string& id) {
  std::vector<std::string> out;
  // Reading from 0 asks for the buffer from its beginning. A record without a status keeps the
  // slash, as in "run_start/" or "candidate/".
  for (const auto& r : s.runs().events().since(id, 0).events) {
    const Json& e = r->record();
    out.push_back(e.value("type", "") + "/" + (e.contains("status") ? e["status"].get<std::string>() : ""));
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// The expectation does not stop the test: a refused start is reported with the reply's text and
// answers an empty id.
std::string started_run(ScriptedService& s, const std::string& owner = "local") {
  const Reply r = s.post(run_body(), owner);
  EXPECT_EQ(r.status, 200) << r.text;
  return r.body.value("run_id", "");
}

// Each case gets its own row in one shared service. Live records are opened by hand where asked,
// with no run behind them, so whatever changes comes from the request alone.
TEST(RunControl, EachRouteOverEveryRowStatusWithAndWithoutLiveRecords) {
  ScriptedService s;
  const Json pausing = Json{{"status", "pause_requested"}, {"paused", true}};
  const Json resuming = Json{{"status", "resuming"}, {"resumed", true}};
  const Json cancelling = Json{{"status", "cancelling"}, {"cancelled", true}};
  const Json cancelled = Json{{"status", "cancelled"}, {"cancelled", true}};
  // Cancelling a run that has already ended is no error: it answers 200 with the status it has and
  // "cancelled" false, where pause and resume answer 409.
  auto unchanged = [](const char* status) { return Json{{"status", status}, {"cancelled", false}}; };
  const Json no_pause = Json{{"detail", kCannotPause}};
  const Json no_resume = Json{{"detail", kCannotResume}};
  struct Case {
    const char* row;
    bool live;
    const char* action;
    int status;
    Json reply;
    const char* row_after;
    const char* progress_after;  // the live record's status ("" none written)
  };
  // Pause needs a running row with live records. Resume needs records too but also takes a running
  // row, since a requested pause may not have been reached yet. Cancel only signals a live run and
  // leaves its row alone; without records nobody would act on the signal, so the row itself
  // becomes cancelled.
  const Case cases[] = {
      {"queued", true, "pause", 409, no_pause, "queued", ""},
      {"running", true, "pause", 200, pausing, "running", "pause_requested"},
      {"paused", true, "pause", 409, no_pause, "paused", ""},
      {"completed", true, "pause", 409, no_pause, "completed", ""},
      {"running", false, "pause", 409, no_pause, "running", ""},
      {"paused", false, "pause", 409, no_pause, "paused", ""},
      {"queued", true, "resume", 409, no_resume, "queued", ""},
      {"running", true, "resume", 200, resuming, "running", "resuming"},
      {"paused", true, "resume", 200, resuming, "paused", "resuming"},
      {"failed", true, "resume", 409, no_resume, "failed", ""},
      {"completed", false, "resume", 409, no_resume, "completed", ""},
      {"running", false, "resume", 409, no_resume, "running", ""},
      {"queued", true, "cancel", 200, cancelling, "queued", "cancelling"},
      {"running", true, "cancel", 200, cancelling, "running", "cancelling"},
      {"paused", true, "cancel", 200, cancelling, "paused", "cancelling"},
      {"queued", false, "cancel", 200, cancelled, "cancelled", ""},
      {"running", false, "cancel", 200, cancelled, "cancelled", ""},
      {"paused", false, "cancel", 200, cancelled, "cancelled", ""},
      {"completed", true, "cancel", 200, unchanged("completed"), "completed", ""},
      {"failed", false, "cancel", 200, unchanged("failed"), "failed", ""},
      {"cancelled", false, "cancel", 200, unchanged("cancelled"), "cancelled", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + (c.live ? " live " : " without records ") + c.action);
    char id[33];
    // 32 hex digits and the terminator fill the 33 bytes: case 1 is 31 zeros and a 1. Distinct ids
    // keep the cases apart in the shared database and event buffers.
    std::snprintf(id, sizeof id, "%032x", ++n);
    insert_row(s, id, c.row);
    if (c.live) {
      // Both are needed to look live: the maps carry the progress record and the event buffer
      // takes the status records checked below.
      s.runs().maps().open(id, "2026-01-01T00:00:00Z");
      s.runs().events().open(id);
    }
    const Reply r = control(s, id, c.action);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(s.row_status(id), c.row_after);
    if (c.live) {
      // Null when the request wrote no status, which the table expresses as an empty string.
      const Json progress = s.runs().maps().progress(id)->value("status");
      EXPECT_EQ(progress.is_null() ? std::string() : progress.get<std::string>(), c.progress_after);
      const auto pushed = statuses(s, id);
      // An accepted request pushes exactly one status event. Cancelling the live "completed" row
      // also answers 200 with two keys, but its empty `progress_after` sends it to the other
      // branch, where no event may appear.
      if (c.status == 200 && c.reply.contains("status") && c.reply.size() == 2 && *c.progress_after) {
        EXPECT_EQ(pushed, std::vector<std::string>{std::string("status/") + c.progress_after});
      } else {
        EXPECT_TRUE(pushed.empty());
      }
    } else if (std::string(c.row_after) == "cancelled" && std::string(c.row) != "cancelled") {
      // The direct cancel replaces the stored "{}" by a whole record, so a later read of the run
      // has a phase and an explanation although no worker wrote them.
      EXPECT_EQ(stored(s, id), (Json{{"run_id", id},
                                     {"status", "cancelled"},
                                     {"progress",
                                      {{"phase", "cancelled"},
                                       {"percent", 0},
                                       {"message", "Cancelled: no active worker for this run (the server may have restarted)"}}}}));
    }
    // Another owner's run is not found, whatever its state.
    const Reply theirs = control(s, id, c.action, "other@x");
    // Asked after the owner's own request, so the row is in its final state for the case. The
    // answer is 404 and not 403, which does not reveal that the id exists.
    EXPECT_EQ(theirs.status, 404);
    EXPECT_EQ(theirs.body["detail"], "Run not found");
  }
}

// The checkpoint itself, on a run of the test's own making: the pause text with and without a
// message, the message after the pause, and row writes that never overwrite a cancelled row.
TEST(RunControl, ThePauseTextsAndTheGuardedRowWrites) {
  RunsOptions options;
  options.pause_wait = std::chrono::hours(1);  // only a resume or cancel wakes the run
  ScriptedService s(options);
  struct Case {
    // An empty message changes two texts: the pause shows its prefix without a separator, and the
    // resumed run gets a default text instead of its own message.
    const char* message;
    bool cancelled_row;  // the row is cancelled by another path before the checkpoint
    const char* paused_text;
    const char* row_while_paused;
    const char* row_after;
    const char* message_after;
  } cases[] = {
      {"", false, "Paused at a safe checkpoint", "paused", "running", "Resuming from the paused checkpoint"},
      {"Monte Carlo", false, "Paused at a safe checkpoint \u00b7 Monte Carlo", "paused", "running", "Monte Carlo"},
      {"wfo", true, "Paused at a safe checkpoint \u00b7 wfo", "cancelled", "cancelled", "wfo"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++n);
    insert_row(s, id, "running");
    // The same progress record goes to the checkpoint on the other thread and is read here, so the
    // test sees each stage while the run is blocked.
    auto progress = s.runs().maps().open(id, "2026-01-01T00:00:00Z");
    s.runs().events().open(id);
    EXPECT_EQ(control(s, id, "pause").status, 200);
    // Comes between the request and the checkpoint, so the checkpoint still finds a pause to
    // honour but a row that is no longer running.
    if (c.cancelled_row) set_row(s, id, "cancelled");
    // The checkpoint blocks its caller until it is woken, so it needs a thread of its own. That
    // thread borrows locals of this iteration and is joined before they go.
    std::thread run([&] { s.runs().check_pause_and_cancel(id, "local", *progress, c.message); });
    // The paused event follows the row write.
    ASSERT_TRUE(eventually([&] { return count_of(statuses(s, id), "status/paused") == 1; }));
    EXPECT_EQ(progress->value("status"), "paused");
    EXPECT_EQ(progress->value("message"), c.paused_text);
    EXPECT_EQ(s.row_status(id), c.row_while_paused);
    if (c.cancelled_row) {
      // Sets the event directly because the resume route goes by the row, and the first test shows
      // it refusing rows that have ended.
      s.runs().maps().resume_event(id)->set();
    } else {
      EXPECT_EQ(control(s, id, "resume").status, 200);
    }
    run.join();
    // For the "wfo" case the row stays cancelled both when the pause begins and when it ends,
    // while the live record still moves to paused and back to running. Only the row writes are
    // guarded.
    EXPECT_EQ(s.row_status(id), c.row_after);
    EXPECT_EQ(progress->value("status"), "running");
    EXPECT_EQ(progress->value("message"), c.message_after);
    const auto records = s.runs().events().since(id, 0).events;
    // Stops here if the pause event is missing, since the next line indexes it: record 0 is the
    // pause request, record 1 the pause itself.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1]->record()["message"], c.paused_text);
    EXPECT_EQ(statuses(s, id).back(), "status/running");
  }
}

// Requests on a scripted run that holds before an engine event (its next checkpoint).
TEST(RunControl, PauseRequestsMeetTheNextCheckpoint) {
  struct Case {
    const char* name;
    std::vector<const char*> while_holding;  // requests before the checkpoint
    bool resume_when_paused;
    const char* status_after_checkpoint;  // the progress record's, seen after the event
    std::size_t pauses;
  } cases[] = {
      {"one pause", {"pause"}, true, "running", 1},
      {"two pauses, one pause", {"pause", "pause"}, true, "running", 1},
      {"a resume before the checkpoint", {"pause", "resume"}, false, "resuming", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunsOptions options;
    options.pause_at_cancel_checks.reset();  // the hold is no checkpoint
    ScriptedService s(options);
    std::string id, seen;
    // The Hold leaves time for the requests, the event is the first checkpoint after them, and the
    // Observe reads the status that checkpoint left.
    s.script->steps = {hold(), emit(Json{{"type", "candidate"}}), observe()};
    // Runs on the run's thread and uses `id`, which is assigned while the script still holds. The
    // release therefore has to come after started_run has returned.
    s.script->on_observe = [&] { seen = s.runs().maps().progress(id)->value("status"); };
    id = started_run(s);
    ASSERT_TRUE(s.script->wait_holding());
    // A second pause request is accepted as well. It adds another pause_requested event but not
    // another pause.
    for (const char* request : c.while_holding) EXPECT_EQ(control(s, id, request).status, 200) << request;
    // A request leaves the row as it is; "paused" is written only when the run reaches a
    // checkpoint.
    EXPECT_EQ(s.row_status(id), "running");
    s.script->release();
    // With the resume sent before the checkpoint the pause is withdrawn and the run never stops.
    // Waiting for a paused row would then run into the time limit.
    if (c.resume_when_paused) {
      ASSERT_TRUE(eventually([&] { return s.row_status(id) == "paused"; }));
      EXPECT_EQ(s.get("/api/runs/" + id).body["progress"]["status"], "paused");
      EXPECT_EQ(control(s, id, "resume").status, 200);
    }
    EXPECT_EQ(s.finished(id)["status"], "completed");
    // "resuming" remains in the last case because the checkpoint had no pause to end, and so did
    // not write "running".
    EXPECT_EQ(seen, c.status_after_checkpoint);
    const auto pushed = statuses(s, id);
    // Comparing with a string_view compares the characters; two plain char pointers would be
    // compared by address.
    const auto pause_requests = std::count(c.while_holding.begin(), c.while_holding.end(), std::string_view("pause"));
    EXPECT_EQ(count_of(pushed, "status/pause_requested"), static_cast<std::size_t>(pause_requests));
    EXPECT_EQ(count_of(pushed, "status/paused"), c.pauses);
    // Each pause that was entered is also left, so the two counts agree, and both are 0 when the
    // pause was withdrawn.
    EXPECT_EQ(count_of(pushed, "status/running"), c.pauses);
    EXPECT_EQ(pushed.back(), "run_end/completed");
  }
}

TEST(RunControl, CancellingAPausedRunEndsItWithoutRunningAgain) {
  RunsOptions options;
  options.pause_wait = std::chrono::hours(1);  // the cancel itself must wake the run
  options.pause_at_cancel_checks.reset();
  ScriptedService s(options);
  // The Observe comes right after the event at which the run pauses, so its hook fires only if the
  // run goes on past that checkpoint.
  s.script->steps = {hold(), emit(Json{{"type", "candidate"}, {"message", "genome 3"}}), observe()};
  bool went_on = false;
  s.script->on_observe = [&] { went_on = true; };
  const std::string id = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  EXPECT_EQ(control(s, id, "pause").status, 200);
  s.script->release();
  // Waits for the event and not for the row: the row is written first, so both are in place for
  // the next check.
  ASSERT_TRUE(eventually([&] { return count_of(statuses(s, id), "status/paused") == 1; }));
  EXPECT_EQ(s.row_status(id), "paused");
  // The reply says "cancelling" because the paused run has to wake and end itself; the final
  // status comes from the run.
  EXPECT_EQ(control(s, id, "cancel").body, (Json{{"status", "cancelling"}, {"cancelled", true}}));
  const Json detail = s.finished(id);
  EXPECT_EQ(detail["status"], "cancelled");
  EXPECT_EQ(detail["progress"]["message"], kCancelledByUser);
  EXPECT_FALSE(went_on);
  // The candidate is buffered before its checkpoint pauses the run, so it precedes
  // "status/paused". No "status/running" follows: the run goes from paused directly to its end.
  EXPECT_EQ(statuses(s, id), (std::vector<std::string>{"run_start/", "status/pause_requested", "candidate/", "heartbeat/",
                                                       "status/paused", "status/cancelling", "run_end/cancelled"}));
}

// A pause request that the engine's cancel checks keep seeing, with no progress report or event
// coming, pauses the run there, with the message of its last checkpoint.
TEST(RunControl, APauseIsMetAtTheEnginesCancelChecksAfterTheGrace) {
  RunsOptions options;
  // The Hold calls the cancel check about every 5 ms, so a pending pause is seen several times
  // before the 20 ms are over and then takes effect inside the Hold.
  options.pause_at_cancel_checks = std::chrono::milliseconds(20);
  ScriptedService s(options);
  // The report is the checkpoint that leaves the message "step". The event comes only after the
  // release, so it cannot be what meets the pause.
  s.script->steps = {report("is_search", 1, 2), hold(), emit(Json{{"type", "candidate"}})};
  const std::string id = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  EXPECT_EQ(control(s, id, "pause").status, 200);
  ASSERT_TRUE(eventually([&] { return count_of(statuses(s, id), "status/paused") == 1; }));
  EXPECT_EQ(s.script->holding, 1);  // inside the hold, which polls the cancel check
  EXPECT_EQ(s.row_status(id), "paused");
  EXPECT_EQ(s.runs().maps().progress(id)->value("message"), "Paused at a safe checkpoint \u00b7 step");
  EXPECT_EQ(control(s, id, "resume").status, 200);
  // Makes sure the pause has ended before the script is released, so the two wake-ups do not mix.
  ASSERT_TRUE(eventually([&] { return count_of(statuses(s, id), "status/running") == 1; }));
  s.script->release();
  EXPECT_EQ(s.finished(id)["status"], "completed");
  // The event after the Hold is a checkpoint too, but the resume has used up the request, so the
  // run does not pause a second time.
  EXPECT_EQ(count_of(statuses(s, id), "status/paused"), 1u);
}

// A run cancelled while it waits for the engine ends at once: its place in the queue and in the
// limits is free before the executing run ends.
TEST(RunControl, CancellingAWaitingRunEndsItAtOnce) {
  ScriptedService s;
  s.script->steps = {hold()};
  // The two starts happen left to right, so the first run gets the engine and the second waits
  // behind its Hold.
  const std::string executing = started_run(s), waiting = started_run(s);
  ASSERT_TRUE(s.script->wait_holding());
  // Shows that the waiting run counts towards the limit. The same request succeeds below once that
  // run is cancelled, with the first one still executing.
  EXPECT_EQ(s.post(run_body()).status, 429);  // two active runs of the owner
  EXPECT_EQ(control(s, waiting, "cancel").body, (Json{{"status", "cancelling"}, {"cancelled", true}}));
  // The reply is the one a live run gets, yet the row is already final: no driver has the run, so
  // there is no checkpoint to wait for.
  EXPECT_EQ(s.row_status(waiting), "cancelled");
  EXPECT_EQ(stored(s, waiting)["progress"],
            (Json{{"phase", "cancelled"}, {"percent", 0}, {"message", "Cancelled before worker started"}}));
  // The live records are gone and the event stream is closed, so a listener gets its end without
  // waiting for the executing run.
  EXPECT_FALSE(s.runs().maps().has(waiting));
  EXPECT_TRUE(s.runs().events().since(waiting, 0).closed);
  // No "run_start", because the run never reached the engine.
  EXPECT_EQ(statuses(s, waiting), (std::vector<std::string>{"status/cancelling", "run_end/cancelled"}));
  EXPECT_EQ(s.runs().executor().waiting(), 0u);
  const std::string next = started_run(s);
  // One release is enough for both: `released` stays set, so the Hold of the next run passes
  // immediately.
  s.script->release();
  EXPECT_EQ(s.finished(executing)["status"], "completed");
  EXPECT_EQ(s.finished(next)["status"], "completed");
  // The executing run and the one started later reached the driver; the cancelled one did not.
  EXPECT_EQ(s.script->runs, 2);
}

TEST(RunControl, EngineShutdownEndsThePausedAndTheWaitingRun) {
  RunsOptions options;
  options.pause_wait = std::chrono::hours(1);
  ScriptedService s(options);
  // With no active run there is nothing to cancel and the answer is 0. The service still accepts
  // the runs started below, so the call does not close the engine for good.
  EXPECT_EQ(shutdown_local_engine(*s.served->app), 0);
  s.script->steps = {hold(), emit(Json{{"type", "candidate"}})};
  const std::string paused = started_run(s, "a@x"), waiting = started_run(s, "a@x");
  ASSERT_TRUE(s.script->wait_holding());
  EXPECT_EQ(control(s, paused, "pause", "a@x").status, 200);
  s.script->release();
  ASSERT_TRUE(eventually([&] { return s.row_status(paused) == "paused"; }));
  // Counts both runs, the paused one and the one still waiting.
  EXPECT_EQ(shutdown_local_engine(*s.served->app), 2);
  EXPECT_EQ(s.row_status(waiting), "cancelled");  // at once, so the next start does not run it
  // The paused run ends on its own thread, so it is awaited here, unlike the waiting run, whose
  // row is final when the call returns. Its message is the same as for a user's cancel.
  EXPECT_EQ(s.finished(paused, "a@x")["progress"]["message"], kCancelledByUser);
  EXPECT_EQ(s.row_status(paused), "cancelled");
  // The shutdown wakes the pause as a cancel and not as a resume, so the run never reports that it
  // is running again.
  EXPECT_EQ(count_of(statuses(s, paused), "status/running"), 0u);
  EXPECT_EQ(statuses(s, paused).back(), "run_end/cancelled");
  // A cancelled row is not picked up as queued work, so there is nothing to start again.
  EXPECT_EQ(s.runs().resume_queued_runs(), 0u);
  EXPECT_EQ(s.script->runs, 1);
}

// A pause cannot hold the engine for everyone: past its limit it ends when another owner's run
// waits, never while only the same owner's runs wait.
TEST(RunControl, ALongPauseEndsOnlyWhileAnotherOwnersRunWaits) {
  struct Case {
    const char* waiting_owner;
    bool from_environment;  // the limit from TORVIK_PAUSE_LIMIT_SECONDS, read when the pause begins
    bool cancelled;
  } cases[] = {{"b@x", false, true}, {"b@x", true, true}, {"a@x", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.waiting_owner) + (c.from_environment ? " (environment)" : ""));
    RunsOptions options;
    // The paused run wakes every 10 ms to look at its limit and at who is waiting. With the hour
    // used in other tests, the limit of 0.2 seconds would pass unnoticed.
    options.pause_wait = std::chrono::milliseconds(10);
    if (c.from_environment) {
      ::setenv("TORVIK_PAUSE_LIMIT_SECONDS", "0.2", 1);
    } else {
      options.pause_limit_seconds = 0.2;
    }
    ScriptedService s(options);
    s.script->steps = {hold(), emit(Json{{"type", "candidate"}})};
    const std::string paused = started_run(s, "a@x");
    ASSERT_TRUE(s.script->wait_holding());
    EXPECT_EQ(control(s, paused, "pause", "a@x").status, 200);
    s.script->release();
    ASSERT_TRUE(eventually([&] { return s.row_status(paused) == "paused"; }));
    // Started only after the pause has begun, so the paused run has to notice a waiter that
    // arrives later.
    const std::string waiting = started_run(s, c.waiting_owner);
    if (c.cancelled) {
      const Json detail = s.finished(paused, "a@x");
      EXPECT_EQ(detail["status"], "cancelled");
      // This text differs from the one for a user's cancel, so the owner can tell why the run
      // ended.
      EXPECT_EQ(detail["progress"]["message"], kCancelledAfterLongPause);
    } else {
      // Well past the limit, the run is still paused.
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(s.row_status(paused), "paused");
      // A pause that only holds up its owner's runs lasts until the owner acts, and the waiting
      // run gets the engine only after this resume.
      EXPECT_EQ(control(s, paused, "resume", "a@x").status, 200);
      EXPECT_EQ(s.finished(paused, "a@x")["status"], "completed");
    }
    // In each case the waiting run completes: the script is already released, so its Hold does not
    // stop it once the engine is free.
    EXPECT_EQ(s.finished(waiting, c.waiting_owner)["status"], "completed");
    ::unsetenv("TORVIK_PAUSE_LIMIT_SECONDS");
  }
}

}  // namespace
}  // namespace torvik::service::runs::testing
