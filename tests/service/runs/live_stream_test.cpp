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
    RunsOptions options = clock.options();
    options.pause_at_cancel_checks.reset();  // the pause meets the event after the hold
    s = std::make_unique<ScriptedService>(options);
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


// Drives a producer the way the web core does, without a connection: frames until the end, or
// until `calls` frames when the stream does not end. `open_calls` counts the producer's checks
// of the connection, one after each of its waits.
struct Pulled {
  std::vector<std::string> frames;
  bool ended = false;
  bool failed = false;
};
Pulled pull(const web::StreamProducer& producer, std::size_t calls, std::atomic<int>* open_calls = nullptr) {
  Pulled out;
  const web::StreamControl control{[open_calls] {
    if (open_calls) ++*open_calls;
    return true;
  }};
  for (std::size_t i = 0; i < calls; ++i) {
    try {
      auto frame = producer(control);
      if (!frame) {
        out.ended = true;
        break;
      }
      out.frames.push_back(*frame);
    } catch (const std::exception&) {
      out.failed = true;
      break;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& frames) {
  std::string text;
  for (const auto& f : frames) text += f;
  return text;
}

TEST(RunEventStream, ProducerFramesFromTheBuffers) {
  auto events = std::make_shared<RunEvents>([] { return 1767225600.1234; });
  const StreamTiming quick{std::chrono::milliseconds(1), kKeepAliveWaits};

  // 4500 pushes keep the newest 4000: a stream from 0 starts at 501.
  events->open("many");
  for (int i = 1; i < 4500; ++i) events->push("many", Json{{"type", "candidate"}});
  events->push("many", Json{{"type", "run_end"}, {"status", "completed"}}, true);
  Pulled many = pull(event_stream(events, "many", 0, "completed", nullptr, quick), 100000);
  EXPECT_TRUE(many.ended);
  const auto frames = frames_of(joined(many.frames));
  ASSERT_EQ(frames.size(), 4002u);  // retry, 4000 records, end
  EXPECT_EQ(frames[1].substr(0, 25), "id: 501\nevent: candidate\n");
  EXPECT_EQ(frames[4000], "id: 4500\nevent: run_end\ndata: {\"type\": \"run_end\", \"status\": \"completed\", \"seq\": 4500, "
                          "\"ts\": 1767225600.123}\n\n");
  EXPECT_EQ(frames.back(), kClosedEndFrame);
  const EventsSince held = events->since("many", 0);
  EXPECT_EQ(held.events.size(), kBufferedEvents);
  EXPECT_EQ(held.events.front()->seq(), 501);

  // A run without a buffer: its stored status, non-ASCII escaped.
  EXPECT_EQ(joined(pull(event_stream(events, "gone", 0, "\u00e9chou\u00e9", nullptr, quick), 10).frames),
            "retry: 2000\n\nevent: end\ndata: {\"status\": \"\\u00e9chou\\u00e9\", \"reason\": \"no live buffer\"}\n\n");

  // A silent run: the keep-alive goes out on the 60th empty wait, then the records as they come.
  events->open("quiet");
  std::atomic<int> waits{0};
  auto quiet = event_stream(events, "quiet", 0, "queued", nullptr, quick);
  Pulled first = pull(quiet, 2, &waits);
  EXPECT_EQ(first.frames, (std::vector<std::string>{kRetryFrame, kKeepAliveFrame}));
  EXPECT_EQ(waits.load(), kKeepAliveWaits);
  events->push("quiet", Json{{"type", "run_start"}, {"seq", 99}, {"ts", "x"}, {"after", true}});
  events->push("quiet", Json{{"type", "run_end"}, {"status", "cancelled"}}, true);
  // A push after the end is numbered after it and still delivered before the end frame.
  events->push("quiet", Json{{"type", "status"}, {"status", "late"}});
  Pulled rest = pull(quiet, 10, &waits);
  EXPECT_TRUE(rest.ended);
  EXPECT_EQ(joined(rest.frames),
            "id: 1\nevent: run_start\ndata: {\"type\": \"run_start\", \"seq\": 1, \"ts\": 1767225600.123, \"after\": true}\n\n"
            "id: 2\nevent: run_end\ndata: {\"type\": \"run_end\", \"status\": \"cancelled\", \"seq\": 2, \"ts\": 1767225600.123}\n\n"
            "id: 3\nevent: status\ndata: {\"type\": \"status\", \"status\": \"late\", \"seq\": 3, \"ts\": 1767225600.123}\n\n"
            "event: end\ndata: {}\n\n");

  // A record that has no JSON form ends the stream after the frames before it, without an end.
  events->open("broken");
  events->push("broken", Json{{"type", "candidate"}, {"fitness", 1.5}});
  events->push("broken", Json{{"type", "candidate"}, {"fitness", std::nan("")}});
  events->push("broken", Json{{"type", "run_end"}}, true);
  Pulled broken = pull(event_stream(events, "broken", 0, "running", nullptr, quick), 10);
  EXPECT_TRUE(broken.failed);
  EXPECT_EQ(frames_of(joined(broken.frames)).size(), 2u);  // retry and the first record
}

// Which buffers a seventh open drops: the earliest-opened closed one, never one whose run may
// still push; a reopened buffer starts empty in its old place.
TEST(RunEventBuffers, EvictionTakesTheEarliestClosedBufferOnly) {
  struct Case {
    const char* name;
    std::vector<bool> closed;  // the six buffers a..f in opening order
    std::vector<std::string> reopened;
    std::vector<std::string> kept;  // after opening "g"
  } cases[] = {
      {"all closed", {true, true, true, true, true, true}, {}, {"b", "c", "d", "e", "f", "g"}},
      {"the first live", {false, true, true, true, true, true}, {}, {"a", "c", "d", "e", "f", "g"}},
      {"only the last closed", {false, false, false, false, false, true}, {}, {"a", "b", "c", "d", "e", "g"}},
      {"all live", {false, false, false, false, false, false}, {}, {"a", "b", "c", "d", "e", "f", "g"}},
      {"a reopened keeps its place", {true, true, true, true, true, true}, {"a"}, {"b", "c", "d", "e", "f", "g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEvents events;
    const char* ids[] = {"a", "b", "c", "d", "e", "f"};
    for (std::size_t i = 0; i < 6; ++i) {
      events.open(ids[i]);
      events.push(ids[i], Json{{"type", "run_start"}}, c.closed[i]);
    }
    for (const auto& id : c.reopened) {
      events.open(id);
      EXPECT_TRUE(events.since(id, 0).events.empty());
      events.push(id, Json{{"type", "run_end"}}, true);
      EXPECT_EQ(events.since(id, 0).events.front()->seq(), 1);
    }
    events.open("g");
    std::vector<std::string> kept;
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) {
      if (events.since(id, 0).known) kept.push_back(id);
    }
    EXPECT_EQ(kept, c.kept);
    // A push for a dropped run is ignored.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) events.push(id, Json{{"type", "late"}});
    EXPECT_EQ(events.size(), c.kept.size());
  }
}

TEST(RunEventStream, ARunWithoutItsBufferAndAnotherOwnersRun) {
  ScriptedService s;
  // What a restart leaves: a failed row and no buffer.
  const std::string id(32, 'a');
  db(s.db_path(), [&](DatabaseConnection& c) {
    c.execute("INSERT INTO runs(id, created_at, dataset, status, result_json, owner_email) VALUES(?,?,?,?,?,?)",
              {id, std::string("2026-01-01T00:00:00Z"), std::string("XAUUSD_M1.csv"), std::string("failed"),
               std::string("{}"), std::string("local")});
  });
  StreamReader stream(s.served->port(), "/api/runs/" + id + "/events?since=3");
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.read_to_end(), "retry: 2000\n\nevent: end\ndata: {\"status\": \"failed\", \"reason\": \"no live buffer\"}\n\n");
  EXPECT_EQ(control(s, id, "cancel").body, (Json{{"status", "failed"}, {"cancelled", false}}));
  EXPECT_EQ(control(s, id, "pause").body["detail"], kCannotPause);
  EXPECT_EQ(control(s, id, "resume").body["detail"], kCannotResume);
  // Another owner's run, or none: 404 before any frame.
  for (const std::string& run : {id, std::string(32, 'b')}) {
    const Reply r = s.get("/api/runs/" + run + "/events", run == id ? "other@x" : "local");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.text, R"({"detail":"Run not found"})");
  }
}

// Each open stream holds a request thread: per owner and in all they are bounded, and a place
// comes back when its client leaves.
TEST(RunEventStream, OpenStreamsAreBoundedPerOwnerAndInAll) {
  ScriptedService s;
  const std::string owners[] = {"a@x", "b@x", "c@x", "d@x"};
  // A live run of each owner (a row and an open buffer).
  db(s.db_path(), [&](DatabaseConnection& c) {
    for (const auto& owner : owners) {
      c.execute("INSERT INTO runs(id, created_at, dataset, status, result_json, owner_email) VALUES(?,?,?,?,?,?)",
                {std::string(31, 'c') + owner[0], std::string("2026-01-01T00:00:00Z"), std::string("x.csv"),
                 std::string("running"), std::string("{}"), owner});
    }
  });
  for (const auto& owner : owners) s.runs().events().open(std::string(31, 'c') + owner[0]);
  auto open = [&](const std::string& owner, int n) {
    const std::string run = std::string(31, 'c') + owner[0];
    return std::make_unique<StreamReader>(s.served->port(), "/api/runs/" + run + "/events",
                                          StreamReader::Fields{{"X-Owner", owner}}, web::testing::Served::peer_address(n));
  };
  std::vector<std::unique_ptr<StreamReader>> held;
  for (int i = 0; i < kStreamsInAll; ++i) {
    held.push_back(open(owners[i / kStreamsPerOwner], i));
    ASSERT_EQ(held.back()->status(), 200) << i;
    held.back()->read_until(kRetryFrame);
  }
  EXPECT_EQ(s.runs().streams().open(), kStreamsInAll);
  struct Case {
    const char* owner;
    int status;
  } refused[] = {{"a@x", 429}, {"d@x", 429}};
  for (const Case& c : refused) {
    auto extra = open(c.owner, 30);
    EXPECT_EQ(extra->status(), c.status) << c.owner;
    EXPECT_NE(extra->read_to_end().find(kTooManyStreams), std::string::npos);
  }
  // A client that leaves gives its place back; the owner's ninth stream is still refused.
  held[0].reset();
  ASSERT_TRUE(eventually([&] { return s.runs().streams().open() == kStreamsInAll - 1; }));
  auto again = open("a@x", 31);
  EXPECT_EQ(again->status(), 200);
  EXPECT_EQ(open("a@x", 32)->status(), 429);
  held.clear();
  again.reset();
  EXPECT_TRUE(eventually([&] { return s.runs().streams().open() == 0; }));
}

}  // namespace
}  // namespace torvik::service::runs::testing
