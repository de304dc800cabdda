#include "desktop/bridge/bridge.hpp"

#include <array>

namespace torvik::desktop {

namespace {

// The argument at `index` (positional) or of `name` (by name), else the default.
Json argument(const Json& arguments, std::size_t index, const char* name, const Json& fallback) {
  if (arguments.is_array()) return index < arguments.size() ? arguments[index] : fallback;
  if (arguments.is_object()) {
    auto it = arguments.find(name);
    return it != arguments.end() ? *it : fallback;
  }
  return fallback;
}

}  // namespace

namespace {

// "http://127.0.0.1:<port>" or "http://[::1]:<port>": the window's own server, nothing else.
bool is_loopback_origin(std::string_view origin) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (origin.substr(0, prefix.size()) != prefix) continue;
    const std::string_view port = origin.substr(prefix.size());
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos &&
           port[0] != '0' && std::stoi(std::string(port)) <= 65535;
  }
  return false;
}

}  // namespace

BridgeDispatcher::BridgeDispatcher(DesktopApi& api, std::string window_origin)
    : api_(api), origin_(std::move(window_origin)) {
  if (!is_loopback_origin(origin_)) {
    throw std::invalid_argument("The desktop bridge serves only a loopback window origin, not " + origin_);
  }
}

Json BridgeDispatcher::call(std::string_view method, const Json& arguments, std::string_view origin) {
  if (origin != origin_) throw BridgeCallError("The desktop bridge answers only the TORVIK Quarn window");
  if (!arguments.is_null() && !arguments.is_array() && !arguments.is_object()) {
    throw BridgeCallError("Bridge arguments must be a list or an object, not " + json::dumps(arguments));
  }
  const Json none(nullptr);
  const auto required = [&](std::size_t index, const char* name) {
    const Json missing = Json::object({{"\x01missing", true}});
    Json value = argument(arguments, index, name, missing);
    if (value == missing) {
      throw BridgeCallError(std::string(method) + "() missing required argument: '" + name + "'");
    }
    return value;
  };
  if (method == "get_remembered_login") return api_.get_remembered_login();
  if (method == "save_remembered_login") {
    return api_.save_remembered_login(required(0, "email"), required(1, "password"), required(2, "remember"));
  }
  if (method == "get_desktop_info") return api_.get_desktop_info();
  if (method == "open_external") return api_.open_external(required(0, "url"));
  if (method == "save_update_settings") {
    return api_.save_update_settings(required(0, "auto_update"), argument(arguments, 1, "update_manifest_url", ""));
  }
  if (method == "check_for_updates") return api_.check_for_updates();
  if (method == "download_update") return api_.download_update();
  if (method == "install_update") return api_.install_update();
  if (method == "save_mt5_link_ea") return api_.save_mt5_link_ea();
  if (method == "close_app") {
    api_.close_app();
    return none;
  }
  throw BridgeCallError("The desktop bridge has no method " + std::string(method));
}

}  // namespace torvik::desktop
