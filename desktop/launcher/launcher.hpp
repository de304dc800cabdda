// The desktop launcher: `torvik-quarn desktop` as one application. In one process it finds the
// installation root, prepares the desktop user data root and the environment the service reads,
// applies the engine's resource limits, keeps to one instance per user, loads the service and
// serves it from a thread of its own on a private loopback port, and shows the interface in the
// native window (a module loaded at run time, window_platform.hpp) with the script bridge. When
// the window closes it stops the research engine once, lets the server finish and ends. Every
// start-up failure but the resource limits reaches the user through one failure box.
//
//   LauncherSeams seams{.install_root = project_root(), .load_service = ..., .window = ...};
//   return run_launcher(seams);   // 0 after a close or for a second instance, 1 after the box
//
// What the launcher drives is behind small seams (the service, the engine stop, the window
// platform, the failure box), so its whole course runs in a test without a display.
#pragma once

#include "desktop/launcher/window_platform.hpp"
#include "service/core/config.hpp"

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvik::desktop {

inline constexpr const char* kAppTitle = "TORVIK Quarn";
inline constexpr const char* kDataRootName = "TORVIK Quarn";
inline constexpr const char* kInstanceLockFile = ".instance.lock";
inline constexpr std::size_t kLaunchCookieBytes = 32;
inline constexpr std::chrono::milliseconds kStartPoll{50};
inline constexpr std::chrono::seconds kStartWait{25};
inline constexpr std::chrono::seconds kStopLimit{8};
inline constexpr int kWindowWidth = 1460;
inline constexpr int kWindowHeight = 960;
inline constexpr int kWindowMinWidth = 1024;
inline constexpr int kWindowMinHeight = 680;
inline constexpr const char* kWindowBackground = "#090c18";
inline constexpr std::size_t kTraceTail = 1800;
inline constexpr const char* kCouldNotStart = "TORVIK Quarn could not start.";
inline constexpr const char* kEngineDidNotStart =
    "Local research engine did not start. Check the desktop data folder permissions.";
inline constexpr const char* kSampleDatasetUrl = "https://data.torvik-quarn.com/XAUUSD_M1_202511170100_202611132259.csv";
inline constexpr const char* kSampleDatasetSha256 = "5d1c0f0b3e5c8e2b1a3f6c9d7e4b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291";

// ---- Installation root -------------------------------------------------------------------

// The first of `candidates` holding torvik_quarn/static/index.html, else the first candidate.
std::filesystem::path installation_root(const std::vector<std::filesystem::path>& candidates);
// installation_root over the running executable's folder (/proc/self/exe, links resolved) and
// the folder above it.
std::filesystem::path project_root();
std::filesystem::path static_folder_of(const std::filesystem::path& install_root);

// ---- Desktop user data root and the service's environment ----------------------------------

// "TORVIK Quarn" in LOCALAPPDATA when set, else in $XDG_DATA_HOME, else in ~/.local/share; as
// formed, not resolved. Throws std::runtime_error when none of these nor a home folder is known.
std::filesystem::path desktop_data_root(const service::Environment& env);

// One variable as the launcher writes it: `set` overwrites an inherited value, otherwise it is
// written only when the variable is not set at all.
struct EnvironmentWrite {
  std::string name;
  std::string value;
  bool set = true;
};

// Creates the data root with data/, results/ and exports/ (and static_fallback/ when the
// program carries the interface bundle) and answers the environment table in its order.
// Without the bundle the installation's static folder must exist: std::runtime_error "The
// bundled application UI is missing: <folder>. Copy the complete portable folder and keep its
// subfolders together." otherwise.
std::vector<EnvironmentWrite> prepare_environment(const service::Environment& env,
                                                  const std::filesystem::path& install_root, bool has_bundle);
// The table applied to `env` (what the process environment becomes).
void apply_writes(service::Environment& env, const std::vector<EnvironmentWrite>& writes);
// The table applied to this process's environment.
void apply_to_process(const std::vector<EnvironmentWrite>& writes);

// ---- One instance per user ---------------------------------------------------------------

// An exclusive, non-blocking flock on <root>/.instance.lock, held while this object lives.
class InstanceLock {
 public:
  // Nothing when another process (or another lock object) holds it; throws std::runtime_error
  // when the file cannot be opened.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& root);
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- The service as the launcher drives it -----------------------------------------------

class DesktopService {
 public:
  virtual ~DesktopService() = default;
  // Binds 127.0.0.1 port 0 and answers the port the system gave.
  virtual int bind() = 0;
  // Starts serving on the bound socket; answers once connections are accepted. Runs on the
  // server thread.
  virtual void start() = 0;
  // Ends open streams and connections and stops serving. Runs on the server thread.
  virtual void stop() = 0;
  // Signals every run to cancel (paused ones wake to see it); does not wait.
  virtual void shutdown_engine() = 0;
  // Waits, at most until `deadline`, until the cancelled runs are recorded.
  virtual void await_engine(std::chrono::steady_clock::time_point deadline) = 0;
  // The link expert advisor's source for the bridge, or none.
  virtual std::optional<std::string> link_source() = 0;
};

// The server thread: start() on a thread of its own, then stop() once asked to exit. A start
// that throws ends the thread, and whoever waits for it learns so at once.
class ServerThread {
 public:
  explicit ServerThread(std::shared_ptr<DesktopService> service);
  ~ServerThread();  // asks to exit; joins when the thread has ended, leaves it otherwise
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // True once started; false when the thread ended first, the deadline passed or `give_up`
  // (asked at every poll) held.
  bool wait_started(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& give_up = {});
  // The failure that ended the thread, when one did.
  std::optional<std::string> failure() const;
  void request_exit();
  // True when the thread has ended by the deadline (it is then joined).
  bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Stop signals before the window's own ------------------------------------------------

// SIGTERM and SIGINT from the launcher's start until the window installs its own handlers:
// recorded instead of ending the process, so a stop asked for while the service starts still
// ends in the one engine stop and status 0. One at a time per process; the handlers found are
// put back when it ends.
class StopSignals {
 public:
  StopSignals();  // std::runtime_error when a handler cannot be installed
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The signal that asked for a stop; 0 while none has.
  int received() const;

 private:
  struct sigaction previous_[2] {};
};

// Points of the start-up, in their order, at which LauncherSeams::at_stage is called.
enum class LaunchStage {
  Guarded,         // the instance lock is held; nothing is loaded yet
  Serving,         // the service answers; the window is not open
  WindowStarting,  // the last step before the window platform runs (and takes the signals)
};
const char* stage_name(LaunchStage stage);  // "guarded", "serving", "window"

// A test's hold on the start-up: TORVIK_DESKTOP_TEST_HOLD="<stage>:<fifo>" makes the stage of
// that name open the fifo and read it until the writer closes it, so a test can act at a known
// point without guessing times. Nothing happens without the variable; std::runtime_error for a
// value that names no stage or no fifo.
inline constexpr const char* kHoldVariable = "TORVIK_DESKTOP_TEST_HOLD";
std::function<void(LaunchStage)> hold_from(const service::Environment& env);

// ---- The failure box ---------------------------------------------------------------------

// "TORVIK Quarn could not start.", a blank line, the failure's message, a blank line and the
// last kTraceTail characters of its trace: the messages of the failure and of the exceptions
// nested in it, outermost first, one a line.
std::string failure_text(const std::exception_ptr& failure);

// ---- The whole course --------------------------------------------------------------------

struct LauncherSeams {
  std::filesystem::path install_root;
  // The environment the launcher starts from; the process's own when empty.
  std::optional<service::Environment> environment;
  // Whether the program carries the interface bundle, asked with the environment prepared so far.
  std::function<bool(const service::Environment&)> has_bundle = [](const service::Environment&) { return false; };
  // Writes the prepared table where the service will read it (the process environment).
  std::function<void(const std::vector<EnvironmentWrite>&)> publish = apply_to_process;
  // The engine's resource limits; any failure is ignored.
  std::function<void()> apply_resource_limits = [] {};
  // Loads the window platform (the dlopen'ed module).
  std::function<WindowPlatform()> load_window;
  // Loads the service from the prepared environment; the launch cookie is its window's.
  std::function<std::shared_ptr<DesktopService>(const service::Environment& env, const std::string& launch_cookie)>
      load_service;
  // Shows the failure box (with a display) and returns when it was closed; stderr always.
  std::function<void(const std::string& text)> show_error;
  // Ends the process with status 0: a stop that outlasted `stop_limit`.
  std::function<void()> exit_now;
  std::chrono::milliseconds stop_limit = kStopLimit;
  // The window platform's reports and the launcher's own lines.
  std::ostream* log = nullptr;
  // Called as the start-up reaches each stage (tests pause or act there).
  std::function<void(LaunchStage)> at_stage = [](LaunchStage) {};
  // Start time, for the first paint's report.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

int run_launcher(const LauncherSeams& seams);

}  // namespace torvik::desktop
