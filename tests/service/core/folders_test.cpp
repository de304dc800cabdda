/*
 * Checks how an owner and a dataset name become a path on disk. The owner's address is hashed into
 * a folder name, the dataset name is validated, and the file is then looked up in the shared,
 * sample and owner's folders in turn. Looking up a path can create the owner's folder, so the
 * tests check for that side effect as well as for the path returned.
 */
#include "service/core/folders.hpp"
#include "service/core/errors.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

struct Folders {
  // `config` takes its folders from `dir`, so this member must stay first.
  testing::TempDir dir;
  Config config = load_config({{"TORVIK_DATA_DIR", (dir.path() / "data").string()},
                               {"TORVIK_SAMPLE_DATA_DIR", (dir.path() / "sample").string()},
                               {"SESSION_SECRET", "x"}},
                              dir.path() / "bin");
};

TEST(Folders, FolderKeyIsTheDigestOfTheAddressAsPassed) {
  // The key is 24 hex digits, the first 12 bytes of the digest. It is written out because a
  // changed key would no longer lead to folders that already exist.
  EXPECT_EQ(folder_key("local"), "25bf8e1a2393f1108d37029b");
  // No trimming and no case folding: these are three different owners.
  EXPECT_NE(folder_key("A@x.de"), folder_key("a@x.de"));
  EXPECT_NE(folder_key("a@x.de "), folder_key("a@x.de"));

  Folders f;
  auto dir = user_upload_dir(f.config, "local");
  EXPECT_EQ(dir, f.config.UPLOAD_DIR / "25bf8e1a2393f1108d37029b");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(user_upload_dir(f.config, "local"), dir);  // an existing folder is no error
}

TEST(Folders, DatasetNamesWithAFolderPartOrOddCharactersAreRefused) {
  Folders f;
  // The explicit length 5 keeps the text after the NUL; without it the string would end at "nul",
  // an ordinary name. The bytes C2 85 are the UTF-8 form of a control character above ASCII, and
  // 256 is one byte over the limit accepted below.
  const std::string refused[] = {"",        ".",      "..",           "a/b.csv",      "/etc/passwd",
                                 "..\\x",   "C:x.csv", "a:b",         "tab\there",    std::string("nul\0x", 5),
                                 "del\x7f", "c1\xc2\x85x", std::string(256, 'n')};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_valid_dataset_name(name));
    try {
      dataset_path(f.config, name, "local");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInputError& e) {  // answered 400 by the web core
      EXPECT_STREQ(e.what(), "Invalid dataset name");
    }
  }
  // Leading dots are fine as long as the whole name is not "." or "..".
  for (const std::string& name : std::vector<std::string>{"XAUUSD_M1.csv", "...csv", "Zürich €.csv", std::string(255, 'n')}) {
    EXPECT_TRUE(is_valid_dataset_name(name)) << name;
  }
  EXPECT_FALSE(fs::exists(f.config.UPLOAD_DIR / folder_key("local")));  // nothing made for a refused name
}

TEST(Folders, DatasetPathPrefersSharedThenSampleThenTheOwnersImports) {
  Folders f;
  const auto& c = f.config;
  fs::create_directories(c.SAMPLE_DATA_DIR);
  f.dir.write("data/shared.csv", "d");
  f.dir.write("sample/shared.csv", "s");
  f.dir.write("sample/sample.csv", "s");
  fs::create_directory(c.DATA_DIR / "folder.csv");  // not a regular file: not a dataset
  const auto mine = user_upload_dir(c, "a@x.de");
  // `shared.csv` now exists in all three places and `sample.csv` in two, so each lookup below
  // shows which folder wins.
  for (const char* name : {"shared.csv", "sample.csv", "own.csv"}) f.dir.write(fs::relative(mine / name, f.dir.path()).string(), "o");

  EXPECT_EQ(dataset_path(c, "shared.csv", "a@x.de"), c.DATA_DIR / "shared.csv");
  EXPECT_EQ(dataset_path(c, "sample.csv", "a@x.de"), c.SAMPLE_DATA_DIR / "sample.csv");
  EXPECT_EQ(dataset_path(c, "own.csv", "a@x.de"), mine / "own.csv");
  // The directory of that name is passed over, and as no file matches, the result is the path in
  // the owner's folder, where nothing exists yet.
  EXPECT_EQ(dataset_path(c, "folder.csv", "a@x.de"), mine / "folder.csv");

  // Found nowhere: the path in the owner's own folder, which is made; never another owner's.
  const auto other = dataset_path(c, "own.csv", "b@x.de");
  EXPECT_EQ(other, c.UPLOAD_DIR / folder_key("b@x.de") / "own.csv");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(other.parent_path()));
}

}  // namespace
}  // namespace torvik::service
