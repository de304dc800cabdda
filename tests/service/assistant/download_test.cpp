// Hub downloads: the worker run in this process against the scripted HTTPS host standing in for
// the model hub, with the free space of the volume injected; the caps through the served program.
#include "service/assistant/hub_download.hpp"
#include "service/core/crypto.hpp"
#include "service/core/https_client.hpp"
#include "tests/service/assistant/fixtures.hpp"
#include "tests/support/fake_https_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>

namespace torvik::service::assistant::testing {
namespace {

using torvik::testing::FakeHttpsServer;
using torvik::testing::FakeReply;

constexpr std::uint64_t kGiB = 1ULL << 30;
const std::string kRepo = "owner/repo";
// The name under which a download is stored: the slash of the repository becomes two dashes, and
// the file name follows without its folder. Asking for "sub dir/m.gguf" therefore gives this same
// name.
const std::string kSaved = "owner--repo--m.gguf";

// Makes bytes that depend on their position, so a lost or shifted block changes the digest. The
// step of 7 shares no factor with 26, so all letters come up before the pattern repeats: a, h, o,
// v, c for the first five.
std::string file_of(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i * 7 % 26);
  return out;
}

// A null size or lfs leaves the key out altogether, while a size of 0 is still written. The cases
// rely on that difference between "not listed" and "listed as zero".
json::Json sibling(const std::string& name, json::Json size, json::Json lfs) {
  json::Json s{{"rfilename", name}};
  if (!size.is_null()) s["size"] = size;
  if (!lfs.is_null()) s["lfs"] = lfs;
  return s;
}

// One scripted host, one models folder and one free space figure for a single worker run. Script
// the replies and set free_bytes before calling run, since run does not return until the worker is
// done.
struct Hub {
  FakeHttpsServer host;
  torvik::testing::TempDir dir;
  // 1 PiB, so lack of space cannot be the cause of a failure unless a test lowers it.
  std::uint64_t free_bytes = 1ULL << 50;
  // The variable belongs to the whole process, and the worker runs in this process. The overwrite
  // flag of 1 makes each new Hub replace the certificate file of the one before it.
  Hub() { setenv(kCaFileSetting, host.ca_file().c_str(), 1); }
  fs::path models() const { return dir.path(); }
  // The space callback holds a pointer to this Hub and reads free_bytes at the moment it is
  // called. The returned settings must not outlive the Hub.
  DownloadSettings settings() {
    return {dir.path(), host.url(""), [this](const fs::path&) { return free_bytes; }};
  }
  void metadata(const json::Json& meta, const std::string& repo = kRepo) {
    host.script("/api/models/" + repo, {.body = json::dumps(meta), .content_type = "application/json"});
  }
  // Calls the worker directly on the test's thread, with a job map of its own, so the record
  // returned is the one the worker ended with and no polling is needed. Dereferencing start's
  // result is fine here because a new map with room for two accepts its first job.
  json::Json run(const std::string& filename, const std::string& repo = kRepo) {
    JobMap jobs(2);
    const auto id = *jobs.start({{"status", "queued"}, {"message", "Download queued"}, {"bytes_downloaded", 0}, {"total_bytes", 0}});
    download_gguf_worker(jobs, id, repo, filename, settings());
    return *jobs.get(id);
  }
  // Looks at the extension alone, so a partial file counts whichever job id its name carries.
  bool partial_left() const {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().extension() == ".part") return true;
    }
    return false;
  }
};

