/*
 * Runs a desktop session from start to stop: environment, instance lock, window platform, service
 * and its thread, bridge, window, shutdown. The display is opened before the service loads, so a
 * machine without one fails with nothing to stop. The window's close callback and the ordinary end
 * share one engine stop, which runs once and starts the watchdog's deadline. Bridge calls reach
 * the service through BridgeSide, which can outlive the window. An exception that leaves this
 * course becomes one failure text and status 1.
 */
#include "desktop/launcher/launcher.hpp"

#include "desktop/bridge/bridge.hpp"
#include "engine/json/json.hpp"
#include "service/core/crypto.hpp"
#include "service/core/log.hpp"
#include "service/web/app.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

namespace torvik::desktop {
namespace fs = std::filesystem;

namespace {

std::string ascii_json(const Json& value) { return json::dumps(value, {.compact = true, .ensure_ascii = true}); }

// Ends the process once a stop has outlasted kStopLimit, unless the launcher is done first.
class StopWatchdog {
 public:
  StopWatchdog(std::function<void()> exit_now, std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
    state_->exit_now = std::move(exit_now);
    state_->limit = limit;
  }
  ~StopWatchdog() {
    {
      // done changes under the mutex so that the timer thread cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lock(state_->mutex);
      state_->done = true;
    }
    state_->changed.notify_all();
  }
  // Starts the count once; answers the stop's deadline.
  std::chrono::steady_clock::time_point arm() {
    std::lock_guard lock(state_->mutex);
    // Later calls get the first deadline, not a fresh one: with a limit of 8 s, a call 3 s after
    // the first has 5 s left.
    if (!state_->armed) {
      state_->armed = true;
      state_->deadline = std::chrono::steady_clock::now() + state_->limit;
      // Without exit_now no timer runs, but callers still get a deadline to bound their waits.
      if (state_->exit_now) {
        std::thread([state = state_] {
          std::unique_lock wait_lock(state->mutex);
          if (state->changed.wait_until(wait_lock, state->deadline, [&] { return state->done; })) return;
          // Released first so that exit_now does not run with the mutex held.
          wait_lock.unlock();
          fire(*state);
        }).detach();
      }
    }
    return state_->deadline;
  }
  // Ends the process now (once).
  void fire() { fire(*state_); }

 private:
  // Shared with the detached timer thread, which holds its own reference and so may still use it
  // after the watchdog is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, done = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds limit{};
    std::function<void()> exit_now;
    std::atomic<bool> fired{false};
  };
  static void fire(State& state) {
    // The timer and the launcher may both get here; the exchange lets only the first call
    // exit_now.
    if (state.exit_now && !state.fired.exchange(true)) state.exit_now();
  }
  std::shared_ptr<State> state_;
};

// What a bridge call still running on a window worker may touch after the window has closed:
// held by every copy of the host's call.
struct BridgeSide {
  std::shared_ptr<DesktopService> service;
  // Guards controls, which host.ready writes and open_browser reads, possibly on different
  // threads.
  std::mutex controls_mutex;
  WindowControls controls;
  // Declared before the dispatcher, which is built on it, so that it is destroyed after it.
  std::unique_ptr<DesktopApi> api;
  std::unique_ptr<BridgeDispatcher> dispatcher;
};

}  // namespace

