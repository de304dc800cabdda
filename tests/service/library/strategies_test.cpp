// Archive, list and delete through the served program: stored text and its byte limit, the
// count limit with imported records counted, names trimmed, member order kept, owners apart.
#include "tests/service/library/served.hpp"

namespace torvik::library::testing {
namespace {

TEST(StrategyLibrary, ArchiveListAndDeleteKeepOwnersApart) {
  Served s;
  EXPECT_EQ(s.get("/api/strategies").text, R"({"items":[]})");
  s.seed_strategy("0123456789abcdef0123456789abcdef", record("r-other"), "someone@example.com");

  // Member order as sent (not sorted), non-ASCII kept raw in the stored text.
  const std::string payload_text = R"({"zeta": 1, "strategy": {"b": 2.0, "a": [1, "é"]}, "run_id": "r1", "alpha": null})";
  const Reply a = s.post("/api/strategies", R"({"name": "  Gold trend \t", "payload": )" + payload_text + "}");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(keys(a.body), (std::vector<std::string>{"id", "name", "archived_at"}));
  EXPECT_EQ(a.body["name"], "Gold trend");
  const std::string id = a.body["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id[12], '4');
  const auto stored = service::db(s.db_path(), [&](service::DatabaseConnection& c) {
    return c.execute("SELECT payload_json FROM strategies WHERE id=?", {id})[0].text("payload_json");
  });
  EXPECT_EQ(stored, payload_text);

  const Reply blank = s.post("/api/strategies", R"({"name": "   ", "payload": {}})");
  ASSERT_EQ(blank.status, 200) << blank.text;
  EXPECT_EQ(blank.body["name"], "");

  const Reply list = s.get("/api/strategies");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 2u);  // the other owner's row stays invisible
  const Json& first = list.body["items"][0];
  const Json& second = list.body["items"][1];
  EXPECT_EQ(first["id"], blank.body["id"]);  // equal times: the newer insertion first
  EXPECT_EQ(keys(second), (std::vector<std::string>{"id", "name", "strategy", "created_at", "updated_at"}));
  EXPECT_EQ(second["strategy"].dump(), json::parse(payload_text).dump());
  EXPECT_EQ(second["created_at"], a.body["archived_at"]);
  EXPECT_EQ(second["updated_at"], a.body["archived_at"]);

  // Another owner's id, an unknown id and a second delete answer alike.
  EXPECT_EQ(s.del("/api/strategies/0123456789abcdef0123456789abcdef").text, R"({"detail":"Archived strategy not found"})");
  EXPECT_EQ(s.del("/api/strategies/abc").status, 404);
  EXPECT_EQ(s.del("/api/strategies/" + id).text, R"({"deleted":true})");
  EXPECT_EQ(s.del("/api/strategies/" + id).text, R"({"detail":"Archived strategy not found"})");
  EXPECT_EQ(s.count("strategies"), 2);
}

TEST(StrategyLibrary, RequestsThatTheModelOrTheLimitsRefuseStoreNothing) {
  Served s;
  // Stored text {"note": "…"} is 12 bytes around the note; "é" counts two bytes.
  const auto note_of = [](std::size_t bytes) {
    std::string note(bytes - 12 - 20, 'x');
    for (int i = 0; i < 10; ++i) note += "é";
    return Json{{"note", note}};
  };
  struct Case {
    std::string body;
    int status;
    std::string detail;  // empty: the model's field errors
  };
  const Case cases[] = {
      {Json{{"name", "x"}, {"payload", note_of(65'537)}}.dump(), 413, "Strategy record exceeds 64 KB"},
      {R"({"name": "x", "payload": {"score": NaN}})", 422, "Strategy record holds a number that is not finite"},
      {R"({"name": "x", "payload": {"a": [1, Infinity]}})", 422, "Strategy record holds a number that is not finite"},
      {R"({"name": "", "payload": {}})", 422, ""},
      {Json{{"name", std::string(101, 'n')}, {"payload", Json::object()}}.dump(), 422, ""},
      {R"({"name": "x", "payload": [1]})", 422, ""},
      {R"({"name": "x"})", 422, ""},
  };
  for (const auto& c : cases) {
    const Reply r = s.post("/api/strategies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.text.substr(0, 200);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail) << r.text.substr(0, 200);
    }
    if (c.detail.empty()) {
      EXPECT_TRUE(r.body["detail"].is_array()) << r.text;
    }
  }
  EXPECT_EQ(s.count("strategies"), 0);
  // Exactly 64 KB, and a name of 100 characters that are not ASCII, are accepted.
  Json exact = Json::object();
  exact["name"] = [] {
    std::string n;
    for (int i = 0; i < 100; ++i) n += "ü";
    return n;
  }();
  exact["payload"] = note_of(65'536);
  const Reply ok = s.post_json("/api/strategies", exact);
  EXPECT_EQ(ok.status, 200) << ok.text.substr(0, 200);
  EXPECT_EQ(s.count("strategies"), 1);
}

TEST(StrategyLibrary, TheCountLimitCountsImportedRecords) {
  Served s;
  service::db(s.db_path(), [&](service::DatabaseConnection& c) {
    for (int i = 0; i < 998; ++i) {
      const Json payload = i % 2 ? record("r") : Json{{"type", "external_mql5"}, {"source", "x"}};
      c.execute("INSERT INTO strategies (id, owner_email, name, payload_json, created_at, updated_at) VALUES (?,?,?,?,?,?)",
                {"seed" + std::to_string(i), std::string("local"), std::string("n"), json::dumps(payload),
                 std::string("2026-01-01T00:00:00Z"), std::string("2026-01-01T00:00:00Z")});
    }
  });
  s.seed_strategy("other-owner-row", record("r"), "someone@example.com");
  EXPECT_FALSE(s.archive(record("r")).empty());  // the 999th record
  EXPECT_FALSE(s.archive(record("r")).empty());  // the 1000th
  const Reply refused = s.post_json("/api/strategies", Json{{"name", "x"}, {"payload", record("r")}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["detail"], "Strategy archive limit reached (1000)");
  EXPECT_EQ(s.count("strategies"), 1001);
}

}  // namespace
}  // namespace torvik::library::testing
