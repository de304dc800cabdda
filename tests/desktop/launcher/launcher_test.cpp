// The launcher's course without a display: the data root and environment tables, the
// installation root, the single instance, the server thread's start wait, the failure box text,
// and the whole run with a fake service and window platform.
#include "desktop/launcher/launcher.hpp"

#include "desktop/bridge/bridge.hpp"
#include "engine/json/json.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
using service::Environment;
using testing::TempDir;

// Checks the launcher's parts one by one, then runs run_launcher from start to end with the
// service, the window and the process exit replaced by fakes. Course hands out seams whose
// callbacks write into its own fields, so a test arranges the fakes, runs the launcher and reads
// the counters, errors and window spec afterwards. The interface page planted here is what makes a
// folder pass as an installation. The signal tests raise real signals in the test process, so they
// also depend on the launcher putting the earlier handlers back.
void make_ui(const fs::path& install_root) {
  fs::create_directories(static_folder_of(install_root));
  std::ofstream(static_folder_of(install_root) / "index.html") << "<!doctype html>";
}

// A missing variable gives a marker instead of an empty text, so unset and set-to-empty stay apart
// in a comparison.
std::string value(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "<unset>" : it->second;
}

TEST(DesktopDataRoot, FollowsLocalAppDataThenXdgThenHome) {
  // The second case shows that an empty LOCALAPPDATA counts as unset, so the search goes on to
  // XDG_DATA_HOME. With HOME alone, .local/share is put in between.
  const struct {
    Environment env;
    fs::path root;
  } cases[] = {
      {{{"LOCALAPPDATA", "/la"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/la/TORVIK Quarn"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/TORVIK Quarn"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/TORVIK Quarn"},
      // As formed, not resolved.
      {{{"XDG_DATA_HOME", "rel/../x"}}, "rel/../x/TORVIK Quarn"},
  };
  for (const auto& k : cases) EXPECT_EQ(desktop_data_root(k.env), k.root);
}

TEST(DesktopEnvironment, SetsItsVariablesInOrderAndKeepsOnlyInheritedDefaults) {
  TempDir dir;
  const fs::path install = dir.path() / "install";
  make_ui(install);
  const fs::path root = dir.path() / "share" / "TORVIK Quarn";
  // The inherited values are of two kinds. APP_ENV, the account address and the two sample dataset
  // values must survive, while the five pointing elsewhere, or switching the desktop off, must be
  // replaced.
  Environment env = {{"XDG_DATA_HOME", (dir.path() / "share").string()},
                     {"APP_ENV", "production"},
                     {"TORVIK_ACCOUNT_API_URL", "https://accounts.example"},
                     {"TORVIK_SAMPLE_DATASET_URL", "https://data.example/s.csv"},
                     {"TORVIK_SAMPLE_DATASET_SHA256", "ab"},
                     {"TORVIK_DB_PATH", "/elsewhere.sqlite3"},
                     {"TORVIK_DATA_DIR", "/elsewhere"},
                     {"TORVIK_STATIC_DIR", "/elsewhere/static"},
                     {"TORVIK_DESKTOP", "0"},
                     {"TORVIK_USER_DATA_ROOT", "/elsewhere/root"}};
  // The writes are returned as a list and env itself is unchanged until apply_writes runs.
  const auto writes = prepare_environment(env, install, false);
  std::vector<std::string> order;
  for (const auto& w : writes) order.push_back(w.name);
  // All twelve names are listed even where an inherited value is kept. APP_ENV, for example, is
  // written back as "production".
  EXPECT_EQ(order, (std::vector<std::string>{"TORVIK_DESKTOP", "TORVIK_ACCOUNT_API_URL", "TORVIK_STATIC_DIR",
                                             "TORVIK_USER_DATA_ROOT", "TORVIK_DATA_DIR", "TORVIK_SAMPLE_DATA_DIR",
                                             "TORVIK_SAMPLE_DATASET_URL", "TORVIK_SAMPLE_DATASET_SHA256",
                                             "TORVIK_RESULT_DIR", "TORVIK_EXPORT_DIR", "TORVIK_DB_PATH", "APP_ENV"}));
  apply_writes(env, writes);
  const struct {
    const char* name;
    std::string expected;
  } after[] = {
      {"APP_ENV", "production"},
      {"TORVIK_ACCOUNT_API_URL", "https://accounts.example"},
      {"TORVIK_SAMPLE_DATASET_URL", "https://data.example/s.csv"},
      {"TORVIK_SAMPLE_DATASET_SHA256", "ab"},
      {"TORVIK_DESKTOP", "1"},
      {"TORVIK_DB_PATH", (root / "torvik_quarn.sqlite3").string()},
      {"TORVIK_DATA_DIR", (root / "data").string()},
      {"TORVIK_STATIC_DIR", static_folder_of(install).string()},
      {"TORVIK_USER_DATA_ROOT", root.string()},
      {"TORVIK_SAMPLE_DATA_DIR", (install / "external_data").string()},
      {"TORVIK_RESULT_DIR", (root / "results").string()},
      {"TORVIK_EXPORT_DIR", (root / "exports").string()},
  };
  for (const auto& k : after) EXPECT_EQ(value(env, k.name), k.expected) << k.name;
  for (const char* folder : {"data", "results", "exports"}) EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  // This folder belongs to the case with a bundled interface, and the call above passed false.
  EXPECT_FALSE(fs::exists(root / "static_fallback"));

  // Nothing inherited: the defaults are written.
  Environment fresh = {{"XDG_DATA_HOME", (dir.path() / "fresh").string()}};
  // The second environment has only a data home, so the values that were inherited above now come
  // from the launcher's defaults.
  apply_writes(fresh, prepare_environment(fresh, install, false));
  EXPECT_EQ(value(fresh, "APP_ENV"), "local");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(value(fresh, "TORVIK_ACCOUNT_API_URL").rfind("https://", 0), 0u);
  // A SHA-256 digest written in hexadecimal has 64 characters.
  EXPECT_EQ(value(fresh, "TORVIK_SAMPLE_DATASET_SHA256").size(), 64u);
  EXPECT_NE(value(fresh, "TORVIK_SAMPLE_DATASET_URL").find("/XAUUSD_M1_202511170100_202611132259.csv"), std::string::npos);
}

TEST(DesktopEnvironment, StaticFolderComesFromTheBundleOrTheInstallationOrFails) {
  TempDir dir;
  const fs::path with_ui = dir.path() / "with";
  make_ui(with_ui);
  const fs::path without_ui = dir.path() / "without";
  fs::create_directories(without_ui);
  const Environment env = {{"LOCALAPPDATA", (dir.path() / "local").string()}};
  const fs::path fallback = dir.path() / "local" / "TORVIK Quarn" / "static_fallback";
  // The flag decides first. With a bundle, the static folder is the fallback under the data root,
  // whatever the installation holds; without one, the installation must have the interface.
  const struct {
    fs::path install;
    bool bundle;
    fs::path static_dir;
  } cases[] = {
      {with_ui, true, fallback},  // the bundle wins even over an interface folder
      {without_ui, true, fallback},
      {with_ui, false, static_folder_of(with_ui)},
  };
  for (const auto& k : cases) {
    // Each case starts from a fresh copy, so the writes of one do not count as inherited values in
    // the next.
    Environment e = env;
    apply_writes(e, prepare_environment(e, k.install, k.bundle));
    EXPECT_EQ(value(e, "TORVIK_STATIC_DIR"), k.static_dir.string());
    EXPECT_TRUE(fs::is_directory(k.static_dir));
  }
  try {
    prepare_environment(env, without_ui, false);
    // Reached only when nothing was thrown. A different exception type would pass the handler
    // below and fail the test by itself.
    ADD_FAILURE() << "no interface and no static folder must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The bundled application UI is missing: " + static_folder_of(without_ui).string() +
                                         ". Copy the complete portable folder and keep its subfolders together.");
  }
}

// The order of the candidates matters twice: the first one holding the page wins, and the very
// first is the answer when none does.
TEST(InstallationRoot, TakesTheFirstCandidateHoldingTheInterfaceElseTheExecutablesFolder) {
  TempDir dir;
  const fs::path exe = dir.path() / "bin", parent = dir.path();
  fs::create_directories(exe);
  EXPECT_EQ(installation_root({exe, parent}), exe);  // neither holds it
  make_ui(parent);
  EXPECT_EQ(installation_root({exe, parent}), parent);
  make_ui(exe);
  // Now both folders hold the page, and the earlier candidate wins again.
  EXPECT_EQ(installation_root({exe, parent}), exe);
  // A folder named index.html is no entry page.
  TempDir other;
  // Creates a directory where the page should be, so a check for mere existence would wrongly pick
  // this candidate.
  fs::create_directories(static_folder_of(other.path() / "bin") / "index.html");
  make_ui(other.path());
  EXPECT_EQ(installation_root({other.path() / "bin", other.path()}), other.path());
}

TEST(InstanceLock, OneHolderAtATimeUntilItIsReleased) {
  TempDir dir;
  {
    auto first = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(first);
    // The lock keeps out a second holder even within one process, which is what lets these tests
    // play both instances.
    EXPECT_FALSE(InstanceLock::acquire(dir.path()));
    // Ownership goes to moved, which holds the lock until the end of this block.
    auto moved = std::move(*first);
    first.reset();  // the moved-from lock releases nothing
    EXPECT_FALSE(InstanceLock::acquire(dir.path()));
  }
  // Leaving the block released the lock. The one taken here is a temporary and is released at the
  // end of the statement.
  EXPECT_TRUE(InstanceLock::acquire(dir.path()));
  // A folder that is not there throws instead of giving an empty result, since empty means that
  // another instance is running.
  EXPECT_THROW(InstanceLock::acquire(dir.path() / "missing"), std::runtime_error);
}

TEST(FailureText, ShowsTheMessageAndTheTailOfTheNestedTrace) {
  std::exception_ptr nested;
  try {
    try {
      throw std::runtime_error("inner cause");
    } catch (...) {
      // Attaches the exception being handled to the new one, which gives failure_text a chain of
      // two to walk.
      std::throw_with_nested(std::runtime_error("outer failure"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  // The outer message appears twice, first alone as the headline and then as the first line of the
  // trace. The trace goes from the outermost cause inwards, one line for each.
  EXPECT_EQ(failure_text(nested), "TORVIK Quarn could not start.\n\nouter failure\n\nouter failure\ninner cause\n");

  // This message has 3006 bytes: 1, then 3000, then 2 for the accented letter and 3 for the end.
  // The trace adds a newline and keeps the tail.
  const std::string long_message = "x" + std::string(3000, 'y') + "\xc3\xa9" + "end";
  const std::string text = failure_text(std::make_exception_ptr(std::runtime_error(long_message)));
  // The message holds no blank line, so the last one in the text is the one before the trace.
  const std::string trace = text.substr(text.rfind("\n\n") + 2);
  EXPECT_LE(trace.size(), kTraceTail);
  // A UTF-8 character has at most three bytes after its first, so moving the cut to a character
  // boundary costs no more than three bytes.
  EXPECT_GE(trace.size(), kTraceTail - 3);
  // The last six bytes are the two of the accented letter, the three of "end" and the newline, so
  // the cut was made at the front.
  EXPECT_EQ(trace.substr(trace.size() - 6), "\xc3\xa9" "end\n");
  // Bytes inside a UTF-8 character have 10 as their top two bits, which is what this mask picks
  // out.
  EXPECT_NE(static_cast<unsigned char>(trace[0]) & 0xC0, 0x80);  // never half a character
}

// ---- The server thread -----------------------------------------------------------------------

struct FakeService : DesktopService {
  std::function<void()> on_start = [] {};
  std::function<void()> on_stop = [] {};
  // The start runs on the server thread while the test reads from its own, so the counters are
  // atomic.
  std::atomic<int> starts{0}, stops{0}, shutdowns{0}, awaits{0};
  std::function<void()> on_shutdown = [] {};
  // A fixed port that no socket is opened for. It shows up again in the window's address.
  int bind() override { return 41234; }
  void start() override {
    // Counted before the hook runs, so a call whose hook throws or blocks is still on record. The
    // stop and the engine shutdown do the same.
    ++starts;
    on_start();
  }
  void stop() override {
    ++stops;
    on_stop();
  }
  void shutdown_engine() override {
    ++shutdowns;
    on_shutdown();
  }
  void await_engine(std::chrono::steady_clock::time_point) override { ++awaits; }
  std::optional<std::string> link_source() override { return "// link source"; }
};

TEST(ServerThread, ADyingStartEndsTheWaitAtOnceAndAStartedOneStopsWhenAsked) {
  // The deadline is an hour away: a wait that does not end with the thread hangs the test.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto dying = std::make_shared<FakeService>();
  // The exception leaves start on the server thread. ServerThread must catch it there, as one that
  // escapes a thread ends the process.
  dying->on_start = [] { throw std::runtime_error("database is locked"); };
  ServerThread failed(dying);
  EXPECT_FALSE(failed.wait_started(far));
  EXPECT_EQ(failed.failure(), "database is locked");
  // A service whose start threw is not stopped.
  EXPECT_EQ(dying->stops, 0);

  auto fine = std::make_shared<FakeService>();
  ServerThread running(fine);
  EXPECT_TRUE(running.wait_started(far));
  // A deadline of now makes this a plain question whether the thread has ended. It has not, since
  // nobody has asked it to exit.
  EXPECT_FALSE(running.join_until(std::chrono::steady_clock::now()));
  running.request_exit();
  // The exit request is what leads to the single stop counted below, after which the thread can be
  // joined.
  EXPECT_TRUE(running.join_until(far));
  EXPECT_EQ(fine->stops, 1);
  EXPECT_FALSE(running.failure());
}

// ---- The whole course with fakes ---------------------------------------------------------------

struct Course {
  TempDir dir;
  // Uses dir, so it has to be declared after it.
  fs::path install = dir.path() / "install";
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::ostringstream log;
  std::vector<std::string> errors;
  std::string cookie_given;
  int loads = 0, windows = 0;
  bool display = true;
  bool prepared_while_loading = false;
  std::optional<WindowSpec> spec;
  // By default the window reports itself closed at once, so a test that does not care about the
  // window still gets a complete run.
  std::function<void(const WindowSpec&, WindowHost&)> window = [](const WindowSpec&, WindowHost& host) { host.closed(); };
  Environment published;
  // Counts the forced exits. In an ordinary run it stays at zero.
  std::atomic<int> exits{0};

  Course() { make_ui(install); }
  fs::path data_root() const { return dir.path() / "share" / "TORVIK Quarn"; }

  // The callbacks point back to this Course, which must outlive the launcher run. They read its
  // fields when called, so a test may still change display or window after taking the seams.
  LauncherSeams seams() {
    LauncherSeams s;
    s.install_root = install;
    s.environment = Environment{{"XDG_DATA_HOME", (dir.path() / "share").string()}, {"HOME", dir.path().string()}};
    // The writes go to a map, not to the environment of the test process, which other tests share.
    s.publish = [this](const std::vector<EnvironmentWrite>& writes) { apply_writes(published, writes); };
    s.load_window = [this] {
      ++windows;
      return WindowPlatform{.open_display = [this] { return display; },
                            .prepare = [this](const WindowSpec& early) {
                              // True only if the early call comes before the service loads and
                              // carries neither address nor cookie, since both are settled later.
                              prepared_while_loading = loads == 0 && early.url.empty() && early.launch_cookie.empty();
                            },
                            .run =
                                [this](const WindowSpec& w, WindowHost& host) {
                                  // Stored before the hook runs, so the spec can be read even when
                                  // the hook throws.
                                  spec = w;
                                  window(w, host);
                                },
                            .show_error = {}};
    };
    s.load_service = [this](const Environment&, const std::string& cookie) {
      ++loads;
      cookie_given = cookie;
      // Each load gives the same object, so its counters add up over several runs of one Course.
      return service;
    };
    s.show_error = [this](const std::string& text) { errors.push_back(text); };
    // Returns, unlike a real process exit, so the launcher goes on after it.
    s.exit_now = [this] { ++exits; };
    s.log = &log;
    return s;
  }
};

TEST(Launcher, OpensTheWindowOnTheServiceAndStopsTheEngineOnceOnClose) {
  Course c;
  std::vector<BridgeAnswer> answers;
  std::optional<WindowControls> controls;
  c.window = [&](const WindowSpec& spec, WindowHost& host) {
    // The bridge gets its window controls before the page's calls begin.
    host.ready(WindowControls{.save_dialog = {}, .close = [] {}, .open_browser = [](const std::string&) { return true; }});
    answers.push_back(host.call("get_desktop_info", "[]", spec.origin));
    // The same method from another origin, which must be refused although the call itself is
    // valid.
    answers.push_back(host.call("get_desktop_info", "[]", "http://127.0.0.1:1"));
    answers.push_back(host.call("no_such_method", "[]", spec.origin));
    answers.push_back(host.call("open_external", "[\"https://torvik-quarn.com/help\"]", spec.origin));
    // The arguments are not valid JSON. That has to come back as a failed answer, not as an
    // exception in the window's loop.
    answers.push_back(host.call("get_desktop_info", "[not json", spec.origin));
    EXPECT_FALSE(host.stop_requested());
    host.closed();
    host.closed();  // the platform may report it again: the engine stops once
  };
  EXPECT_EQ(run_launcher(c.seams()), 0);
  EXPECT_TRUE(c.errors.empty()) << c.errors.front();
  EXPECT_EQ(c.service->shutdowns, 1);
  EXPECT_EQ(c.service->stops, 1);
  EXPECT_EQ(c.service->awaits, 1);
  EXPECT_EQ(c.exits, 0);  // a stop within its time ends the ordinary way

  ASSERT_TRUE(c.spec);
  EXPECT_TRUE(c.prepared_while_loading);  // the window is made before the service loads
  EXPECT_EQ(c.spec->title, "TORVIK Quarn");
  EXPECT_EQ(c.spec->url, "http://127.0.0.1:41234/?desktop=1");
  EXPECT_EQ(c.spec->origin, "http://127.0.0.1:41234");
  EXPECT_EQ(std::tie(c.spec->width, c.spec->height, c.spec->min_width, c.spec->min_height),
            std::make_tuple(1460, 960, 1024, 680));
  EXPECT_EQ(c.spec->background, "#090c18");
  EXPECT_EQ(c.spec->icon, c.install / "desktop" / "assets" / "torvik_quarn.ico");
  // A fresh launch cookie of 32 random bytes, the one the service was given.
  EXPECT_EQ(c.spec->launch_cookie, c.cookie_given);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters when no padding is
  // added.
  EXPECT_EQ(c.spec->launch_cookie.size(), 43u);
  EXPECT_EQ(c.spec->launch_cookie.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(c.spec->cookie_name, "torvik_launch");
  // The cookie is handed over in memory, never through the environment workers inherit.
  for (const auto& [name, v] : c.published) EXPECT_EQ(v.find(c.cookie_given), std::string::npos) << name;
  EXPECT_EQ(value(c.published, "TORVIK_DESKTOP"), "1");

  ASSERT_EQ(answers.size(), 5u);
  EXPECT_TRUE(answers[0].ok);
  const auto info = json::parse(answers[0].json);
  EXPECT_EQ(info["version"], kDesktopVersion);
  EXPECT_EQ(info["data_location"], (c.data_root() / "data").string());
  EXPECT_EQ(answers[1].ok, false);
  // A failed answer carries its message as a JSON string in the same field that holds the result
  // of a good one.
  EXPECT_EQ(json::parse(answers[1].json), "The desktop bridge answers only the TORVIK Quarn window");
  EXPECT_EQ(answers[2].ok, false);
  EXPECT_EQ(answers[3].ok, true);
  EXPECT_EQ(json::parse(answers[3].json), json::Json({{"ok", true}}));
  EXPECT_EQ(answers[4].ok, false);
  // Replies are ASCII: the page's script evaluates them as they are.
  for (const auto& a : answers) {
    for (unsigned char ch : a.json) EXPECT_LT(ch, 0x80);
  }
  // A second launch after the first has ended gets the lock again, and a new cookie.
  const std::string first_cookie = c.cookie_given;
  // Runs the same Course again, so the window hook appends five more answers. The checks on the
  // first five had to come before this.
  EXPECT_EQ(run_launcher(c.seams()), 0);
  EXPECT_NE(c.cookie_given, first_cookie);
}

TEST(Launcher, ASecondInstanceEndsQuietlyBeforeAnythingLoads) {
  Course c;
  // The launcher has not run yet, and taking the lock needs an existing folder.
  fs::create_directories(c.data_root());
  auto held = InstanceLock::acquire(c.data_root());
  ASSERT_TRUE(held);
  // Finding another instance is not an error, so the exit code is zero and no box is shown.
  EXPECT_EQ(run_launcher(c.seams()), 0);
  EXPECT_EQ(c.loads, 0);
  EXPECT_EQ(c.windows, 0);
  EXPECT_TRUE(c.errors.empty());
}

TEST(Launcher, StartUpFailuresShowTheBoxAndEndWithOne) {
  struct Case {
    const char* what;
    std::function<void(Course&)> arrange;
    std::string message;
    int loads;
  };
  // The last number tells how far the start got. The first two cases fail before the service is
  // loaded and the other two after it.
  const Case cases[] = {
      {"no interface", [](Course& c) { fs::remove_all(c.install / "torvik_quarn"); },
       "The bundled application UI is missing: ", 0},
      {"no display", [](Course& c) { c.display = false; }, "No display could be opened", 0},
      {"a dying server thread",
       [](Course& c) { c.service->on_start = [] { throw std::runtime_error("port taken"); }; },
       std::string(kEngineDidNotStart) + "\n\n" + kEngineDidNotStart + "\nThe service thread ended: port taken", 1},
      {"a window that cannot be made",
       [](Course& c) { c.window = [](const WindowSpec&, WindowHost&) { throw std::runtime_error("no GL"); }; },
       "no GL", 1},
  };
  struct sigaction outside {};
  ::sigaction(SIGTERM, nullptr, &outside);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Course c;
    k.arrange(c);
    auto seams = c.seams();
    // While the box is open a stop signal ends the process as it would without the launcher.
    struct sigaction in_box {};
    // Replaces the recording callback of Course, so it has to store the text itself before it
    // looks at the handler.
    seams.show_error = [&](const std::string& text) {
      c.errors.push_back(text);
      ::sigaction(SIGTERM, nullptr, &in_box);
    };
    EXPECT_EQ(run_launcher(seams), 1);
    // The launcher must have put the earlier handler back before it shows the box, not only on its
    // return.
    EXPECT_EQ(in_box.sa_handler, outside.sa_handler);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].rfind("TORVIK Quarn could not start.\n\n", 0), 0u) << c.errors[0];
    EXPECT_NE(c.errors[0].find(k.message), std::string::npos) << c.errors[0];
    EXPECT_EQ(c.loads, k.loads);
    EXPECT_EQ(c.service->shutdowns, 0);  // a failed start stops no engine
    // The guard is released after the box: the next start gets it.
    EXPECT_TRUE(InstanceLock::acquire(c.data_root()) || !fs::exists(c.data_root()));
  }
}

TEST(Launcher, AStopThatOutlastsItsLimitEndsTheProcessAnyway) {
  Course c;
  std::promise<void> ended;
  // The future is shared because a std::function needs a copyable callable, and a plain future
  // cannot be copied.
  auto process_end = ended.get_future().share();
  // Holds the server's stop until the forced exit has been called, so the 50 millisecond limit is
  // sure to run out.
  c.service->on_stop = [process_end] { process_end.wait(); };  // a server that does not end
  auto seams = c.seams();
  seams.stop_limit = std::chrono::milliseconds(50);
  seams.exit_now = [&] {
    ++c.exits;
    // Stands for the end of the process. It lets the blocked stop return, and without it the run
    // could not finish.
    ended.set_value();
  };
  EXPECT_EQ(run_launcher(seams), 0);
  EXPECT_EQ(c.exits, 1);
}

TEST(Launcher, AFailingEngineStopStillEndsTheServer) {
  // From the closed event the failure goes to the window platform; the close still completes.
  Course from_event;
  from_event.service->on_shutdown = [] { throw std::runtime_error("runs table gone"); };
  from_event.window = [](const WindowSpec&, WindowHost& host) {
    // The launcher does not swallow the failure: it reaches the platform code that reported the
    // close.
    EXPECT_THROW(host.closed(), std::runtime_error);
  };
  EXPECT_EQ(run_launcher(from_event.seams()), 0);
  // The server is stopped even though the engine's shutdown threw before it.
  EXPECT_EQ(from_event.service->stops, 1);

  // A window that ends without its closed event: the stop after the loop fails into the box.
  Course after_loop;
  after_loop.service->on_shutdown = [] { throw std::runtime_error("runs table gone"); };
  // Returns without reporting a close, which leaves the shutdown to the launcher itself.
  after_loop.window = [](const WindowSpec&, WindowHost&) {};
  // Here no window is left to take the exception, so it becomes a box and an exit code of 1.
  EXPECT_EQ(run_launcher(after_loop.seams()), 1);
  EXPECT_EQ(after_loop.service->stops, 1);
  ASSERT_EQ(after_loop.errors.size(), 1u);
  EXPECT_NE(after_loop.errors[0].find("runs table gone"), std::string::npos);
}

// ---- Stop signals before the window has its own -------------------------------------------------

TEST(Launcher, AStopSignalBeforeTheWindowOpensStopsTheEngineOnceAndEndsWithZero) {
  enum class When { AtStage, Loading, ThreadStarting };
  struct Case {
    const char* what;
    int signal_number;
    When when;
    LaunchStage stage;  // AtStage: where it comes; otherwise the last stage reached
    int loads;          // and engine stops, server stops
    bool window_runs;
    const char* line;  // the launcher's, when the window does not run
  };
  const Case cases[] = {
      {"SIGTERM with the guard held", SIGTERM, When::AtStage, LaunchStage::Guarded, 0, false,
       "SIGTERM came before the service loaded"},
      // Here the service thread's start goes on only once the engine is stopped: a start wait
      // that outlasted the signal would wait for ever.
      {"SIGINT while the service loads", SIGINT, When::Loading, LaunchStage::Guarded, 1, false,
       "SIGINT came while the service started"},
      {"SIGTERM while the service thread starts", SIGTERM, When::ThreadStarting, LaunchStage::Guarded, 1, false,
       "SIGTERM came while the service started"},
      {"SIGTERM while the service answers", SIGTERM, When::AtStage, LaunchStage::Serving, 1, false,
       "SIGTERM came before the window opened"},
      {"SIGINT as the window platform starts", SIGINT, When::AtStage, LaunchStage::WindowStarting, 1, true, ""},
  };
  // The handlers in place before the first case, compared at the end with those left after the
  // last.
  struct sigaction before_term {}, before_int {};
  ::sigaction(SIGTERM, nullptr, &before_term);
  ::sigaction(SIGINT, nullptr, &before_int);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Course c;
    bool window_ran = false, window_saw_stop = false;
    c.window = [&](const WindowSpec&, WindowHost& host) {
      // What the window module does once its own handlers are in: close at once.
      window_ran = true;
      // The signal came before the window had handlers of its own, so the host has to remember it
      // and pass it on here.
      window_saw_stop = host.stop_requested();
      host.closed();
    };
    auto seams = c.seams();
    std::vector<LaunchStage> reached;
    seams.at_stage = [&](LaunchStage stage) {
      // Recorded before the signal is raised, so the stage at which the signal comes counts as
      // reached.
      reached.push_back(stage);
      if (k.when == When::AtStage && k.stage == stage) {
        // A raised signal is handled before raise returns, so the launcher finds the stop already
        // noted when it goes on.
        ASSERT_EQ(::raise(k.signal_number), 0);
      }
    };
    if (k.when == When::Loading) {
      // The original callback is copied into the lambda before the assignment replaces it, so the
      // call inside does not call itself.
      seams.load_service = [&, load = seams.load_service](const Environment& env, const std::string& cookie) {
        EXPECT_EQ(::raise(k.signal_number), 0);
        return load(env, cookie);
      };
    }
    // A promise can be fulfilled once, so a second engine stop would throw here.
    auto engine_stopped = std::make_shared<std::promise<void>>();
    if (k.when != When::AtStage) {
      // The start waits for the engine stop, and the engine stop must come from the launcher's
      // reaction to the signal. The waiting ends only if that reaction does not wait for the
      // start.
      c.service->on_start = [k, stopped = engine_stopped->get_future().share()] {
        // Raised on the service thread, so the launcher must notice a stop that arrives on a
        // thread other than its own.
        if (k.when == When::ThreadStarting) ::raise(k.signal_number);
        stopped.wait();
      };
      c.service->on_shutdown = [engine_stopped] { engine_stopped->set_value(); };
    }
    EXPECT_EQ(run_launcher(seams), 0);  // the signal ended nothing by itself: the test runs on
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    EXPECT_EQ(c.loads, k.loads);
    // An engine is stopped exactly when a service was loaded: no times in the first case, once in
    // the others.
    EXPECT_EQ(c.service->shutdowns, k.loads);
    EXPECT_EQ(c.service->stops, k.loads);
    EXPECT_EQ(c.exits, 0);  // the server ended within the stop's time
    EXPECT_EQ(window_ran, k.window_runs);
    EXPECT_EQ(window_saw_stop, k.window_runs);
    if (!k.window_runs) {
      EXPECT_NE(c.log.str().find(k.line), std::string::npos) << c.log.str();
    }
    // No stage past the stop is reached (one that came during the load is seen once it answers).
    ASSERT_FALSE(reached.empty());
    EXPECT_EQ(reached.back(), k.stage);
  }
  // The process's own handlers are back once the launcher has returned.
  struct sigaction after_term {}, after_int {};
  ::sigaction(SIGTERM, nullptr, &after_term);
  ::sigaction(SIGINT, nullptr, &after_int);
  EXPECT_EQ(after_term.sa_handler, before_term.sa_handler);
  EXPECT_EQ(after_int.sa_handler, before_int.sa_handler);
}

TEST(LaunchHold, PausesTheNamedStageUntilTheWriterClosesItsEnd) {
  TempDir dir;
  const fs::path fifo = dir.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The variable names a stage and a path, divided by a colon. Reaching that stage then blocks on
  // the pipe at the path.
  const auto hold = hold_from({{kHoldVariable, "serving:" + fifo.string()}});
  hold(LaunchStage::Guarded);  // another stage: passes at once
  std::atomic<bool> passed{false};
  std::thread start_up([&] {
    // Runs on its own thread, since opening a pipe for reading waits for a writer, and the writer
    // is the test itself.
    hold(LaunchStage::Serving);
    passed = true;
  });
  // Opening for writing waits until the stage has opened its end: the start-up is held there.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The pipe is open at both ends but has given no end of file yet, so the stage is still held.
  EXPECT_FALSE(passed);
  ::close(fd);
  // Closing the only writing end let the stage go on. The join makes sure it has finished before
  // the flag is read.
  start_up.join();
  EXPECT_TRUE(passed);

  // The three forms refused are a stage without a colon, an empty path and a stage name that is
  // not known.
  for (const char* bad : {"serving", "serving:", "paint:/tmp/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(hold_from({{kHoldVariable, bad}}), std::runtime_error);
  }
  hold_from({})(LaunchStage::Serving);  // no variable, no hold
}

}  // namespace
}  // namespace torvik::desktop
