// What both loaders say of a file they cannot take as text at all: unreadable, or not UTF-8.
#include "engine/market/bar_loader.hpp"
#include "engine/market/tick_loader.hpp"
#include "engine/errors/errors.hpp"
#include "tests/engine/market/market_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvik::market {
namespace {

// The loader's outcome as "<kind>: <message>".
std::string outcome(const std::function<void()>& load) {
  try {
    load();
  } catch (const DataValidationError& e) {
    return std::string("data error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "loaded";
}

TEST(PriceFileChecks, BothLoadersRefuseUnreadableAndUtf16FilesAsDataErrors) {
  testing::TempDir dir;
  std::string utf16le = "\xFF\xFE";
  for (char c : std::string("datetime,bid,ask\n2024-01-02 00:00:00,1,2\n")) utf16le += std::string{c, '\0'};
  std::string utf16be = "\xFE\xFF";
  for (char c : std::string("datetime,open,high,low,close\n")) utf16be += std::string{'\0', c};
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string expected;
  };
  // Reading this process's own memory at offset 0 fails with an I/O error, even for root.
  const std::filesystem::path unreadable = "/proc/self/mem";
  const Case cases[] = {
      {"a read that fails", unreadable, "data error: Cannot read /proc/self/mem: Input/output error"},
      {"UTF-16, little-endian", dir.write("le.csv", utf16le),
       "data error: " + (dir.path() / "le.csv").string() +
           " is UTF-16 text (it starts with a byte-order mark); save it as UTF-8 and load it again"},
      {"UTF-16, big-endian", dir.write("be.csv", utf16be),
       "data error: " + (dir.path() / "be.csv").string() +
           " is UTF-16 text (it starts with a byte-order mark); save it as UTF-8 and load it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome([&] { load_csv(c.path); }), c.expected);
    EXPECT_EQ(outcome([&] { load_tick_csv(c.path); }), c.expected);
  }
}

// A UTF-8 byte-order mark is no refusal: the file loads as without it.
TEST(PriceFileChecks, AUtf8ByteOrderMarkLoads) {
  testing::TempDir dir;
  const auto path = dir.write("bars.csv", "\xEF\xBB\xBF" + fixtures::bar_csv(300));
  EXPECT_EQ(load_csv(path).first.size(), 300u);
}

}  // namespace
}  // namespace torvik::market
