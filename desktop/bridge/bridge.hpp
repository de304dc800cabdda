// The script bridge of the desktop window: DesktopApi, the one object the page calls beside the
// HTTP service (remembered login, desktop facts, allowed outside sites, saving the link expert
// advisor, the step-by-step update), and BridgeDispatcher, which takes a call by method name with
// its arguments as JSON and answers only the window's own loopback origin. The window itself, its
// save dialog, the browser and the packaged-install test are seams the window layer fills.
//
//   DesktopApi api(user_data_root(), {.open_browser = open_in_browser, .link_source = source});
//   BridgeDispatcher bridge(api, "http://127.0.0.1:8765");
//   Json reply = bridge.call("get_desktop_info", Json::array(), page_origin);
//
// Every method answers one JSON object (close_app: null). A failed call (the wrong origin, an
// unknown method, a failure of the link source, an unusable port) throws BridgeCallError.
#pragma once

#include "desktop/bridge/secret_protector.hpp"
#include "desktop/updates/updates.hpp"
#include "service/core/version.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvik::desktop {

inline constexpr const char* kDesktopVersion = service::PRODUCT_VERSION;
inline constexpr const char* kRememberedLoginFile = "remembered-login.sealed";
inline constexpr const char* kLinkEaFileName = "TORVIK_MT5_Link.mq5";
inline constexpr const char* kLinkEaFileType = "MQL5 source (*.mq5)";
inline constexpr std::chrono::milliseconds kCloseAfterInstall{1500};
// The hosts open_external may open (https, port 443 or none).
inline constexpr const char* kExternalHosts[] = {"torvik-quarn.com", "www.torvik-quarn.com", "quarnfunded.com",
                                                 "www.quarnfunded.com"};

// The methods the page can call, as the dispatcher answers them.
inline constexpr const char* kBridgeMethods[] = {"get_remembered_login", "save_remembered_login", "get_desktop_info",
                                                 "open_external",        "save_update_settings",  "check_for_updates",
                                                 "download_update",      "install_update",        "save_mt5_link_ea",
                                                 "close_app"};

class BridgeCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SaveDialogRequest {
  std::string file_name;
  std::vector<std::string> file_types;
};

// The desktop window as the bridge sees it.
struct DesktopWindow {
  // The chosen paths, or nothing when the user cancelled.
  std::function<std::optional<std::vector<std::string>>(const SaveDialogRequest&)> save_dialog;
  std::function<void()> close;
};

struct DesktopSeams {
  // The packaged (store) install test, asked at every call.
  std::function<bool()> is_packaged = [] { return false; };
  // Opens the address in the default browser; true when the browser started.
  std::function<bool(const std::string& url)> open_browser = {};
  // The link expert advisor's source, or none; the launcher passes
  // [ui] { return ui->read_mt5_link_source(); } over the program's EmbeddedUi. A failure of it
  // reaches the page as a failed call.
  std::function<std::optional<std::string>()> link_source = {};
  // The update client's key and caps; the vendor key and the full caps by default.
  UpdateOptions updates = {.public_key_pem = kUpdateSigningKeyPem};
  SecretProtector::Options protector = {};
};

class DesktopApi {
 public:
  DesktopApi(std::filesystem::path appdata, DesktopSeams seams = {});
  ~DesktopApi();
  DesktopApi(const DesktopApi&) = delete;
  DesktopApi& operator=(const DesktopApi&) = delete;

  // Stored by the launcher once the window exists.
  void set_window(DesktopWindow window);
  const std::filesystem::path& appdata() const { return appdata_; }

  Json get_remembered_login() const;
  Json save_remembered_login(const Json& email, const Json& password, const Json& remember) const;
  Json get_desktop_info() const;
  Json open_external(const Json& url) const;
  Json save_update_settings(const Json& auto_update, const Json& update_manifest_url) const;
  Json check_for_updates() const;
  Json download_update();
  Json install_update();
  Json save_mt5_link_ea() const;
  void close_app() const;

 private:
  struct WindowState;
  std::filesystem::path login_file() const { return appdata_ / kRememberedLoginFile; }
  Json update_step(bool install);

  std::filesystem::path appdata_;
  DesktopSeams seams_;
  UpdateClient updates_;
  SecretProtector protector_;
  std::shared_ptr<WindowState> window_;
  std::mutex update_lock_;
};

class BridgeDispatcher {
 public:
  // `window_origin`: the loopback origin the launcher opened the window at
  // ("http://127.0.0.1:<port>" or "http://[::1]:<port>"); std::invalid_argument for another.
  BridgeDispatcher(DesktopApi& api, std::string window_origin);

  // Runs the method with its arguments (an array in the page's order, or an object by name;
  // missing ones take their defaults). Throws BridgeCallError.
  Json call(std::string_view method, const Json& arguments, std::string_view origin);

 private:
  DesktopApi& api_;
  std::string origin_;
};

}  // namespace torvik::desktop
