// The built program's desktop command in a real window under Xvfb, with a temporary home, data
// root and XDG folders, and an outside payload holding a test page. The page reports what it saw
// by opening an outside address, which reaches the recording default browser of the test's XDG
// folders; the test then talks to the service itself, starts a second instance and stops the
// first with SIGTERM.
#include "service/static/payload.hpp"
#include "service/web/app.hpp"
#include "tests/support/serve_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/seal_bundle/bundle_writer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

// Polls until `ready` holds or `limit` has passed: a bound on a hang, not a measurement.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A child with exactly `env` as its environment, its output in files.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
  std::optional<int> status;

  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir,
        const std::string& name)
      : out(dir / (name + ".out")), err(dir / (name + ".err")) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
      std::vector<char*> a, e;
      for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env_text) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status once it has ended within `limit`; nothing while it runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int s = 0;
          if (::waitpid(pid, &s, WNOHANG) == pid) status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          return status.has_value();
        },
        limit);
    return status;
  }
  std::string errors() const { return read_file(err); }
};

// A display of its own: Xvfb picks a free number and tells it through -displayfd.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1100x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    display_ = ":" + number;
  }
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::string payload_with_page(const std::string& page) {
  service::bundle::Payload p;
  p.STATIC_ZIP = tools::zip_members({{"index.html", page}});
  return service::bundle::encode_payload(p);
}

// The temporary home with its XDG folders, whose default browser (http, https and mailto) is a
// script appending every address it is given to opened.txt.
struct Home {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data_root = home / ".local" / "share" / "TORVIK Quarn";
  fs::path opened = dir.path() / "opened.txt";

  Home() {
    fs::create_directories(home / ".local" / "share" / "applications");
    fs::create_directories(home / ".config");
    fs::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
    const fs::path script = dir.path() / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(home / ".local" / "share" / "applications" / "torvik-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(home / ".config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=torvik-test-recorder.desktop\n"
           "x-scheme-handler/https=torvik-test-recorder.desktop\nx-scheme-handler/mailto=torvik-test-recorder.desktop\n";
  }

  std::map<std::string, std::string> env(const std::optional<std::string>& display, const std::string& payload) const {
    std::map<std::string, std::string> e = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local" / "share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"NO_AT_BRIDGE", "1"},
        {"TORVIK_LINK_PORT", "0"},
        {"TORVIK_ENGINE_WORKERS", "1"},
        {"TORVIK_UI_PAYLOAD", dir.write("payload.bin", payload).string()},
    };
    if (display) e["DISPLAY"] = *display;
    return e;
  }

  std::vector<std::string> opened_addresses() const {
    std::vector<std::string> lines;
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

int served_port(const Child& c) {
  static const std::regex serving("serving on http://127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  const std::string err = c.errors();
  return std::regex_search(err, m, serving) ? std::stoi(m[1]) : 0;
}

std::string mapped_files(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); }

const char* const kReportingPage = R"(<!doctype html>
<html><head><title>desktop test</title></head><body>
<a id="outside" href="https://outside.example/link?x=1">outside</a>
<script>
const wait = (ms) => new Promise((done) => setTimeout(done, ms));
(async () => {
  const report = {};
  try {
    const info = await window.torvikDesktop.get_desktop_info();
    report.version = info.version;
    report.data = info.data_location;
    report.health = (await fetch('/api/health')).status;
    report.post = (await fetch('/api/runs', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})).status;
    const refused = await window.torvikDesktop.open_external('https://elsewhere.example/');
    report.refused = refused.ok === false ? refused.message : 'opened';
    report.cookie_visible = document.cookie.includes('torvik_launch');
    location.href = 'mailto:someone@example.org';
    await wait(300);
    document.getElementById('outside').click();
    await wait(300);
  } catch (e) {
    report.error = String(e);
  }
  location.href = 'https://report.example/?' + new URLSearchParams(report);
})();
</script></body></html>)";

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), params);
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

