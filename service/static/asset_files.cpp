#include "service/static/asset_files.hpp"

#include "service/web/http_error.hpp"
#include "service/core/text.hpp"
#include "service/static/media_types.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace torvik::service::bundle {

namespace {

std::vector<std::string> pieces_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The extension of the last element, from its last dot, leading dots not counted.
std::string extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos || base.find_first_not_of('.') > dot) return {};
  return ascii_lower(base.substr(dot));
}

// Drops one leading "static/" compared case-folded: the first 7 characters of the original go.
std::string drop_mount_name(const std::string& path) {
  if (casefold(path).rfind("static/", 0) != 0) return path;
  std::size_t at = 0;
  for (int chars = 0; chars < 7 && at < path.size(); ++chars) {
    ++at;
    while (at < path.size() && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80) ++at;
  }
  return path.substr(at);
}

// The reply of a path nothing answers.
web::Response unknown_path() { return web::detail_response(404, "Not Found"); }

web::Response empty_404() {
  web::Response r;
  r.status = 404;
  return r;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string normalise_lexically(std::string_view path) {
  std::vector<std::string> out;
  for (auto& piece : pieces_of(path)) {
    if (piece == ".") continue;
    if (piece == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
    } else {
      out.push_back(std::move(piece));
    }
  }
  return out.empty() ? "." : join(out);
}

PublicAssetFiles::PublicAssetFiles(std::shared_ptr<const EmbeddedUi> ui, std::filesystem::path folder)
    : ui_(std::move(ui)), folder_(std::move(folder)) {}

web::Response PublicAssetFiles::get_response(const std::string& raw_path, const std::string& method) const {
  // Before any other check: a control character (a NUL among them) could end a name early
  // where the folder or the bundle is asked, past the checks made on the whole name.
  if (has_control_character(raw_path)) return unknown_path();
  const std::string path = normalise_lexically(raw_path);
  const std::string ext = extension(path);
  if (ext == ".html" || ext == ".htm") return empty_404();
  std::string name = path;
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  const auto pieces = pieces_of(drop_mount_name(name));
  if (pieces.empty()) return empty_404();
  for (const auto& p : pieces) {
    if (p == "." || p == "..") return empty_404();
  }
  const std::string asset = join(pieces);
  if (auto content = ui_->read_static_asset(asset)) {
    web::Response r = web::text_response(std::move(*content), media_type_for(path));
    r.headers.set("Cache-Control", "no-store");
    return r;
  }
  return from_folder(asset, method);
}

web::Response PublicAssetFiles::from_folder(const std::string& name, const std::string& method) const {
  if (method != "GET" && method != "HEAD") throw web::HttpError(405, "Method Not Allowed", {{"Allow", "GET, HEAD"}});
  // No folder (the bundle in front needs none) holds no file either.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return unknown_path();
  const auto root = std::filesystem::weakly_canonical(folder_, ec);
  const auto file = std::filesystem::weakly_canonical(folder_ / name, ec);
  if (ec || !inside(root, file) || !std::filesystem::is_regular_file(file, ec)) return unknown_path();
  std::ifstream in(file, std::ios::binary);
  if (!in) return unknown_path();
  std::ostringstream body;
  body << in.rdbuf();
  web::Response r = web::text_response(std::move(body).str(), media_type_for(name));
  r.headers.set("Cache-Control", "no-store");
  return r;
}

}  // namespace torvik::service::bundle
