// SHA-256 fingerprints of dataset files, as lower-case hexadecimal text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvik::market {

// The digest of bytes already in memory. The loaders digest the very bytes they parsed, so the
// fingerprint always describes the data that was loaded, even if the file is replaced meanwhile.
std::string sha256_hex(std::string_view bytes);

// The digest of a file, read in chunks of 1 MiB (the file is never held whole). Throws
// std::filesystem::filesystem_error when it cannot be opened or read.
std::string sha256(const std::filesystem::path& path);

}  // namespace torvik::market
