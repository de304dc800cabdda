// The model server's state, the unload of a model and the model file list.
#pragma once

#include "engine/json/json.hpp"

#include <filesystem>

namespace torvik::service::assistant {

// The status reply (200 also when the server does not answer); an invalid base address throws
// its 503.
json::Json ollama_status();
// {"stopped", "already_idle"}; throws 422 for a model not installed, 502/503 for failed calls.
json::Json unload_model(const std::string& model);
// {"files": [{"filename", "size"}...]}: the regular "*.gguf" files directly in the folder (the
// suffix in any letter case), sorted by the name lower-cased, ties in listing order.
json::Json model_files(const std::filesystem::path& model_dir);

}  // namespace torvik::service::assistant
