// A live run through the real program in production mode with the real engine and two signed-in
// users: pause, resume and cancel seen in the detail and on the stream, another owner kept out
// of every route, many followers receiving the same bytes, dropped streams giving their request
// threads back, and a stop with streams open.
#include "service/core/database.hpp"
#include "service/runs/event_stream.hpp"
#include "tests/service/runs/fixtures.hpp"
#include "tests/service/runs/stream_reader.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/serve_process.hpp"
#include "tests/support/smtp_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>

namespace torvik::service::runs::testing {
namespace {

using torvik::testing::ServeProcess;
using torvik::testing::SmtpServer;

constexpr const char* kPassword = "correct horse battery";

// A signed-in user: the cookie header of its session and its CSRF token.
struct User {
  std::string email, cookie, csrf;
  httplib::Headers reads() const { return {{"Cookie", cookie}}; }
  httplib::Headers writes() const { return {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}; }
  StreamReader::Fields stream_fields() const { return {{"Cookie", cookie}}; }
};

std::string cookie_value(const httplib::Result& r, const std::string& name) {
  for (const auto& [key, value] : r->headers) {
    if (key == "Set-Cookie" && value.rfind(name + "=", 0) == 0) return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
  }
  return "";
}

struct Production {
  torvik::testing::TempDir dir;
  SmtpServer smtp{torvik::testing::SmtpOptions{}, dir.path()};
  std::optional<ServeProcess> serve;

  Production() {
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    torvik::testing::PriceGeneratorOptions minutes{.rows = 20'000};
    torvik::testing::write_price_file(data / "XAUUSD_M1.csv", minutes, torvik::testing::PriceFileLayout::PlainCsv);
    serve.emplace(TORVIK_QUARN_EXE, std::map<std::string, std::string>{
                                        {"APP_ENV", "production"},
                                        {"SESSION_SECRET", std::string(40, 's')},
                                        {"VERIFICATION_SECRET", std::string(40, 'v')},
                                        {"TORVIK_DATA_DIR", data.string()},
                                        {"TORVIK_ENGINE_WORKERS", "1"},
                                        {"SMTP_HOST", "127.0.0.1"},
                                        {"SMTP_PORT", std::to_string(smtp.port())},
                                        {"TORVIK_CA_FILE", smtp.ca_file().string()}});
  }

  // Registration, the mailed code, verification and sign-in.
  User sign_in(const std::string& email) {
    auto c = serve->client();
    const std::size_t mails = smtp.messages().size();
    const Json credentials = Json{{"email", email}, {"password", kPassword}};
    auto r = c.Post("/api/auth/register", credentials.dump(), "application/json");
    EXPECT_EQ(r ? r->status : 0, 200);
    EXPECT_TRUE(smtp.wait_for(mails + 1, 20s));
    std::smatch code;
    const std::string mail = smtp.messages().back().data;
    EXPECT_TRUE(std::regex_search(mail, code, std::regex("code is ([0-9]{6})"))) << mail;
    r = c.Post("/api/auth/verify", Json{{"email", email}, {"code", code[1].str()}}.dump(), "application/json");
    EXPECT_EQ(r ? r->status : 0, 200);
    r = c.Post("/api/auth/login", credentials.dump(), "application/json");
    EXPECT_EQ(r ? r->status : 0, 200);
    User u{email, "", cookie_value(r, "tq_csrf")};
    u.cookie = "tq_session=" + cookie_value(r, "tq_session") + "; tq_csrf=" + u.csrf;
    return u;
  }

  Reply get(const User& u, const std::string& path) const { return to_reply(serve->client().Get(path, u.reads())); }
  Reply post(const User& u, const std::string& path, const std::string& body = "") const {
    return to_reply(serve->client().Post(path, u.writes(), body, "application/json"));
  }
  Reply del(const User& u, const std::string& path) const { return to_reply(serve->client().Delete(path, u.writes())); }

  std::unique_ptr<StreamReader> stream(const User& u, const std::string& id, int peer, const std::string& query = "") {
    return std::make_unique<StreamReader>(serve->port(), "/api/runs/" + id + "/events" + query, u.stream_fields(),
                                          "127.0.0." + std::to_string(2 + peer));
  }
  // A stream that may find every place taken for a moment after others were dropped.
  std::unique_ptr<StreamReader> stream_when_free(const User& u, const std::string& id, int peer) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto s = stream(u, id, peer);
      const int status = s->status();
      if (status == 200) return s;
      EXPECT_EQ(status, 429);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no stream place came free";
    return stream(u, id, peer);
  }

