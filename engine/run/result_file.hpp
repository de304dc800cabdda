// Writing a run result so that a reader never sees half a file: the text goes to a temporary
// name beside the target, is synced, renamed over the target, and the folder is synced.
//
//   write_result_atomically("runs/abc.json", json::dumps(result, options) + "\n");
//
// On every failure (the folder cannot be made, the temporary file cannot be opened, written,
// synced or closed, the rename fails) the temporary file is removed and the target is left as
// it was; the error names the file and the system's reason.
#pragma once

#include <filesystem>
#include <string>

namespace torvik::run {

// The temporary name the text is written under first: the target's name with ".tmp-<pid>".
std::filesystem::path temporary_result_path(const std::filesystem::path& target);

// std::runtime_error "Cannot write <file>: <reason>" on failure (see above).
void write_result_atomically(const std::filesystem::path& target, const std::string& text);

}  // namespace torvik::run
