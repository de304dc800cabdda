// The remembered login: sealed on disk under a key kept outside the data root, read back or
// forgotten, with the protector on its key-file road.
#include "desktop/bridge/bridge.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Runs the login calls of a real DesktopApi against temporary folders and compares their JSON
// replies as exact text, then looks at the files they leave. LoginRoot keeps the sealed file and
// its key in separate folders, so a test can copy one without the other. The save, the read and
// the forgetting share no state but those two files, which lets a test plant its own bytes between
// calls. SecretProtector is also used directly, with the same options, to open what the api sealed
// or to seal texts the api would not write.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and leaves the nine permission bits, so the result compares
  // directly with 0600.
  return st.st_mode & 0777u;
}

// A data root and, apart from it, the user's configuration folder holding the key.
struct LoginRoot {
  testing::TempDir data, config;
  fs::path key_file() const { return config.path() / "torvik-quarn" / "login.key"; }
  SecretProtector::Options protector() const { return {.key_file = key_file(), .use_keyring = false}; }
  fs::path sealed() const { return data.path() / kRememberedLoginFile; }
};

struct RememberedLogin : ::testing::Test {
  LoginRoot root;
  // Members are built in order of declaration, so root must stay above api, whose constructor
  // takes its paths.
  DesktopApi api{root.data.path(), {.protector = root.protector()}};
  std::string get() { return json::dumps(api.get_remembered_login()); }
  std::string save(const Json& email, const Json& password, const Json& remember) {
    return json::dumps(api.save_remembered_login(email, password, remember));
  }
};

TEST_F(RememberedLogin, SealedNeverInClearAndReadBackTrimmed) {
  EXPECT_EQ(get(), "{\"ok\": true, \"remember\": false}");
  // The email loses its outer blanks, but the password keeps its own, since a space can be part of
  // a password.
  EXPECT_EQ(save("  ana@example.com \t", " p\u00e4ss word ", true), "{\"ok\": true, \"remember\": true}");
  EXPECT_EQ(get(), "{\"ok\": true, \"remember\": true, \"email\": \"ana@example.com\", \"password\": \" p\\u00e4ss word \"}");

  const std::string blob = read_file(root.sealed());
  EXPECT_EQ(blob.find("ana@example.com"), std::string::npos);
  EXPECT_EQ(blob.find("word"), std::string::npos);
  EXPECT_EQ(mode_of(root.sealed()), 0600u);
  EXPECT_EQ(mode_of(root.key_file()), 0600u);
  EXPECT_EQ(fs::file_size(root.key_file()), 32u);
  // The plain text, opened with the same key, is the remembered-login form.
  EXPECT_EQ(SecretProtector(root.protector()).open(blob),
            "{\"email\": \"ana@example.com\", \"password\": \" p\\u00e4ss word \"}");
  // Two seals of one text differ (a fresh nonce each).
  EXPECT_NE(SecretProtector(root.protector()).seal("x"), SecretProtector(root.protector()).seal("x"));
}

TEST_F(RememberedLogin, RefusalsAndForgetting) {
  save("ana@example.com", "secret", true);
  // Each refusal below is compared with these bytes, as a refused save must leave the earlier
  // login in place.
  const std::string before = read_file(root.sealed());
  const std::string unavailable = "{\"ok\": false, \"message\": \"Windows credential encryption is unavailable.\"}";
  const std::string failed = "{\"ok\": false, \"message\": \"Could not securely save account details on this Windows account.\"}";
  struct Case {
    Json email, password, remember;
    std::string reply;
  };
  // Text that is blank after trimming, empty or null counts as nothing to encrypt and gets the
  // first message. A value of another type, such as the number 42, gets the second.
  const Case cases[] = {
      {"   ", "secret", true, unavailable},
      {"ana@example.com", "", true, unavailable},
      {"ana@example.com", nullptr, true, unavailable},
      {42, "secret", true, failed},
      {"ana@example.com", 7, true, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.email) + " " + json::dumps(c.password));
    EXPECT_EQ(save(c.email, c.password, c.remember), c.reply);
    EXPECT_EQ(read_file(root.sealed()), before);
  }
  // With remember off the email and password are not looked at, so null passes here, and the
  // stored file is removed.
  EXPECT_EQ(save(nullptr, nullptr, false), "{\"ok\": true, \"remember\": false}");
  EXPECT_FALSE(fs::exists(root.sealed()));
  // The number 0 counts as false, and forgetting succeeds even when there is no file left to
  // remove.
  EXPECT_EQ(save("", "", 0), "{\"ok\": true, \"remember\": false}");
  EXPECT_EQ(get(), "{\"ok\": true, \"remember\": false}");
}