  // Polls the owner's detail until `check` holds on it.
  Json detail_until(const User& u, const std::string& id, const std::function<bool(const Json&)>& check) const {
    Json last;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      last = get(u, "/api/runs/" + id).body;
      if (check(last)) return last;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the detail of " << id << " never matched: " << last.dump();
    return last;
  }
};

std::string live_status(const Json& detail) {
  const Json progress = detail.value("progress", Json::object());
  return detail.value("status", "") + "/" + progress.value("status", "");
}

TEST(ServedLiveRuns, TwoUsersFollowAndSteerARunWithTheRealEngine) {
  Production p;
  const User ann = p.sign_in("ann@example.com"), bob = p.sign_in("bob@example.com");
  const Json longer = Json{{"dataset", "XAUUSD_M1.csv"}, {"genetic_islands", 4}, {"genetic_generations", 40},
                           {"mc_iterations", 100}, {"wfo_folds", 2}, {"min_is_trades", 10}};
  const Reply created = p.post(ann, "/api/runs", longer.dump());
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string run = created.body["run_id"];
  p.detail_until(ann, run, [](const Json& d) { return d.value("status", "") == "running"; });
  const Reply theirs = p.post(bob, "/api/runs", longer.dump());
  ASSERT_EQ(theirs.status, 200) << theirs.text;
  const std::string queued = theirs.body["run_id"];

  // Every route on another owner's run answers 404, and changes nothing.
  for (const char* action : {"pause", "resume", "cancel"}) {
    EXPECT_EQ(p.post(bob, "/api/runs/" + run + "/" + action).status, 404) << action;
  }
  for (const std::string& path : {"/api/runs/" + run, "/api/runs/" + run + "/events", "/api/runs/" + run + "/download"}) {
    const Reply r = p.get(bob, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["detail"], "Run not found");
  }
  EXPECT_EQ(p.del(bob, "/api/runs/" + run).status, 404);
  EXPECT_EQ(p.get(ann, "/api/runs/" + run).body["status"], "running");

  // Pause: requested, then paused at a checkpoint.
  EXPECT_EQ(p.post(ann, "/api/runs/" + run + "/pause").body, (Json{{"status", "pause_requested"}, {"paused", true}}));
  const std::string requested = live_status(p.get(ann, "/api/runs/" + run).body);
  // The run may have reached its checkpoint already (the record says so before the row does).
  EXPECT_TRUE(requested == "running/pause_requested" || requested == "running/paused" || requested == "paused/paused")
      << requested;
  const Json paused = p.detail_until(ann, run, [](const Json& d) { return live_status(d) == "paused/paused"; });
  EXPECT_EQ(paused["progress"]["message"].get<std::string>().rfind("Paused at a safe checkpoint", 0), 0u);

  // Streams opened and dropped while the runs wait: every place and request thread comes back.
  int opened = 0;
  for (int wave = 0; opened < 100; ++wave) {
    std::vector<std::unique_ptr<StreamReader>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(p.stream_when_free(ann, run, wave % 4));
      held.push_back(p.stream_when_free(bob, queued, 4 + wave % 4));
    }
    for (auto& s : held) EXPECT_EQ(s->read_until(kRetryFrame).rfind(kRetryFrame, 0), 0u);
    opened += static_cast<int>(held.size());
  }
  std::vector<std::unique_ptr<StreamReader>> followers, waiting;
  for (int i = 0; i < 8; ++i) {
    followers.push_back(p.stream_when_free(ann, run, 8));
    waiting.push_back(p.stream_when_free(bob, queued, 9));
  }
  EXPECT_EQ(p.stream(ann, run, 10)->status(), 429);
  // With 16 streams open, 24 requests at once still find request threads.
  std::vector<std::future<int>> requests;
  for (int i = 0; i < 24; ++i) {
    requests.push_back(std::async(std::launch::async, [&, i] {
      // From two addresses: the server takes at most 16 connections of one.
      httplib::Client c("127.0.0.1", p.serve->port());
      c.set_interface("127.0.0." + std::to_string(20 + i % 2));
      c.set_read_timeout(20, 0);
      auto r = c.Get("/api/runs/" + run, ann.reads());
      return r ? r->status : 0;
    }));
  }
  for (auto& r : requests) EXPECT_EQ(r.get(), 200);
  for (auto& f : followers) f->read_until("\"status\": \"paused\"");

  // Resume: resuming, then running again.
  EXPECT_EQ(p.post(ann, "/api/runs/" + run + "/resume").body, (Json{{"status", "resuming"}, {"resumed", true}}));
  p.detail_until(ann, run, [](const Json& d) { return live_status(d) == "running/running"; });
  // Cancel: cancelling, then cancelled.
  EXPECT_EQ(p.post(ann, "/api/runs/" + run + "/cancel").body, (Json{{"status", "cancelling"}, {"cancelled", true}}));
  const Json ended = p.detail_until(ann, run, [](const Json& d) { return d.value("status", "") == "cancelled"; });
  EXPECT_EQ(ended["progress"]["message"], "Run cancelled by user");

  // The followers saw each step in order and the same bytes; replays after the end too.
  std::vector<std::string> bodies;
  for (auto& f : followers) {
    f->read_to_end(60s);
    EXPECT_TRUE(f->complete());
    bodies.push_back(f->body());
  }
  followers.clear();
  const std::string live = bodies.front();
  std::size_t at = 0;
  for (const char* step : {"event: run_start", "\"status\": \"pause_requested\"", "\"status\": \"paused\"",
                           "\"status\": \"resuming\"", "\"status\": \"running\"", "\"status\": \"cancelling\"",
                           "\"type\": \"run_end\", \"status\": \"cancelled\"", "event: end\ndata: {}\n\n"}) {
    const auto found = live.find(step, at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
  EXPECT_NE(live.find("event: heartbeat"), std::string::npos);
  while (bodies.size() < 20) {
    std::vector<std::unique_ptr<StreamReader>> replays;
    for (int i = 0; i < 8 && bodies.size() + replays.size() < 20; ++i) replays.push_back(p.stream_when_free(ann, run, 11));
    for (auto& r : replays) {
      r->read_to_end();
      bodies.push_back(r->body());
    }
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(bodies[i] == live) << "client " << i << " got " << bodies[i].size() << " bytes, not " << live.size();

  // The service stops within 8 s with the other owner's streams open.
  for (auto& w : waiting) EXPECT_EQ(w->read_until(kRetryFrame).rfind(kRetryFrame, 0), 0u);
  EXPECT_EQ(p.serve->stop(8s), 0);
}

}  // namespace
}  // namespace torvik::service::runs::testing
