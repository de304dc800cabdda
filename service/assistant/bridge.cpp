/*
 * Reports whether Ollama is installed and answering, unloads a model from its memory, and lists
 * the GGUF files of a folder. Status and unload talk to the server through ollama_json; the unload
 * compares the installed and the running names, both read with entry_names. The file list uses
 * only the disk and needs no server.
 */
#include "service/assistant/bridge.hpp"

#include "service/assistant/base_address.hpp"
#include "service/assistant/installation.hpp"
#include "service/assistant/ollama_client.hpp"
#include "service/core/text.hpp"
#include "service/web/http_error.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace torvik::service::assistant {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled = "Choose a model installed in the local Ollama service";

// Per entry its `name`, or its `model` when the name is empty.
std::set<std::string> entry_names(const json::Json& reply) {
  std::set<std::string> out;
  if (!reply.contains("models") || !reply["models"].is_array()) return out;
  for (const auto& entry : reply["models"]) {
    if (!entry.is_object()) continue;
    std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
    if (name.empty() && entry.contains("model") && entry["model"].is_string()) name = entry["model"].get<std::string>();
    if (!name.empty()) out.insert(name);
  }
  return out;
}

}  // namespace

json::Json ollama_status() {
  // Resolved before the try: inside it, the 503 of an invalid setting would be caught and shown as
  // a stopped server.
  const std::string endpoint = ollama_base_url();
  const auto installation = find_ollama_installation();
  json::Json out = json::Json::object();
  out["installed"] = installation.has_value();
  out["installation_path"] = installation ? json::Json(installation->string()) : json::Json(nullptr);
  try {
    // Both calls finish before a field is set, so a failure of the second leaves no half-filled
    // running state.
    const json::Json version = ollama_json("/api/version");
    const json::Json tags = ollama_json("/api/tags");
    out["running"] = true;
    out["connected"] = true;
    out["endpoint"] = endpoint;
    out["version"] = version.contains("version") ? version["version"] : json::Json("unknown");
    out["models"] = tags.contains("models") ? tags["models"] : json::Json::array();
  } catch (const web::HttpError& e) {
    // Only 502 and 503 are reported as "not running"; another status goes on to the caller.
    if (e.status() != 502 && e.status() != 503) throw;
    out["running"] = false;
    out["connected"] = false;
    out["endpoint"] = endpoint;
    out["error"] = e.detail();
    out["models"] = json::Json::array();
  }
  return out;
}

json::Json unload_model(const std::string& model) {
  // Names match exactly, tag included: with only "a:latest" installed, "a" is refused.
  if (!entry_names(ollama_json("/api/tags")).count(model)) throw web::HttpError(422, kNotInstalled);
  if (!entry_names(ollama_json("/api/ps")).count(model)) {
    return json::Json{{"stopped", false}, {"already_idle", true}};
  }
  // An empty prompt with keep_alive 0 makes Ollama drop the model without generating text; the
  // next /api/ps call tells whether it is really gone.
  ollama_json("/api/generate", json::Json{{"model", model}, {"prompt", ""}, {"stream", false}, {"keep_alive", 0}},
              std::chrono::seconds(120));
  const bool still_loaded = entry_names(ollama_json("/api/ps")).count(model) > 0;
  return json::Json{{"stopped", !still_loaded}, {"already_idle", false}};
}

json::Json model_files(const fs::path& model_dir) {
  struct Entry {
    std::string name, key;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // A missing or unreadable folder sets ec and gives an empty list; an error in mid-listing keeps
  // the entries found so far.
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string key = ascii_lower(name);
    if (name.starts_with(".") || !key.ends_with(".gguf")) continue;  // as a "*.gguf" pattern
    // A separate error code, so one unreadable file is skipped without ending the loop.
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || file_ec) continue;
    const auto size = it->file_size(file_ec);
    if (file_ec) continue;
    entries.push_back({name, key, size});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  json::Json files = json::Json::array();
  for (const auto& e : entries) files.push_back({{"filename", e.name}, {"size", e.size}});
  return json::Json{{"files", files}};
}

}  // namespace torvik::service::assistant
