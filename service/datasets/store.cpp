/*
 * Serves dataset files from disk as JSON replies or a byte stream. Preview and download resolve a
 * name through dataset_path, while remove builds its path from the caller's import folder alone,
 * which keeps shared files out of its reach. Only preview touches shared state: it looks in the
 * cache, loads under the gate, then stores the reply if the file's stamp still matches. Failures
 * handled here leave as HttpError with the status for the reply.
 */
#include "service/datasets/store.hpp"

#include "engine/errors/errors.hpp"
#include "engine/market/bar_loader.hpp"
#include "engine/market/dataset_listing.hpp"
#include "engine/market/tick_loader.hpp"
#include "service/core/folders.hpp"
#include "service/web/http_error.hpp"
#include "service/datasets/names.hpp"
#include "service/datasets/report.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <system_error>

namespace torvik::service::datasets {

using web::HttpError;

namespace fs = std::filesystem;

namespace {

// A folder that does not exist cannot be confirmed by equivalent, so the normalised paths are
// compared as a second test.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

json::Json list_for(const Config& config, std::string_view email) {
  std::vector<fs::path> shared{config.SAMPLE_DATA_DIR};
  if (!same_folder(config.SAMPLE_DATA_DIR, config.DATA_DIR)) shared.push_back(config.DATA_DIR);
  json::Json items = json::Json::array();
  // Maps a shared name to its index in items. With sample files a and b and a data file a, the
  // later a overwrites index 0 and the order stays a, b.
  std::map<std::string, std::size_t> position;
  for (const auto& folder : shared) {
    for (auto item : market::list_datasets(folder)) {
      item["can_delete"] = false;
      const std::string name = item["name"].get<std::string>();
      if (auto it = position.find(name); it != position.end()) {
        items[it->second] = std::move(item);
      } else {
        position.emplace(name, items.size());
        items.push_back(std::move(item));
      }
    }
  }
  // These entries bypass the position map, so a caller's file named like a shared one appears as a
  // second entry.
  for (auto item : market::list_datasets(user_upload_dir(config, email))) {
    item["can_delete"] = true;
    items.push_back(std::move(item));
  }
  json::Json reply = json::Json::object();
  reply["items"] = std::move(items);
  return reply;
}

json::Json preview(const Config& config, DatasetsState& state, std::string_view name, std::string_view email) {
  const fs::path path = dataset_path(config, name, email);
  // Taken before the load, to be compared with a new stamp afterwards; without one the cache is
  // neither read nor written.
  const auto stamp = stamp_of(path);
  if (stamp) {
    if (auto cached = state.previews.find(*stamp)) return *cached;
  }
  json::Json reply = json::Json::object();
  {
    // Scoped to this block, so the pass ends before the reply is cached and also when a loader
    // throws.
    LoadGate::Pass pass(state.loads);
    try {
      // Bars are tried first, ticks second. A throw from the tick loader inside these handlers
      // skips their siblings and reaches the outer ones, so the 404 text is then the tick
      // loader's.
      try {
        auto [bars, info] = market::load_csv(path);
        reply["info"] = bar_report(info);
        reply["rows"] = preview_rows(bars, kPreviewRows);
      } catch (const DataValidationError&) {
        auto [ticks, info] = market::load_tick_csv(path);
        reply["info"] = std::move(info);
        reply["rows"] = preview_rows(ticks, kPreviewRows);
      } catch (const std::system_error&) {
        auto [ticks, info] = market::load_tick_csv(path);
        reply["info"] = std::move(info);
        reply["rows"] = preview_rows(ticks, kPreviewRows);
      }
    } catch (const DataValidationError& e) {
      throw HttpError(404, e.what());
    } catch (const std::system_error& e) {
      throw HttpError(404, e.what());
    } catch (const HttpError&) {
      // Keeps its own status instead of falling to the general handler, which answers 422.
      throw;
    } catch (const std::exception& e) {
      // The text reader could not parse the file at all.
      throw HttpError(422, e.what());
    }
  }
  // Cached only when the file did not change while it was loaded.
  if (stamp && stamp_of(path) == stamp) state.previews.store(*stamp, reply);
  return reply;
}

web::Response download(const Config& config, std::string_view name, std::string_view email) {
  const fs::path path = dataset_path(config, name, email);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw HttpError(404, "Dataset not found");
  // The stream callback runs after this function has returned, so it shares ownership of the open
  // file.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) throw HttpError(404, "Dataset not found");
  constexpr std::size_t kPiece = 256 * 1024;
  web::Response reply = web::stream_response(
      [file](const web::StreamControl& control) -> std::optional<std::string> {
        if (!control.open()) return std::nullopt;
        std::string piece(kPiece, '\0');
        file->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // Trims the last piece: a 600 KiB file gives 256, 256 and 88 KiB, then an empty read ends
        // the stream.
        piece.resize(static_cast<std::size_t>(file->gcount()));
        if (piece.empty()) return std::nullopt;
        return piece;
      },
      "text/csv");
  reply.headers.add("Content-Disposition", attachment_disposition(name));
  return reply;
}

json::Json remove(const Config& config, std::string_view name, std::string_view email) {
  check_dataset_name(name);
  const fs::path folder = user_upload_dir(config, email);
  const fs::path path = folder / std::string(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || !fs::remove(path, ec) || ec) {
    throw HttpError(404, "Only your imported datasets can be deleted");
  }
  // The dataset is already gone, so a sidecar that is absent or cannot be removed does not change
  // the reply.
  fs::remove(folder / sidecar_name(name), ec);
  json::Json reply = json::Json::object();
  reply["deleted"] = true;
  reply["dataset"] = std::string(name);
  return reply;
}

}  // namespace torvik::service::datasets
