// The local terminal download through a real HTTP client against the service in process, with the
// scripted terminal client, and the terminal search over a temporary tree.
#include "service/core/folders.hpp"
#include "service/datasets/datasets.hpp"
#include "service/datasets/terminal_search.hpp"
#include "tests/service/datasets/fake_terminal_client.hpp"
#include "tests/service/web/served.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace torvik::service::datasets::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Follows history downloads from the start request to the CSV file and its metadata, and checks
// the status probe and the search for an installed terminal. A TerminalService is built around a
// JSON fixture that scripts the fake terminal, and the fake's counters and recorded copies show
// what reached it. Downloads go on after the start route has answered, so a test takes the id from
// job() and waits in finish() before it looks at files or counters. Knobs on the fake, such as
// loadable and hold_window, have to be set before the request they are meant to affect. The search
// needs no service: it maps an environment to a path.
constexpr std::int64_t kDayUs = std::int64_t{86400} * 1000000;

struct Reply {
  int status = 0;
  Json body;
  // Only for replies whose detail is a string or absent. A 422 carries an array there, on which
  // the string read would throw, so those tests look at the body itself.
  std::string detail() const { return body.is_object() ? body.value("detail", "") : ""; }
};

// Keeps the object's own order, so comparing the result pins the order of the members as well as
// their names.
Json keys_of(const Json& object) {
  Json out = Json::array();
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The last read usually comes up short and fails the stream, so gcount decides whether bytes are
// still to be kept: 5000 bytes arrive as 4096 and then 904. A file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) out.append(buffer, static_cast<std::size_t>(in.gcount()));
  return out;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The terminal's path and the account's x are there to be left out: the probe's expected reply has
// neither.
const Json kReadyTerminal = {
    {"initialize", true},
    {"terminal", {{"name", "Broker MT5"}, {"company", "Broker Ltd"}, {"build", 4200}, {"connected", true}, {"path", "x"}}},
    {"account", {{"login", 5001234}, {"server", "Broker-Demo"}, {"currency", "USD"}, {"trade_mode", 0}, {"x", 1}}},
    {"symbols", {"EURUSD", "EURUSD.m"}}};

// Works on a copy, so the shared fixture stays as it is. A change replaces a whole top-level
// member and is not merged into it.
Json with(Json fixture, const Json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) fixture[it.key()] = it.value();
  return fixture;
}

// The loaded service with the local terminal routes and `client`, signed in as "trader@example.com"
// when a request carries X-Test-User (desktop mode), on a free loopback port.
struct TerminalService {
  // Declared first and so destroyed last, after the server and the app that use files in it.
  torvik::testing::TempDir dir;
  // Shared with the installer, so a test scripts and inspects the very object that the service
  // calls.
  std::shared_ptr<FakeTerminalClient> client;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;

  // The search environment is empty by default, which keeps a terminal installed on the test
  // machine from being found.
  explicit TerminalService(const Json& fixture, bool desktop = true, Environment search = {})
      : client(std::make_shared<FakeTerminalClient>(fixture)) {
    Environment env = {{"SESSION_SECRET", "a test secret"},
                       {"TORVIK_DB_PATH", (dir.path() / "store.sqlite3").string()},
                       {"TORVIK_DATA_DIR", (dir.path() / "data").string()}};
    if (desktop) env["TORVIK_DESKTOP"] = "1";
    std::ostringstream warnings;
    // A local copy of the pointer lets the lambda below hold the client itself rather than this
    // fixture.
    auto fake = client;
    auto signed_in = [](web::App& a) {
      a.set_identity_hook(web::Caller::User, [](web::Call& call) {
        // Having the hook depend on a header lets one service answer both signed-in and anonymous
        // requests.
        if (!call.request.headers.has("X-Test-User")) {
          throw web::HttpError(401, "Sign in with your TORVIK account to continue");
        }
        return web::Identity{"trader@example.com"};
      });
    };
    app = web::load_service(env, dir.path() / "bin", warnings,
                            {local_terminal_installer(search, [fake] { return fake; }),
                             desktop ? web::Installer(signed_in) : web::Installer([](web::App&) {}),
                             web::testing::unbuilt_as_501});
    server = std::make_unique<web::HttpServer>(*app, web::ServerOptions{});
    server->start();
  }

  // Must name the same user as the identity hook, since finished downloads are looked for in that
  // user's folder.
  fs::path imports() const { return user_upload_dir(app->config(), "trader@example.com"); }

