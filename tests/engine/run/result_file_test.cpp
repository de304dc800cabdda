// The atomic result write: the target gets the whole text or stays as it was, and no temporary
// file is left behind on any path.
#include "engine/run/result_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace torvik::run {
namespace {

namespace fs = std::filesystem;

class ResultFile : public ::testing::Test {
 protected:
  ResultFile() : folder_(fs::temp_directory_path() / ("result-file-test-" + std::to_string(::getpid()))) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~ResultFile() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every entry of the folder tree but the expected ones.
  std::size_t entries() const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(folder_); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
  }

  fs::path folder_;
};

TEST_F(ResultFile, WritesTheWholeTextReplacingAnOldFileAndMakingTheFolder) {
  const fs::path target = folder_ / "runs" / "abc.json";
  write_result_atomically(target, "{\"first\": 1}\n");
  EXPECT_EQ(read(target), "{\"first\": 1}\n");
  write_result_atomically(target, "{}\n");
  EXPECT_EQ(read(target), "{}\n");
  EXPECT_FALSE(fs::exists(temporary_result_path(target)));
  EXPECT_EQ(entries(), 2u);  // the folder and the file
}

TEST_F(ResultFile, EveryFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  struct Case {
    const char* name;
    fs::path target;
    void (*prepare)(const fs::path& target);
    const char* message_start;
  };
  const Case cases[] = {
      // The rename fails: the target is a folder that holds a file.
      {"rename refused", folder_ / "taken",
       [](const fs::path& t) {
         fs::create_directories(t);
         std::ofstream(t / "inside") << "x";
       },
       "Cannot write "},
      // The temporary file cannot be opened: its name is taken by a folder.
      {"temporary name taken", folder_ / "blocked.json",
       [](const fs::path& t) { fs::create_directories(temporary_result_path(t)); }, "Cannot write "},
      // The folder cannot be made: a file stands where it should be.
      {"folder is a file", folder_ / "plain" / "x.json",
       [](const fs::path& t) { std::ofstream(t.parent_path()) << "file"; }, "Cannot write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.target);
    const std::size_t before = entries();
    try {
      write_result_atomically(c.target, "{\"lost\": true}\n");
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    if (std::string(c.name) != "temporary name taken") {
      EXPECT_FALSE(fs::exists(temporary_result_path(c.target)));
    }
    EXPECT_EQ(entries(), before);  // nothing left behind, nothing replaced
  }
  EXPECT_TRUE(fs::is_directory(folder_ / "taken"));
  EXPECT_EQ(read(folder_ / "taken" / "inside"), "x");
}

}  // namespace
}  // namespace torvik::run
