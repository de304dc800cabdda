// The live event stream of runs, byte for byte: a scripted run followed live and replayed from
// every kind of `since`, the stream of a run without a buffer, keep-alives, the limits of open
// streams, and the buffers' numbering, bounds and eviction.
#include "service/runs/event_buffers.hpp"
#include "service/runs/event_stream.hpp"
#include "tests/service/runs/live_fixture.hpp"

namespace torvik::service::runs::testing {
namespace {

// The script of the fixture run: engine events one, one and a half and two seconds apart (the
// first brings a heartbeat, the next none, then one each), a record without a type, non-ASCII
// text and a line feed inside strings, and a pause at a checkpoint with its resume.
struct FixtureRun {
  ScriptClock clock;
  std::unique_ptr<ScriptedService> s;
  std::string id;

  FixtureRun() {
    s = std::make_unique<ScriptedService>(clock.options());
    clock.attach(*s->script);
    clock.advances = {1.0, 1.5, 2.0};
    write_file(s->data() / "LINEAR_M1.csv", linear_minutes_csv(4500));
    s->script->steps = {
        emit(Json{{"type", "generation_start"}, {"generation", 1}, {"message", "Génération 1\n2 îles"}}),
        emit(Json{{"note", "no type here"}}),
        observe(),
        emit(Json{{"type", "candidate"}, {"fitness", 1.25}, {"rank", nullptr}}),
        observe(),
        emit(Json{{"type", "bank_update"}, {"size", 2}}),
        observe(),
        emit(Json{{"type", "selected"}, {"name", "Zürich"}}),
        hold(),
        emit(Json{{"type", "stage_start"}, {"stage", "monte_carlo"}, {"message", "Monte Carlo"}}),
    };
  }

  // Starts the run, follows it live from `since` 0, pauses it while it holds, resumes it once
  // it is paused, and answers what the follower received.
  std::string run_followed() {
    Json body = run_body("LINEAR_M1.csv");
    body["signal_timeframe"] = "M15";
    const Reply created = s->post(body);
    EXPECT_EQ(created.status, 200) << created.text;
    id = created.body.value("run_id", "");
    EXPECT_TRUE(s->script->wait_holding());
    StreamReader follower(s->served->port(), "/api/runs/" + id + "/events");
    EXPECT_EQ(follower.status(), 200);
    EXPECT_NE(follower.head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(follower.head().find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(follower.head().find("X-Accel-Buffering: no\r\n"), std::string::npos);
    follower.read_until("event: selected");
    EXPECT_EQ(control(*s, id, "pause").body, (Json{{"status", "pause_requested"}, {"paused", true}}));
    s->script->release();
    EXPECT_TRUE(eventually([&] { return s->row_status(id) == "paused"; }));
    follower.read_until("\"status\": \"paused\"");
    EXPECT_EQ(control(*s, id, "resume").body, (Json{{"status", "resuming"}, {"resumed", true}}));
    follower.read_to_end();
    EXPECT_TRUE(follower.complete());
    EXPECT_EQ(s->finished(id)["status"], "completed");
    return follower.body();
  }

  std::string replay(const std::string& query) const {
    StreamReader r(s->served->port(), "/api/runs/" + id + "/events" + query);
    EXPECT_EQ(r.status(), 200);
    r.read_to_end();
    EXPECT_TRUE(r.complete()) << query;
    return r.body();
  }
};

TEST(RunEventStream, AScriptedRunFollowedLiveAndReplayedFromEachSince) {
  FixtureRun run;
  const std::string expected = fixture("scripted_run.sse");
  const std::string live = run.run_followed();
  EXPECT_EQ(live, expected);
  // The same bytes again once the run has ended, and from each kind of `since`.
  const std::vector<std::string> frames = frames_of(expected);
  ASSERT_EQ(frames.size(), 17u);  // retry, 15 records, end
  auto from = [&](std::size_t first_record) {
    std::string text = frames.front();
    for (std::size_t i = first_record; i + 1 < frames.size(); ++i) text += frames[i];
    return text + frames.back();
  };
  struct Case {
    const char* query;
    std::string stream;
  } cases[] = {
      {"", expected},          {"?since=0", expected},       {"?since=-7", expected},
      {"?since=12", from(13)}, {"?since=15", from(16)},      {"?since=4000", from(16)},
  };
  for (const Case& c : cases) EXPECT_EQ(run.replay(c.query), c.stream) << c.query;
  EXPECT_EQ(run.s->get("/api/runs/" + run.id + "/events?since=x").status, 422);
}

}  // namespace
}  // namespace torvik::service::runs::testing
