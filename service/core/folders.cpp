/*
 * Turns an address and a dataset name into paths on disk. dataset_path checks the name before
 * joining it to any folder, then looks in the two shared folders and falls back to the user's own
 * upload folder.
 */
#include "service/core/folders.hpp"

#include "service/core/crypto.hpp"
#include "service/core/errors.hpp"
#include "service/core/text.hpp"

namespace torvik::service {

namespace fs = std::filesystem;

// The address is hashed byte for byte, so a different letter case gives a different folder.
std::string folder_key(std::string_view email) { return sha256_hex(email).substr(0, 24); }

fs::path user_upload_dir(const Config& config, std::string_view email) {
  auto folder = config.UPLOAD_DIR / folder_key(email);
  fs::create_directories(folder);
  return folder;
}

bool is_valid_dataset_name(std::string_view name) {
  // Only the whole names "." and ".." are refused; "a..b" passes.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return name.find_first_of("/\\:") == std::string_view::npos && !has_control_character(name);
}

void check_dataset_name(std::string_view name) {
  if (!is_valid_dataset_name(name)) throw InvalidInputError("Invalid dataset name");
}

fs::path dataset_path(const Config& config, std::string_view name, std::string_view email) {
  check_dataset_name(name);
  const fs::path file{std::string(name)};
  // The first match wins, so a file in DATA_DIR hides one of the same name further on. With ec, a
  // folder that cannot be read counts as no match instead of throwing.
  for (const auto* folder : {&config.DATA_DIR, &config.SAMPLE_DATA_DIR}) {
    std::error_code ec;
    if (fs::is_regular_file(*folder / file, ec)) return *folder / file;
  }
  // The file itself may not exist here, but the user's folder is created as a side effect.
  return user_upload_dir(config, email) / file;
}

}  // namespace torvik::service
