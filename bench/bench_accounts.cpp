// Accounts: sign-ins per second from 8 threads through the web core in process (scrypt, the
// attempt limits, the session row and its cookies) with the peak extra memory they take, and
// the identity check of a request carrying a session cookie, alone and as GET /api/auth/me, and
// the desktop's identity check of an unsafe request (its session record and CSRF header: two
// digests and one map look-up, no database).
#include "service/accounts/accounts.hpp"
#include "service/core/database.hpp"
#include "service/web/web.hpp"
#include "tests/service/web/served.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

using namespace torvik::service;

constexpr const char* kPassword = "correct horse battery";

// Kibibytes of a /proc/self/status line ("VmHWM", "VmRSS").
long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

// The service's folders and database inside `dir`, with the mode's own settings added.
Environment service_env(const std::filesystem::path& dir, Environment mode) {
  mode["TORVIK_DB_PATH"] = (dir / "db.sqlite3").string();
  mode["TORVIK_DATA_DIR"] = (dir / "data").string();
  mode["TORVIK_RESULT_DIR"] = (dir / "results").string();
  mode["TORVIK_EXPORT_DIR"] = (dir / "exports").string();
  return mode;
}

struct AccountsFixture {
  torvik::testing::TempDir dir;
  std::unique_ptr<web::App> app;
  std::ostringstream log;
  std::string session;

  AccountsFixture() {
    const Environment env = service_env(dir.path(), {{"APP_ENV", "production"},
                                                     {"SESSION_SECRET", std::string(40, 's')},
                                                     {"VERIFICATION_SECRET", std::string(40, 'v')},
                                                     {"TORVIK_TRUSTED_PROXIES", "127.0.0.1"}});
    std::ostringstream warnings;
    app = web::load_service(env, dir.path() / "bin", warnings, {accounts::installer(env, log), web::testing::unbuilt_as_501});
    db(app->config().DB_PATH, [](DatabaseConnection& c) {
      c.execute("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
                {"bench@x.io", accounts::pw_hash(kPassword), accounts::iso_now(), accounts::iso_now()});
    });
    web::Response reply;
    session = app->states().get<accounts::Accounts>().create_session("bench@x.io", reply).session;
  }
};

// The process's size before the service is loaded: the sign-in benchmark's peak is counted from
// here, its fixture included.
const long kStartRssKib = status_kib("VmRSS");

AccountsFixture& fixture() {
  static AccountsFixture f;
  return f;
}

web::Request login_request(const std::string& client) {
  web::Request r;
  r.method = "POST";
  r.path = r.raw_path = "/api/auth/login";
  r.remote_addr = "127.0.0.1";
  r.headers.add("Content-Type", "application/json");
  r.headers.add("X-Forwarded-For", client);
  const std::string body = std::string(R"({"email":"bench@x.io","password":")") + kPassword + "\"}";
  r.content_length = body.size();
  r.read_body = [body](const std::function<bool(const char*, std::size_t)>& receive) {
    receive(body.data(), body.size());
    return true;
  };
  return r;
}

web::Request me_request(const std::string& session) {
  web::Request r;
  r.method = "GET";
  r.path = r.raw_path = "/api/auth/me";
  r.remote_addr = "127.0.0.1";
  r.headers.add("Cookie", "tq_csrf=x; tq_session=" + session);
  return r;
}

void BM_SignIn(benchmark::State& state) {
  auto& f = fixture();
  static std::atomic<unsigned> next_client{0};
  long failed = 0;
  for (auto _ : state) {
    // A client of its own per sign-in, so the per-client limit never refuses.
    const unsigned n = next_client++;
    auto request = login_request("10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                                 std::to_string(n & 255));
    const auto reply = f.app->handle(request);
    failed += reply.status == 200 ? 0 : 1;
  }
  if (failed) state.SkipWithError("a sign-in failed");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["peak_extra_MB"] = static_cast<double>(status_kib("VmHWM") - kStartRssKib) / 1024.0;
  }
}
BENCHMARK(BM_SignIn)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_IdentityCheck(benchmark::State& state) {
  auto& f = fixture();
  auto& accounts = f.app->states().get<accounts::Accounts>();
  const auto request = me_request(f.session);
  for (auto _ : state) benchmark::DoNotOptimize(accounts.current_user(request));
}
BENCHMARK(BM_IdentityCheck)->Unit(benchmark::kMicrosecond);

void BM_AuthMeInProcess(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto request = me_request(f.session);
    const auto reply = f.app->handle(request);
    if (reply.status != 200) state.SkipWithError("GET /api/auth/me failed");
  }
}
BENCHMARK(BM_AuthMeInProcess)->Unit(benchmark::kMicrosecond);

struct DesktopFixture {
  torvik::testing::TempDir dir;
  std::unique_ptr<web::App> app;
  std::ostringstream log;
  web::Request request;

  DesktopFixture() {
    const Environment env =
        service_env(dir.path(), {{"TORVIK_DESKTOP", "1"}, {"TORVIK_ACCOUNT_API_URL", "https://127.0.0.1:9"}});
    std::ostringstream warnings;
    app = web::load_service(env, dir.path() / "bin", warnings, {accounts::installer(env, log), web::testing::unbuilt_as_501});
    auto& sessions = app->states().get<accounts::Accounts>().desktop_sessions();
    // A crowd of other signed-in sessions around the one asked for.
    for (int i = 0; i < 1000; ++i) {
      sessions.put(accounts::token_hash("other-" + std::to_string(i)),
                   {"u" + std::to_string(i) + "@x.io", "tq_session=r", "", accounts::token_hash("c"), "9999-12-31T00:00:00Z"});
    }
    const std::string token = accounts::random_token(36), csrf = accounts::random_token(24);
    sessions.put(accounts::token_hash(token), {"bench@x.io", "tq_session=r; tq_csrf=c", "c", accounts::token_hash(csrf),
                                               "9999-12-31T00:00:00Z"});
    request.method = "POST";
    request.path = request.raw_path = "/api/strategies";
    request.remote_addr = "127.0.0.1";
    request.headers.add("Cookie", "tq_session=" + token);
    request.headers.add("X-CSRF-Token", csrf);
  }
};

void BM_DesktopIdentityCheck(benchmark::State& state) {
  static DesktopFixture f;
  auto& accounts = f.app->states().get<accounts::Accounts>();
  for (auto _ : state) benchmark::DoNotOptimize(accounts.current_user(f.request));
}
BENCHMARK(BM_DesktopIdentityCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
