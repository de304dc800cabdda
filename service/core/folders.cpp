#include "service/core/folders.hpp"

#include "service/core/crypto.hpp"
#include "service/core/errors.hpp"

namespace torvik::service {

namespace fs = std::filesystem;

std::string folder_key(std::string_view email) { return sha256_hex(email).substr(0, 24); }

fs::path user_upload_dir(const Config& config, std::string_view email) {
  auto folder = config.UPLOAD_DIR / folder_key(email);
  fs::create_directories(folder);
  return folder;
}

bool is_valid_dataset_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    // U+0080..U+009F, the second block of control characters, in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

void check_dataset_name(std::string_view name) {
  if (!is_valid_dataset_name(name)) throw InvalidInputError("Invalid dataset name");
}

fs::path dataset_path(const Config& config, std::string_view name, std::string_view email) {
  check_dataset_name(name);
  const fs::path file{std::string(name)};
  for (const auto* folder : {&config.DATA_DIR, &config.SAMPLE_DATA_DIR}) {
    std::error_code ec;
    if (fs::is_regular_file(*folder / file, ec)) return *folder / file;
  }
  return user_upload_dir(config, email) / file;
}

}  // namespace torvik::service
