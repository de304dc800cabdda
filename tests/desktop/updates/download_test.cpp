// The verified installer download and the detached installer start.
#include "desktop/updates/updates.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_feed.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <thread>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::sha256_hex;
using testing::UpdateFeed;

using testing::read_file;

// Covers the two steps that follow an offer: storing the installer a manifest names, and starting
// it. The Download tests serve bytes at /setup.run, describe them in a manifest with their
// SHA-256, and look at what the client leaves in the updates folder. The Launch tests hand
// launch_installer files they wrote themselves and inspect the started process through /proc. Both
// report failure by throwing UpdateError, which the fixtures turn into text to compare. Launching
// also depends on an environment variable shared by the whole process, so that fixture removes it
// after each test.
bool owner_executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// The cap is lowered to 1000 bytes so that small bodies can reach and pass it; the error text
// names 1 GB all the same. The stored file's name comes from the manifest's version, so target()
// matches only manifests for 1.0.0, which is what manifest_for() builds. As in any class, members
// are built in declaration order, and the client needs the feed's key.
struct Download : ::testing::Test {
  UpdateFeed feed;
  UpdateClient client{{.public_key_pem = feed.key.public_pem(), .max_installer_bytes = 1000}};
  fs::path updates() const { return feed.root.path() / "updates"; }
  fs::path target() const { return updates() / "TORVIK-Quarn-Setup-1.0.0.run"; }
  // The digest is taken from the bytes given here, not from what the host serves. A test provokes
  // a mismatch by scripting a different body. An empty url stands for the feed's own installer
  // address.
  Json manifest_for(const std::string& bytes, const std::string& url = "") const {
    return json::parse(UpdateFeed::manifest("1.0.0", url.empty() ? feed.installer_url() : url, sha256_hex(bytes)));
  }
  // The failure text of the download, with no partial file left behind.
  std::string failure(const Json& manifest) {
    // Only UpdateError becomes text; an exception of another type escapes and fails the test. The
    // word "downloaded" marks a call that did not throw.
    try {
      client.download_verified_installer(manifest);
    } catch (const UpdateError& e) {
      EXPECT_FALSE(fs::exists(target().string() + ".part"));
      return e.what();
    }
    return "downloaded";
  }
};

TEST_F(Download, AProvenInstallerIsExecutableAndReusedWithoutARequest) {
  const std::string bytes = "#!/bin/sh\necho installer\n";
  feed.host.script("/setup.run", {.body = bytes});
  EXPECT_EQ(client.download_verified_installer(manifest_for(bytes)), target());
  EXPECT_EQ(read_file(target()), bytes);
  EXPECT_TRUE(owner_executable(target()));
  EXPECT_FALSE(fs::exists(target().string() + ".part"));
  const auto seen = feed.host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "TORVIK-Quarn/0.2.0");

  // The stored file already has the digest the manifest asks for, so the second call returns it
  // and the hit count stays at 1.
  EXPECT_EQ(client.download_verified_installer(manifest_for(bytes)), target());
  EXPECT_EQ(feed.host.hits("/setup.run"), 1u);
}

TEST_F(Download, AFileOfAnotherContentIsReplacedByTheVerifiedDownload) {
  fs::create_directories(updates());
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the client looks at the file.
  std::ofstream(target()) << "old installer";
  std::ofstream(updates() / "TORVIK-Quarn-Setup-0.9.0.run") << "other version";
  // Exactly the fixture's cap of 1000 bytes, which is still accepted.
  const std::string bytes(1000, 'x');
  feed.host.script("/setup.run", {.body = bytes});
  client.download_verified_installer(manifest_for(bytes));
  EXPECT_EQ(read_file(target()), bytes);
  EXPECT_EQ(read_file(updates() / "TORVIK-Quarn-Setup-0.9.0.run"), "other version");
}

