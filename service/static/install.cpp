/*
 * Connects the public routes to their content when the program starts. install_static creates one
 * EmbeddedUi, checks that there is a bundle or a static folder to serve from, and then binds a
 * handler to each named route. Handlers that read the bundle share ownership of that object, but
 * they hold the configuration by reference, so the app's Config must outlive the router's
 * handlers. Pages and downloads are looked up per request, in the bundle first and then on disk.
 */
#include "service/static/asset_files.hpp"
#include "service/static/pages.hpp"
#include "service/static/static.hpp"

#include "service/web/http_error.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvik::service::bundle {

namespace {

// Cuts the mount off the request path: "/static/css/a.css" leaves "/css/a.css", with its leading
// slash. The count must change together with the mount.
constexpr std::size_t MOUNT_LENGTH = 7;  // "/static"

web::Handler page(std::shared_ptr<const EmbeddedUi> ui, const Config& config, const char* local, const char* production,
                  bool redirect_in_production) {
  // The two page names are kept as bare pointers, so callers must pass string literals or other
  // storage that lasts as long as the handler.
  return [ui, &config, local, production, redirect_in_production](web::Call&) -> web::Reply {
    // The target is built by plain joining, so PUBLIC_BASE_URL has to come without a trailing
    // slash.
    if (config.PRODUCTION && redirect_in_production) {
      return web::redirect_response(config.PUBLIC_BASE_URL + "/account/", 301);
    }
    return static_page_response(*ui, config, config.PRODUCTION ? production : local);
  };
}

// The link expert advisor's source as a plain file, when the program carries none sealed: the
// static folder's downloads, else the installation's mt5 folder.
std::optional<std::string> mt5_link_file(const Config& config) {
  // The order is the precedence: the first regular file that opens wins, and one that cannot be
  // opened is passed over.
  for (const auto& file : {config.STATIC_DIR / "downloads" / "TORVIK_MT5_Link.mq5",
                           config.ROOT / "mt5" / "TORVIK_MT5_Link.mq5"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();  // an empty file sets failbit and is still the file
    return text.str();
  }
  return std::nullopt;
}

}  // namespace

PayloadSource payload_source(const Environment& env, const Payload* builtin) {
  PayloadSource source;
  source.builtin = builtin;
  // An empty setting counts as unset, which leaves the built-in payload in use.
  if (auto it = env.find(PAYLOAD_SETTING); it != env.end() && !it->second.empty()) source.outside = it->second;
  return source;
}

std::shared_ptr<const EmbeddedUi> install_static(web::App& app, const Environment& env, const Payload* builtin,
                                                 std::ostream& log) {
  const Config& config = app.config();
  auto ui = std::make_shared<const EmbeddedUi>(payload_source(env, builtin), &log);
  std::error_code ec;
  // The folder is examined only when the payload has no archive in any form. An outside payload
  // that does not decode throws from the first test and stops the start. The archive itself is not
  // opened yet, so damage inside it shows up at the first asset read.
  if (!ui->has_embedded_bundle() && !std::filesystem::is_directory(config.STATIC_DIR, ec)) {
    throw std::runtime_error("The static folder " + config.STATIC_DIR.string() +
                             " does not exist and the program carries no interface bundle");
  }
  auto& router = app.router();
  auto files = std::make_shared<const PublicAssetFiles>(ui, config.STATIC_DIR);
  router.set_handler(web::HandlerKey("static"), [files](web::Call& call) -> web::Reply {
    return files->get_response(call.request.path.substr(MOUNT_LENGTH), call.request.method);
  });
  // The root page is the one that differs by mode without redirecting: landing.html in production,
  // index.html locally.
  router.set_handler(web::HandlerKey("index"), page(ui, config, "index.html", "landing.html", false));
  router.set_handler(web::HandlerKey("application_shell"), page(ui, config, "index.html", "index.html", true));
  router.set_handler(web::HandlerKey("account_page"), page(ui, config, "account.html", "account.html", true));
  router.set_handler(web::HandlerKey("public_learning_article"), [ui, &config](web::Call& call) -> web::Reply {
    // Only file names from the fixed article table come back, so the text of the request never
    // becomes part of a path.
    const auto file = learning_page(call.params.value("article", std::string()));
    if (!file) throw web::HttpError(404, "Learning article not found");
    return static_page_response(*ui, config, *file);
  });
  router.set_handler(web::HandlerKey("robots_txt"), [&config](web::Call&) -> web::Reply {
    return web::text_response(robots_text(config), "text/plain; charset=utf-8");
  });
  router.set_handler(web::HandlerKey("sitemap_xml"), [&config](web::Call&) -> web::Reply {
    return web::text_response(sitemap_text(config), "application/xml; charset=utf-8");
  });
  router.set_handler(web::HandlerKey("health"), [&config](web::Call&) -> web::Reply { return health_reply(config); });
  router.set_handler(web::HandlerKey("indicator_catalog"),
                     [&config](web::Call&) -> web::Reply { return indicator_catalog(config); });
  router.set_handler(web::HandlerKey("download_mt5_ea"), [ui, &config](web::Call&) -> web::Reply {
    auto source = ui->read_mt5_link_source();
    if (!source) source = mt5_link_file(config);
    if (!source) throw web::HttpError(404, "MT5 Link EA source is unavailable");
    web::Response r = web::text_response(std::move(*source), "text/plain");
    r.headers.set("Content-Disposition", "attachment; filename=\"TORVIK_MT5_Link.mq5\"");
    return r;
  });
  return ui;
}

}  // namespace torvik::service::bundle
