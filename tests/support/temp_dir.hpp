// A temporary folder for one test, removed with everything in it when the object goes, and the
// reading of a file written there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes the bytes to a file of that name inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& file);

}  // namespace torvik::testing
