// The update settings file: what get_settings reads from the variable and the file, and the
// exact bytes save_settings writes.
#include "desktop/updates/updates.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <atomic>
#include <thread>
#include <vector>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Checks how the update settings are read, saved and refused, where the user data folder lies, how
// versions compare and which key texts a client accepts. The fixture points the data root at a
// temporary folder, and the client reads and writes settings.json there. A non-blank address
// variable wins over the file, and the file wins over the built-in address. These variables belong
// to the whole process, so the fixture sets or clears them around each test.
const char* const kPem = kUpdateSigningKeyPem;

// The client is built before SetUp sets the data root, so these tests rely on the root being
// looked up when a method is called and not in the constructor.
struct SettingsRoot : ::testing::Test {
  testing::TempDir root;
  UpdateClient client{{.public_key_pem = kPem}};
  void SetUp() override {
    ::setenv(kUserDataRootSetting, root.path().c_str(), 1);
    ::unsetenv(kUpdateUrlSetting);
  }
  void TearDown() override {
    ::unsetenv(kUserDataRootSetting);
    ::unsetenv(kUpdateUrlSetting);
  }
  // No value removes the variable, which is different from a blank one: without it the built-in
  // address applies, while a blank one yields no address unless the file has one.
  void variable(const std::optional<std::string>& v) {
    if (v) ::setenv(kUpdateUrlSetting, v->c_str(), 1);
    else ::unsetenv(kUpdateUrlSetting);
  }
};

TEST_F(SettingsRoot, ReadsTheVariableAndTheFileInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> file;
    bool auto_update;
    std::string url;
  };
  const std::string feed = "https://feed.example/m.json";
  // Addresses are trimmed wherever they come from. A blank variable hides the built-in address but
  // not the file's, whereas a blank address in the file falls back to the built-in one. Only a
  // JSON false turns auto_update off; the text "false" and the number 0 leave it on. A file that
  // is cut off, not an object or not UTF-8 is ignored as a whole, so the false inside it has no
  // effect.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, true, kDefaultUpdateManifestUrl},
      {"variable", " https://pin.example/m.json ", std::nullopt, true, "https://pin.example/m.json"},
      {"blank variable", "  ", std::nullopt, true, ""},
      {"blank variable, file address", "  ", "{\"update_manifest_url\": \" " + feed + " \"}", true, feed},
      {"file over the default", std::nullopt, "{\"auto_update\": false, \"update_manifest_url\": \"" + feed + "\"}",
       false, feed},
      {"pin over the file", "https://pin.example/m.json", "{\"update_manifest_url\": \"" + feed + "\"}", true,
       "https://pin.example/m.json"},
      {"text false", std::nullopt, "{\"auto_update\": \"false\"}", true, kDefaultUpdateManifestUrl},
      {"number 0", std::nullopt, "{\"auto_update\": 0}", true, kDefaultUpdateManifestUrl},
      {"blank address", std::nullopt, "{\"update_manifest_url\": \"   \"}", true, kDefaultUpdateManifestUrl},
      {"broken", std::nullopt, "{\"auto_update\": false", true, kDefaultUpdateManifestUrl},
      {"not an object", std::nullopt, "[false]", true, kDefaultUpdateManifestUrl},
      {"not UTF-8", std::nullopt, "{\"auto_update\": false, \"x\": \"\xff\"}", true, kDefaultUpdateManifestUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    variable(c.variable);
    // Keeps the previous row's file out of a row that has none. Removing a file that does not
    // exist is not an error here.
    fs::remove(root.path() / "settings.json");
    if (c.file) root.write("settings.json", *c.file);
    // One client serves all rows, so the settings must be read afresh on each call.
    const UpdateSettings s = client.get_settings();
    EXPECT_EQ(s.auto_update, c.auto_update);
    EXPECT_EQ(s.update_manifest_url, c.url);
  }
}

TEST_F(SettingsRoot, WritesCrLfJsonWithEscapesThroughATemporaryFile) {
  const Json saved = client.save_settings(false, " HTTPS://feed.example/caf\u00e9 ");
  EXPECT_EQ(json::dumps(saved),
            "{\"auto_update\": false, \"update_manifest_url\": \"HTTPS://feed.example/caf\\u00e9\", "
            "\"update_url_pinned_by_build\": false}");
  // Pins the exact bytes: CR LF line ends, two blanks of indent and no line break after the
  // closing brace.
  EXPECT_EQ(read_file(root.path() / "settings.json"),
            "{\r\n  \"auto_update\": false,\r\n  \"update_manifest_url\": \"HTTPS://feed.example/caf\\u00e9\"\r\n}");
  EXPECT_FALSE(fs::exists(root.path() / "settings.json.tmp"));
  EXPECT_EQ(client.get_settings().update_manifest_url, "HTTPS://feed.example/caf\u00e9");

  // Truth of the argument, and an empty address that reads back as the starting one.
  const Json again = client.save_settings(Json::array({1}), "");
  // The argument was an array with one element, which counts as true.
  EXPECT_EQ(again["auto_update"], true);
  // The returned record shows the empty address as saved, while the next read treats it as absent
  // and gives the built-in one.
  EXPECT_EQ(again["update_manifest_url"], "");
  EXPECT_EQ(client.get_settings().update_manifest_url, kDefaultUpdateManifestUrl);
  // A null address keeps the current one.
  client.save_settings(true, "https://kept.example/m.json");
  EXPECT_EQ(client.save_settings(Json(nullptr), Json(nullptr))["update_manifest_url"], "https://kept.example/m.json");
}

