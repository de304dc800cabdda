// The first look a loader takes at a price file, before any text is parsed: is there a regular
// file, can it be opened, is it text of the one encoding the loaders read (UTF-8). Failures of
// the file system while a file is read come out as the engine's data error too, so a caller
// never sees a std::filesystem::filesystem_error from a loader.
#pragma once

#include <filesystem>
#include <utility>

namespace torvik::market {

// DataValidationError "CSV not found: <path>" when nothing or no regular file is there;
// "Cannot read <path>: <system text>" when it cannot be opened or read; "<path> is UTF-16 text
// (it starts with a byte-order mark); save it as UTF-8 and load it again" for a UTF-16 or UTF-32
// byte-order mark.
void check_source_file(const std::filesystem::path& path);

// DataValidationError "Cannot read <path>: <the code's system text>".
[[noreturn]] void throw_unreadable(const std::filesystem::path& path, const std::error_code& code);

// Runs `read` and turns a std::filesystem::filesystem_error it raises into throw_unreadable.
template <class Read>
auto with_file_errors(const std::filesystem::path& path, Read&& read) -> decltype(read()) {
  try {
    return std::forward<Read>(read)();
  } catch (const std::filesystem::filesystem_error& e) {
    throw_unreadable(path, e.code());
  }
}

}  // namespace torvik::market