TEST(DesktopWindow, ThePageDrivesTheServiceThroughTheWindowAndNothingElseDoes) {
  Xvfb x;
  Home h;
  const auto env = h.env(x.display(), payload_with_page(kReportingPage));
  Child desktop({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "first");
  ASSERT_TRUE(eventually([&] { return served_port(desktop) > 0; })) << desktop.errors();
  const int port = served_port(desktop);

  // What the page saw, reported through the outside address it opened last.
  std::string report_url;
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : h.opened_addresses()) {
      if (a.rfind("https://report.example/", 0) == 0) report_url = a;
    }
    return !report_url.empty();
  })) << desktop.errors();
  const auto report = query_of(report_url);
  EXPECT_EQ(report.count("error"), 0u) << report_url;
  EXPECT_EQ(report.at("version"), "0.2.0");
  EXPECT_EQ(report.at("data"), (h.data_root / "data").string());
  EXPECT_EQ(report.at("health"), "200");
  EXPECT_EQ(report.at("post"), "422");  // past the window gate, refused by the request model
  EXPECT_EQ(report.at("refused"), "This secure website is not allowed to open from the desktop app.");
  EXPECT_EQ(report.at("cookie_visible"), "false");  // HttpOnly
  // The outside link went to the browser; the mailto address was dropped.
  const auto opened = h.opened_addresses();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "https://outside.example/link?x=1"), opened.end());
  for (const auto& a : opened) EXPECT_EQ(a.rfind("mailto:", 0), std::string::npos) << a;

  // Anything but the window is refused at /api/, reads and plain-text posts alike.
  httplib::Client outside("127.0.0.1", port);
  const std::string refused = std::string(R"({"detail":")") + service::web::kNotFromWindow + "\"}";
  auto get = outside.Get("/api/health");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 403);
  EXPECT_EQ(get->body, refused);
  auto post = outside.Post("/api/runs", "{}", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);

  // The window module lives in the desktop process only: serve maps no toolkit.
  const std::string desktop_maps = mapped_files(desktop.pid);
  EXPECT_NE(desktop_maps.find("torvik-quarn-window.so"), std::string::npos);
  EXPECT_NE(desktop_maps.find("libwebkit2gtk-4.1"), std::string::npos);
  {
    testing::ServeProcess serve(TORVIK_QUARN_EXE);
    const std::string serve_maps = mapped_files(serve.pid());
    EXPECT_FALSE(serve_maps.empty());
    for (const char* library : {"torvik-quarn-window", "libwebkit2gtk", "libgtk-3"}) {
      EXPECT_EQ(serve_maps.find(library), std::string::npos) << library;
    }
  }

  // A second start ends quietly and at once, before the service loads.
  const auto database_before = fs::last_write_time(h.data_root / "torvik_quarn.sqlite3");
  Child second({TORVIK_QUARN_EXE, "desktop"}, env, h.dir.path(), "second");
  EXPECT_EQ(second.wait(20s), 0) << second.errors();
  EXPECT_EQ(second.errors(), "");
  EXPECT_EQ(fs::last_write_time(h.data_root / "torvik_quarn.sqlite3"), database_before);

  // SIGTERM closes the window and ends the first with status 0.
  ASSERT_EQ(::kill(desktop.pid, SIGTERM), 0);
  EXPECT_EQ(desktop.wait(20s), 0) << desktop.errors();
  EXPECT_NE(desktop.errors().find("first page paint "), std::string::npos);
}

TEST(DesktopWindow, WithoutADisplayAStartFailureGoesToStandardError) {
  Home h;
  const fs::path exe_folder = fs::canonical(TORVIK_QUARN_EXE).parent_path();
  service::bundle::Payload no_interface;
  no_interface.MT5_EA = "// only the link source";
  const struct {
    const char* what;
    std::string payload;
    std::string message;
  } cases[] = {
      {"no interface and no static folder", service::bundle::encode_payload(no_interface),
       "The bundled application UI is missing: " + (exe_folder / "torvik_quarn" / "static").string() +
           ". Copy the complete portable folder and keep its subfolders together."},
      {"an interface but no display", payload_with_page("<!doctype html>"), "No display could be opened"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Child desktop({TORVIK_QUARN_EXE, "desktop"}, h.env(std::nullopt, k.payload), h.dir.path(), "nodisplay");
    EXPECT_EQ(desktop.wait(20s), 1);
    const std::string err = desktop.errors();
    EXPECT_NE(err.find("TORVIK Quarn could not start.\n\n"), std::string::npos) << err;
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(h.data_root / "torvik_quarn.sqlite3"));
  }
}

}  // namespace
}  // namespace torvik::desktop
