// The link expert advisor the bridge saves comes from the program's sealed payload, the way the
// launcher wires it: the bytes unchanged, none when the payload carries none, and a payload that
// does not load as a failed call.
#include "desktop/bridge/bridge.hpp"
#include "service/static/embedded_ui.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
using service::bundle::EmbeddedUi;
using service::bundle::Payload;
using service::bundle::PayloadSource;

// Puts a real DesktopApi over a chosen payload source and checks what saving the link source does
// with it. A test builds a payload, api_over wires it in through the link_source seam and answers
// the save dialog with a fixed path under root, and the test then compares the reply, the thrown
// error or the file on disk. The payload is passed by pointer, so each test keeps it alive until
// its call is over.
struct LinkFromPayload : ::testing::Test {
  testing::TempDir root, config;
  std::optional<std::string> chosen;

  std::unique_ptr<DesktopApi> api_over(PayloadSource source) {
    // The link_source lambda holds a copy of this shared pointer, which keeps the interface object
    // alive after this function has returned.
    auto ui = std::make_shared<EmbeddedUi>(std::move(source), nullptr);
    auto api = std::make_unique<DesktopApi>(
        root.path(), DesktopSeams{.link_source = [ui] { return ui->read_mt5_link_source(); },
                                  .protector = {.key_file = config.path() / "k", .use_keyring = false}});
    api->set_window({.save_dialog = [this](const SaveDialogRequest&) -> std::optional<std::vector<std::string>> {
                       return std::vector<std::string>{(root.path() / "out.mq5").string()};
                     },
                     .close = {}});
    return api;
  }
};

TEST_F(LinkFromPayload, TheBytesAreSavedUnchanged) {
  Payload payload;
  // The length is given because the text holds a zero byte. Without it the string would end after
  // 7 bytes, and the \x00 and \xff that show a binary-exact save would be lost.
  payload.MT5_EA = std::string("// EA\r\n\x00\xff", 9);
  auto api = api_over({.builtin = &payload, .outside = std::nullopt});
  EXPECT_EQ(api->save_mt5_link_ea(), (Json{{"ok", true}}));
  std::ifstream in(root.path() / "out.mq5", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), payload.MT5_EA);

  Payload empty;
  EXPECT_EQ(api_over({.builtin = &empty, .outside = std::nullopt})->save_mt5_link_ea()["message"],
            "The bundled MT5 Link EA is unavailable.");
  // No payload at all gets the same reply as a payload whose link source is empty.
  EXPECT_EQ(api_over({.builtin = nullptr, .outside = std::nullopt})->save_mt5_link_ea()["message"],
            "The bundled MT5 Link EA is unavailable.");
}

TEST_F(LinkFromPayload, APayloadThatDoesNotLoadIsAFailedCall) {
  const fs::path broken = root.write("payload.bin", "not a payload");
  auto api = api_over({.builtin = nullptr, .outside = broken});
  EXPECT_THROW(api->save_mt5_link_ea(), BridgeCallError);
  EXPECT_FALSE(fs::exists(root.path() / "out.mq5"));
}

}  // namespace
}  // namespace torvik::desktop
