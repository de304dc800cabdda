#include "desktop/bridge/bridge.hpp"

#include "engine/json/value_reader.hpp"
#include "service/core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace torvik::desktop {
namespace fs = std::filesystem;

namespace {

const char* const kSaveFailed = "Could not securely save account details on this Windows account.";
const char* const kStoreManaged = "Microsoft Store manages updates for this installation.";

Json failure(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + p.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Could not read " + p.string());
  return bytes;
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) throw std::runtime_error("Could not delete " + p.string() + ": " + ec.message());
}

// Written in place, readable by the owner alone.
void write_private(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Could not write " + p.string() + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("Could not write " + p.string() + ": " + std::strerror(errno));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Shared with the close timer, which may outlive the call that started it.
struct DesktopApi::WindowState {
  std::mutex mutex;
  std::optional<DesktopWindow> window;
  void close() {
    std::function<void()> close_window;
    {
      std::lock_guard lock(mutex);
      if (window) close_window = window->close;
    }
    if (!close_window) return;
    try {
      close_window();
    } catch (...) {
      // A window that is already gone.
    }
  }
};

DesktopApi::DesktopApi(fs::path appdata, DesktopSeams seams)
    : appdata_(std::move(appdata)),
      seams_(std::move(seams)),
      updates_(seams_.updates),
      protector_(seams_.protector),
      window_(std::make_shared<WindowState>()) {}

DesktopApi::~DesktopApi() = default;

void DesktopApi::set_window(DesktopWindow window) {
  std::lock_guard lock(window_->mutex);
  window_->window = std::move(window);
}

Json DesktopApi::get_remembered_login() const {
  std::error_code ec;
  if (!fs::is_regular_file(login_file(), ec)) return Json{{"ok", true}, {"remember", false}};
  try {
    const std::string plain = protector_.open(read_bytes(login_file()));
    const Json doc = json::parse(plain);
    if (!doc.is_object()) throw std::runtime_error("not an object");
    const auto email = doc.find("email");
    const auto password = doc.find("password");
    if (email == doc.end() || !email->is_string() || password == doc.end() || !password->is_string()) {
      throw std::runtime_error("members missing");
    }
    return Json{{"ok", true}, {"remember", true}, {"email", *email}, {"password", *password}};
  } catch (const std::exception&) {
    fs::remove(login_file(), ec);
    return Json{{"ok", false}, {"remember", false}};
  }
}

Json DesktopApi::save_remembered_login(const Json& email, const Json& password, const Json& remember) const {
  try {
    if (!json::is_truthy(remember)) {
      remove_file(login_file());
      return Json{{"ok", true}, {"remember", false}};
    }
    if (!email.is_string()) return failure(kSaveFailed);
    const std::string trimmed(service::trim(email.get_ref<const std::string&>()));
    if (trimmed.empty() || !json::is_truthy(password)) return failure("Windows credential encryption is unavailable.");
    if (!password.is_string()) return failure(kSaveFailed);
    const std::string plain = json::dumps(Json{{"email", trimmed}, {"password", password}});
    const std::string blob = protector_.seal(plain);
    fs::create_directories(appdata_);
    write_private(login_file(), blob);
    return Json{{"ok", true}, {"remember", true}};
  } catch (const std::exception&) {
    return failure(kSaveFailed);
  }
}

Json DesktopApi::get_desktop_info() const {
  const bool packaged = seams_.is_packaged();
  const UpdateSettings s = updates_.get_settings();
  const char* pin = std::getenv(kUpdateUrlSetting);
  const bool pinned = pin && !service::trim(pin).empty();
  return Json{{"desktop", true},
              {"version", kDesktopVersion},
              {"channel", packaged ? "microsoft-store" : "stable"},
              {"store_managed", packaged},
              {"auto_update", packaged ? false : s.auto_update},
              {"update_manifest_url", packaged ? std::string() : s.update_manifest_url},
              {"update_url_pinned_by_build", packaged ? false : pinned},
              {"data_location", (appdata_ / "data").string()}};
}

Json DesktopApi::open_external(const Json& url_argument) const {
  const std::string url = url_argument.is_string() ? url_argument.get<std::string>() : json::dumps(url_argument);
  const Json refused = failure("This secure website is not allowed to open from the desktop app.");
  // Browsers read a backslash as a path separator and drop blanks and controls, so such an
  // address could name another host than the one checked here: refused outright.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return refused;
  }
  const std::size_t colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
  if (scheme != "https" || url.compare(colon, 3, "://") != 0) return refused;
  // The authority: up to the path, query or fragment; the user part dropped.
  const std::size_t start = colon + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return refused;  // a user part only hides the host
  std::string host = authority, port;
  if (const std::size_t c = authority.rfind(':'); c != std::string::npos && authority.find(']', c) == std::string::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  host = lower(host);
  bool allowed = false;
  for (const char* h : kExternalHosts) allowed = allowed || host == h;
  if (!allowed) return refused;
  if (!port.empty()) {
    const bool digits = port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5;
    if (!digits || std::stoi(port) > 65535) {
      throw BridgeCallError("Port could not be cast to integer value as '" + port + "'");
    }
    if (std::stoi(port) != 443) return refused;
  }
  const std::string address = "https" + url.substr(colon);
  try {
    const bool started = seams_.open_browser && seams_.open_browser(address);
    return Json{{"ok", started}};
  } catch (const std::exception& e) {
    return failure(std::string("Could not open the website in your browser: ") + e.what());
  }
}

Json DesktopApi::save_update_settings(const Json& auto_update, const Json& update_manifest_url) const {
  if (seams_.is_packaged()) return failure(kStoreManaged);
  try {
    Json reply = {{"ok", true}};
    const Json saved = updates_.save_settings(auto_update, update_manifest_url);
    for (const auto& [k, v] : saved.items()) reply[k] = v;
    return reply;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

Json DesktopApi::check_for_updates() const {
  if (seams_.is_packaged()) {
    return Json{{"ok", true},
                {"configured", true},
                {"update_available", false},
                {"message", "Updates for this installation are delivered through Microsoft Store."}};
  }
  return updates_.check_for_update();
}

Json DesktopApi::download_update() { return update_step(false); }
Json DesktopApi::install_update() { return update_step(true); }

Json DesktopApi::update_step(bool install) {
  if (seams_.is_packaged()) {
    return failure(install ? "Open Microsoft Store and choose Library > Get updates." : kStoreManaged);
  }
  std::unique_lock lock(update_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return failure(install ? "An update is already being installed." : "An update is already being prepared.");
  }
  try {
    const Json record = updates_.check_for_update();
    if (record.value("configured", false) != true || record.value("update_available", false) != true) {
      return failure(record.value("message", std::string()));
    }
    const std::string version = record["latest_version"].get<std::string>();
    const fs::path installer = updates_.download_verified_installer(record["manifest"]);
    if (!install) {
      return Json{{"ok", true},
                  {"version", version},
                  {"message", "Version " + version + " is ready. Restart TORVIK Quarn to install it."}};
    }
    launch_installer(installer);
    std::thread([state = window_] {
      std::this_thread::sleep_for(kCloseAfterInstall);
      state->close();
    }).detach();
    return Json{{"ok", true},
                {"version", version},
                {"message", "Verified update downloaded. Restarting TORVIK Quarn to install it\u2026"}};
  } catch (const std::exception& e) {
    return failure(std::string(install ? "Update could not be installed: " : "Update could not be downloaded: ") +
                   e.what());
  }
}

Json DesktopApi::save_mt5_link_ea() const {
  // A failure of the source itself reaches the page as a failed call.
  std::optional<std::string> source;
  try {
    if (seams_.link_source) source = seams_.link_source();
  } catch (const std::exception& e) {
    throw BridgeCallError(e.what());
  }
  if (!source || source->empty()) return failure("The bundled MT5 Link EA is unavailable.");
  std::function<std::optional<std::vector<std::string>>(const SaveDialogRequest&)> dialog;
  {
    std::lock_guard lock(window_->mutex);
    if (window_->window) dialog = window_->window->save_dialog;
  }
  if (!dialog) return failure("The desktop save dialog is unavailable.");
  try {
    const std::optional<std::vector<std::string>> chosen = dialog({kLinkEaFileName, {kLinkEaFileType}});
    if (!chosen || chosen->empty()) return Json{{"ok", false}, {"cancelled", true}};
    const fs::path target = chosen->front();
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not write " + target.string() + ": " + std::strerror(errno));
    out.write(source->data(), static_cast<std::streamsize>(source->size()));
    out.close();
    if (!out) throw std::runtime_error("Could not write " + target.string());
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    return failure(std::string("Could not save the MT5 Link EA: ") + e.what());
  }
}

void DesktopApi::close_app() const { window_->close(); }

}  // namespace torvik::desktop
