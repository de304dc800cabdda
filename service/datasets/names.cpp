/*
 * Derives the file names used for uploads and downloads. An upload's client path is reduced to its
 * last component, checked for its extension, joined to a random prefix and checked again as a
 * whole. The sidecar and header functions start from a dataset name, and no state is shared
 * between calls.
 */
#include "service/datasets/names.hpp"

#include "engine/market/names.hpp"
#include "service/core/crypto.hpp"
#include "service/core/folders.hpp"
#include "service/web/http_error.hpp"
#include "service/core/text.hpp"

namespace torvik::service::datasets {

using web::HttpError;

std::string_view final_component(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) return path.substr(slash + 1);
  // Reached only without a separator, so the drive prefix matters just for names like "C:x.csv";
  // in "C:\x.csv" the slash has already cut it off.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? path.substr(2) : path;
}

std::string stored_upload_name(std::string_view client_name, std::string_view prefix) {
  const std::string_view name = final_component(client_name);
  // The length test comes first because size() - 4 would wrap around for a shorter name.
  if (name.size() < 4 || ascii_lower(name.substr(name.size() - 4)) != ".csv") {
    throw HttpError(400, "Provide a .csv filename");
  }
  std::string stored = std::string(prefix) + std::string(name);
  // The checks see the prefixed name, so the prefix's 11 bytes count towards the limit.
  if (!is_valid_dataset_name(stored) || stored.size() > kMaxStoredNameBytes ||
      stored.find_first_of(kWindowsReservedCharacters) != std::string::npos) {
    throw HttpError(400, "Invalid dataset name");
  }
  return stored;
}

std::string upload_prefix() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // variant
  return to_hex(bytes).substr(0, 10) + "_";
}

std::string sidecar_name(std::string_view dataset_name) {
  return std::string(market::file_stem(dataset_name)) + ".metadata.json";
}

std::string attachment_disposition(std::string_view name) {
  std::string quoted;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      // One "_" per code point: continuation bytes add nothing.
      if ((c & 0xC0) != 0x80) quoted.push_back('_');
      continue;
    }
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(static_cast<char>(c));
  }
  std::string header = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) {
    static constexpr char digits[] = "0123456789ABCDEF";
    header += "; filename*=UTF-8''";
    for (unsigned char c : name) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      // Bytes outside this set are percent-encoded one at a time, so a two-byte "é" becomes
      // %C3%A9.
      if (plain) {
        header.push_back(static_cast<char>(c));
      } else {
        header += '%';
        header.push_back(digits[c >> 4]);
        header.push_back(digits[c & 15]);
      }
    }
  }
  return header;
}

}  // namespace torvik::service::datasets
