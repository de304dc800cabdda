// The update check against a signed feed on the loopback HTTPS fake.
#include "desktop/updates/updates.hpp"
#include "tests/support/update_feed.hpp"

#include <gtest/gtest.h>

namespace torvik::desktop {
namespace {

using testing::FakeReply;
using testing::UpdateFeed;

// Drives UpdateClient::check_for_update against replies served by a local host and compares the
// record it returns. A test publishes a manifest, or scripts the manifest and signature replies
// separately, and then asks for a check; the client fetches the manifest first and the ".sig"
// beside it second. Refusals and transport errors come back as text in the record's "message", not
// as exceptions, which is why these tests compare strings. The tables also fix which complaint
// wins when a manifest has several faults.
const std::string kSha(64, 'a');

// The feed has to be declared before the client: members are built in declaration order, and the
// client's initializer reads the feed's public key. Calling check_message() runs a whole new
// check, with its own requests, so a reply scripted between two calls takes effect on the second.
struct Check : ::testing::Test {
  UpdateFeed feed;
  UpdateClient client{{.public_key_pem = feed.key.public_pem()}};
  std::string check_message() { return client.check_for_update()["message"].get<std::string>(); }
};

TEST_F(Check, AValidNewerManifestIsOfferedInTheRecordsOrder) {
  // Two conversions are visible in the expected record. The digest goes in as 64 capital A's and
  // comes out in lower case, and 0.10.0 counts as newer than 0.2.0 because the parts compare as
  // numbers; as text, "0.10" would sort before "0.2".
  feed.publish(UpdateFeed::manifest("0.10.0", "https://cdn.example/s.run", std::string(64, 'A'), "Caf\\u00e9"));
  const Json r = client.check_for_update();
  // Comparing the dumped text, not single fields, pins the order of the keys as well as their
  // values.
  EXPECT_EQ(json::dumps(r),
            "{\"configured\": true, \"current_version\": \"0.2.0\", \"channel\": \"stable\", \"auto_update\": true, "
            "\"update_available\": true, \"latest_version\": \"0.10.0\", \"release_notes\": \"Caf\\u00e9\", "
            "\"manifest\": {\"app_id\": \"com.torvik.quarn\", \"channel\": \"stable\", \"version\": \"0.10.0\", "
            "\"installer\": {\"url\": \"https://cdn.example/s.run\", \"sha256\": \"" +
                std::string(64, 'a') + "\"}, \"release_notes\": \"Caf\\u00e9\"}, \"message\": \"Version 0.10.0 is available.\"}");
  const auto seen = feed.host.requests();
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if a
  // request is absent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "TORVIK-Quarn/0.2.0");
  EXPECT_EQ(seen[1].path, std::string(UpdateFeed::kManifestPath) + ".sig");
}

TEST_F(Check, ManifestTableInItsOrder) {
  const std::string https = "https://cdn.example/s.run";
  // Closes the object that head opens, so a case can put any version text between the two while
  // the rest of the manifest stays valid.
  const std::string body_ok = ", \"installer\": {\"url\": \"" + https + "\", \"sha256\": \"" + kSha + "\"}}";
  const std::string head = "{\"app_id\": \"com.torvik.quarn\", \"channel\": \"stable\", ";
  const std::string form = "Could not check updates: ValueError: Update version must use MAJOR.MINOR.PATCH format";
  struct Case {
    std::string body;
    std::string message;
  };
  // The rows follow the order of the checks: application, channel, version, installer object,
  // address, digest. The "beta" row also carries the bad version "x", yet the channel is what gets
  // reported. A manifest that is an array has no application id and fails at the first step.
  // Further down, a capital HTTPS scheme and capital hex digits pass, an Arabic-Indic digit is
  // accepted and shown as it was written, and 00.02.00 equals the installed 0.2.0, so it is no
  // update.
  const Case cases[] = {
      {"[1, 2]", "Could not check updates: ValueError: Update manifest is for a different application"},
      {"{\"app_id\": \"COM.TORVIK.QUARN\", \"channel\": \"stable\"}",
       "Could not check updates: ValueError: Update manifest is for a different application"},
      {"{\"app_id\": \"com.torvik.quarn\", \"channel\": \"beta\", \"version\": \"x\"}",
       "Could not check updates: ValueError: Update manifest channel does not match this installation"},
      {head + "\"version\": \"v1.0.0\"" + body_ok, form},
      {head + "\"version\": \"1.0\"" + body_ok, form},
      {head + "\"version\": \"1.0.0-rc1\"" + body_ok, form},
      {head + "\"version\": \" 1.0.0\"" + body_ok, form},
      {head + "\"version\": 1" + body_ok, form},
      {head + "\"installer\": {}}", form},
      {head + "\"version\": \"1.0.0\", \"installer\": \"x\"}",
       "Could not check updates: ValueError: Update manifest is missing the installer package"},
      {UpdateFeed::manifest("1.0.0", "http://cdn.example/s.run", kSha),
       "Could not check updates: ValueError: Installer URL must use HTTPS"},
      {UpdateFeed::manifest("1.0.0", https, std::string(63, 'a')),
       "Could not check updates: ValueError: Installer SHA-256 is missing or invalid"},
      {UpdateFeed::manifest("1.0.0", https, std::string(65, 'a')),
       "Could not check updates: ValueError: Installer SHA-256 is missing or invalid"},
      {UpdateFeed::manifest("1.0.0", https, std::string(63, 'a') + "g"),
       "Could not check updates: ValueError: Installer SHA-256 is missing or invalid"},
      {UpdateFeed::manifest("1.0.0", "HTTPS://cdn.example/s.run", std::string(64, 'F')), "Version 1.0.0 is available."},
      {UpdateFeed::manifest("\u0661.0.0", https, kSha), "Version \u0661.0.0 is available."},
      {UpdateFeed::manifest("0.2.0", https, kSha), "TORVIK Quarn is up to date."},
      {UpdateFeed::manifest("00.02.00", https, kSha), "TORVIK Quarn is up to date."},
      {UpdateFeed::manifest("0.1.9", https, kSha), "TORVIK Quarn is up to date."},
      {"{\"app_id\": ", "Could not check updates: JSONDecodeError: "},
      {"\"\xff\"", "Could not check updates: UnicodeDecodeError: Update manifest is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    feed.publish(c.body);
    const std::string message = check_message();
    // Only the beginning is compared, since the JSONDecodeError row leaves the parser's own detail
    // after the colon open.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(Check, AnOlderOfferStillCarriesItsVersionAndNotes) {
  // The notes are 9000 characters long and the record keeps the first 8000. The version is below
  // the installed 0.2.0, so nothing is offered and "manifest" is null, while the version and notes
  // are still reported.
  feed.publish(UpdateFeed::manifest("0.1.9", "https://cdn.example/s.run", kSha, std::string(9000, 'n')));
  const Json r = client.check_for_update();
  EXPECT_EQ(r["update_available"], false);
  EXPECT_EQ(r["latest_version"], "0.1.9");
  EXPECT_EQ(r["release_notes"], std::string(8000, 'n'));
  EXPECT_TRUE(r["manifest"].is_null());
  EXPECT_FALSE(r.contains("ok"));
}

TEST_F(Check, TheBodyCapIsExactlyAMillionBytes) {
  std::string body = UpdateFeed::manifest("1.0.0", "https://cdn.example/s.run", kSha);
  // Trailing blanks are legal JSON whitespace, so the padding changes the length and not the
  // meaning. The manifest must be shorter than the target, or the unsigned subtraction would wrap.
  body += std::string(1'000'000 - body.size(), ' ');
  feed.publish(body);
  EXPECT_EQ(check_message(), "Version 1.0.0 is available.");
  // One blank more makes 1,000,001 bytes. The single ".sig" hit counted below belongs to the first
  // check, so the size is judged before the signature is requested.
  feed.publish(body + " ");
  EXPECT_EQ(check_message(), "Could not check updates: ValueError: Update manifest exceeds the size limit");
  EXPECT_EQ(feed.host.hits(std::string(UpdateFeed::kManifestPath) + ".sig"), 1u);  // not asked for the big one
}

TEST_F(Check, OnlyTheVendorsSignatureOverThisBodyIsAccepted) {
  const std::string body = UpdateFeed::manifest("1.0.0", "https://cdn.example/s.run", kSha);
  const std::string sig_path = std::string(UpdateFeed::kManifestPath) + ".sig";
  testing::SigningKey other;
  const std::string refused = "Could not check updates: ValueError: Update manifest signature is missing or invalid";
  struct Case {
    const char* name;
    FakeReply signature;
  };
  // The manifest stays valid throughout and just the signature reply varies, so a refusal can't
  // come from the content. Cutting the text to 40 characters leaves 30 decoded bytes, while 2000
  // A's are proper Base64 of the wrong length. The last two rows are well-formed signatures, one
  // from a different key and one over the body plus a blank. Every row gives the same message.
  const Case cases[] = {
      {"missing", {.status = 404, .body = "no"}},
      {"empty", {.body = ""}},
      {"not base64", {.body = "not a signature!"}},
      {"too short", {.body = feed.key.sign(body).substr(0, 40)}},
      {"too long", {.body = std::string(2000, 'A')}},
      {"another key", {.body = other.sign(body)}},
      {"another body", {.body = feed.key.sign(body + " ")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two paths are scripted by hand because publish() takes just a body and leaves no way to
    // choose the signature reply.
    feed.host.script(UpdateFeed::kManifestPath, {.body = body});
    feed.host.script(sig_path, c.signature);
    EXPECT_EQ(check_message(), refused);
  }
  // Blanks and a line break around the text are fine.
  feed.host.script(sig_path, {.body = "  " + feed.key.sign(body) + "\r\n"});
  EXPECT_EQ(check_message(), "Version 1.0.0 is available.");
}

TEST_F(Check, RedirectsAreFollowedOnlyToHttps) {
  const std::string body = UpdateFeed::manifest("1.0.0", "https://cdn.example/s.run", kSha);
  const std::string sig = feed.key.sign(body);
  // An http address on the fake's own port, used as the forbidden redirect target.
  const std::string plain = "http://127.0.0.1:" + std::to_string(feed.host.port());
  ::setenv(kUpdateUrlSetting, feed.host.url("/moved.json").c_str(), 1);
  feed.host.script("/moved.json", FakeReply::redirect(feed.host.url("/real.json")));
  feed.host.script("/real.json", {.body = body});
  // This redirect has a relative target and status 301, so the client must resolve it against the
  // address it asked for.
  feed.host.script("/moved.json.sig", FakeReply::redirect("/real.json.sig", 301));
  feed.host.script("/real.json.sig", {.body = sig});
  EXPECT_EQ(check_message(), "Version 1.0.0 is available.");

  const std::string away = "Could not check updates: HTTPError: Update server redirected away from HTTPS";
  // The manifest still loads here and the signature's redirect alone breaks the check. That also
  // shows the signature address is the configured one plus ".sig", not the address the manifest
  // was redirected to.
  feed.host.script("/moved.json.sig", FakeReply::redirect(plain + "/real.json.sig"));
  EXPECT_EQ(check_message().substr(0, away.size()), away);
  feed.host.script("/moved.json", FakeReply::redirect(plain + "/real.json"));
  EXPECT_EQ(check_message().substr(0, away.size()), away);
  // 304 lies in the 3xx range but is not a redirect to follow, so it is reported as an HTTP error,
  // here without a reason phrase.
  feed.host.script("/moved.json", {.status = 304, .body = ""});
  EXPECT_EQ(check_message(), "Could not check updates: HTTPError: HTTP Error 304");
  feed.host.script("/moved.json", {.status = 503, .body = "busy"});
  EXPECT_EQ(check_message(), "Could not check updates: HTTPError: HTTP Error 503: Service Unavailable");
}

TEST_F(Check, NoRequestWithoutAnHttpsAddress) {
  ::setenv(kUpdateUrlSetting, " ", 1);
  // The variable is set but blank, which hides the built-in address and leaves none at all. That
  // is a state of its own, with "configured" false and no "update_available" key.
  Json r = client.check_for_update();
  EXPECT_EQ(json::dumps(r), "{\"configured\": false, \"current_version\": \"0.2.0\", \"channel\": \"stable\", "
                            "\"auto_update\": true, \"message\": \"Update feed has not been configured for this release.\"}");
  // The variable is still blank, so the address in the file is used. Being http, it is refused
  // with a message of its own and "configured" stays false.
  feed.root.write("settings.json", "{\"update_manifest_url\": \"http://127.0.0.1:1/m.json\"}");
  r = client.check_for_update();
  EXPECT_EQ(r["configured"], false);
  EXPECT_EQ(r["message"], "Update feed URL must use HTTPS.");
  EXPECT_TRUE(feed.host.requests().empty());
}

TEST_F(Check, ATransferFailureIsARecordWithItsKind) {
  ::setenv(kUpdateUrlSetting, "https://127.0.0.1:1/m.json", 1);
  // Nothing is expected to listen on loopback port 1, so the connection itself fails. Unlike the
  // cases without a usable address, "configured" is true here.
  const Json r = client.check_for_update();
  EXPECT_EQ(r["configured"], true);
  EXPECT_EQ(r["update_available"], false);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the detail
  // after the kind is left open.
  EXPECT_EQ(r["message"].get<std::string>().rfind("Could not check updates: TransferError: ", 0), 0u) << r["message"];
}

}  // namespace
}  // namespace torvik::desktop
