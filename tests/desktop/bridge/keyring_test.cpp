// The protector's Secret Service road, in a private session bus with an unlocked keyring
// (dbus-run-session and gnome-keyring-daemon), and its fall-back when no keyring answers.
#include "desktop/bridge/bridge.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;

// Set only for the copy of this program started inside the private session; its presence tells
// that copy to run the inner test.
constexpr const char* kInsideSession = "TORVIK_TEST_KEYRING_SESSION";

// The name goes into a shell command unquoted, so pass only plain program names. Exit code 0 means
// the shell found it.
bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The path of the running test program, which the outer test starts again inside the session.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs inside the session that KeyringProtector.KeepsTheKeyInTheSecretService starts.
TEST(KeyringProtector, InsideAKeyringSession) {
  if (!std::getenv(kInsideSession)) GTEST_SKIP() << "runs only inside the keyring session of the test below";
  testing::TempDir data, config;
  const fs::path key_file = config.path() / "login.key";
  // use_keyring keeps its default here, and the check of last_store below shows that this means
  // the keyring is tried.
  const SecretProtector::Options options{.key_file = key_file};
  SecretProtector protector(options);
  const std::string blob = protector.seal("plain");
  EXPECT_EQ(protector.last_store(), "keyring");
  EXPECT_FALSE(fs::exists(key_file));
  // A new protector has nothing in memory from the first, so the key must have come back from the
  // keyring.
  EXPECT_EQ(SecretProtector(options).open(blob), "plain");
  // The key file road does not know the keyring's key.
  EXPECT_THROW(SecretProtector({.key_file = key_file, .use_keyring = false}).open(blob), SealError);
  // A login sealed while no keyring answered still opens once one does.
  const std::string by_file = SecretProtector({.key_file = key_file, .use_keyring = false}).seal("earlier");
  EXPECT_EQ(SecretProtector(options).open(by_file), "earlier");
  // Removes the file made for the earlier login, so the last check can show that saving through
  // DesktopApi creates none.
  fs::remove(key_file);

  DesktopApi api(data.path(), {.protector = options});
  EXPECT_EQ(json::dumps(api.save_remembered_login(" ana@example.com ", "pw", true)), "{\"ok\": true, \"remember\": true}");
  // A second DesktopApi on the same folder stands for a restart: the login must be readable from
  // what was stored.
  DesktopApi again(data.path(), {.protector = options});
  EXPECT_EQ(json::dumps(again.get_remembered_login()),
            "{\"ok\": true, \"remember\": true, \"email\": \"ana@example.com\", \"password\": \"pw\"}");
  EXPECT_FALSE(fs::exists(key_file));
}

TEST(KeyringProtector, KeepsTheKeyInTheSecretService) {
  for (const char* program : {"dbus-run-session", "dbus-daemon", "gnome-keyring-daemon"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (./dev installs dbus and gnome-keyring)";
  }
  testing::TempDir home;
  fs::create_directories(home.path() / "run");
  // The runtime folder must be open to its owner alone, and create_directories leaves the mode to
  // the process's umask.
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  // The new home and data folders keep the session's keyring apart from the one of the user who
  // runs the tests.
  const std::string env = "HOME='" + home.path().string() + "' XDG_DATA_HOME='" + home.path().string() +
                          "/data' XDG_RUNTIME_DIR='" + home.path().string() + "/run' ";
  // The daemon reads the password for its new keyring from standard input. This text is placed
  // between double quotes below, so it may contain only single ones.
  const std::string inner = "printf unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; " +
                            std::string(kInsideSession) + "=1 '" + self_path() +
                            "' --gtest_filter=KeyringProtector.InsideAKeyringSession >'" + home.path().string() +
                            "/out.txt' 2>&1";
  // The exit code is that of the last command in the session, the inner test run.
  const int rc = std::system((env + "dbus-run-session -- sh -c \"" + inner + "\" 2>/dev/null").c_str());
  std::ifstream in(home.path() / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << out;
  // A skipped test also ends with exit code 0, so the output must show that one test passed and
  // none was skipped.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// A bus address whose socket accepts and never answers: the protector waits at most its wait,
// then keeps the key in the file.
TEST(KeyringProtector, ASilentBusFallsBackToTheKeyFile) {
  testing::TempDir dir;
  const fs::path socket_path = dir.path() / "bus";
  // Nothing here calls accept: the system completes connections into the listen queue, so the
  // client connects and then gets no answer.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // If the bind failed, the connection would be refused at once and the fall-back would pass
  // without the wait being tested.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
  // Caps the wait at 300 ms, so the silent bus costs the test little time.
  const SecretProtector::Options options{.key_file = dir.path() / "login.key",
                                         .keyring_wait = std::chrono::milliseconds(300)};
  SecretProtector protector(options);
  const std::string blob = protector.seal("plain");
  EXPECT_EQ(protector.last_store(), "file");
  EXPECT_TRUE(fs::exists(dir.path() / "login.key"));
  // Opening with the keyring off shows that the file alone holds the key the blob was sealed with.
  EXPECT_EQ(SecretProtector({.key_file = dir.path() / "login.key", .use_keyring = false}).open(blob), "plain");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(listener);
}

}  // namespace
}  // namespace torvik::desktop