TEST_F(SettingsRoot, RefusesAddressesAndLeavesTheFileAsItWas) {
  client.save_settings(true, "https://before.example/m.json");
  const std::string before = read_file(root.path() / "settings.json");
  const std::string base = "https://feed.example/";
  struct Case {
    // Held as Json rather than a string so that a row can pass a number.
    Json address;
    const char* error;  // nullptr: saved
  };
  // The limit is 2048 characters: the base has 21, so 2027 a's just fit and 2028 are too many. The
  // http row is over the limit as well but gets the scheme message, so the scheme is checked
  // before the length.
  const Case cases[] = {
      {"HTTP://feed.example/m.json", "Update feed URL must use HTTPS"},
      {"ftp://feed.example/m.json", "Update feed URL must use HTTPS"},
      {base + std::string(2048 - base.size(), 'a'), nullptr},
      {base + std::string(2049 - base.size(), 'a'), "Update feed URL is too long"},
      {"http://" + std::string(3000, 'a'), "Update feed URL must use HTTPS"},
      {42, "Update feed URL must use HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.address).substr(0, 40));
    if (!c.error) {
      EXPECT_EQ(client.save_settings(true, c.address)["update_manifest_url"], c.address);
      // Puts the earlier address back, because the rows that follow compare the file with the text
      // read before the loop.
      client.save_settings(true, "https://before.example/m.json");
      continue;
    }
    try {
      client.save_settings(true, c.address);
      ADD_FAILURE() << "saved";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // A refused save must leave the old file byte for byte, so the address has to be checked
    // before anything is written.
    EXPECT_EQ(read_file(root.path() / "settings.json"), before);
  }
}

TEST_F(SettingsRoot, APinnedAddressIsWrittenWhateverTheArgument) {
  variable("  https://pin.example/m.json ");
  // With a pin in place the http argument is ignored and not refused. The trimmed pin goes into
  // both the record and the file.
  const Json saved = client.save_settings(true, "http://page.example/evil.json");
  EXPECT_EQ(saved["update_manifest_url"], "https://pin.example/m.json");
  EXPECT_EQ(saved["update_url_pinned_by_build"], true);
  EXPECT_NE(read_file(root.path() / "settings.json").find("https://pin.example/m.json"), std::string::npos);
}

// Saves share the temporary file name: overlapping ones would rename each other's file away.
TEST_F(SettingsRoot, OverlappingSavesAllLandWhole) {
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run; the client and the
    // counter are shared by reference. Together the threads make 6 times 40, or 240, saves.
    savers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          client.save_settings(i % 2 == 0, "https://feed" + std::to_string(t) + ".example/" + std::to_string(i));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failures.load(), 0);
  // Parsing succeeds only if the file is one whole document. Which save came last is not fixed, so
  // just the common beginning of the address is compared.
  const Json last = json::parse(read_file(root.path() / "settings.json"));
  EXPECT_EQ(last["update_manifest_url"].get<std::string>().rfind("https://feed", 0), 0u);
  EXPECT_FALSE(fs::exists(root.path() / "settings.json.tmp"));
}

TEST_F(SettingsRoot, TheDataRootFollowsTheVariablesInOrder) {
  ::setenv(kUserDataRootSetting, "~/q", 1);
  ::setenv("HOME", root.path().c_str(), 1);
  // The leading "~" stands for HOME. The folder q need not exist, and weakly_canonical accepts
  // that while resolving the part of the path that does.
  EXPECT_EQ(user_data_root(), fs::weakly_canonical(root.path() / "q"));
  ::unsetenv(kUserDataRootSetting);
  ::setenv("LOCALAPPDATA", "/la", 1);
  EXPECT_EQ(user_data_root(), fs::path("/la/TORVIK Quarn"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(user_data_root(), fs::path("/xdg/TORVIK Quarn"));
  ::unsetenv("XDG_DATA_HOME");
  // With the other variables removed, the folder falls back to .local/share under HOME, which
  // still points at the temporary folder.
  EXPECT_EQ(user_data_root(), root.path() / ".local/share/TORVIK Quarn");
}

TEST(UpdateVersions, DigitsOfAnyScriptAndLengthCountByValue) {
  EXPECT_GT(compare_versions("0.10.0", "0.2.0"), 0);
  EXPECT_GT(compare_versions("1.10.0", "1.9.9"), 0);
  EXPECT_EQ(compare_versions("01.2.3", "1.2.3"), 0);
  EXPECT_EQ(compare_versions("\u0661.\u0662.\u0663", "1.2.3"), 0);  // Arabic-Indic digits
  // Both last parts are too large for a 64-bit integer, so converting them to one would overflow.
  // The 30-digit number must still beat the 20-digit one.
  EXPECT_GT(compare_versions("0.2.123456789012345678901234567890", "0.2.99999999999999999999"), 0);
  // Exactly three parts of decimal digits are allowed, with no sign, prefix, suffix or blanks. The
  // last two rows are a byte that is not valid UTF-8 and a superscript two, which looks like a
  // digit but is not a decimal one.
  for (const char* bad : {"v1.0.0", "1.0", "1.0.0-beta", " 1.0.0", "1.0.0 ", "1..0", "1.0.0.0", "+1.0.0", "", "1.0.\xff",
                          "\u00b2.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(version_numbers(bad), UpdateError);
  }
}

TEST(UpdateKey, TheCompiledKeyLoadsAndAnotherKindIsRefused) {
  EXPECT_NO_THROW(UpdateClient({.public_key_pem = kUpdateSigningKeyPem}));
  // The framing is that of a PEM public key but the content is no usable key. The constructor
  // itself refuses it, with std::invalid_argument rather than UpdateError, so a bad key shows up
  // before any check is made.
  EXPECT_THROW(UpdateClient({.public_key_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}),
               std::invalid_argument);
}

}  // namespace
}  // namespace torvik::desktop
