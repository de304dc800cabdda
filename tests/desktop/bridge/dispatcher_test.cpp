// The call dispatcher: only the window's own origin is answered, arguments by position or by
// name, and each method's reply.
#include "desktop/bridge/bridge.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
// Used only as text to compare origins with; the tests open no connection to it.
constexpr const char* kWindow = "http://127.0.0.1:8765";

// Members are built in the order written: the folders, then api, which keeps its files in them,
// then the dispatcher over api.
struct Bridge : ::testing::Test {
  testing::TempDir root, config;
  int closes = 0;
  DesktopApi api{root.path(), {.protector = {.key_file = config.path() / "login.key", .use_keyring = false}}};
  BridgeDispatcher bridge{api, kWindow};
  void SetUp() override {
    ::setenv(kUserDataRootSetting, root.path().c_str(), 1);
    ::unsetenv(kUpdateUrlSetting);
    api.set_window({.save_dialog = {}, .close = [this] { ++closes; }});
  }
  // The variable belongs to the whole process, so a later test would otherwise be pointed at a
  // folder that has been removed.
  void TearDown() override { ::unsetenv(kUserDataRootSetting); }
  // Calls with the window's own origin, so the origin check passes and the test sees only the
  // method's reply.
  std::string call(const char* method, const Json& args = Json::array()) {
    return json::dumps(bridge.call(method, args, kWindow));
  }
};

TEST_F(Bridge, AnotherOriginIsRefusedAndNothingRuns) {
  // Each differs from kWindow in one respect: the port, the host's spelling, the scheme or a
  // longer host. "null" is what browsers send for a page without a usable origin.
  const char* const others[] = {"http://127.0.0.1:8766", "http://localhost:8765", "https://127.0.0.1:8765",
                                "http://127.0.0.1:8765.evil.example", "null", ""};
  for (const char* origin : others) {
    SCOPED_TRACE(origin);
    // Caught by hand so that the message can be compared as well as the type.
    try {
      bridge.call("save_remembered_login", Json::array({"ana@example.com", "pw", true}), origin);
      ADD_FAILURE() << "answered";
    } catch (const BridgeCallError& e) {
      EXPECT_STREQ(e.what(), "The desktop bridge answers only the TORVIK Quarn window");
    }
    EXPECT_THROW(bridge.call("close_app", Json::array(), origin), BridgeCallError);
    EXPECT_THROW(bridge.call("save_update_settings", Json::array({false, ""}), origin), BridgeCallError);
  }
  // The three methods tried above would each leave a trace: a login file, a settings file or a
  // counted close.
  EXPECT_FALSE(fs::exists(root.path() / kRememberedLoginFile));
  EXPECT_FALSE(fs::exists(root.path() / "settings.json"));
  EXPECT_EQ(closes, 0);
}

TEST_F(Bridge, EachMethodAnswersByPositionOrByName) {
  EXPECT_EQ(call("get_remembered_login"), "{\"ok\": true, \"remember\": false}");
  EXPECT_EQ(call("save_remembered_login", Json::array({" ana@example.com ", "pw", true})), "{\"ok\": true, \"remember\": true}");
  // Null arguments count as none. The address comes back without the spaces it was saved with.
  EXPECT_EQ(call("get_remembered_login", nullptr),
            "{\"ok\": true, \"remember\": true, \"email\": \"ana@example.com\", \"password\": \"pw\"}");
  // Arguments by name. With remember false the save still succeeds, and the reply repeats the
  // choice.
  EXPECT_EQ(call("save_remembered_login", {{"email", ""}, {"password", ""}, {"remember", false}}),
            "{\"ok\": true, \"remember\": false}");
  EXPECT_EQ(bridge.call("get_desktop_info", Json::array(), kWindow)["data_location"], (root.path() / "data").string());
  EXPECT_EQ(call("open_external", Json::array({"http://torvik-quarn.com/"})),
            "{\"ok\": false, \"message\": \"This secure website is not allowed to open from the desktop app.\"}");
  // The address left out is the empty text: saved, and read back as the built-in feed.
  EXPECT_EQ(call("save_update_settings", Json::array({false})),
            "{\"ok\": true, \"auto_update\": false, \"update_manifest_url\": \"\", \"update_url_pinned_by_build\": false}");
  EXPECT_EQ(bridge.call("get_desktop_info", Json::array(), kWindow)["update_manifest_url"], kDefaultUpdateManifestUrl);
  // This fixture sets no link source, so the method answers before any dialog is needed.
  EXPECT_EQ(call("save_mt5_link_ea"), "{\"ok\": false, \"message\": \"The bundled MT5 Link EA is unavailable.\"}");
  // A method with nothing to say still gives valid JSON, the text null.
  EXPECT_EQ(call("close_app"), "null");
  EXPECT_EQ(closes, 1);
}

TEST_F(Bridge, OnlyALoopbackWindowOriginIsServed) {
  for (const char* origin : {"http://127.0.0.1:1", "http://[::1]:65535"}) {
    EXPECT_NO_THROW(BridgeDispatcher(api, origin)) << origin;
  }
  // A port is required, from 1 to 65535 and without a leading zero: 65536 and 080 are both
  // refused. Even a trailing slash fails, as an origin has no path.
  for (const char* origin : {"", "null", "https://torvik-quarn.com", "http://127.0.0.1", "http://127.0.0.1:",
                             "http://127.0.0.1:65536", "http://127.0.0.1:80/", "http://127.0.0.1:080",
                             "http://127.0.0.1.evil.example:80", "file://"}) {
    EXPECT_THROW(BridgeDispatcher(api, origin), std::invalid_argument) << origin;
  }
}

TEST_F(Bridge, MalformedCallsFail) {
  EXPECT_THROW(call("no_such_method"), BridgeCallError);
  // A leading underscore gets no special road; the name is refused like an unknown one.
  EXPECT_THROW(call("_update_step"), BridgeCallError);
  EXPECT_THROW(call("open_external"), BridgeCallError);
  // Two arguments where three are needed: a missing one is an error unless the method has a
  // default, as the address of save_update_settings does.
  EXPECT_THROW(call("save_remembered_login", Json::array({"a", "b"})), BridgeCallError);
  // Arguments must be a list, an object or null; plain text is none of these.
  EXPECT_THROW(call("get_desktop_info", "text"), BridgeCallError);
}

}  // namespace
}  // namespace torvik::desktop