TEST_F(Download, FailuresLeaveNoPartialFile) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(feed.host.port());
  const std::string bytes(1000, 'y');
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;  // the text's beginning
  };
  // The manifest describes 1000 y's in every row. The row past the cap serves 1001 bytes and gets
  // the size message, so the cap trips before the digest is judged. "changed" keeps the length and
  // alters the content, which leaves the digest alone to catch it. "cut short" ends the connection
  // early, and its wording is left open by an empty expected text.
  const Case cases[] = {
      {"empty", {.body = ""}, "Downloaded installer SHA-256 verification failed"},
      {"past the cap", {.body = bytes + "z"}, "Installer exceeds the 1 GB download limit"},
      {"changed", {.body = std::string(1000, 'z')}, "Downloaded installer SHA-256 verification failed"},
      {"cut short", {.body = bytes, .close_after = 500}, ""},
      {"status", {.status = 404, .body = "gone"}, "HTTP Error 404: Not Found"},
      {"not modified", {.status = 304, .body = ""}, "HTTP Error 304"},
      {"redirect to http", FakeReply::redirect(plain + "/setup.run"), "Update server redirected away from HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed.host.script("/setup.run", c.reply);
    const std::string text = failure(manifest_for(bytes));
    // For the row with an empty expected text this is the check that counts, as the prefix
    // comparison below then holds for any text.
    EXPECT_NE(text, "downloaded");
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
    // The target must be absent for the next row too: a stored file with the right digest would be
    // reused without a request.
    EXPECT_FALSE(fs::exists(target()));
  }
  // A redirect to https is followed.
  feed.host.script("/setup.run", FakeReply::redirect("/elsewhere.run"));
  feed.host.script("/elsewhere.run", {.body = bytes});
  // This leaves a matching installer on disk. The refusal below therefore shows that the address
  // is checked even when the stored file could have been reused.
  EXPECT_EQ(client.download_verified_installer(manifest_for(bytes)), target());
  // The manifest is checked again before anything is fetched.
  EXPECT_EQ(failure(manifest_for(bytes, "http://cdn.example/s.run")), "Installer URL must use HTTPS");
}

// The one long download: exactly the built-in cap, and one byte more. The fake streams its one
// copy of the body; the test holds no second one.
TEST_F(Download, TheBuiltInCapAcceptsExactlyAGigabyte) {
  // A client without max_installer_bytes, so the built-in cap applies instead of the fixture's
  // 1000 bytes.
  UpdateClient full({.public_key_pem = feed.key.public_pem()});
  std::string bytes(kMaxInstallerBytes, 'g');
  // The digest has to be computed before the next statement moves the bytes into the fake.
  const Json manifest = manifest_for(bytes);
  feed.host.script("/setup.run", {.body = std::move(bytes), .declared_length = kMaxInstallerBytes, .piece_bytes = 1 << 20});
  EXPECT_EQ(full.download_verified_installer(manifest), target());
  EXPECT_EQ(fs::file_size(target()), kMaxInstallerBytes);
  // The same manifest is used again, so a file left here would be reused and the oversized body
  // never requested.
  fs::remove(target());
  feed.host.script("/setup.run", {.body = ""});  // lets the first body go before the next is made
  feed.host.script("/setup.run", {.body = std::string(kMaxInstallerBytes + 1, 'g'),
                                  .declared_length = kMaxInstallerBytes + 1,
                                  .piece_bytes = 1 << 20});
  // failure() can't serve here, because it calls the fixture's client with the small cap.
  try {
    full.download_verified_installer(manifest);
    ADD_FAILURE() << "accepted";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "Installer exceeds the 1 GB download limit");
  }
  EXPECT_FALSE(fs::exists(target().string() + ".part"));
  EXPECT_FALSE(fs::exists(target()));
}

