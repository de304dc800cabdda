/*
 * Fills a temporary folder with small CSV files, runs list_datasets on it and checks the JSON
 * array that comes back. The first test compares complete entries, looking each one up by name so
 * that order plays no part. The second checks which directory entries are listed and in what
 * order, and the last checks paths that are not folders.
 */
#include "engine/market/dataset_listing.hpp"
#include "engine/json/json.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace torvik::market {
namespace {

using testing::TempDir;

// Gives a null value when no entry has the name, so a missing file shows up as a failed comparison
// with the expected object.
json::Json item_named(const json::Json& list, const std::string& name) {
  for (const auto& item : list) {
    if (item["name"] == name) return item;
  }
  return nullptr;
}

TEST(ListDatasets, NamesAndKinds) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string content;
    const char* symbol;
    const char* timeframe;
    const char* kind;
  };
  // Symbol and timeframe come from the file name, kind from the header line. Underscores separate
  // the name parts, so XAU_USD_M1.csv gives XAU and USD, while a leading a1b2c3d4e5 part is
  // skipped. OHLC wins when bid and ask are present too, and a byte that is not valid UTF-8 makes
  // the kind unknown despite four price columns.
  const Case cases[] = {
      {"XAUUSD_M1_2024.csv", "datetime,open,high,low,close\n", "XAUUSD", "M1", "OHLC"},
      {"a1b2c3d4e5_XAUUSD_M1_2024.csv", "datetime,open,high,low,close\n", "XAUUSD", "M1", "OHLC"},
      {"XAU_USD_M1.csv", "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\n", "XAU", "USD", "OHLC"},
      {"xauusd_m5.csv", "datetime,bid,ask\n", "xauusd", "m5", "ticks"},
      {"prices.csv", "datetime,last\n", "Unknown", "Unknown", "ticks"},
      {"XAUUSD-M1.csv", "datetime,price\n", "Unknown", "Unknown", "unknown"},
      {"both.csv", "open,high,low,close,bid,ask\n", "Unknown", "Unknown", "OHLC"},
      {"aliases.csv", "time,o,h,l,c\n", "Unknown", "Unknown", "unknown"},
      {"empty.csv", "", "Unknown", "Unknown", "unknown"},
      {"latin1.csv", "datetime,open,high,low,close,\xE9t\xE9\n", "Unknown", "Unknown", "unknown"},
      // A first line longer than the read limit counts as an unreadable header.
      {"long.csv", "open,high,low,close," + std::string(kListingHeaderBytes, 'x') + "\n", "Unknown", "Unknown",
       "unknown"},
  };
  for (const auto& c : cases) dir.write(c.file, c.content);
  const json::Json list = list_datasets(dir.path());
  // The loop below looks up expected names only, so this count is what catches an extra entry.
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    json::Json expected = json::Json::object();
    expected["name"] = c.file;
    expected["symbol"] = c.symbol;
    expected["timeframe"] = c.timeframe;
    expected["kind"] = c.kind;
    // The size covers the whole file even when the header is unreadable: long.csv expects 20 +
    // kListingHeaderBytes + 1 bytes.
    expected["bytes"] = static_cast<std::int64_t>(c.content.size());
    EXPECT_TRUE(json::strictly_equal(item_named(list, c.file), expected)) << json::dumps(item_named(list, c.file));
  }
}

TEST(ListDatasets, OnlyRegularCsvFilesDirectlyInsideSortedWithoutCase) {
  TempDir dir;
  for (const char* name : {"C.CSV", "a.csv", "B.csv", "notes.txt", "csv"}) dir.write(name, "open,high,low,close\n");
  std::filesystem::create_directory(dir.path() / "sub");
  dir.write("sub/inner.csv", "open,high,low,close\n");
  std::filesystem::create_directory(dir.path() / "folder.csv");
  // The target gone.txt is never created, so this link must be left out, while link.csv resolves
  // to a regular file and is listed under its own name.
  std::filesystem::create_symlink(dir.path() / "gone.txt", dir.path() / "dangling.csv");
  std::filesystem::create_symlink(dir.path() / "a.csv", dir.path() / "link.csv");

  std::vector<std::string> listed;
  for (const auto& item : list_datasets(dir.path())) listed.push_back(item["name"]);
  // Plain byte order would put B.csv and C.CSV ahead of a.csv.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.csv", "B.csv", "C.CSV", "link.csv"}));
}

TEST(ListDatasets, NoFolderGivesAnEmptyList) {
  TempDir dir;
  auto file = dir.write("x.csv", "open\n");
  for (const auto& path : {dir.path() / "missing", file}) {
    SCOPED_TRACE(path.string());
    const json::Json list = list_datasets(path);
    // A null result could also count as empty, so the type is checked separately.
    EXPECT_TRUE(list.is_array());
    EXPECT_TRUE(list.empty());
  }
}

}  // namespace
}  // namespace torvik::market
