/*
 * Forwards a local route's call to the account service, driven by a table keyed on the route's
 * name. forward_to_account_service looks up the row, puts a checked id into the path, shapes the
 * body and sends it through one of the two callbacks of DesktopLink. JSON routes return the
 * callback's reply as it comes; raw routes pass through relayed_download, which checks status,
 * type and size and rebuilds the headers. A callback that is not set counts as an unreachable
 * service and gives a 503.
 */
#include "service/library/desktop_forward.hpp"

#include "service/core/text.hpp"
#include "service/library/export_files.hpp"
#include "service/library/imported_sources.hpp"
#include "service/library/records.hpp"
#include "service/web/http_error.hpp"

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace torvik::library {

using service::web::HttpError;

namespace {

// One forwarded route: its path on the account service ("{id}" for the path's id), the method,
// the body members in model order (none: no body) and, for an id in the path, its not-found text.
struct Forwarding {
  // Must equal the route's registered name, since forwarding_of compares it with call.route.name.
  std::string_view handler;
  std::string_view path;
  std::string_view method;
  std::vector<std::string_view> body;
  // The key of the id in call.params. When it is set, the path must contain "{id}", or the
  // replacement throws.
  std::string_view id_param;
  std::string_view not_found;
  // True for file downloads, which go through raw_session_request instead of session_request.
  bool raw = false;
};

const std::vector<Forwarding>& forwardings() {
  // Built once and kept for the life of the program, so the references forwarding_of returns stay
  // valid.
  static const std::vector<Forwarding> table = {
      {"get_strategies", "/api/strategies", "GET", {}, "", ""},
      {"archive_strategy", "/api/strategies", "POST", {"name", "payload"}, "", ""},
      {"import_mql5_strategy", "/api/strategies/import-mql5", "POST", {"filename", "source"}, "", ""},
      {"import_pinescript_strategy", "/api/strategies/import-pinescript", "POST", {"filename", "source"}, "", ""},
      {"update_pinescript_strategy", "/api/strategies/{id}/pinescript", "PUT", {"source"}, "strategy_id", kPineNotFoundText},
      {"download_imported_pinescript", "/api/strategies/{id}/pinescript/download", "GET", {}, "strategy_id", kPineNotFoundText,
       true},
      {"delete_strategy", "/api/strategies/{id}", "DELETE", {}, "strategy_id", "Archived strategy not found"},
      {"export_strategy", "/api/exports", "POST",
       {"strategy_id", "risk_percent", "stop_loss_points", "reward_risk", "max_spread_points"}, "", ""},
      {"export_pinescript_strategy", "/api/exports/pinescript", "POST", {"strategy_id"}, "", ""},
      {"download_pinescript_export", "/api/exports/{id}/pinescript", "GET", {}, "export_id", "Export not found", true},
      {"download_export", "/api/exports/{id}/download", "GET", {}, "export_id", "Export not found", true},
      {"download_export_manifest", "/api/exports/{id}/manifest", "GET", {}, "export_id", "Export not found", true},
  };
  return table;
}

const Forwarding& forwarding_of(std::string_view handler) {
  for (const auto& f : forwardings()) {
    if (f.handler == handler) return f;
  }
  // A missing row is a mistake in the program, not in the request, so this is no HttpError.
  throw std::logic_error("the route \"" + std::string(handler) + "\" is not forwarded to the account service");
}

// The value of `filename="..."` (or a bare filename=...) in a Content-Disposition, unescaped.
std::string disposition_filename(std::string_view header) {
  const auto at = header.find("filename=");
  if (at == std::string_view::npos) return {};
  // Nine is the length of "filename=". The extended form "filename*=" does not match the search
  // and yields no name by itself.
  std::string_view rest = header.substr(at + 9);
  std::string out;
  if (!rest.empty() && rest.front() == '"') {
    for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash makes the next character literal, so "a\"b.txt" in quotes gives a"b.txt and
      // does not end at the inner quote.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      out.push_back(rest[i]);
    }
  } else {
    out = std::string(rest.substr(0, rest.find(';')));
  }
  // Only a final component is offered: no folder of the sender's choosing.
  const auto slash = out.find_last_of("/\\");
  // Cut after unescaping, so that escaped backslashes count as separators too: "dir/y.txt" gives
  // "y.txt".
  if (slash != std::string::npos) out = out.substr(slash + 1);
  return std::string(service::trim(out));
}

}  // namespace