TEST_F(RememberedLogin, ABlobThatWillNotOpenIsForgottenSilently) {
  LoginRoot other;
  // Seals any text under the given root's key, so that a blob can open correctly and still hold
  // the wrong content.
  const auto sealed_by = [](const LoginRoot& r, const std::string& plain) {
    return SecretProtector(r.protector()).seal(plain);
  };
  save("ana@example.com", "secret", true);
  const std::string good = read_file(root.sealed());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first five cases fail when the blob is opened. The last four open under the right key and
  // fail on the text inside, which must be an object with both values as strings.
  const Case cases[] = {
      {"another key's blob", sealed_by(other, "{\"email\": \"a\", \"password\": \"b\"}")},
      {"truncated", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 20)},
      {"empty", ""},
      {"one bit changed", std::string(good).replace(good.size() - 1, 1, 1, static_cast<char>(good.back() ^ 1))},
      {"not JSON", sealed_by(root, "ana secret")},
      {"not an object", sealed_by(root, "[\"a\", \"b\"]")},
      {"password missing", sealed_by(root, "{\"email\": \"a\"}")},
      {"password a number", sealed_by(root, "{\"email\": \"a\", \"password\": 1}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(root.sealed(), std::ios::binary) << c.bytes;
    EXPECT_EQ(get(), "{\"ok\": false, \"remember\": false}");
    EXPECT_FALSE(fs::exists(root.sealed()));
    // The first read reported the failure and removed the file, so the second finds nothing
    // stored, which is an ordinary answer with ok true.
    EXPECT_EQ(get(), "{\"ok\": true, \"remember\": false}");
  }
  // Empty texts are texts.
  std::ofstream(root.sealed(), std::ios::binary) << sealed_by(root, "{\"email\": \"\", \"password\": \"\"}");
  EXPECT_EQ(get(), "{\"ok\": true, \"remember\": true, \"email\": \"\", \"password\": \"\"}");
}

TEST_F(RememberedLogin, ACopiedDataRootDoesNotOpenElsewhere) {
  save("ana@example.com", "secret", true);
  LoginRoot elsewhere;  // another user's configuration folder
  // Only the sealed file is copied. The key stays behind in the first configuration folder, so the
  // copy cannot be opened.
  fs::copy(root.sealed(), elsewhere.sealed());
  DesktopApi copied(elsewhere.data.path(), {.protector = elsewhere.protector()});
  EXPECT_EQ(json::dumps(copied.get_remembered_login()), "{\"ok\": false, \"remember\": false}");
  EXPECT_FALSE(fs::exists(elsewhere.key_file()));  // reading never makes a key
  // The original still opens.
  EXPECT_EQ(api.get_remembered_login()["email"], "ana@example.com");
}

TEST_F(RememberedLogin, ADamagedKeyFileFailsTheSave) {
  fs::create_directories(root.key_file().parent_path());
  // Five bytes where a key has 32. The save is refused and no sealed file appears.
  std::ofstream(root.key_file()) << "short";
  EXPECT_EQ(save("ana@example.com", "secret", true),
            "{\"ok\": false, \"message\": \"Could not securely save account details on this Windows account.\"}");
  EXPECT_FALSE(fs::exists(root.sealed()));
}

TEST(LoginKeyFile, LivesInTheUsersConfigurationFolder) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // XDG_CONFIG_HOME is used as it is. Without it, .config under HOME takes its place.
  EXPECT_EQ(default_login_key_file(), fs::path("/cfg/torvik-quarn/login.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(default_login_key_file(), fs::path("/home/ana/.config/torvik-quarn/login.key"));
}

}  // namespace
}  // namespace torvik::desktop
