// Where an installed model server program lies. It only looks; it never starts a program.
#pragma once

#include <filesystem>
#include <optional>

namespace torvik::service::assistant {

// The first existing regular file of: "ollama" on the search path, then below %LOCALAPPDATA%
// Programs/Ollama/ollama.exe, %ProgramFiles%/Ollama/ollama.exe and "ollama app.exe", as an
// absolute path with links resolved. Candidates that fail to be checked are skipped.
std::optional<std::filesystem::path> find_ollama_installation();

}  // namespace torvik::service::assistant
