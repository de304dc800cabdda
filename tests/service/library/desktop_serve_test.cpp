// The library's desktop forwarding end to end: a desktop instance of `torvik-quarn serve`, signed
// in online, forwards archive, list, export, the raw downloads and delete to a production
// instance behind a TLS front; nothing of it is kept on the desktop. Refused calls send nothing,
// and with the account service gone every forwarded route answers the unreachable 503.
#include "served.hpp"
#include "service/core/folders.hpp"
#include "tests/service/accounts/desktop_rig.hpp"

namespace torvik::library::testing {
namespace {

using service::accounts::testing::DesktopRig;
using service::accounts::testing::DesktopSignIn;

const std::string kPassword = "correct horse battery";
const std::string kOwner = "lib@example.com";

Reply reply_of(const httplib::Result& r) { return Served::to_reply(r); }

TEST(DesktopLibrary, EveryRouteGoesToTheAccountServiceWithTheSessionsCookies) {
  DesktopRig rig;
  const DesktopSignIn in = rig.confirmed_and_signed_in(kOwner, kPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  // A completed run of the desktop's own: its snapshot travels with the archived record.
  rig.desktop_store().run(
      "INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
      {std::string("run-desk"), std::string("2026-01-01T00:00:00Z"), std::string("XAUUSD_M1.csv"),
       std::string("completed"), json::dumps(run_result()), kOwner});
  auto desktop = rig.desktop().client();
  const auto remote_count = [&](const std::string& table) {
    return rig.account_store().rows("SELECT 1 FROM " + table + " WHERE owner_email='" + kOwner + "'").size();
  };

  // Refused before anything is sent: no CSRF header, an id that is no id.
  Reply r = reply_of(desktop->Post("/api/strategies", in.cookie(),
                                   Json{{"name", "Gold"}, {"payload", record("run-desk")}}.dump(), "application/json"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(remote_count("strategies"), 0u);
  for (const char* path : {"/api/exports/not-an-id/download", "/api/exports/0123456789abcdef0123456789abcdeg/manifest"}) {
    r = reply_of(desktop->Get(path, in.cookie()));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.text, R"({"detail":"Export not found"})") << path;
  }

  // Archive and list.
  r = reply_of(desktop->Post("/api/strategies", in.unsafe(),
                             Json{{"name", "  Gold trend "}, {"payload", record("run-desk")}}.dump(), "application/json"));
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string id = r.body.value("id", "");
  ASSERT_EQ(id.size(), 32u) << r.text;
  const auto stored = rig.account_store().rows("SELECT name,payload_json FROM strategies WHERE id=?", {id});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text("name"), "Gold trend");
  EXPECT_EQ(json::parse(stored[0].text("payload_json"))["source_run_snapshot"]["dataset"]["name"], "XAUUSD_M1.csv");
  r = reply_of(desktop->Get("/api/strategies", in.cookie()));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_NE(r.text.find(id), std::string::npos);

  // An export, and its downloads relayed byte for byte.
  r = reply_of(desktop->Post("/api/exports", in.unsafe(), ea_request(id).dump(), "application/json"));
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string export_id = r.body["export_id"], hash = r.body["artifact_sha256"];
  const auto folder = rig.account_dir() / "exports" / service::folder_key(kOwner);
  const Reply source = reply_of(desktop->Get("/api/exports/" + export_id + "/download", in.cookie()));
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.text, read_bytes(folder / (hash + ".mq5")));
  EXPECT_EQ(source.content_type, "text/plain");
  EXPECT_EQ(source.disposition, "attachment; filename=\"torvik-quarn-" + hash.substr(0, 12) + ".mq5\"");
  const Reply manifest = reply_of(desktop->Get("/api/exports/" + export_id + "/manifest", in.cookie()));
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.text, read_bytes(folder / (hash + ".manifest.json")));
  EXPECT_EQ(manifest.content_type, "application/json");
  EXPECT_EQ(json::parse(manifest.text)["provenance"], "client-snapshot");
  const Reply pine = reply_of(desktop->Get("/api/exports/" + export_id + "/pinescript", in.cookie()));
  EXPECT_EQ(pine.status, 404);
  EXPECT_EQ(pine.text, R"({"detail":"Pine Script export artifact is missing"})");

  // Nothing of it on the desktop.
  EXPECT_EQ(rig.desktop_store().rows("SELECT 1 FROM strategies").size(), 0u);
  EXPECT_EQ(rig.desktop_store().rows("SELECT 1 FROM export_log").size(), 0u);
  EXPECT_TRUE(files_below(rig.desktop_store().path.parent_path() / "exports").empty());

  // Delete.
  r = reply_of(desktop->Delete("/api/strategies/" + id, in.unsafe()));
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(remote_count("strategies"), 0u);
  r = reply_of(desktop->Delete("/api/strategies/" + id, in.unsafe()));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.text, R"({"detail":"Archived strategy not found"})");

  // The account service gone: the JSON and the raw roads both answer the unreachable 503.
  rig.stop_account_service();
  const std::string unreachable = R"({"detail":"TORVIK account service is unreachable. Connect to the internet and try again."})";
  for (const std::string& path : {std::string("/api/strategies"), "/api/exports/" + export_id + "/download"}) {
    r = reply_of(desktop->Get(path, in.cookie()));
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.text, unreachable) << path;
  }

  // Signed out: the routes ask for a sign-in again.
  desktop->Post("/api/auth/logout", in.cookie(), "", "application/json");
  r = reply_of(desktop->Get("/api/strategies", in.cookie()));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, R"({"detail":"Sign in again to verify your TORVIK account online"})");
}

TEST(DesktopLibrary, AnOfflineSessionIsForwardedWithoutCookies) {
  DesktopRig rig;
  ASSERT_EQ(rig.confirmed_and_signed_in(kOwner, kPassword).status, 200);
  rig.stop_account_service();
  const DesktopSignIn offline = rig.sign_in(kOwner, kPassword);
  ASSERT_EQ(offline.body.value("offline", false), true) << offline.body;
  rig.restore_account_service();
  // The account service answers a request without a session, and that answer is passed on.
  auto desktop = rig.desktop().client();
  const std::string sign_in = R"({"detail":"Sign in is required"})";
  Reply r = reply_of(desktop->Get("/api/strategies", offline.cookie()));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, sign_in);
  r = reply_of(desktop->Get("/api/exports/0123456789abcdef0123456789abcdef/manifest", offline.cookie()));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, sign_in);
  r = reply_of(desktop->Post("/api/auth/desktop-handoff", offline.unsafe(), "", "application/json"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, sign_in);
}

}  // namespace
}  // namespace torvik::library::testing
