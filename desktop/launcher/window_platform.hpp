// The native window as the launcher sees it. The window itself (GTK and WebKitGTK) lives in a
// module of its own, desktop/window, that `torvik-quarn desktop` loads at run time, so the other
// commands and the engine's worker processes never map the toolkit. This header is the whole
// contract between the two; the module exports one C function answering a WindowModule.
//
//   WindowPlatform window = load_window_module(module_path);  // dlopen, std::runtime_error
//   if (window.open_display()) window.run(spec, host);         // returns once the window closed
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvik::desktop {

// What the window opens and how it looks.
struct WindowSpec {
  std::string title;
  std::string url;            // http://127.0.0.1:<port>/?desktop=1
  std::string origin;         // http://127.0.0.1:<port>: the only origin that loads and sees the bridge
  std::string cookie_name;    // the launch cookie, put into the web view's cookie store (HttpOnly,
  std::string launch_cookie;  // SameSite=Strict) before the first load
  std::vector<std::string> bridge_methods;  // what window.torvikDesktop offers
  std::filesystem::path icon;           // used when the file exists
  std::filesystem::path storage;        // the web view's own data and cache
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string background;     // "#rrggbb", shown before the page paints
  std::chrono::steady_clock::time_point started;  // the launcher's start, for the first paint report
};

// One bridge call's answer: the JSON text of the reply, or of the failure's message.
struct BridgeAnswer {
  bool ok = true;
  std::string json;  // ASCII only
};

// What the window hands back once it exists; each may be called from any thread.
struct WindowControls {
  // The save dialog: the chosen path, or nothing when the user cancelled.
  std::function<std::optional<std::string>(const std::string& file_name, const std::vector<std::string>& file_types)>
      save_dialog;
  std::function<void()> close;
  // Opens an address in the system's default browser; false when none started.
  std::function<bool(const std::string& url)> open_browser;
};

// What the launcher offers the window.
struct WindowHost {
  // A bridge call (method, arguments as JSON text, the view's origin); runs on a worker thread.
  std::function<BridgeAnswer(const std::string& method, const std::string& arguments, const std::string& origin)> call;
  // The window exists (before its first load).
  std::function<void(WindowControls)> ready;
  // The window has closed (once).
  std::function<void()> closed;
  // A line for the log (the first paint's time).
  std::function<void(const std::string&)> report;
  // Whether SIGTERM or SIGINT came before the window's own handlers were installed; asked once
  // they are, and the window then closes at once instead of opening.
  std::function<bool()> stop_requested;
};

struct WindowPlatform {
  // Opens the display; false when none can be opened.
  std::function<bool()> open_display;
  // Makes what needs no address yet (the window, the web view and its storage) while the service
  // loads; `spec` has no url, origin or cookie. Optional: run() makes what is missing.
  std::function<void(const WindowSpec& spec)> prepare;
  // Shows the window and runs its loop on the calling thread until it has closed; throws
  // std::runtime_error when the window cannot be made.
  std::function<void(const WindowSpec&, WindowHost&)> run;
  // A modal error box over no window; returns when it was closed. Needs open_display().
  std::function<void(const std::string& title, const std::string& text)> show_error;
};

// For tests: a folder named by this variable replaces the save dialog with a stand-in that
// records each question and answers from a file there (desktop/window). Read from the program's
// environment only, which no page can reach.
inline constexpr const char* kSaveDialogStandIn = "TORVIK_DESKTOP_TEST_SAVE_DIALOG";

// The module's side: the plain table the exported function answers.
inline constexpr int kWindowModuleAbi = 3;
inline constexpr const char* kWindowModuleEntry = "torvik_window_module";
inline constexpr const char* kWindowModuleFile = "torvik-quarn-window.so";

struct WindowModule {
  int abi;
  bool (*open_display)();
  void (*prepare)(const WindowSpec& spec);
  void (*run)(const WindowSpec& spec, WindowHost& host);
  void (*show_error)(const std::string& title, const std::string& text);
};

// dlopen's the module at `path` and checks its table; std::runtime_error with dlerror's text.
WindowPlatform load_window_module(const std::filesystem::path& path);
// The module beside the executable, or in ../lib/torvik-quarn when installed that way.
std::filesystem::path window_module_path();

}  // namespace torvik::desktop