// Each row gives metadata, a file reply and the expected message. The same checks then cover
// success and failure: the final record, the bytes under the saved name and the absence of a
// partial file.
TEST(HubDownload, MetadataAndTransferCasesLeaveNoPartialFileAndAnEarlierFileIntact) {
  const std::string body = file_of(4096);
  const std::string digest = sha256_hex(body);
  const json::Json good_lfs{{"oid", digest}, {"size", 4096}};
  // Members of extra are set last at the top level, next to siblings, which is how rows add
  // "private" or "gated".
  const auto meta = [](json::Json siblings, json::Json extra = json::Json::object()) {
    json::Json m{{"id", "owner/repo"}, {"siblings", std::move(siblings)}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  // The filename is both what the worker is asked for and the path the host scripts. The last two
  // members have defaults, so a row names them just when it departs from m.gguf in owner/repo.
  struct Case {
    std::string what;
    json::Json metadata;
    FakeReply file;
    std::string message;  // empty: complete
    std::string filename = "m.gguf";
    std::string repo = "owner/repo";
  };
  const FakeReply whole{.body = body};
  // The limit rows use 21474836481, which is 20 * 2^30 + 1, one byte too many, first as the listed
  // size and then as the announced length. The short body sends no length, so the shortfall shows
  // up by comparing 4096 received bytes with the listed 8192. A digest of 63 characters is refused
  // as not listed, whereas 64 times 'a' is well formed and fails after the transfer.
  const std::vector<Case> cases = {
      {"complete", meta({sibling("m.gguf", 4096, good_lfs)}), whole, ""},
      {"digest with its prefix, size only in lfs", meta({sibling("m.gguf", 0, {{"oid", "sha256:" + digest}, {"size", 4096}})}),
       whole, ""},
      {"digest under sha256, gated false as text", meta({sibling("m.gguf", 4096, {{"sha256", digest}})}, {{"gated", "false"}}),
       whole, ""},
      {"no length sent", meta({sibling("m.gguf", 4096, good_lfs)}), {.body = body, .length = FakeReply::Length::None}, ""},
      {"chunked", meta({sibling("m.gguf", 4096, good_lfs)}), {.body = body, .length = FakeReply::Length::Chunked}, ""},
      {"no listed size", meta({sibling("m.gguf", nullptr, {{"oid", digest}})}), whole, ""},
      {"redirect to https", meta({sibling("m.gguf", 4096, good_lfs)}), FakeReply::redirect("/cdn/m.gguf"), ""},
      {"no digest listed", meta({sibling("m.gguf", 4096, {{"size", 4096}})}), whole,
       "The repository metadata lists no SHA-256 for this GGUF"},
      {"a short digest", meta({sibling("m.gguf", 4096, {{"oid", digest.substr(1)}})}), whole,
       "The repository metadata lists no SHA-256 for this GGUF"},
      {"invalid repository", meta({}), whole, "Invalid Hugging Face repository ID", "m.gguf", "owner/repo/extra"},
      {"private", meta({sibling("m.gguf", 4096, good_lfs)}, {{"private", true}}), whole,
       "Only public, non-gated GGUF repositories can be downloaded here"},
      {"gated", meta({sibling("m.gguf", 4096, good_lfs)}, {{"gated", "auto"}}), whole,
       "Only public, non-gated GGUF repositories can be downloaded here"},
      {"case differs", meta({sibling("M.gguf", 4096, good_lfs)}), whole,
       "The selected GGUF file is not listed in this public repository"},
      {"not a gguf", meta({sibling("m.bin", 4096, good_lfs)}), whole,
       "The selected GGUF file is not listed in this public repository", "m.bin"},
      {"above the limit", meta({sibling("m.gguf", 21474836481ULL, good_lfs)}), whole, "This GGUF is above the 20 GB download limit"},
      {"a parent component", meta({sibling("../m.gguf", 4096, good_lfs)}), whole, "Invalid GGUF filename", "../m.gguf"},
      {"a short body", meta({sibling("m.gguf", 8192, good_lfs)}), {.body = body, .length = FakeReply::Length::None},
       "Downloaded size mismatch: expected 8192 bytes, received 4096"},
      {"a bad digest", meta({sibling("m.gguf", 4096, {{"oid", std::string(64, 'a')}})}), whole,
       "Downloaded file SHA-256 did not match the repository metadata"},
      {"an announced length above the limit", meta({sibling("m.gguf", nullptr, {{"oid", digest}})}),
       {.body = body, .declared_length = 21474836481ULL}, "The download exceeds the 20 GB size limit"},
      {"redirect to http", meta({sibling("m.gguf", 4096, good_lfs)}), FakeReply::redirect("http://127.0.0.1:9/m.gguf"),
       "The model hub redirected away from HTTPS"},
      {"the file missing", meta({sibling("m.gguf", 4096, good_lfs)}), {.status = 404, .body = "no"}, "HTTP Error 404: Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hub hub;
    // An older file already sits under the final name. Success has to replace it, and a failure at
    // any stage has to leave its bytes as they were.
    write_file(hub.models() / kSaved, "earlier");
    hub.metadata(c.metadata);
    hub.host.script("/owner/repo/resolve/main/" + c.filename, c.file);
    // Scripted for every row, though just the https redirect row points here.
    hub.host.script("/cdn/m.gguf", whole);
    const json::Json record = hub.run(c.filename, c.repo);
    std::ifstream in(hub.models() / kSaved, std::ios::binary);
    const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (c.message.empty()) {
      EXPECT_EQ(record["status"], "complete") << record.dump();
      // Every successful row serves the same body, so one digest fits them all, however the
      // metadata spelled it.
      EXPECT_EQ(record["sha256"], digest);
      EXPECT_EQ(saved, body);
    } else {
      EXPECT_EQ(record["status"], "failed");
      EXPECT_EQ(record["message"], c.message);
      EXPECT_EQ(saved, "earlier");
    }
    EXPECT_FALSE(hub.partial_left());
    // This part of the text occurs in the "lists no SHA-256" message but not in the digest
    // mismatch one. For those rows the file must not even be requested, because there would be
    // nothing to verify it against.
    if (c.message.find("SHA-256 for this") != std::string::npos) {
      EXPECT_EQ(hub.host.hits("/owner/repo/resolve/main/m.gguf"), 0u);
    }
  }
}

TEST(HubDownload, RecordMembersInOrderAndTheFileFromItsFolder) {
  Hub hub;
  // The shift binds tighter than the bitwise or, so the size is 3145728 + 5 = 3145733 bytes. The
  // reply below is scripted in pieces of 100,000 bytes, which do not divide that size evenly.
  const std::string body = file_of(3 << 20 | 5);  // three full blocks and a few bytes
  hub.metadata({{"siblings", {sibling("sub dir/m.gguf", body.size(), {{"oid", sha256_hex(body)}})}}});
  // The path goes out percent-encoded; the host records it decoded.
  hub.host.script("/owner/repo/resolve/main/sub dir/m.gguf", {.body = body, .piece_bytes = 100'000});
  const json::Json record = hub.run("sub dir/m.gguf");
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  // Comparing vectors makes the order of the members part of the check. The first five are the id
  // and the fields the job started with; saved_as and sha256 are added behind them.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "message", "bytes_downloaded", "total_bytes", "saved_as", "sha256"}));
  EXPECT_EQ(record["message"], "GGUF downloaded and verified");
  EXPECT_EQ(record["saved_as"], kSaved);
  EXPECT_EQ(record["bytes_downloaded"], body.size());
  EXPECT_EQ(record["total_bytes"], body.size());
  EXPECT_TRUE(fs::exists(hub.models() / kSaved));
  const auto seen = hub.host.requests();
  // Stops the test here if nothing was requested, since front() on an empty list is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().header("User-Agent"), "TORVIK-Quarn/0.2.0");
}

// The margin is a tenth of the size, rounded down, but at most 512 MiB. A tenth of 10 GiB would be
// 1 GiB, so the cap applies; a tenth of 1 GiB is 107374182 bytes; and 4096 bytes need 409 more.
TEST(HubDownload, FreeSpaceMarginsOfTheListedAndTheAnnouncedSize) {
  EXPECT_EQ(space_needed(10 * kGiB), 10 * kGiB + 512 * (1ULL << 20));
  EXPECT_EQ(space_needed(kGiB), kGiB + 107'374'182);
  const std::string body = file_of(4096);
  struct Case {
    json::Json listed;  // null: none listed, the announced 4096 bytes tested
    std::uint64_t free_bytes;
    bool enough;
  };
  // Rows come in pairs around the boundary: exactly enough space, then one byte less.
  const Case cases[] = {
      {kGiB, kGiB + 107'374'182, true},        {kGiB, kGiB + 107'374'181, false},
      {10 * kGiB, 10 * kGiB + (512ULL << 20), true}, {10 * kGiB, 10 * kGiB + (512ULL << 20) - 1, false},
      {nullptr, 4096 + 409, true},             {nullptr, 4096 + 408, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed.dump() + " " + std::to_string(c.free_bytes));
    Hub hub;
    hub.free_bytes = c.free_bytes;
    hub.metadata({{"siblings", {sibling("m.gguf", c.listed, {{"oid", sha256_hex(body)}})}}});
    hub.host.script("/owner/repo/resolve/main/m.gguf", {.body = body});
    const json::Json record = hub.run("m.gguf");
    // The host sends 4096 bytes even where 1 or 10 GiB is listed, so those jobs cannot complete.
    // With enough space the test therefore asks just that the failure, if there is one, has
    // another cause.
    if (c.enough) {
      EXPECT_NE(record["message"], "There is not enough free disk space for this GGUF download");
    } else {
      EXPECT_EQ(record["message"], "There is not enough free disk space for this GGUF download");
    }
    EXPECT_FALSE(hub.partial_left());
  }
}

TEST(HubDownload, TheHubAddressMustUseHttps) {
  Hub hub;
  DownloadSettings settings = hub.settings();
  // The port is that of the running host, so the refusal comes from the scheme and not from a dead
  // address.
  settings.hub_base = "http://127.0.0.1:" + std::to_string(hub.host.port());
  JobMap jobs(2);
  const auto id = *jobs.start({{"status", "queued"}});
  download_gguf_worker(jobs, id, kRepo, "m.gguf", settings);
  EXPECT_EQ((*jobs.get(id))["message"], "The model hub address must use HTTPS");
  EXPECT_TRUE(hub.host.requests().empty());
}

TEST(HubDownload, LeftoverPartialFilesOfOurPatternGoAtStart) {
  torvik::testing::TempDir dir;
  // As long as a job id, but without the 4 that start puts in the thirteenth place. Removal goes
  // by the shape of the name, not by the id's version digit.
  const std::string id(32, 'a');
  for (const std::string& name : {kSaved + "." + id + ".part", kSaved + ".zz.part", std::string("notes.part"), kSaved}) {
    write_file(dir.path() / name, "x");
  }
  // No job survives a restart: the served program removes them as it starts.
  Served s(Served::Env{{"TORVIK_MODEL_DIR", dir.path().string()}});
  // Listed straight after the program has been started, so the removal must be over by then. Of
  // the four files just the one with a full id goes; "zz" is no id, and notes.part has none.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{kSaved + ".zz.part", "notes.part", kSaved}));
}

TEST(HubDownload, AtMostTwoAtOnceThroughTheServedProgram) {
  FakeHttpsServer host;
  const std::string body = file_of(4096);
  host.script("/api/models/owner/repo", {.body = json::dumps(json::Json{{"siblings", {sibling("m.gguf", 4096, {{"oid", sha256_hex(body)}})}}}),
                                         .content_type = "application/json"});
  // The body is held back from its first byte until release(), which keeps the first two jobs
  // running for as long as the test needs them.
  host.script("/owner/repo/resolve/main/m.gguf", {.body = body, .pause_at = 0});
  Served s(Served::Env{{"TORVIK_CA_FILE", host.ca_file().string()}, {"TORVIK_MODEL_HUB_URL", host.url("")}});
  const json::Json request{{"repo_id", kRepo}, {"filename", "m.gguf"}};
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const Reply r = s.post("/api/ai/gguf/download", request);
    // Without an accepted job there is no job_id to read, hence the assertion that ends the test.
    ASSERT_EQ(r.status, 200) << r.text;
    ids.push_back(r.body["job_id"]);
    EXPECT_EQ(ids.back().size(), 32u);
  }
  EXPECT_NE(ids[0], ids[1]);
  // Has to be posted before release(); afterwards a job could finish and free a place.
  const Reply third = s.post("/api/ai/gguf/download", request);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body["detail"], "Two model downloads are already running; try again when one finishes");
  host.release();
  for (const auto& id : ids) {
    json::Json record;
    // Up to 500 waits of 10 ms, about five seconds plus the time of the requests. If the job is
    // still running then, the status check below fails and prints the record.
    for (int i = 0; i < 500; ++i) {
      record = s.get("/api/ai/gguf/download/" + id).body;
      if (record["status"] == "complete" || record["status"] == "failed") break;
      std::this_thread::sleep_for(10ms);
    }
    // Both jobs save to the same final name, and both must still complete.
    EXPECT_EQ(record["status"], "complete") << record.dump();
  }
  // A finished job gives its place back, so a new request is accepted again.
  EXPECT_EQ(s.post("/api/ai/gguf/download", request).status, 200);
  const Reply unknown = s.get("/api/ai/gguf/download/" + std::string(32, '0'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "GGUF download job not found");
}

}  // namespace
}  // namespace torvik::service::assistant::testing
