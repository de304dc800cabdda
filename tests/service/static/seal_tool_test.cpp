/*
 * Runs the sealing tool as a separate process on small folders built in a temporary directory,
 * then opens the payload it wrote through EmbeddedUi, so that writer and reader are checked
 * against each other. The exit code tells the outcomes apart: 0 for a written payload, 1 for
 * inputs that cannot be used, 2 for a refused set of options. The payload has to be written before
 * a reader is built on it.
 */
#include "service/static/embedded_ui.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

namespace torvik::service::bundle {
namespace {

// The arguments go into a shell command unquoted, so a path passed here must hold no blank or
// shell character. std::system returns a wait status, not an exit code, hence the unpacking; a
// command that did not exit normally gives -1, which no test expects.
int run_tool(const std::string& args) {
  const int status = std::system((std::string(TORVIK_SEAL_TOOL) + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SealTool, WritesOutsidePayloadsSealedAndPlain) {
  torvik::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "ui" / "assets");
  dir.write("ui/index.html", "<p>i</p>");
  dir.write("ui/assets/app.js", "app();");
  dir.write("ui/empty.css", "");
  const auto ea = dir.write("link.mq5", "// link\n");
  const std::string ui = (dir.path() / "ui").string();
  // Both rounds write to the same path, so the second one also needs the tool to replace a payload
  // that is already there.
  for (const char* mode : {"", " --plain"}) {
    SCOPED_TRACE(mode);
    const auto out = dir.path() / "payload.bin";
    ASSERT_EQ(run_tool("--ui " + ui + " --ea " + ea.string() + " --payload " + out.string() + mode), 0);
    const EmbeddedUi read(PayloadSource{nullptr, out}, nullptr);
    EXPECT_EQ(read.read_static_asset("index.html"), "<p>i</p>");
    EXPECT_EQ(read.read_static_asset("assets/app.js"), "app();");
    EXPECT_EQ(read.read_static_asset("empty.css"), "");
    EXPECT_EQ(read.read_mt5_link_source(), "// link\n");
    const auto payload = load_payload(read.source());
    // The two fields are opposites: a sealed payload has no STATIC_ZIP but a K1, and one written
    // with --plain has the reverse.
    EXPECT_EQ(payload->STATIC_ZIP.empty(), std::string(mode).empty());
    EXPECT_EQ(payload->K1.has_value(), std::string(mode).empty());
  }
}

// The built interface and the public pages are sealed together; a name in both is a build error
// rather than one folder's page silently winning.
TEST(SealTool, JoinsSeveralFoldersAndRefusesANameInTwo) {
  torvik::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "built" / "assets");
  std::filesystem::create_directories(dir.path() / "pages");
  dir.write("built/index.html", "<p>shell</p>");
  dir.write("built/assets/app.js", "app();");
  dir.write("pages/landing.html", "<p>landing</p>");
  const std::string built = (dir.path() / "built").string();
  const std::string pages = (dir.path() / "pages").string();
  const auto out = dir.path() / "payload.bin";
  ASSERT_EQ(run_tool("--ui " + built + " --ui " + pages + " --payload " + out.string()), 0);
  const EmbeddedUi read(PayloadSource{nullptr, out}, nullptr);
  EXPECT_EQ(read.read_static_asset("index.html"), "<p>shell</p>");
  EXPECT_EQ(read.read_static_asset("assets/app.js"), "app();");
  EXPECT_EQ(read.read_static_asset("landing.html"), "<p>landing</p>");

  dir.write("pages/index.html", "<p>placeholder</p>");
  // The payload of the successful run has to go first; otherwise the last check would find that
  // old file and could not show that the refused run wrote nothing.
  std::filesystem::remove(out);
  EXPECT_EQ(run_tool("--ui " + built + " --ui " + pages + " --payload " + out.string()), 1);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(SealTool, RefusesIncompleteArgumentsAndMissingFiles) {
  torvik::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "ui");
  const std::string ui = dir.write("ui/index.html", "x").parent_path().string();
  const std::string out = (dir.path() / "p.bin").string();
  EXPECT_EQ(run_tool("--payload " + out), 2);
  EXPECT_EQ(run_tool("--ui " + ui), 2);
  // An output of both kinds is refused, and so is --plain with --source. The folder exists in
  // these cases, so the 2 comes from the options alone.
  EXPECT_EQ(run_tool("--ui " + ui + " --payload " + out + " --source x.cpp"), 2);
  EXPECT_EQ(run_tool("--ui " + ui + " --source x.cpp --plain"), 2);
  // From here the options are complete and only the named file or folder is absent, which gives 1
  // instead of 2.
  EXPECT_EQ(run_tool("--ui " + ui + " --ea " + (dir.path() / "none.mq5").string() + " --payload " + out), 1);
  EXPECT_EQ(run_tool("--ui " + (dir.path() / "no-folder").string() + " --payload " + out), 1);
}

}  // namespace
}  // namespace torvik::service::bundle