// Returns the refusal text, or "started" when the launch did not throw. No client is involved, as
// launch_installer is a free function that takes just a path.
struct Launch : ::testing::Test {
  testing::TempDir dir;
  void TearDown() override { ::unsetenv(kDesktopSetting); }
  std::string failure(const fs::path& p) {
    try {
      launch_installer(p);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "started";
  }
};

TEST_F(Launch, RefusesOutsideTheDesktopAndAnythingButARunFile) {
  const fs::path script = dir.write("TORVIK-Quarn-Setup-1.0.0.run", "#!/bin/sh\n");
  ::unsetenv(kDesktopSetting);
  EXPECT_EQ(failure(script), "Updates can only be installed by the Windows desktop app");
  ::setenv(kDesktopSetting, "true", 1);
  // The value "true" does not count as the desktop. The file is missing as well, yet the desktop
  // message comes back, so that check runs first.
  EXPECT_EQ(failure(dir.path() / "missing.run"), "Updates can only be installed by the Windows desktop app");
  ::setenv(kDesktopSetting, "1", 1);
  EXPECT_EQ(failure(dir.path() / "missing.run"), "Verified installer file was not found");
  // This file exists, so its ending alone is the reason. The folder below has the right ending but
  // is not a regular file.
  EXPECT_EQ(failure(dir.write("setup.sh", "#!/bin/sh\n")), "Verified installer file was not found");
  fs::create_directories(dir.path() / "folder.run");
  EXPECT_EQ(failure(dir.path() / "folder.run"), "Verified installer file was not found");
  // The script passes the checks on its name and kind but was written without execute permission.
  // The system's refusal to start it reaches the caller as an UpdateError with the path and the
  // reason.
  EXPECT_EQ(failure(script), std::string("Could not start the installer ") + script.string() + ": Permission denied");
}

TEST_F(Launch, TheInstallerRunsDetachedInItsFolderWithNothingOfOurs) {
  // The script writes to a ".tmp" name and then renames it, so once this file exists it holds the
  // full argument list.
  const fs::path record = dir.path() / "record.txt";
  const fs::path folder = dir.path() / "updates";
  fs::create_directories(folder);
  // The ending is in capitals on purpose: the check for .run must ignore case.
  const fs::path script = folder / "TORVIK-Quarn-Setup-1.0.0.RUN";
  // Records its arguments, then becomes a sleeper whose session, folder and descriptors are read
  // from outside.
  std::ofstream(script) << "#!/bin/sh\n"
                           "for a in \"$0\" \"$@\"; do echo \"$a\"; done > " + record.string() + ".tmp\n"
                           "mv " + record.string() + ".tmp " + record.string() + "\n"
                           "exec sleep 30\n";
  // The script needs the execute bit to be started. Its stream has closed by now, which matters
  // because Linux refuses to execute a file that is still open for writing.
  fs::permissions(script, fs::perms::owner_all);
  ::setenv(kDesktopSetting, "1", 1);
  const int ours = ::dup(1);  // a descriptor of ours that must not reach the installer
  const int pid = launch_installer(script);
  ::close(ours);
  const fs::path proc = "/proc/" + std::to_string(pid);
  // Waits up to 1000 times 10 ms, about ten seconds. The process name turns to "sleep" only after
  // the script's final exec, and the session, folder and descriptors are read after that point.
  for (int i = 0; i < 1000 && !(fs::exists(record) && read_file(proc / "comm") == "sleep\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(record), script.string() + "\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n");
  std::istringstream stat(read_file(proc / "stat"));
  // The first six fields of /proc/<pid>/stat are pid, name, state, parent, process group and
  // session, so index 5 is the session. Splitting at blanks works because the name "(sleep)"
  // contains none.
  std::string field[6];
  for (auto& f : field) stat >> f;
  EXPECT_EQ(field[5], std::to_string(pid));  // the leader of its own session
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), folder);
  std::vector<std::string> descriptors;
  // Descriptors 0 to 2 must point at /dev/null. Anything else, apart from the script itself, is
  // collected as a leak; the copy of our standard output made before the launch would show up
  // here.
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    const std::string target = fs::read_symlink(entry.path()).string();
    const std::string fd = entry.path().filename().string();
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else if (target != script.string()) {  // the shell may keep its script open
      descriptors.push_back(fd + " " + target);
    }
  }
  // gtest evaluates the streamed text only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(descriptors.empty()) << descriptors.front();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace torvik::desktop
