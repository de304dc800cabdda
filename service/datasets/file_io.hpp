// Files written so that a name never shows half a file: a file written piece by piece, flushed to
// the disk before it is renamed or linked into place, and the folder flushed after.
#pragma once

#include <filesystem>
#include <string_view>

namespace torvik::service::datasets {

class WriteFile {
 public:
  WriteFile() = default;
  ~WriteFile();
  WriteFile(WriteFile&& other) noexcept;
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;

  // Creates or empties the file. Throws std::system_error naming the path.
  static WriteFile replace(const std::filesystem::path& path);
  // Creates the file, failing when the name exists: answers false then, throws std::system_error
  // for other failures.
  static bool create_new(const std::filesystem::path& path, WriteFile& out);

  bool is_open() const { return fd_ >= 0; }
  // Writes all bytes; throws std::system_error naming the path.
  void write(std::string_view bytes);
  // Flushes the file's bytes to the disk and closes it; throws std::system_error.
  void sync_and_close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Flushes a folder's entries (a rename or link just made in it); failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// Links `from` to the new name `to` without replacing a file there: false when `to` exists.
// Throws std::system_error for other failures.
bool link_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace torvik::service::datasets
