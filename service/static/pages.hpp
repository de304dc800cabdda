// The public pages and small public routes: "/", "/app", "/account", "/learn/{article}",
// "/robots.txt", "/sitemap.xml", "/api/health", "/api/indicators/catalog".
#pragma once

#include "service/core/config.hpp"
#include "service/static/embedded_ui.hpp"
#include "service/web/http.hpp"

#include <optional>
#include <string>

namespace torvik::service::bundle {

inline constexpr const char* LEARNING_ARTICLES[][2] = {
    {"strategy-generator", "learn_strategy_generator.html"},
    {"monte-carlo-validation", "learn_monte_carlo.html"},
    {"pearson-correlation", "learn_pearson.html"},
};

// The page file of a learning slug (matched exactly), or none.
std::optional<std::string> learning_page(const std::string& slug);

// A page from the bundle (strict UTF-8, else a failure: 500) or else the file of that name in
// the static folder (missing: a failure, 500).
web::Response static_page_response(const EmbeddedUi& ui, const Config& config, const std::string& filename);

std::string robots_text(const Config& config);
std::string sitemap_text(const Config& config);
json::Json health_reply(const Config& config);
web::Response indicator_catalog(const Config& config);

bool is_valid_utf8(std::string_view text);

}  // namespace torvik::service::bundle