  static Reply reply_of(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  std::unique_ptr<httplib::Client> http() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    c->set_read_timeout(60, 0);
    return c;
  }
  Reply get(const std::string& path) const { return reply_of(http()->Get(path)); }
  Reply start(const Json& body, bool signed_in = true) const {
    httplib::Headers h;
    if (signed_in) h.emplace("X-Test-User", "1");
    return reply_of(http()->Post("/api/mt5/auto/history/start", h, body.dump(), "application/json"));
  }
  // Starts a job and answers its id (empty when refused).
  std::string job(const Json& body) const {
    const Reply r = start(body);
    // This also holds for downloads that are bound to fail: the start is accepted and the failure
    // appears later in the record.
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("job_id", "");
  }
  Json record(const std::string& id) const { return get("/api/mt5/auto/history/" + id).body; }
  // Polls until the job is final, keeping every distinct record seen.
  Json finish(const std::string& id, std::vector<Json>* seen = nullptr) const {
    // 6000 rounds of 5 ms allow at least 30 seconds before the job counts as stuck.
    for (int i = 0; i < 6000; ++i) {
      Json r = record(id);
      // Only changes against the previous record are kept. Polling can miss short-lived states, so
      // the list is a sample and tests may not demand a particular record in it.
      if (seen && (seen->empty() || seen->back() != r)) seen->push_back(r);
      const std::string status = r.value("status", "");
      if (status == "complete" || status == "error") return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // Before anything has been saved the folder may not exist, and iterating over it would throw.
    if (!fs::exists(imports())) return out;
    for (const auto& e : fs::directory_iterator(imports())) {
      if (e.is_regular_file()) out.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order; sorting lets tests compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(LocalTerminalProbe, AnswersEachStateWithItsMembers) {
  struct Case {
    const char* name;
    Json fixture;
    bool loadable, on_path;
    Json reply;
    // How often the fake's session was opened and closed. A failed initialize expects no shutdown,
    // and a package that cannot be loaded expects neither.
    int initializes, shutdowns;
  };
  torvik::testing::TempDir tree;
  touch(tree.path() / "bin" / "terminal64.exe");
  // The search reports canonical paths, so the expected one is resolved too, in case the temporary
  // folder lies behind a symbolic link.
  const std::string exe = fs::canonical(tree.path() / "bin" / "terminal64.exe").string();
  const Json failed = {{"initialize", false}, {"last_error", "(-10003, \"IPC initialize failed\")"}};
  const Case cases[] = {
      {"package missing", kReadyTerminal, false, false,
       {{"state", "package_missing"}, {"message", "The MetaTrader5 package is not installed in this build."}}, 0, 0},
      {"not installed", failed, true, false,
       {{"state", "not_installed"}, {"terminal_path", nullptr}, {"error", "(-10003, \"IPC initialize failed\")"}}, 1, 0},
      {"not running", failed, true, true,
       {{"state", "not_running"}, {"terminal_path", exe}, {"error", "(-10003, \"IPC initialize failed\")"}}, 1, 0},
      {"ready", kReadyTerminal, true, true,
       {{"state", "ready"},
        {"terminal_path", exe},
        {"terminal", {{"name", "Broker MT5"}, {"company", "Broker Ltd"}, {"build", 4200}, {"connected", true}}},
        {"account", {{"login", 5001234}, {"server", "Broker-Demo"}, {"currency", "USD"}, {"trade_mode", 0}}}},
       1, 1},
      {"no login, no terminal found", with(kReadyTerminal, {{"account", nullptr}, {"terminal", nullptr}}), true, false,
       {{"state", "running_no_login"}, {"terminal_path", nullptr}, {"terminal", nullptr}, {"account", nullptr}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment search;
    if (c.on_path) search["PATH"] = (tree.path() / "bin").string();
    TerminalService s(c.fixture, true, search);
    // The client is consulted when the request comes, so changing it after construction is early
    // enough.
    s.client->loadable = c.loadable;
    const Reply r = s.get("/api/mt5/auto/status");
    EXPECT_EQ(r.status, 200);
    // Comparing the text pins the member order too, and shows that no extra terminal or account
    // members slip through.
    EXPECT_EQ(r.body.dump(), c.reply.dump());
    EXPECT_EQ(s.client->initializes(), c.initializes);
    EXPECT_EQ(s.client->shutdowns(), c.shutdowns);
    // Without an initialize call there is no recorded path, and at(0) would throw. Otherwise a
    // path is passed exactly when the search found a terminal.
    if (c.initializes > 0) {
      const auto path = s.client->initialize_paths().at(0);
      EXPECT_EQ(path.has_value(), c.on_path);
    }
  }
}

TEST(LocalTerminalRoutes, DesktopGateModelAndJobRouteInEveryMode) {
  TerminalService local(kReadyTerminal, false);
  for (const char* path : {"/api/mt5/auto/status"}) {
    const Reply r = local.get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.detail(), "MT5 auto-detect is desktop-only");
  }
  // Local mode signs every request in, yet the start route stays closed.
  const Reply refused = local.start({{"symbol", "EURUSD"}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.detail(), "MT5 auto-detect is desktop-only");
  // The gate refuses before the terminal is touched.
  EXPECT_EQ(local.client->initializes(), 0);
  for (const TerminalService* s : {&local}) {
    const Reply unknown = s->get("/api/mt5/auto/history/0123456789abcdef0123456789abcdef");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.detail(), "Unknown job");
  }

  TerminalService desktop(kReadyTerminal);
  const Reply unsigned_start = desktop.start({{"symbol", "EURUSD"}}, false);
  EXPECT_EQ(unsigned_start.status, 401);
  // An id of the wrong shape gets the same answer as a well-formed one that is not known.
  EXPECT_EQ(desktop.get("/api/mt5/auto/history/feed").detail(), "Unknown job");

  // The model answers before the gate, in both modes.
  const Json bad_bodies[] = {
      {{"symbol", "EURUSD"}, {"years", 0}},     {{"symbol", "EURUSD"}, {"years", 21}},
      {{"symbol", "EURUSD"}, {"timeframe", "H4"}}, {{"symbol", "EUR/USD"}},
      {{"symbol", "EUR USD"}},                  {{"symbol", std::string(33, 'A')}},
      {{"symbol", ""}},                         {{"timeframe", "M1"}},
  };
  // Years 0 and 21 lie just outside the span whose ends, 1 and 20, are downloaded in the next
  // test. The last body lacks the symbol altogether.
  for (const auto& body : bad_bodies) {
    SCOPED_TRACE(body.dump());
    for (const TerminalService* s : {&local, &desktop}) {
      const Reply r = s->start(body);
      EXPECT_EQ(r.status, 422);
      EXPECT_TRUE(r.body.contains("detail") && r.body["detail"].is_array()) << r.body.dump();
    }
  }
  // Neither the anonymous start nor a rejected body may open a terminal session.
  EXPECT_EQ(desktop.client->initializes(), 0);
}

TEST(LocalTerminalJob, WindowsCoverTheSpanAndTheBoundaryBarIsWrittenOnce) {
  struct Case {
    int years;
    std::size_t windows;
    std::int64_t last_days;
  };
  // The span is 365 days per year, cut into 90-day windows with the rest in the last one: 365 = 4
  // * 90 + 5, 1825 = 20 * 90 + 25 and 7300 = 81 * 90 + 10.
  const Case cases[] = {{1, 5, 5}, {5, 21, 25}, {20, 82, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.years);
    TerminalService s(kReadyTerminal);
    std::vector<Json> seen;
    const std::string id = s.job({{"symbol", "EURUSD"}, {"years", c.years}});
    const Json done = s.finish(id, &seen);
    const auto copies = s.client->copies();
    ASSERT_EQ(copies.size(), c.windows);
    EXPECT_EQ(copies.back().to_us - copies.front().from_us, std::int64_t{365} * c.years * kDayUs);
    EXPECT_EQ(copies.back().to_us - copies.back().from_us, c.last_days * kDayUs);
    // Each window starts exactly where the one before it ended, so no time is left out and the
    // shared edge is fetched twice.
    for (std::size_t i = 1; i < copies.size(); ++i) EXPECT_EQ(copies[i].from_us, copies[i - 1].to_us);

    // Each window gave its two edges, so every inner edge came twice.
    const std::size_t written = c.windows + 1;
    const std::string name = "EURUSD_M1_MT5_" + id.substr(0, 10) + ".csv";
    EXPECT_EQ(done.dump(), Json({{"id", id}, {"status", "complete"}, {"message", "Saved " + std::to_string(written) + " M1 bars"},
                                 {"rows", written}, {"dataset", name}})
                               .dump());
    // All windows of a job go through a single terminal session.
    EXPECT_EQ(s.client->initializes(), 1);
    EXPECT_EQ(s.client->shutdowns(), 1);
    EXPECT_EQ(s.files(), (std::vector<fs::path>{name, "EURUSD_M1_MT5_" + id.substr(0, 10) + ".metadata.json"}));

    // Running records count the shared edges twice and carry no dataset member.
    std::int64_t most_rows = 0;
    for (const Json& r : seen) {
      // Queued and final records have other messages and are skipped; a fast job may leave no
      // downloading record at all.
      if (r["status"] != "downloading") continue;
      EXPECT_EQ(keys_of(r).dump(), R"(["id","status","message","rows"])");
      most_rows = std::max<std::int64_t>(most_rows, r["rows"].get<std::int64_t>());
      const std::string m = r["message"];
      // The progress text is measured in bytes: 19 for the prefix, 10 for a date such as
      // 2024-01-01 and 3 for the ending, the size of an ellipsis in UTF-8.
      EXPECT_TRUE(m == "Requesting EURUSD M1 from the terminal\u2026" ||
                  (m.rfind("Downloaded through ", 0) == 0 && m.size() == 19 + 10 + 3))
          << m;
    }
    // Two bars per window are the most that can be counted before the repeats are removed.
    EXPECT_LE(most_rows, static_cast<std::int64_t>(2 * c.windows));

    const std::string csv = slurp(s.imports() / name);
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "datetime,open,high,low,close,tick_volume,real_volume,spread");
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), written);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The bar at the end of window i is the one at the start of window i+1: its later copy stays.
      const std::size_t window = std::min(i, c.windows - 1) + 1;
      // The first 19 characters are the time; the close after it tells which window the bar came
      // from. With five windows, row 0 shows 1.0, row 1 shows 2.0 because the second window's copy
      // replaced the first's, and rows 4 and 5 both show 5.0, the start and end of the last
      // window.
      EXPECT_EQ(rows[i].substr(19), ",1.0,2.0,0.5," + std::to_string(window) + ".0,10,0,2") << rows[i];
      EXPECT_EQ(rows[i][10], ' ');
      if (i > 0) {
        // Times of fixed width sort as text just as they do in time, and the strict comparison
        // also rules out a duplicate.
        EXPECT_LT(rows[i - 1].substr(0, 19), rows[i].substr(0, 19));
      }
    }
    const Json sidecar = Json::parse(slurp(s.imports() / ("EURUSD_M1_MT5_" + id.substr(0, 10) + ".metadata.json")));
    EXPECT_EQ(keys_of(sidecar).dump(),
              R"(["source","symbol","timeframe","start_time","end_time","timezone","rows"])");
    EXPECT_EQ(sidecar["source"], "MT5 CopyRatesRange; local auto-detected terminal");
    EXPECT_EQ(sidecar["timezone"], "broker server time; timezone/DST unverified");
    EXPECT_EQ(sidecar["rows"], written);
    const std::string start = sidecar["start_time"];
    // The stamp is written with a zero offset, although the timezone member says the times are the
    // broker's and unverified.
    EXPECT_EQ(start.substr(start.size() - 6), "+00:00");
  }
}

// Runs each failure through a whole job and checks the message, the session count and what is left
// on disk. The last row of the table is the exception on files: its bars are saved before closing
// the session throws, so they remain although the job ends in error.
TEST(LocalTerminalJob, FailuresEndTheJobWithTheirTextAndLeaveNoFile) {
  struct Case {
    const char* name;
    Json fixture;
    Json body;
    std::string message;
    int shutdowns;
    bool files;
  };
  // One year makes five windows, so failing windows 0 to 4 leaves nothing to save. It then gives
  // the same message as a terminal that has no bars for the period.
  const Case cases[] = {
      {"no session", {{"initialize", false}, {"last_error", "(-6, 'Terminal: Authorization failed')"}},
       {{"symbol", "EURUSD"}}, "Could not attach to the local MT5 terminal: (-6, 'Terminal: Authorization failed')", 0,
       false},
      {"symbol missing", kReadyTerminal, {{"symbol", "GBPJPY"}},
       "Symbol GBPJPY is not available in this terminal's Market Watch", 1, false},
      {"every window empty", with(kReadyTerminal, {{"history_from", std::int64_t{4102444800}}}),
       {{"symbol", "EURUSD"}, {"years", 1}},
       "No bars returned for that symbol/period -- check the terminal has history for it", 1, false},
      {"every window failing", with(kReadyTerminal, {{"failing_windows", {0, 1, 2, 3, 4}}}),
       {{"symbol", "EURUSD"}, {"years", 1}},
       "No bars returned for that symbol/period -- check the terminal has history for it", 1, false},
      {"bars lacking a field", with(kReadyTerminal, {{"missing_field", "close"}}), {{"symbol", "EURUSD"}, {"years", 1}},
       "MT5 download failed: the terminal's bar record has no field 'close'", 1, false},
      {"shutdown throwing", with(kReadyTerminal, {{"shutdown_error", "IPC send failed"}}),
       {{"symbol", "EURUSD"}, {"years", 1}}, "MT5 download failed: IPC send failed", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalService s(c.fixture);
    const std::string id = s.job(c.body);
    const Json done = s.finish(id);
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["message"], c.message);
    // A failed record has no dataset member, even in the case where a file was written.
    EXPECT_EQ(keys_of(done).dump(), R"(["id","status","message","rows"])");
    EXPECT_EQ(s.client->shutdowns(), c.shutdowns);
    EXPECT_EQ(!s.files().empty(), c.files);
  }

  TerminalService missing(kReadyTerminal);
  // With the package missing the start request still succeeds; the job itself reports the problem
  // and never opens a session.
  missing.client->loadable = false;
  const Json done = missing.finish(missing.job({{"symbol", "EURUSD"}}));
  EXPECT_EQ(done["message"], "MT5 download failed: The MetaTrader5 package is not installed in this build.");
  EXPECT_EQ(missing.client->initializes(), 0);
}

TEST(LocalTerminalJob, EmptyWindowsAreSkippedAndAFullStopKeepsItsNames) {
  TerminalService s(with(kReadyTerminal, {{"failing_windows", {0, 2}}}));
  const std::string id = s.job({{"symbol", "EURUSD.m"}, {"years", 1}, {"timeframe", "M5"}});
  const Json done = s.finish(id);
  // Windows 1, 3 and 4 are left: 6 edges, of which windows 3 and 4 share one.
  EXPECT_EQ(done["message"], "Saved 5 M5 bars");
  // The dot belongs to the symbol and must survive: the extensions are appended to the stem, not
  // put in place of what follows its last dot.
  const std::string stem = "EURUSD.m_M5_MT5_" + id.substr(0, 10);
  EXPECT_EQ(done["dataset"], stem + ".csv");
  EXPECT_EQ(s.files(), (std::vector<fs::path>{stem + ".csv", stem + ".metadata.json"}));
  EXPECT_EQ(s.client->selected(), std::vector<std::string>{"EURUSD.m"});
}

TEST(LocalTerminalJob, DownloadsQueueInOrderWithinTheirCaps) {
  TerminalService s(with(kReadyTerminal, {{"symbols", {"EURUSD", "S0", "S1", "S2", "S3", "S4"}}}));
  // Set before the first job, so that its download stops in the first window and keeps the
  // terminal busy while the queue fills.
  s.client->hold_window = 0;
  const std::string running = s.job({{"symbol", "EURUSD"}, {"years", 1}});
  // Waits until the first job is really inside the terminal. Otherwise it could still be queued
  // and take up one of the waiting places counted below.
  s.client->wait_held();
  std::vector<std::string> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(s.job({{"symbol", "S" + std::to_string(i)}, {"years", 1}}));
  // One download is running and five are waiting, so this seventh request goes over the cap.
  const Reply refused = s.start({{"symbol", "EURUSD"}, {"years", 1}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.detail(), "Too many MT5 downloads are waiting; try again when one finishes");
  for (const auto& id : waiting) EXPECT_EQ(s.record(id).dump(), Json({{"id", id}, {"status", "queued"},
                                                                      {"message", "Download queued"}, {"rows", 0}})
                                                                    .dump());

  // A probe during the download reads through its session instead of closing it.
  Reply probe;
  // The probe runs on its own thread because this one must release the held download while the
  // probe's request is still open.
  std::thread prober([&] { probe = s.get("/api/mt5/auto/status"); });
  TerminalGate& gate = s.app->states().get<LocalTerminalJobs>().gate();
  while (gate.users() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Released only once the gate counts two users, the download and the probe, so the two are
  // certain to have overlapped.
  s.client->release();
  prober.join();
  EXPECT_EQ(probe.body["state"], "ready");
  const Json done = s.finish(running);
  EXPECT_EQ(done["status"], "complete");
  // One year again: five windows with six distinct edges.
  EXPECT_EQ(done["rows"], 6);
  for (const auto& id : waiting) EXPECT_EQ(s.finish(id)["status"], "complete");
  // Symbols are selected as jobs run, so this order shows that the queue is first in, first out.
  EXPECT_EQ(s.client->selected(), (std::vector<std::string>{"EURUSD", "S0", "S1", "S2", "S3", "S4"}));
  // The running download kept its session through the probe: one session per job, each closed once.
  EXPECT_EQ(s.client->initializes(), 6);
  EXPECT_EQ(s.client->shutdowns(), 6);
}

TEST(LocalTerminalJob, TheMapKeepsTheLastHundredFinishedRecords) {
  // The failing initialize ends each job quickly, and failed jobs count as finished records too.
  TerminalService s(Json{{"initialize", false}});
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    ids.push_back(s.job({{"symbol", "EURUSD"}}));
    // Waiting for each job before starting the next fixes the order of finishing, so the 101st
    // pushes out exactly the first and leaves ids[1] in place.
    s.finish(ids.back());
  }
  const Reply oldest = s.get("/api/mt5/auto/history/" + ids.front());
  EXPECT_EQ(oldest.status, 404);
  EXPECT_EQ(oldest.detail(), "Unknown job");
  EXPECT_EQ(s.record(ids[1])["status"], "error");
  for (const auto& id : ids) EXPECT_EQ(id.size(), 32u);
  // Ids are 32 characters long; index 12 is where a version 4 UUID written without dashes has its
  // version digit.
  EXPECT_EQ(ids[0][12], '4');
}

TEST(TerminalSearch, OrderOfTheFoldersAndEntries) {
  torvik::testing::TempDir t;
  const fs::path p = t.path();
  touch(p / "path32" / "terminal.exe");
  touch(p / "path64" / "terminal64.exe");
  touch(p / "pf" / "A Broker" / "terminal.exe");
  touch(p / "pf" / "B Broker" / "terminal64.exe");
  touch(p / "pf" / "B Broker" / "terminal.exe");
  touch(p / "pf86" / "C Broker" / "terminal.exe");
  touch(p / "roaming" / "MetaQuotes" / "Terminal" / "0A1B" / "terminal.exe");
  touch(p / "roaming" / "MetaQuotes" / "Terminal" / "0C1D" / "terminal64.exe");
  // The name sorts before A Broker, so the name-order case would fail if folders were accepted as
  // programs.
  fs::create_directories(p / "pf" / "0 Folder" / "terminal64.exe");  // a folder, not a program
  fs::create_symlink(p / "pf" / "B Broker" / "terminal64.exe", p / "pf" / "B Broker" / "link.exe");
  // Expected paths are resolved like the search's own results, so links in the temporary path make
  // no difference.
  const auto at = [&](const fs::path& f) { return fs::canonical(p / f).string(); };
  struct Case {
    const char* name;
    Environment env;
    std::optional<std::string> found;
  };
  // In the first search-path case the 32-bit folder comes first in PATH, yet the 64-bit program
  // wins: the whole path is searched for that name before the other one is tried. In the roaming
  // case 0A1B sorts first but holds only terminal.exe, so it is passed over for 0C1D.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"64-bit on the search path first", {{"PATH", (p / "path32").string() + ":" + (p / "path64").string()},
                                           {"ProgramFiles", (p / "pf").string()}},
       at("path64/terminal64.exe")},
      {"32-bit on the search path", {{"PATH", (p / "none").string() + ":" + (p / "path32").string()},
                                     {"ProgramFiles", (p / "pf").string()}},
       at("path32/terminal.exe")},
      {"entries in name order", {{"ProgramFiles", (p / "pf").string()}}, at("pf/A Broker/terminal.exe")},
      {"unreadable folder passed over", {{"ProgramFiles", (p / "missing").string()},
                                         {"ProgramFiles(x86)", (p / "pf86").string()}},
       at("pf86/C Broker/terminal.exe")},
      {"the roaming folder, 64-bit only", {{"ProgramFiles", ""}, {"APPDATA", (p / "roaming").string()}},
       at("roaming/MetaQuotes/Terminal/0C1D/terminal64.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_mt5_installation(c.env), c.found);
  }
  // With its program gone, A Broker is passed over. B Broker holds both names, which shows that
  // the 64-bit one is preferred within a folder.
  fs::remove(p / "pf" / "A Broker" / "terminal.exe");
  EXPECT_EQ(find_mt5_installation({{"ProgramFiles", (p / "pf").string()}}), at("pf/B Broker/terminal64.exe"));
}

}  // namespace
}  // namespace torvik::service::datasets::testing
