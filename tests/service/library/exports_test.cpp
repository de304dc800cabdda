// The expert-advisor and Pine Script exports and their downloads through the served program,
// against completed runs seeded into its database.
#include "engine/json/json_equal.hpp"
#include "service/core/crypto.hpp"
#include "service/library/records.hpp"
#include "tests/exporters/mql5_structure.hpp"
#include "tests/service/library/served.hpp"

#include <thread>

namespace torvik::library::testing {
namespace {

// Posts archived strategies to the two export routes and checks the reply, the export_log rows and
// the files on disk together. A test seeds runs straight into the database, archives a record that
// points at one, and exports it by strategy id. The reply then carries two handles:
// artifact_sha256 names the files below s.exports(), and export_id opens the download routes. Each
// test builds its own Served, so row counts do not carry over.
constexpr const char* kEa = "/api/exports";
constexpr const char* kPine = "/api/exports/pinescript";

Json pine_request(const std::string& id) { return Json{{"strategy_id", id}}; }

// A record must exist for the owner, hold a strategy, name a run, find that run or a usable
// snapshot, match its selected strategy, and have a generator. The first failing step decides the
// text, so rows that fail several steps pin the order.
TEST(Exports, RecordShapesAreRefusedInOrderWithEachKindsTexts) {
  Served s;
  s.seed_run("run-ok", run_result());
  s.seed_run("run-failed", run_result(), "local", "failed");
  s.seed_run("run-other", run_result(), "someone@example.com");
  s.seed_run("run-none", Json{{"dataset", {{"name", "d"}}}});
  s.seed_run("run-unknown-family", run_result(Json{{"family", "Moon phase"}, {"params", Json::object()}}));
  s.seed_strategy("foreign-strategy-id", record("run-other"), "someone@example.com");

  Json changed = selected_strategy();
  changed["params"]["slow"] = 41;
  // The same strategy written with other member order, 40.0 for 40 and true for 1.
  const Json reordered = json::parse(R"({"params": {"slope_lookback": 2, "slow": 40.0, "fast": 12}, "family": "EMA crossover"})");
  // No run-deleted is seeded, so the snapshot inside the record is the one thing to compare with;
  // a string in its place counts as no run.
  Json snapshot_only = record("run-deleted");
  snapshot_only["source_run_snapshot"] = source_run_snapshot(run_result());
  Json bad_snapshot = record("run-deleted");
  bad_snapshot["source_run_snapshot"] = "not an object";

  struct Case {
    const char* what;
    Json payload;  // null: no record archived (an unknown id)
    int status;
    const char* ea;    // the expert-advisor export's detail
    const char* pine;  // the Pine Script export's detail
  };
  const char* const no_ea_strategy = "Archived strategy record has no serializable strategy specification";
  const char* const no_pine_strategy = "Pine export requires an archived TORVIK research strategy";
  const char* const no_ea_run = "Export requires a completed, saved research run";
  const char* const no_pine_run = "Pine export requires a completed, saved research run";
  const char* const unavailable = "The strategy's source run is not available to this account";
  const char* const mismatch = "Archived strategy does not match the selected strategy in its source run";
  // The list strategy without a run fails twice and still gets the strategy text, so that check
  // comes first. The run ids "", 0 and [] count as absent, unlike run-missing, which is looked up
  // and not found. A failed run and another owner's run share the unknown run's text, so the reply
  // does not reveal that they exist.
  const Case cases[] = {
      {"no record", nullptr, 404, "Archive the strategy before exporting", "Archive the strategy before exporting"},
      {"no strategy", Json{{"run_id", "run-ok"}}, 422, no_ea_strategy, no_pine_strategy},
      {"strategy a list, no run", Json{{"strategy", Json::array()}}, 422, no_ea_strategy, no_pine_strategy},
      {"no run id", Json{{"strategy", selected_strategy()}}, 422, no_ea_run, no_pine_run},
      {"empty run id", record(""), 422, no_ea_run, no_pine_run},
      {"zero run id", record(0), 422, no_ea_run, no_pine_run},
      {"empty-list run id", record(Json::array()), 422, no_ea_run, no_pine_run},
      {"unknown run", record("run-missing"), 422, unavailable, unavailable},
      {"failed run", record("run-failed"), 422, unavailable, unavailable},
      {"another owner's run", record("run-other"), 422, unavailable, unavailable},
      {"snapshot not an object", bad_snapshot, 422, unavailable, unavailable},
      {"one parameter changed", record("run-ok", changed), 422, mismatch, mismatch},
      {"run without a selected strategy", record("run-none"), 422, mismatch, mismatch},
      {"order, 40.0 and members", record("run-ok", reordered), 200, nullptr, nullptr},
      {"snapshot without a stored run", snapshot_only, 200, nullptr, nullptr},
      {"generator refusal", record("run-unknown-family", Json{{"family", "Moon phase"}, {"params", Json::object()}}), 422,
       "This strategy family has no MQL5 transpiler", "This strategy family has no Pine Script generator"},
  };
  for (const auto& c : cases) {
    const std::string id = c.payload.is_null() ? "0123456789abcdef0123456789abcdef" : s.archive(c.payload);
    const Reply ea = s.post_json(kEa, ea_request(id));
    const Reply pine = s.post_json(kPine, pine_request(id));
    EXPECT_EQ(ea.status, c.status) << c.what << ": " << ea.text;
    EXPECT_EQ(pine.status, c.status) << c.what << ": " << pine.text;
    if (c.ea) {
      EXPECT_EQ(ea.body["detail"], c.ea) << c.what;
    }
    if (c.pine) {
      EXPECT_EQ(pine.body["detail"], c.pine) << c.what;
    }
  }
  // Another owner's strategy is answered like a missing one.
  EXPECT_EQ(s.post_json(kEa, ea_request("foreign-strategy-id")).body["detail"], "Archive the strategy before exporting");
  EXPECT_EQ(s.post_json(kPine, pine_request("foreign-strategy-id")).body["detail"], "Archive the strategy before exporting");
  // The 14 refused rows log nothing, the generator refusal included.
  EXPECT_EQ(s.count("export_log"), 4);  // the two exportable records, each kind once
}

TEST(Exports, TheStoredRunWinsOverTheClientsSnapshotAndTheManifestSaysWhich) {
  Served s;
  s.seed_run("run-ok", run_result());
  // A snapshot claiming another strategy: with the stored run present it is not read.
  Json forged = record("run-ok");
  // The lie holds fast at 1 and no slow, so it would fail the comparison if it were read; the 200
  // below shows that it was ignored.
  Json lie = source_run_snapshot(run_result(Json{{"family", "EMA crossover"}, {"params", {{"fast", 1}}}}));
  forged["source_run_snapshot"] = lie;
  Json snapshot_only = record("run-gone");
  snapshot_only["source_run_snapshot"] = source_run_snapshot(run_result());

  // Archives, exports and reads the manifest from disk under the artifact hash. The strategy id is
  // part of the source, so the two records do not share a file. EXPECT is used because ASSERT
  // cannot leave a lambda that returns a value.
  const auto manifest_of = [&](const Json& payload) {
    const Reply r = s.post_json(kEa, ea_request(s.archive(payload)));
    EXPECT_EQ(r.status, 200) << r.text;
    return json::parse(read_bytes(s.exports() / (r.body["artifact_sha256"].get<std::string>() + ".manifest.json")));
  };
  const Json stored = manifest_of(forged);
  EXPECT_EQ(stored["provenance"], "stored-run");
  EXPECT_TRUE(json::json_equal(stored["validation"]["is_metrics"], run_result()["is_metrics"]));
  EXPECT_EQ(stored["dataset"], "XAUUSD_M1.csv");
  EXPECT_TRUE(json::json_equal(stored["research_execution_costs"], run_result()["run"]["execution_costs"]));

  const Json client = manifest_of(snapshot_only);
  // Without a stored run the four validation members stay in the manifest as null, although
  // run_result() itself has is_metrics.
  EXPECT_EQ(client["provenance"], "client-snapshot");
  EXPECT_EQ(client["validation"], json::parse(R"({"is_metrics": null, "monte_carlo": null, "oos_metrics": null, "wfo": null})"));
  EXPECT_EQ(client["engine_version"], "0.2.0");
  // The forged record was checked against the stored run: a snapshot-only mismatch exports not.
  Json forged_alone = record("run-gone");
  // The same lie with no stored run becomes the reference, and its fast of 1 against the record's
  // 12 is refused.
  forged_alone["source_run_snapshot"] = lie;
  EXPECT_EQ(s.post_json(kEa, ea_request(s.archive(forged_alone))).body["detail"],
            "Archived strategy does not match the selected strategy in its source run");
}

TEST(Exports, RiskSettingsAreBoundedByTheRequestModel) {
  Served s;
  s.seed_run("run-ok", run_result());
  const std::string id = s.archive(record("run-ok"));
  struct Case {
    Json request;
    int status;
  };
  // After the id come risk percent, stop points, reward ratio and spread points. The first two
  // rows put the four at their lower and then their upper bounds together; the next eight push one
  // value just past a bound, such as 0.09 below 0.1; the last two use ids of 9 and 65 characters.
  const Case cases[] = {
      {ea_request(id, 0.1, 1, 0.5, 1), 200},
      {ea_request(id, 2.0, 1'000'000, 10, 1'000'000), 200},
      {ea_request(id, 0.09), 422},
      {ea_request(id, 2.01), 422},
      {ea_request(id, 0.5, 0), 422},
      {ea_request(id, 0.5, 1'000'001), 422},
      {ea_request(id, 0.5, 300, 0.49), 422},
      {ea_request(id, 0.5, 300, 10.01), 422},
      {ea_request(id, 0.5, 300, 2.0, 0), 422},
      {ea_request(id, 0.5, 300, 2.0, 1'000'001), 422},
      {ea_request(std::string(9, 'a')), 422},
      {ea_request(std::string(65, 'a')), 422},
  };
  for (const auto& c : cases) {
    const Reply r = s.post_json(kEa, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.dump() << " " << r.text;
    // Field errors come as an array and the export's own refusals as a string, so this tells a
    // bound check from a run mismatch, which is also a 422.
    if (c.status == 422) {
      EXPECT_TRUE(r.body["detail"].is_array()) << r.text;
    }
  }
  EXPECT_EQ(s.post_json(kPine, pine_request(std::string(9, 'a'))).status, 422);
  // The two accepted rows differ in settings, hence in source text, and make two exports; with
  // equal settings the second would have been a repeat.
  EXPECT_EQ(s.count("export_log"), 2);
}

TEST(Exports, ExpertAdvisorRepliesFilesRepeatsAndDownloads) {
  Served s;
  s.seed_run("run-ok", run_result());
  // Quote, line break, template braces and %s could break generated source if pasted in raw; the
  // structure check below must find no problem and the manifest must keep the name unchanged.
  const std::string id = s.archive(record("run-ok"), "Gold \"trend\"\n{{name}} %s");
  const Reply first = s.post_json(kEa, ea_request(id));
  ASSERT_EQ(first.status, 200) << first.text;
  // The comparison covers member order too. The repeat below has a different order and no note, so
  // the two lists cannot be merged.
  EXPECT_EQ(keys(first.body), (std::vector<std::string>{"export_id", "download", "artifact_sha256", "manifest_download",
                                                        "manifest_sha256", "idempotent", "compiled",
                                                        "live_trading_default", "note"}));
  const std::string export_id = first.body["export_id"], hash = first.body["artifact_sha256"];
  EXPECT_EQ(first.body["download"], "/api/exports/" + export_id + "/download");
  EXPECT_EQ(first.body["manifest_download"], "/api/exports/" + export_id + "/manifest");
  EXPECT_EQ(first.body["idempotent"], false);

  // The files: the source hashes to the artifact hash, the manifest bytes to the manifest digest.
  const std::string source = read_bytes(s.exports() / (hash + ".mq5"));
  const std::string manifest = read_bytes(s.exports() / (hash + ".manifest.json"));
  // The .mq5 bytes must hash to their own file name, while the manifest is filed under the
  // source's hash and has its own digest in the reply.
  EXPECT_EQ(service::sha256_hex(source), hash);
  EXPECT_EQ(service::sha256_hex(manifest), first.body["manifest_sha256"]);
  EXPECT_EQ(torvik::testing::mql5_structure_problems(source, 770013), std::vector<std::string>{});
  EXPECT_NE(source.find(id), std::string::npos);
  ASSERT_FALSE(manifest.empty());
  // The digest covers exact bytes, so layout counts: two-space indent and no newline after the
  // last brace.
  EXPECT_EQ(manifest.back(), '}');
  EXPECT_EQ(manifest.substr(0, 25), "{\n  \"artifact_filename\": ");
  const Json m = json::parse(manifest);
  EXPECT_EQ(m.size(), 18u);
  EXPECT_EQ(keys(m).back(), "validation");
  EXPECT_EQ(m["artifact_filename"], "torvik-quarn-" + hash.substr(0, 12) + ".mq5");
  EXPECT_EQ(m["strategy_name"], "Gold \"trend\"\n{{name}} %s");
  EXPECT_EQ(m["export_risk_settings"], json::parse(R"({"max_spread_points": 40, "reward_risk": 2.0,
      "risk_percent_equity": 0.5, "stop_loss_points": 300})"));
  EXPECT_EQ(m["limitations"].size(), 4u);

  // Downloads.
  const Reply src = s.get("/api/exports/" + export_id + "/download");
  EXPECT_EQ(src.status, 200);
  EXPECT_EQ(src.text, source);
  EXPECT_EQ(src.content_type, "text/plain");
  EXPECT_EQ(src.disposition, "attachment; filename=\"torvik-quarn-" + hash.substr(0, 12) + ".mq5\"");
  const Reply man = s.get("/api/exports/" + export_id + "/manifest");
  EXPECT_EQ(man.text, manifest);
  EXPECT_EQ(man.content_type, "application/json");
  EXPECT_EQ(man.disposition, "attachment; filename=\"torvik-quarn-" + hash.substr(0, 12) + ".manifest.json\"");
  // The export row is found, so the answer concerns the absent .pine file and not an unknown
  // export.
  EXPECT_EQ(s.get("/api/exports/" + export_id + "/pinescript").body["detail"], "Pine Script export artifact is missing");

  // A repeat answers the first export, in its own key order, and writes nothing: a missing
  // source stays missing.
  std::filesystem::remove(s.exports() / (hash + ".mq5"));
  // The listing is taken after the removal, so a source written again by the repeat would show up
  // as an extra file.
  const auto before = files_below(s.exports());
  const Reply again = s.post_json(kEa, ea_request(id));
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(keys(again.body), (std::vector<std::string>{"export_id", "download", "manifest_download", "artifact_sha256",
                                                        "manifest_sha256", "idempotent", "compiled",
                                                        "live_trading_default"}));
  EXPECT_EQ(again.body["export_id"], export_id);
  EXPECT_EQ(again.body["manifest_sha256"], first.body["manifest_sha256"]);
  EXPECT_EQ(again.body["idempotent"], true);
  EXPECT_EQ(files_below(s.exports()), before);
  EXPECT_EQ(s.get("/api/exports/" + export_id + "/download").body["detail"], "Export artifact is missing");
  std::filesystem::remove(s.exports() / (hash + ".manifest.json"));
  EXPECT_EQ(s.get("/api/exports/" + export_id + "/manifest").body["detail"], "Export manifest is missing");

  // Another risk setting is another text and another export; a file left behind is kept.
  const Reply other = s.post_json(kEa, ea_request(id, 1.0));
  EXPECT_NE(other.body["export_id"], export_id);
  EXPECT_NE(other.body["artifact_sha256"], hash);
  EXPECT_EQ(s.count("export_log"), 2);

  // Another owner's export and an unknown id answer alike.
  s.sql("INSERT INTO export_log (id, owner_email, strategy_id, artifact_hash, created_at) VALUES (?,?,?,?,?)",
        {std::string("foreign-export"), std::string("someone@example.com"), id, hash, std::string("2026-01-01T00:00:00Z")});
  // The foreign row carries this strategy's id and a hash whose files were removed above. The
  // answer is still "Export not found" and not a missing artifact, so the owner is checked before
  // the disk.
  for (const char* tail : {"/download", "/manifest", "/pinescript"}) {
    EXPECT_EQ(s.get(std::string("/api/exports/foreign-export") + tail).text, R"({"detail":"Export not found"})") << tail;
    EXPECT_EQ(s.get(std::string("/api/exports/nothing") + tail).text, R"({"detail":"Export not found"})") << tail;
  }
}

// A repeat differs from the expert advisor's: the .pine file is written back when it is gone,
// under the same export and the same log row.
TEST(Exports, PineScriptRepeatsRewriteAMissingSource) {
  Served s;
  s.seed_run("run-ok", run_result());
  const std::string id = s.archive(record("run-ok"));
  const Reply first = s.post_json(kPine, pine_request(id));
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(keys(first.body),
            (std::vector<std::string>{"export_id", "download", "artifact_sha256", "idempotent", "compiled", "note"}));
  const std::string export_id = first.body["export_id"], hash = first.body["artifact_sha256"];
  EXPECT_EQ(first.body["download"], "/api/exports/" + export_id + "/pinescript");
  const auto file = s.exports() / (hash + ".pine");
  EXPECT_EQ(service::sha256_hex(read_bytes(file)), hash);

  std::filesystem::remove(file);
  const Reply again = s.post_json(kPine, pine_request(id));
  EXPECT_EQ(keys(again.body), keys(first.body));
  EXPECT_EQ(again.body["export_id"], export_id);
  EXPECT_EQ(again.body["idempotent"], true);
  // Generation has to be repeatable: the rewritten text must hash to the name it had before, or
  // the logged hash would no longer describe the file.
  EXPECT_EQ(service::sha256_hex(read_bytes(file)), hash);
  EXPECT_EQ(s.count("export_log"), 1);

  const Reply dl = s.get("/api/exports/" + export_id + "/pinescript");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.text, read_bytes(file));
  EXPECT_EQ(dl.content_type, "text/plain");
  // The offered name is cut from the strategy id, 8 characters, where the expert advisor's uses
  // the artifact hash.
  EXPECT_EQ(dl.disposition, "attachment; filename=\"torvik-quarn-" + id.substr(0, 8) + ".pine\"");
  EXPECT_EQ(s.get("/api/exports/" + export_id + "/download").body["detail"], "Export artifact is missing");
  EXPECT_EQ(s.get("/api/exports/" + export_id + "/manifest").body["detail"], "Export manifest is missing");
}

// Four requests for one strategy race on each route. One creates the export and the others must
// come back as repeats of it, even if they started before its row was written.
TEST(Exports, TwoIdenticalExportsAtOnceGiveOneRow) {
  Served s;
  s.seed_run("run-ok", run_result());
  const std::string id = s.archive(record("run-ok"));
  for (const char* path : {kEa, kPine}) {
    const Json body = path == kEa ? ea_request(id) : pine_request(id);
    // Sized before the threads start: each thread writes its own element, and the vector does not
    // grow and move them.
    std::vector<Reply> replies(4);
    std::vector<std::thread> threads;
    // Capturing the loop reference r by reference still names the vector's element after the loop
    // has moved on.
    for (auto& r : replies) threads.emplace_back([&, path] { r = s.post_json(path, body); });
    // Joined before the assertions: the replies are not complete until then, and an ASSERT
    // returning past a joinable thread would end the program.
    for (auto& t : threads) t.join();
    int fresh = 0;
    for (const auto& r : replies) {
      ASSERT_EQ(r.status, 200) << r.text;
      EXPECT_EQ(r.body["export_id"], replies[0].body["export_id"]);
      fresh += r.body["idempotent"] == false;
    }
    EXPECT_EQ(fresh, 1) << path;
  }
  EXPECT_EQ(s.count("export_log"), 2);
  // No temporary file is left beside the artifacts.
  for (const auto& name : files_below(s.exports())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

}  // namespace
}  // namespace torvik::library::testing
