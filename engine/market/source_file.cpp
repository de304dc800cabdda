/*
 * Reports problems that show in the file system or in the first four bytes as DataValidationError.
 * check_source_file tests the path, opens the file, reads its head and compares it with byte-order
 * marks. The file is closed again on return or throw, so the caller opens it anew to read the
 * content.
 */
#include "engine/market/source_file.hpp"

#include "engine/errors/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace torvik::market {

void throw_unreadable(const std::filesystem::path& path, const std::error_code& code) {
  throw DataValidationError("Cannot read " + path.string() + ": " + code.message());
}

void check_source_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw DataValidationError("CSV not found: " + path.string());
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw_unreadable(path, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  char head[4] = {};
  errno = 0;
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  // Fewer than four bytes is normal for a tiny or empty file; only ferror makes it a failure.
  if (got < sizeof head && std::ferror(file.get())) {
    throw_unreadable(path, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  const std::string_view start(head, got);
  // FF FE is also how a UTF-32 little-endian mark begins; either way the text is not UTF-8.
  const bool utf16 = start.substr(0, 2) == "\xFF\xFE" || start.substr(0, 2) == "\xFE\xFF";
  // The explicit length is needed because a plain literal would end at its first zero byte.
  const bool utf32 = start == std::string_view("\x00\x00\xFE\xFF", 4);
  if (utf16 || utf32) {
    throw DataValidationError(path.string() + " is " + (utf32 ? "UTF-32" : "UTF-16") +
                              " text (it starts with a byte-order mark); save it as UTF-8 and load it again");
  }
}

}  // namespace torvik::market
