// The real executable's serve command as a child process on a free loopback port, its standard
// error kept in a file (the service's log), and a few helpers to talk to it over HTTP.
#pragma once

#include "service/accounts/credentials.hpp"
#include "service/core/database.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace torvik::service::accounts::testing {

using Env = std::map<std::string, std::string>;

inline const std::string kSessionSecret = "session-secret-for-the-account-tests-0123456789";
inline const std::string kVerificationSecret = "verification-secret-for-the-account-tests-0123";

// Production settings for a service whose files live in `dir`; the loopback peer is a trusted
// proxy, so tests name their clients with X-Forwarded-For.
inline Env production_env(const std::filesystem::path& dir) {
  return {{"APP_ENV", "production"},
          {"SESSION_SECRET", kSessionSecret},
          {"VERIFICATION_SECRET", kVerificationSecret},
          {"TORVIK_TRUSTED_PROXIES", "127.0.0.1"},
          {"TORVIK_DB_PATH", (dir / "store.sqlite3").string()},
          {"TORVIK_DATA_DIR", (dir / "data").string()},
          {"TORVIK_RESULT_DIR", (dir / "results").string()},
          {"TORVIK_EXPORT_DIR", (dir / "exports").string()}};
}

class Service {
 public:
  Service(const Env& env, const std::filesystem::path& dir) : log_path_(dir / "service.log") {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args{TORVIK_QUARN_EXE, "serve", "--port", "0", "--print-port"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, TORVIK_QUARN_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
    EXPECT_GT(port_, 0) << log();
  }
  ~Service() { stop(); }

  int port() const { return port_; }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(60, 0);
    return c;
  }
  // SIGTERM, then the exit status (-1: had to be killed).
  int stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::string json_body(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":\"";
    for (char ch : v) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      if (ch == '\r' || ch == '\n') {
        out += ch == '\r' ? "\\r" : "\\n";
        continue;
      }
      out.push_back(ch);
    }
    out += "\"";
  }
  return out + "}";
}

// A POST of JSON from the client address `client` (through the trusted loopback proxy).
inline httplib::Result post(httplib::Client& c, const std::string& path, const std::string& body,
                            const std::string& client = "198.51.100.1", httplib::Headers headers = {}) {
  headers.emplace("X-Forwarded-For", client);
  return c.Post(path, headers, body, "application/json");
}

// The value of cookie `name` among the Set-Cookie headers of a reply, and its whole header.
inline std::string set_cookie(const httplib::Result& r, const std::string& name) {
  for (const auto& [k, v] : r->headers) {
    if (k == "Set-Cookie" && v.rfind(name + "=", 0) == 0) return v;
  }
  return "";
}
inline std::string cookie_value(const std::string& header) {
  const auto eq = header.find('='), end = header.find(';');
  return header.substr(eq + 1, end - eq - 1);
}

// The service's database as the tests read and write it behind the service's back.
struct Store {
  std::filesystem::path path;
  std::vector<Row> rows(const std::string& sql, const std::vector<SqlValue>& params = {}) const {
    return db(path, [&](DatabaseConnection& c) { return c.execute(sql, params); });
  }
  void run(const std::string& sql, const std::vector<SqlValue>& params = {}) const {
    db(path, [&](DatabaseConnection& c) { c.execute(sql, params); });
  }
  // A confirmed account with this password, as registration and verification leave it.
  void confirmed(const std::string& email, const std::string& password) const {
    run("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
        {email, pw_hash(password), iso_now(), iso_now()});
  }
  // The rows of `table` for the address.
  std::size_t count(const std::string& table, const std::string& email) const {
    return static_cast<std::size_t>(rows("SELECT COUNT(*) AS n FROM " + table + " WHERE email=?", {email})[0].integer("n"));
  }
};

}  // namespace torvik::service::accounts::testing