int run_launcher(const LauncherSeams& seams) {
  std::ostream& log = seams.log ? *seams.log : std::cerr;
  service::Environment env = seams.environment ? *seams.environment : service::process_environment();
  // Declared before the service and the server so that it is destroyed after them, and the lock
  // outlasts their teardown.
  std::optional<InstanceLock> instance;
  std::shared_ptr<DesktopService> service;
  std::unique_ptr<ServerThread> server;
  StopWatchdog watchdog(seams.exit_now, seams.stop_limit);
  std::optional<StopSignals> stop_signals;
  const auto stop_signal_line = [&log](int signal_number, const char* when) {
    service::log_line(log, std::string(signal_number == SIGINT ? "SIGINT" : "SIGTERM") + " came " + when + ": stopping");
  };
  try {
    stop_signals.emplace();
    const auto writes = prepare_environment(env, seams.install_root, seams.has_bundle(env));
    apply_writes(env, writes);
    // The same table goes to env and to the published environment, and this comes before
    // load_service so that the service finds it in place.
    seams.publish(writes);
    try {
      seams.apply_resource_limits();
    } catch (...) {
      // The limits are a courtesy to the rest of the machine; the program runs without them.
    }
    const fs::path data_root = env.at("TORVIK_USER_DATA_ROOT");
    try {
      instance = InstanceLock::acquire(data_root);
      if (!instance) return 0;  // the running instance goes on alone
    } catch (const std::exception& e) {
      // Failing to open or lock the file does not mean a second instance, so the start goes on
      // without the guard.
      service::log_line(log, std::string("running without the single-instance guard: ") + e.what());
    }
    seams.at_stage(LaunchStage::Guarded);
    if (const int signal_number = stop_signals->received()) {
      stop_signal_line(signal_number, "before the service loaded");  // nothing runs yet to be stopped
      return 0;
    }

    WindowPlatform window = seams.load_window();
    if (!window.open_display()) {
      const auto shown = [&](const char* name) {
        const auto it = env.find(name);
        return std::string(name) + (it == env.end() ? " unset" : "=\"" + it->second + "\"");
      };
      throw std::runtime_error("No display could be opened for the window (" + shown("DISPLAY") + ", " +
                               shown("WAYLAND_DISPLAY") + ")");
    }
    WindowSpec spec{.title = kAppTitle,
                    .url = {},
                    .origin = {},
                    .cookie_name = service::web::kLaunchCookie,
                    .launch_cookie = {},
                    .bridge_methods = {std::begin(kBridgeMethods), std::end(kBridgeMethods)},
                    .icon = seams.install_root / "desktop" / "assets" / "torvik_quarn.ico",
                    .storage = data_root / "webview",
                    .width = kWindowWidth,
                    .height = kWindowHeight,
                    .min_width = kWindowMinWidth,
                    .min_height = kWindowMinHeight,
                    .background = kWindowBackground,
                    .started = seams.started};
    // At this point url, origin and launch_cookie are still empty; they are filled in once the
    // port is known, before run.
    if (window.prepare) window.prepare(spec);
    // One fresh cookie per launch goes to both the service and the window, so the two agree on it.
    const std::string launch_cookie = service::random_token(kLaunchCookieBytes);
    service = seams.load_service(env, launch_cookie);
    // Bound here, before the server thread exists, because the origin needs the port the system
    // chose.
    const int port = service->bind();
    server = std::make_unique<ServerThread>(service);
    std::atomic<bool> engine_stopped{false};
    std::chrono::steady_clock::time_point stop_deadline{};
    std::mutex stop_mutex;
    // Reached from the window's close and again from finish; the exchange makes later calls return
    // at once. If shutdown_engine throws, the server is still asked to exit before the exception
    // goes on.
    const auto stop_local_engine = [&] {
      if (engine_stopped.exchange(true)) return;
      {
        std::lock_guard lock(stop_mutex);
        stop_deadline = watchdog.arm();
      }
      try {
        service->shutdown_engine();
      } catch (...) {
        server->request_exit();
        throw;
      }
      server->request_exit();
    };
    // The stop after the window, or after a stop signal that came first: the runs cancelled and
    // recorded, the server ended, all within the stop's time limit.
    const auto finish = [&]() -> int {
      stop_local_engine();
      std::chrono::steady_clock::time_point deadline;
      {
        std::lock_guard lock(stop_mutex);
        deadline = stop_deadline;
      }
      // Both waits below use the same deadline, so time is not added up: if the runs take 6 s of
      // an 8 s limit, the server thread has 2 s left.
      try {
        service->await_engine(deadline);
      } catch (const std::exception& e) {
        service::log_line(log, std::string("the runs did not all record their end: ") + e.what());
      }
      // A server thread that does not end in time does not hold up the exit: the process ends.
      if (!server->join_until(deadline)) watchdog.fire();
      return 0;
    };
    const auto stop_asked = [&stop_signals] { return stop_signals->received() != 0; };
    if (!server->wait_started(std::chrono::steady_clock::now() + kStartWait, stop_asked)) {
      // A stop asked for meanwhile is what the user wanted; a thread that failed is reported.
      if (const int signal_number = stop_signals->received(); signal_number && !server->failure()) {
        stop_signal_line(signal_number, "while the service started");
        return finish();
      }
      server->request_exit();
      const auto why = server->failure();
      // Thrown and caught on the spot to nest the cause: failure_text then shows
      // kEngineDidNotStart as the message and the cause in the trace below it.
      try {
        throw std::runtime_error(why ? "The service thread ended: " + *why : "The service did not report started in time");
      } catch (...) {
        std::throw_with_nested(std::runtime_error(kEngineDidNotStart));
      }
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seams.started);
    service::log_line(log, "serving on " + origin + " (" + std::to_string(since_start.count()) + " ms after start)");

    auto side = std::make_shared<BridgeSide>();
    side->service = service;
    // The api, owned by side, stores callbacks that need side. A strong pointer in them would form
    // a cycle and keep the service alive for good.
    std::weak_ptr<BridgeSide> weak_side = side;
    DesktopSeams bridge_seams;
    bridge_seams.open_browser = [weak_side](const std::string& url) {
      auto s = weak_side.lock();
      if (!s) return false;
      // The function is copied out under the lock and called after it, so a slow browser start
      // does not block host.ready.
      std::function<bool(const std::string&)> open;
      {
        std::lock_guard lock(s->controls_mutex);
        open = s->controls.open_browser;
      }
      return open && open(url);
    };
    bridge_seams.link_source = [weak_side]() -> std::optional<std::string> {
      auto s = weak_side.lock();
      return s ? s->service->link_source() : std::nullopt;
    };
    side->api = std::make_unique<DesktopApi>(data_root, std::move(bridge_seams));
    side->dispatcher = std::make_unique<BridgeDispatcher>(*side->api, origin);


    spec.url = origin + "/?desktop=1";
    spec.origin = origin;
    spec.launch_cookie = launch_cookie;
    WindowHost host;
    // A std::exception becomes a negative answer with its text as a JSON string, so a bad call
    // does not throw into the window's code. Empty arguments become a default Json instead of
    // going to the parser.
    host.call = [side](const std::string& method, const std::string& arguments, const std::string& page_origin) {
      try {
        const Json parsed = arguments.empty() ? Json() : json::parse(arguments);
        return BridgeAnswer{true, ascii_json(side->dispatcher->call(method, parsed, page_origin))};
      } catch (const std::exception& e) {
        return BridgeAnswer{false, ascii_json(Json(e.what()))};
      }
    };
    host.ready = [weak_side](WindowControls controls) {
      auto s = weak_side.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->controls_mutex);
        s->controls = controls;
      }
      s->api->set_window(DesktopWindow{
          .save_dialog = [dialog = controls.save_dialog](const SaveDialogRequest& request)
              -> std::optional<std::vector<std::string>> {
            // No dialog and a cancelled dialog give the same empty answer; a chosen path becomes a
            // list of one.
            if (!dialog) return std::nullopt;
            auto chosen = dialog(request.file_name, request.file_types);
            if (!chosen) return std::nullopt;
            return std::vector<std::string>{*chosen};
          },
          .close = controls.close,
      });
    };
    host.closed = stop_local_engine;
    host.report = [&log](const std::string& line) { service::log_line(log, line); };
    host.stop_requested = stop_asked;
    seams.at_stage(LaunchStage::Serving);
    // Asked again because a signal may have come after the service started. The window is then
    // skipped, but finish still runs since the service is up.
    if (const int signal_number = stop_signals->received()) {
      stop_signal_line(signal_number, "before the window opened");
    } else {
      seams.at_stage(LaunchStage::WindowStarting);
      window.run(spec, host);
    }

    return finish();
  } catch (...) {
    const std::string text = failure_text(std::current_exception());
    // The start has failed: a stop signal while the box is open ends the process at once.
    stop_signals.reset();
    if (seams.show_error) {
      seams.show_error(text);
    } else {
      service::log_line(log, text);
    }
    // Set only if the failure came after the server thread was made. The wait gets a deadline of
    // its own, counted from here, as the watchdog may not have been armed.
    if (server) {
      server->request_exit();
      server->join_until(std::chrono::steady_clock::now() + seams.stop_limit);
    }
    return 1;
  }
}

}  // namespace torvik::desktop
