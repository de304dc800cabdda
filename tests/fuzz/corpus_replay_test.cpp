// Every saved fuzz input, replayed through its driver: each is read or refused with an engine
// error, never with any other exception (a crash or a sanitizer report ends the test too).
#include "fuzz/inputs/inputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace torvik::fuzz {
namespace {

void replay(const char* folder, void (*driver)(std::string_view)) {
  const std::filesystem::path dir = std::filesystem::path(TORVIK_FUZZ_CORPUS) / folder;
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_NO_THROW(driver(bytes.str()));
    ++inputs;
  }
  EXPECT_GT(inputs, 0u) << "no saved inputs in " << dir;
}

TEST(FuzzCorpus, BarFilesReadOrAreRefusedWithEngineErrors) { replay("bar_loader", bar_file); }
TEST(FuzzCorpus, TickFilesReadOrAreRefusedWithEngineErrors) { replay("tick_loader", tick_file); }
TEST(FuzzCorpus, JsonTextsReadOrAreRefusedWithEngineErrors) { replay("json", json_text); }
TEST(FuzzCorpus, HttpRequestsReadOrAreRefusedWithTheirStatus) { replay("http_request", http_request); }
TEST(FuzzCorpus, SetCookieHeadersKeepOnlyTheSessionCookies) { replay("set_cookie", set_cookie_headers); }

}  // namespace
}  // namespace torvik::fuzz
