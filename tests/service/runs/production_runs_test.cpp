// Research runs of two signed-in users through the real program in production mode: accounts
// registered with the code from the test mail server, runs made by the engine on a small
// configuration, and fixture records of an earlier engine version written into its database.
#include "service/core/database.hpp"
#include "service/core/schema.hpp"
#include "service/runs/run_store.hpp"
#include "tests/service/runs/fixtures.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/serve_process.hpp"
#include "tests/support/smtp_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace torvik::service::runs::testing {
namespace {

// Serves both as the name of the price file written into the data folder and as the dataset named
// in each run request.
constexpr const char* kMinutes = "XAUUSD_M1.csv";
const std::string kPassword = "correct horse battery";
// Given to the mail server and to the program's environment alike; the two must agree for the
// verification mails to be sent.
const std::string kSmtpPassword = "smtp-password-for-the-run-tests";

// One island, one generation and few iterations keep a real engine run short. Callers that need a
// longer run change their own copy.
Json quick_body() {
  return Json{{"dataset", kMinutes}, {"genetic_islands", 1}, {"genetic_generations", 1}, {"mc_iterations", 100},
              {"wfo_folds", 2},      {"min_is_trades", 10}};
}

// A signed-in user: the two cookies, and the CSRF header for state-changing requests.
struct User {
  std::string email;
  std::string session, csrf;
  // The CSRF token travels twice, in its cookie and in the header. The session cookie alone is not
  // enough for a DELETE, as the request without the header shows further down.
  httplib::Headers headers() const {
    return {{"Cookie", "tq_session=" + session + "; tq_csrf=" + csrf}, {"X-CSRF-Token", csrf}};
  }
};

// Answers the value of the first Set-Cookie header for that name, or an empty string when there is
// none. The value ends before the first semicolon: for name "ab" and "ab=xyz; Path=/", the
// semicolon is at 6 and 6 - 2 - 1 = 3 characters are taken. Without a semicolon the length is huge
// and substr stops at the end of the text.
std::string cookie_of(const httplib::Result& r, const std::string& name) {
  for (const auto& [k, v] : r->headers) {
    if (k == "Set-Cookie" && v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
  }
  return "";
}

// All tests share one server process, one database and two accounts, set up once. The first test
// expects exactly two runs for ann and none for bob, so a test that creates runs deletes them
// again before it ends.
class ProductionRuns : public ::testing::Test {
 protected:
  // The order matters: the mail server needs the folder, the program needs the mail server's port
  // and certificate file in its environment, and the price file must be in the program's data
  // folder before the first run is posted.
  static void SetUpTestSuite() {
    folder = std::make_unique<torvik::testing::TempDir>();
    smtp = std::make_unique<torvik::testing::SmtpServer>(
        torvik::testing::SmtpOptions{.user = "mailer", .password = kSmtpPassword}, folder->path());
    serve = std::make_unique<torvik::testing::ServeProcess>(
        TORVIK_QUARN_EXE, std::map<std::string, std::string>{
                              {"APP_ENV", "production"},
                              {"SESSION_SECRET", "session-secret-of-the-production-run-tests-0123"},
                              {"VERIFICATION_SECRET", "verification-secret-of-the-production-run-tests"},
                              {"SMTP_HOST", "127.0.0.1"},
                              {"SMTP_PORT", std::to_string(smtp->port())},
                              {"SMTP_SECURITY", "starttls"},
                              {"SMTP_USER", "mailer"},
                              {"SMTP_PASSWORD", kSmtpPassword},
                              {"TORVIK_CA_FILE", smtp->ca_file().string()},
                              {"TORVIK_ENGINE_WORKERS", "1"},
                          });
    torvik::testing::PriceGeneratorOptions minutes{.rows = 20'000};
    torvik::testing::write_price_file(serve->data_dir() / kMinutes, minutes, torvik::testing::PriceFileLayout::PlainCsv);
    // The second argument is the total number of mails expected by then, so the sign-ups must stay
    // in this order and one mail each.
    ann = sign_up("ann@example.com", 1);
    bob = sign_up("bob@example.com", 2);
    // Both runs are posted before either is waited for, which fills ann's allowance of two active
    // runs. They use the same configuration and give the correlation request its pair.
    for (auto* id : {&ann_run, &ann_second}) {
      const Reply r = post("/api/runs", quick_body(), ann);
      ASSERT_EQ(r.status, 200) << r.text;
      *id = r.body["run_id"];
    }
    // Later tests read finished results, so the suite waits here until both runs are completed.
    for (const std::string& id : {ann_run, ann_second}) ASSERT_EQ(finished(id, ann)["status"], "completed");
  }
  // Takes down in reverse order: the program goes before the mail server it talks to, and the
  // folder handed to the mail server goes last.
  static void TearDownTestSuite() {
    serve.reset();
    smtp.reset();
    folder.reset();
  }

  // Registers, reads the code from the mail, verifies it and logs in; the cookies come from the
  // login response. Here mails is a count, so the new account's message is at index mails - 1.
  static User sign_up(const std::string& email, std::size_t mails) {
    auto c = serve->client();
    const Json account{{"email", email}, {"password", kPassword}};
    EXPECT_EQ(c.Post("/api/auth/register", account.dump(), "application/json")->status, 200);
    EXPECT_TRUE(smtp->wait_for(mails, std::chrono::seconds(20)));
    std::smatch match;
    // The text is kept in a named string because the match holds iterators into it and is read
    // after the search.
    const std::string mail = smtp->messages()[mails - 1].data;
    EXPECT_TRUE(std::regex_search(mail, match, std::regex("verification code is ([0-9]{6})")));
    const Json verify{{"email", email}, {"code", match[1].str()}};
    EXPECT_EQ(c.Post("/api/auth/verify", verify.dump(), "application/json")->status, 200);
    const auto login = c.Post("/api/auth/login", account.dump(), "application/json");
    EXPECT_EQ(login->status, 200) << login->body;
    return User{email, cookie_of(login, "tq_session"), cookie_of(login, "tq_csrf")};
  }

  static Reply get(const std::string& path, const User& user) { return to_reply(serve->client().Get(path, user.headers())); }
  static Reply del(const std::string& path, const User& user) {
    return to_reply(serve->client().Delete(path, user.headers()));
  }
  static Reply post(const std::string& path, const Json& body, const User& user) {
    return to_reply(serve->client().Post(path, user.headers(), body.dump(), "application/json"));
  }
  // Polls every 50 ms for up to 120 s and returns the first body whose status is not queued,
  // running or ranking_oos. A failed run or an error body without a status is returned too, so
  // callers still have to check for completed. On a timeout it records a failure and returns null.
  static Json finished(const std::string& id, const User& user) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      const Json body = get("/api/runs/" + id, user).body;
      const std::string status = body.is_object() ? body.value("status", "") : "";
      if (status != "queued" && status != "running" && status != "ranking_oos") return body;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run " << id << " did not finish";
    return nullptr;
  }
  // The database file of the running program, which lets a test insert a row that the API would
  // not create.
  static fs::path db_path() { return serve->root() / "store.sqlite3"; }

  static inline std::unique_ptr<torvik::testing::TempDir> folder;
  static inline std::unique_ptr<torvik::testing::SmtpServer> smtp;
  static inline std::unique_ptr<torvik::testing::ServeProcess> serve;
  static inline User ann, bob;
  // Identifiers of ann's two finished runs. The first keeps its bank unchanged and serves as the
  // model for the legacy run; the second loses a candidate in the bank edit.
  static inline std::string ann_run, ann_second;
};

// Bob gets the same 404 for ann's runs on every route in the table, so the answer does not tell
// him that the run exists.
TEST_F(ProductionRuns, OneOwnersRunsAreInvisibleToTheOther) {
  const Json items = get("/api/runs", ann).body["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(get("/api/runs", bob).body["items"].empty());
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* detail;
  };
  // The two DELETE rows must be refused without effect, because the end of this test and later
  // tests still use ann_run.
  const Case cases[] = {
      {"GET", "/api/runs/" + ann_run, 404, "Run not found"},
      {"GET", "/api/runs/" + ann_run + "/download", 404, "Run not found"},
      {"GET", "/api/runs/" + ann_run + "/candidates/1", 404, "Run not found"},
      {"DELETE", "/api/runs/" + ann_run + "/candidates/1", 404, "Run not found"},
      {"DELETE", "/api/runs/" + ann_run, 404, "Run not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Reply r = std::string(c.method) == "GET" ? get(c.path, bob) : del(c.path, bob);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.body["detail"], c.detail);
    // Without a session nobody is answered.
    const auto anonymous = std::string(c.method) == "GET" ? serve->client().Get(c.path) : serve->client().Delete(c.path);
    EXPECT_EQ(anonymous->status, 401);
  }
  // A correlation needs both runs to belong to the caller; bob owns neither, and ann gets an
  // answer for the same body.
  const Reply correlation = post("/api/correlation", Json{{"run_a", ann_run}, {"run_b", ann_second}}, bob);
  EXPECT_EQ(correlation.status, 404);
  EXPECT_EQ(correlation.body["detail"], "Both completed runs must exist");
  const Reply own = post("/api/correlation", Json{{"run_a", ann_run}, {"run_b", ann_second}}, ann);
  EXPECT_EQ(own.status, 200) << own.text;
  // The response carries either aligned_returns or aligned_dates, and n must equal the length of
  // whichever one is there.
  EXPECT_EQ(own.body["n"], own.body.contains("aligned_returns") ? own.body["aligned_returns"].size()
                                                                 : own.body["aligned_dates"].size());
  // Still there for its owner.
  EXPECT_EQ(get("/api/runs/" + ann_run, ann).body["status"], "completed");
  EXPECT_EQ(get("/api/runs/" + ann_run + "/download", ann).status, 200);
}

// The limit is two active runs for each owner: bob's third request is refused while ann's is still
// admitted.
TEST_F(ProductionRuns, TheQueueLimitsEachOwner) {
  // A run that takes a few seconds keeps the first of the two active while the third comes.
  Json longer = quick_body();
  // Six generations on two islands instead of one on one; were this run to end before the third
  // request arrives, the queue would have room and the 429 would not come.
  longer["genetic_generations"] = 6;
  longer["genetic_islands"] = 2;
  std::vector<std::string> admitted;
  for (int i = 0; i < 2; ++i) {
    const Reply r = post("/api/runs", i == 0 ? longer : quick_body(), bob);
    ASSERT_EQ(r.status, 200) << r.text;
    admitted.push_back(r.body["run_id"]);
  }
  const Reply third = post("/api/runs", quick_body(), bob);
  EXPECT_EQ(third.status, 429) << third.text;
  EXPECT_EQ(third.body["detail"], "Research queue is full. Wait for an active run to finish.");
  // Another owner is admitted beside them.
  const Reply other = post("/api/runs", quick_body(), ann);
  ASSERT_EQ(other.status, 200) << other.text;
  admitted.push_back(other.body["run_id"]);
  // Index 2 is ann's run and the two before it are bob's, so each is read with its owner's
  // session; with the other session it would answer 404.
  for (std::size_t k = 0; k < admitted.size(); ++k) {
    EXPECT_EQ(finished(admitted[k], k == 2 ? ann : bob)["status"], "completed");
  }
  // Bob's list holds 3 - 1 = 2 runs: ann's is not in it, and the refused request left no row
  // behind.
  EXPECT_EQ(get("/api/runs", bob).body["items"].size(), admitted.size() - 1);
  // Removes all three runs, which brings the lists back to two for ann and none for bob.
  for (std::size_t k = 0; k < admitted.size(); ++k) {
    EXPECT_EQ(del("/api/runs/" + admitted[k], k == 2 ? ann : bob).status, 200);
  }
}

TEST_F(ProductionRuns, CandidateDetailsOfARealRunAndABankEdit) {
  const Json stored = get("/api/runs/" + ann_run, ann).body;
  const Json bank = stored["candidate_leaderboard_oos"];
  // An empty bank would let the loop below pass without checking anything, so the test stops here
  // with the start of the stored result.
  ASSERT_FALSE(bank.empty()) << stored.dump().substr(0, 400);
  const auto n = static_cast<int>(bank.size());
  // Ranks in the path start at 1 and bank positions at 0, so rank 1 must show the strategy of
  // bank[0].
  for (int rank = 1; rank <= n; ++rank) {
    SCOPED_TRACE(rank);
    const Reply r = get("/api/runs/" + ann_run + "/candidates/" + std::to_string(rank), ann);
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
    EXPECT_EQ(r.body["candidate_rank"], rank);
    EXPECT_EQ(r.body["selected_strategy"], bank[rank - 1]["strategy"]);
    for (const char* part : {"is_metrics", "oos_metrics", "monte_carlo", "robustness", "wfo"}) {
      EXPECT_TRUE(r.body[part].is_object()) << part;
    }
    // The validation summary belongs to the run, so it is the same for each rank.
    EXPECT_EQ(r.body["validation_summary"], stored["validation_summary"]);
  }
  // The two ranks just outside the valid range, 0 and n + 1, get the same message.
  for (const std::string& rank : {std::string("0"), std::to_string(n + 1)}) {
    EXPECT_EQ(get("/api/runs/" + ann_run + "/candidates/" + rank, ann).body["detail"],
              "Candidate rank is not in this run's top 100");
  }
  // A state-changing request without the CSRF header is refused.
  const auto no_csrf = serve->client().Delete("/api/runs/" + ann_second + "/candidates/1",
                                              {{"Cookie", "tq_session=" + ann.session + "; tq_csrf=" + ann.csrf}});
  EXPECT_EQ(no_csrf->status, 403);
  // Read after the refused request and before the accepted one, so it is the bank that the
  // deletion starts from.
  const Json second = get("/api/runs/" + ann_second, ann).body;
  const Reply removed = del("/api/runs/" + ann_second + "/candidates/1", ann);
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(removed.body["remaining"], second["candidate_leaderboard_oos"].size() - 1);
  EXPECT_EQ(removed.body["removed_strategy"], second["candidate_leaderboard_oos"][0]["strategy"]);
  // The ranks close up after a deletion: the strategy that was second now answers as rank 1. A
  // bank of one candidate has no successor to compare.
  if (second["candidate_leaderboard_oos"].size() > 1) {
    const Reply now_first = get("/api/runs/" + ann_second + "/candidates/1", ann);
    EXPECT_EQ(now_first.body["selected_strategy"], second["candidate_leaderboard_oos"][1]["strategy"]);
  }
}

// A run of an earlier engine version, written as a fixture beside the real runs: its strategies
// are those of a real bank, ranked in sample only.
TEST_F(ProductionRuns, ALegacyRunIsReRankedOnItsFirstRead) {
  // Starts from a finished result, so that the fields other than the bank and the run id have the
  // form the engine writes.
  Json legacy = get("/api/runs/" + ann_run, ann).body;
  Json listed = Json::array();
  for (const Json& row : legacy["candidate_leaderboard_oos"]) {
    // Inserting at the front reverses the bank, so A, B, C is listed as C, B, A, and the old order
    // cannot simply be taken over as the new ranking.
    listed.insert(listed.begin(), Json{{"rank", 0}, {"strategy", row["strategy"]}});
  }
  // A row whose strategy is a string cannot be evaluated. It has to drop out of the new bank
  // without failing the run.
  listed.push_back(Json{{"rank", 0}, {"strategy", "not a mapping"}});
  for (std::size_t k = 0; k < listed.size(); ++k) listed[k]["rank"] = k + 1;
  // The legacy shape has only the in-sample list; leaving the out-of-sample bank in place would
  // make this an ordinary finished run.
  legacy.erase("candidate_leaderboard_oos");
  legacy["candidate_leaderboard_is_only"] = listed;
  const std::string id = new_run_id();
  legacy["run_id"] = id;
  // Writes straight into the program's database while it is running. The row's id and the run_id
  // inside the stored result are the same, and the owner is ann's address, so the run is visible
  // to her alone.
  db(db_path(), [&](DatabaseConnection& c) {
    c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
              {id, utc_now_text(), std::string(kMinutes), std::string("completed"), stored_json(legacy),
               std::string("ann@example.com")});
  });
  // This read starts the re-ranking. Both states are accepted because the work may already be done
  // when the response is built.
  const Json first = get("/api/runs/" + id, ann).body;
  ASSERT_TRUE(first["status"] == "ranking_oos" || first["status"] == "completed") << first.dump();
  EXPECT_EQ(get("/api/runs/" + id, bob).status, 404);
  const Json after = finished(id, ann);
  ASSERT_EQ(after["status"], "completed") << after.dump().substr(0, 400);
  // One fewer than listed: the unusable row is gone and the real strategies are all kept.
  EXPECT_EQ(after["candidate_leaderboard_oos"].size(), listed.size() - 1);
  EXPECT_EQ(after["candidate_rank"], 1);
  EXPECT_EQ(after["selected_strategy"], after["candidate_leaderboard_oos"][0]["strategy"]);
  // The in-sample list stays as it was stored, including the row that could not be ranked.
  EXPECT_EQ(after["candidate_leaderboard_is_only"], listed);
  EXPECT_EQ(get("/api/runs/" + id + "/candidates/1", ann).body["candidate_rank"], 1);
  // Removes the inserted run so that ann's list returns to its two runs.
  EXPECT_EQ(del("/api/runs/" + id, ann).status, 200);
}

TEST_F(ProductionRuns, ThePresetsNeedNoSession) {
  // Sent without cookies or a CSRF header, unlike the run routes, which answer 401 to such a
  // request.
  const auto r = serve->client().Get("/api/prop-presets");
  ASSERT_EQ(r->status, 200);
  const Json body = Json::parse(r->body);
  std::vector<std::string> keys, ids, gates;
  // The names are collected in iteration order, so the order of presets, gates and disclaimer in
  // the response is checked too.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"presets", "validation_gates", "disclaimer"}));
  for (const Json& p : body["presets"]) {
    ids.push_back(p["id"]);
    // Three fields in each preset: id, label and rules. A further field would fail here.
    EXPECT_EQ(p.size(), 3u);
    EXPECT_TRUE(p["label"].is_string());
    EXPECT_EQ(p["rules"]["daily_loss_pct"], 5);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"hs1", "hs2", "hsfunded"}));
  // Position 1 is hs2, as the list of ids above has established.
  EXPECT_EQ(body["presets"][1]["rules"]["target_pct"], 6);
  for (auto it = body["validation_gates"].begin(); it != body["validation_gates"].end(); ++it) gates.push_back(it.key());
  EXPECT_EQ(gates, (std::vector<std::string>{"min_oos_profit_factor", "max_mc_p95_drawdown_pct",
                                             "max_mc_probability_negative_pct", "min_wfo_positive_fold_ratio"}));
  EXPECT_EQ(body["validation_gates"]["max_mc_p95_drawdown_pct"], 20.0);
  EXPECT_EQ(body["disclaimer"],
            "Rule presets are user-adjustable approximations for simulation; they are not affiliated with any prop firm.");
}

}  // namespace
}  // namespace torvik::service::runs::testing
