/*
 * Produces the bodies of the public pages and small routes. A page is taken from the bundle if it
 * is there and from the static folder otherwise; the indicator catalog is read from disk on each
 * request, and the robots, sitemap and health replies are built from the configuration. Missing
 * pages raise a plain runtime error, whereas a missing catalog is a 404. Nothing is cached in this
 * code, so a changed file on disk shows at the next request that reads it.
 */
#include "service/static/pages.hpp"

#include "service/web/http_error.hpp"
#include "service/static/media_types.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvik::service::bundle {

namespace {

// The learning paths repeat the slugs of LEARNING_ARTICLES by hand, so a new article needs an
// entry in both.
constexpr const char* SITEMAP_PATHS[] = {"/", "/learn/strategy-generator", "/learn/monte-carlo-validation",
                                         "/learn/pearson-correlation"};

// An empty file gives an empty string, which differs from none: callers treat it as found.
std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; that is
      // why the range check below needs no case for n == 1.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 130 and ends as
      // 0x20AC.
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Refuses what the lead byte alone cannot rule out: overlong forms such as E0 80 80, the
    // surrogates, and values past 0x10FFFF such as F4 90 80 80.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> learning_page(const std::string& slug) {
  for (const auto& [s, page] : LEARNING_ARTICLES) {
    if (slug == s) return std::string(page);
  }
  return std::nullopt;
}

web::Response static_page_response(const EmbeddedUi& ui, const Config& config, const std::string& filename) {
  if (auto content = ui.read_static_asset(filename)) {
    if (!is_valid_utf8(*content)) throw std::runtime_error("the bundled page " + filename + " is not valid UTF-8");
    return web::text_response(std::move(*content), "text/html; charset=utf-8");
  }
  // Also reached when the bundle is damaged, since that reads as none. These bytes are not checked
  // as UTF-8, and the type follows the extension.
  auto content = file_bytes(config.STATIC_DIR / filename);
  if (!content) throw std::runtime_error("no page " + filename + " in the bundle or in " + config.STATIC_DIR.string());
  return web::text_response(std::move(*content), media_type_for(filename));
}

std::string robots_text(const Config& config) {
  return "User-agent: *\nAllow: /\nDisallow: /api/\nDisallow: /account\nDisallow: /app\nSitemap: " +
         config.PUBLIC_BASE_URL + "/sitemap.xml\n";
}

std::string sitemap_text(const Config& config) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const char* path : SITEMAP_PATHS) out += "<url><loc>" + config.PUBLIC_BASE_URL + path + "</loc></url>";
  return out + "</urlset>";
}

json::Json health_reply(const Config& config) {
  json::Json out = json::Json::object();
  out["status"] = "ok";
  out["product"] = "TORVIK Quarn";
  out["version"] = PRODUCT_VERSION;
  out["deployment_mode"] = config.PRODUCTION ? "hosted" : "local";
  return out;
}

web::Response indicator_catalog(const Config& config) {
  auto content = file_bytes(config.ROOT / "output" / "research" / "IndicatorsCatalog.md");
  if (!content) throw web::HttpError(404, "Indicator registry is unavailable");
  web::Response r = web::text_response(std::move(*content), "text/markdown; charset=utf-8");
  r.headers.set("Content-Disposition", "attachment; filename=\"TORVIK_Quarn_IndicatorsCatalog.md\"");
  return r;
}

}  // namespace torvik::service::bundle
