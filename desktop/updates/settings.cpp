// The desktop user data root and the update settings file.
#include "desktop/updates/updates.hpp"

#include "desktop/updates/update_text.hpp"
#include "engine/json/value_reader.hpp"
#include "service/core/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace torvik::desktop {
namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_folder() {
  std::string home = env_text("HOME");
  return home.empty() ? fs::path("/") : fs::path(home);
}

// Only saves wait on it; readers see the old or the new file thanks to the rename.
std::mutex& save_mutex() {
  // One mutex for the process, so saves of different clients do not write the same temporary file
  // at once.
  static std::mutex m;
  return m;
}

// The address TORVIK_UPDATE_MANIFEST_URL pins, trimmed ("" when unset or blank).
std::string pinned_address() { return std::string(service::trim(env_text(kUpdateUrlSetting))); }

}  // namespace

fs::path user_data_root() {
  std::string root = env_text(kUserDataRootSetting);
  if (!root.empty()) {
    // "~" and "~/..." are expanded, "~name/..." is left as a plain folder name. With HOME=/home/u,
    // "~/data" becomes "/home/u" plus "/data".
    if (root[0] == '~' && (root.size() == 1 || root[1] == '/')) root = home_folder().string() + root.substr(1);
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist yet; if it fails, the
    // unresolved absolute path is used.
    fs::path resolved = fs::weakly_canonical(fs::absolute(root), ec);
    return ec ? fs::absolute(root) : resolved;
  }
  std::string local = env_text("LOCALAPPDATA");
  if (!local.empty()) return fs::path(local) / "TORVIK Quarn";
  std::string xdg = env_text("XDG_DATA_HOME");
  if (!xdg.empty()) return fs::path(xdg) / "TORVIK Quarn";
  return home_folder() / ".local" / "share" / "TORVIK Quarn";
}

UpdateClient::UpdateClient(UpdateOptions options) : options_(std::move(options)) {
  load_public_key(options_.public_key_pem);  // refuses a key that does not load
}

// Later sources win: first the environment or the built-in address, then a non-empty address in
// the file, then the pin. A member of the wrong type is skipped on its own and does not stop the
// other from being read.
UpdateSettings UpdateClient::get_settings() const {
  UpdateSettings s;
  const char* variable = std::getenv(kUpdateUrlSetting);
  s.update_manifest_url = std::string(service::trim(variable && *variable ? variable : kDefaultUpdateManifestUrl));
  try {
    std::ifstream in(user_data_root() / "settings.json", std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (is_utf8(bytes)) {
        const Json doc = json::parse(bytes);
        if (doc.is_object()) {
          if (auto it = doc.find("auto_update"); it != doc.end() && it->is_boolean()) s.auto_update = it->get<bool>();
          if (auto it = doc.find("update_manifest_url"); it != doc.end() && it->is_string()) {
            std::string_view url = service::trim(it->get_ref<const std::string&>());
            if (!url.empty()) s.update_manifest_url = std::string(url);
          }
        }
      }
    }
  } catch (const std::exception&) {
    // A broken settings file leaves the defaults; the next save replaces it.
  }
  if (std::string pin = pinned_address(); !pin.empty()) s.update_manifest_url = pin;
  return s;
}

Json UpdateClient::save_settings(const Json& auto_update, const Json& update_manifest_url) const {
  const UpdateSettings current = get_settings();
  const std::string pin = pinned_address();
  std::string address;
  if (!pin.empty()) {
    // A pinned address replaces the argument unread, and is also what goes into the file.
    address = pin;
  } else if (!update_manifest_url.is_null()) {
    if (!update_manifest_url.is_string()) throw UpdateError("ValueError", "Update feed URL must use HTTPS");
    address = update_manifest_url.get<std::string>();
  } else {
    address = current.update_manifest_url;
  }
  address = std::string(service::trim(address));
  // An empty address passes: get_settings ignores an empty stored address, so saving "" drops the
  // user's own address again.
  if (!address.empty() && !starts_with_https(address)) throw UpdateError("ValueError", "Update feed URL must use HTTPS");
  if (service::code_points(address) > kMaxFeedUrlChars) throw UpdateError("ValueError", "Update feed URL is too long");

  Json stored = {{"auto_update", json::is_truthy(auto_update)}, {"update_manifest_url", address}};
  std::string text = json::dumps(stored, {.ensure_ascii = true, .indent = 2});
  std::string crlf;
  crlf.reserve(text.size() + 8);
  // JSON escapes line breaks inside strings, so each '\n' met here belongs to the layout and no
  // value changes.
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }

  const fs::path root = user_data_root();
  const fs::path target = root / "settings.json";
  const fs::path temporary = root / "settings.json.tmp";
  {
    std::lock_guard lock(save_mutex());
    try {
      fs::create_directories(root);
      {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(crlf.data(), static_cast<std::streamsize>(crlf.size()));
        // Closed before the test, because buffered bytes may fail to be written only at this
        // point, and a short file must not be renamed over the good one.
        out.close();
        if (!out) throw UpdateError("OSError", "Could not write " + temporary.string());
      }
      fs::rename(temporary, target);
    } catch (const std::exception& e) {
      // The error_code form keeps a failed removal from throwing and hiding the first error.
      std::error_code ec;
      fs::remove(temporary, ec);
      // Thrown again as it is, to keep its kind and text; other exceptions, such as those of the
      // file system, become "OSError".
      if (const auto* u = dynamic_cast<const UpdateError*>(&e)) throw *u;
      throw UpdateError("OSError", e.what());
    }
  }
  // Added after the write, so the flag is in the returned record and not in the file.
  stored["update_url_pinned_by_build"] = !pin.empty();
  return stored;
}

}  // namespace torvik::desktop