bool desktop_mode() {
  const char* value = std::getenv("TORVIK_DESKTOP");
  // Exactly "1" turns it on; unset, empty or "true" leave it off.
  return value && std::string_view(value) == "1";
}

service::web::Reply forward_to_account_service(const DesktopLink& link, service::web::Call& call,
                                               std::optional<json::Json> body) {
  const Forwarding& f = forwarding_of(call.route.name);
  std::string path(f.path);
  if (!f.id_param.empty()) {
    const std::string id = call.params.value(std::string(f.id_param), std::string());
    // The id is checked before it enters the path, so one with a slash or a query cannot change
    // which route is called. The refusal uses the route's not-found text and needs no call.
    if (!is_hex_id(id)) throw HttpError(404, std::string(f.not_found));
    path.replace(path.find("{id}"), 4, id);
  }
  ForwardedRequest request{path, std::string(f.method), std::nullopt};
  // A body given by the caller wins over the table and is sent whole, without the member filter.
  if (body) {
    request.body = std::move(*body);
  } else if (!f.body.empty()) {
    json::Json shaped = json::Json::object();
    for (std::string_view name : f.body) {
      const std::string key(name);
      // Members outside the table are dropped, and absent ones are left out instead of sent as
      // null, so the account service can tell the difference. A body that is no object is sent as
      // {}.
      if (call.body.is_object() && call.body.contains(key)) shaped[key] = call.body[key];
    }
    request.body = std::move(shaped);
  }
  if (f.raw) {
    if (!link.raw_session_request) throw HttpError(503, kAccountServiceUnreachable);
    return relayed_download(link.raw_session_request(call.request, request));
  }
  if (!link.session_request) throw HttpError(503, kAccountServiceUnreachable);
  return link.session_request(call.request, request);
}

service::web::Response relayed_download(const RawReply& reply) {
  if (reply.status >= 400) {
    // With exceptions off, a body that is not JSON gives a discarded value, which fails is_object
    // below and leaves the general text. The status is passed on either way.
    const json::Json error = json::Json::parse(reply.body, nullptr, false);
    std::string detail = kAccountVerificationFailed;
    if (error.is_object() && error.contains("detail") && error["detail"].is_string() &&
        !error["detail"].get_ref<const std::string&>().empty()) {
      detail = error["detail"].get<std::string>();
    }
    throw HttpError(reply.status, detail);
  }
  // Parameters are cut off before comparing: "Text/Plain; charset=utf-8" becomes "text/plain".
  const std::string media = service::ascii_lower(service::trim(reply.content_type.substr(0, reply.content_type.find(';'))));
  // Just two media types are relayed, so a web page sent with status 200 is refused, as are
  // redirects. A body of exactly kRelayedDownloadBytes still passes.
  if ((media != "text/plain" && media != "application/json") || reply.status < 200 || reply.status >= 300 ||
      reply.body.size() > kRelayedDownloadBytes) {
    throw HttpError(503, kAccountServiceUnreachable);
  }
  service::web::Response out = service::web::text_response(reply.body, media, reply.status);
  std::string name = disposition_filename(reply.content_disposition);
  // Names that are empty or mean a folder cannot serve as a file name, so a fixed one replaces
  // them.
  if (name.empty() || name == "." || name == "..") name = "torvik-quarn-export";
  out.headers.add("Content-Disposition", attachment_header(name));
  return out;
}

}  // namespace torvik::library
