// The sample dataset through the served program, the scripted HTTPS host standing in for the
// data host.
#include "service/core/crypto.hpp"
#include "service/datasets/sample_dataset.hpp"
#include "tests/service/datasets/fixtures.hpp"
#include "tests/support/fake_https_server.hpp"

namespace torvik::service::datasets::testing {
namespace {

using torvik::testing::FakeHttpsServer;
using torvik::testing::FakeReply;

// Drives the sample download over HTTP: a POST starts it, the status route is polled until it
// ends, and the data folder is then checked for the installed file and its ".part" file. The
// scripted host plays the remote side; its delays, pauses and early closes hold or break a
// transfer at a chosen point. A reply must be scripted before the POST that leads to its request.
// The host is declared ahead of the Served in a test, so the program is destroyed while its host
// still stands.
const std::string kName = kSampleDatasetName;

struct SampleHost {
  FakeHttpsServer host;
  // Settings that point the program at one path of this host and at the digest the file must have.
  // The host's CA file goes along because the download has to run over HTTPS against a certificate
  // of the test's own.
  std::map<std::string, std::string> env(const std::string& path, const std::string& digest) const {
    return {{"TORVIK_CA_FILE", host.ca_file().string()},
            {"TORVIK_SAMPLE_DATASET_URL", host.url(path)},
            {"TORVIK_SAMPLE_DATASET_SHA256", digest}};
  }
};

json::Json status(const Served& s) { return s.get("/api/sample-dataset/status").body; }

// The status once the download has ended.
json::Json settled(const Served& s) {
  // Polls every 10 ms for at least 30 seconds (3000 rounds). On running out it returns the last
  // status, still "downloading", so a stuck download fails the caller's state check instead of
  // hanging the run.
  json::Json st;
  for (int i = 0; i < 3000; ++i) {
    st = status(s);
    if (st["state"] != "downloading") break;
    std::this_thread::sleep_for(10ms);
  }
  return st;
}

// A bar file of exactly `size` bytes: as many 36-byte lines as fit, the last close padded with zeros.
std::string bar_file_of(std::size_t size) {
  // Taking off 30 bytes first leaves room for the header line and at least one padding zero, so
  // the subtraction below cannot wrap around. For 1024 bytes, 994 / 36 gives 27 rows, the count
  // the bar loader reports in the size test.
  std::string body = bar_csv(static_cast<int>((size - 30) / 36));
  body.pop_back();  // the last line ends "...,1.5"
  // The 1 held back is for the newline added next. Zeros after "1.5" leave the number as it was,
  // so the padded row is still a valid bar.
  body.append(size - body.size() - 1, '0');
  body.push_back('\n');
  return body;
}

TEST(SampleDataset, OfferedOnlyWithAnHttpsAddressAndAFullDigest) {
  SampleHost h;
  const std::string digest(64, 'a');
  struct Case {
    std::string url, digest;
    bool available;
  };
  const Case cases[] = {
      {"", digest, false},
      {"http://127.0.0.1/s.csv", digest, false},
      {"HTTPS://127.0.0.1/s.csv", digest, false},
      {"https://127.0.0.1/s.csv", "", false},
      {"https://127.0.0.1/s.csv", std::string(63, 'a'), false},
      {"https://127.0.0.1/s.csv", std::string(63, 'a') + "g", false},
      {"https://127.0.0.1/s.csv", digest, true},
      {"  https://127.0.0.1/s.csv \t", "  " + std::string(64, 'A') + " ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.digest);
    Served s({{"TORVIK_SAMPLE_DATASET_URL", c.url}, {"TORVIK_SAMPLE_DATASET_SHA256", c.digest}});
    // The whole text is compared, which also pins the order of the keys and the zeroed progress of
    // a program that has not started a download.
    EXPECT_EQ(s.get("/api/sample-dataset/status").text,
              R"({"name":")" + kName + R"(","installed":false,"available":)" + (c.available ? "true" : "false") +
                  R"(,"approx_mb":20,"state":"idle","received":0,"total":0,"error":""})");
    if (!c.available) {
      const Reply r = s.post("/api/sample-dataset/download");
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body["detail"], "The sample dataset download is not configured.");
    }
  }
}

TEST(SampleDataset, AShippedCopyCountsAsInstalledAndNothingIsFetched) {
  SampleHost h;
  torvik::testing::TempDir ship;
  write_file(ship.path() / kName, bar_csv(400));
  auto env = h.env("/sample.csv", std::string(64, '0'));
  env["TORVIK_SAMPLE_DATA_DIR"] = ship.path().string();
  Served s(env);
  const json::Json st = status(s);
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["state"], "done");
  EXPECT_EQ(s.post("/api/sample-dataset/download").text, R"({"state":"done"})");
  // The state "done" alone would not show that the network was left alone; the host's own request
  // list does.
  EXPECT_EQ(h.host.requests().size(), 0u);
}

TEST(SampleDataset, TwoQuickStartsMakeOneRequestAndInstallTheVerifiedFile) {
  SampleHost h;
  const std::string body = bar_csv(400);
  // The 400 ms delay keeps the first download waiting for its answer while the second POST
  // arrives. Without it the first could finish early, and the second would be answered "done"
  // without testing two overlapping starts.
  h.host.script("/sample.csv", {.body = body, .length = FakeReply::Length::None, .delay_before = 400ms});
  // The digest as a person pastes it: upper case, blanks around.
  std::string upper = sha256_hex(body);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Served s(h.env("/sample.csv", " " + upper + "\t"));
  EXPECT_EQ(s.post("/api/sample-dataset/download").text, R"({"state":"downloading"})");
  EXPECT_EQ(s.post("/api/sample-dataset/download").text, R"({"state":"downloading"})");
  const json::Json st = settled(s);
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["received"], body.size());
  EXPECT_EQ(st["total"], 0);  // no length declared
  // Both POSTs were answered "downloading", so only the host's count shows that the second joined
  // the running download and did not start another.
  EXPECT_EQ(h.host.hits("/sample.csv"), 1u);
  EXPECT_EQ(h.host.requests()[0].header("User-Agent"), "TORVIK-Quarn-Desktop");
  EXPECT_EQ(read_file(s.data() / kName), body);
  EXPECT_FALSE(fs::exists(s.data() / (kName + ".part")));
  // The installed file is a shared dataset.
  const json::Json item = s.get("/api/datasets").body["items"][0];
  EXPECT_EQ(item["name"], kName);
  EXPECT_EQ(item["symbol"], "XAUUSD");
  EXPECT_EQ(item["timeframe"], "M1");
  // The file lies in the shared data folder and not in the caller's import folder, so the caller
  // may not delete it.
  EXPECT_EQ(item["can_delete"], false);
  EXPECT_EQ(s.post("/api/sample-dataset/download").text, R"({"state":"done"})");
}

TEST(SampleDataset, TheSizeBoundaries) {
  SampleHost h;
  struct Case {
    std::string body;
    std::string state, error;
  };
  const std::string largest = bar_file_of(kSampleMaxBytes);
  ASSERT_EQ(largest.size(), kSampleMaxBytes);
  // Dropping the final newline and adding "0\n" makes the file one byte larger than the limit and
  // leaves it well-formed, so size is the only ground for refusing it.
  const std::string over = largest.substr(0, largest.size() - 1) + "0\n";
  // Anything under 1024 bytes is reported as empty, even 1023 bytes of content. The limit itself
  // is inclusive: a file of exactly kSampleMaxBytes is installed.
  const Case cases[] = {
      {std::string(1023, 'x'), "error", "The downloaded file is empty."},
      // 1,024 bytes pass the size check and reach the bar loader.
      {bar_file_of(1024).substr(0, 1024), "error", "Need at least 300 valid bars; found 27"},
      {over, "error", "The download is larger than expected."},
      {largest, "done", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    const std::string path = "/s" + std::to_string(n++) + ".csv";
    h.host.script(path, {.body = c.body});
    // The digest is taken from the very body served, so a failure here comes from the size check
    // or the bar loader and never from a mismatch.
    Served s(h.env(path, sha256_hex(c.body)));
    EXPECT_EQ(s.post("/api/sample-dataset/download").status, 200);
    const json::Json st = settled(s);
    EXPECT_EQ(st["state"], c.state);
    EXPECT_EQ(st["error"], c.error);
    EXPECT_EQ(st["total"], c.body.size());
    // The received count may pass the limit by up to 64 KiB, which leaves room for a last piece
    // that is counted before the download gives up.
    EXPECT_LE(st["received"].get<std::uint64_t>(), kSampleMaxBytes + 64 * 1024);
    EXPECT_FALSE(fs::exists(s.data() / (kName + ".part")));
    EXPECT_EQ(fs::exists(s.data() / kName), c.state == "done");
  }
}

TEST(SampleDataset, EveryFailureEndsInErrorWithoutItsPartFile) {
  SampleHost h;
  const std::string body = bar_csv(400);
  const std::string digest = sha256_hex(body);
  // The redirect leads to the same host and port but by plain http, so the change of scheme is
  // what the program must object to.
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(h.host.port()) + "/plain.csv";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;  // empty: any text from the HTTP client
  };
  // The digest belongs to the 400-bar body. The first case serves 401 bars, a complete and
  // readable file that only the digest can reject. The two cut cases stop halfway, once with a
  // declared length and once in chunks, where a missing end is noticed in different ways.
  const Case cases[] = {
      {"bad digest", {.body = bar_csv(401)}, "The downloaded file failed its integrity check."},
      {"error status", {.status = 404, .body = "gone"}, "HTTP Error 404: Not Found"},
      {"cut mid-body", {.body = body, .close_after = body.size() / 2}, ""},
      {"cut chunked", {.body = body, .length = FakeReply::Length::Chunked, .close_after = body.size() / 2}, ""},
      {"redirect to http", FakeReply::redirect(elsewhere), "Redirected away from HTTPS to " + elsewhere},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(n++) + ".csv";
    h.host.script(path, c.reply);
    Served s(h.env(path, digest));
    s.post("/api/sample-dataset/download");
    const json::Json st = settled(s);
    EXPECT_EQ(st["state"], "error");
    if (c.error.empty()) {
      EXPECT_FALSE(st["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(st["error"], c.error);
    }
    EXPECT_FALSE(fs::exists(s.data() / (kName + ".part")));
    EXPECT_FALSE(fs::exists(s.data() / kName));
    // A new start resets the record before the next attempt has an answer.
    h.host.script(path, {.status = 500, .delay_before = 600ms});
    EXPECT_EQ(s.post("/api/sample-dataset/download").text, R"({"state":"downloading"})");
    const json::Json again = status(s);
    EXPECT_EQ(again["state"], "downloading");
    EXPECT_EQ(again["error"], "");
    EXPECT_EQ(again["received"], 0);
    EXPECT_EQ(again["total"], 0);
    // The new text shows that the second attempt reached the host and that its failure replaced
    // the earlier one.
    EXPECT_EQ(settled(s)["error"], "HTTP Error 500: Internal Server Error");
  }
}

TEST(SampleDataset, AFailedDownloadLeavesAFileInstalledMeanwhileUntouched) {
  SampleHost h;
  const std::string body = bar_csv(2000);
  // The host sends pieces of 4096 bytes and holds after two of them, at 8192. Once released it
  // closes ten bytes before the end, so this download is bound to fail.
  h.host.script("/s.csv", {.body = body, .piece_bytes = 4096, .close_after = body.size() - 10, .pause_at = 8192});
  Served s(h.env("/s.csv", sha256_hex(body)));
  s.post("/api/sample-dataset/download");
  // Waits up to about five seconds for the pause point. If it is not reached, the checks below
  // fail rather than the loop running on.
  for (int i = 0; i < 500 && status(s)["received"] != 8192; ++i) std::this_thread::sleep_for(10ms);
  const json::Json running = status(s);
  EXPECT_EQ(running["state"], "downloading");
  EXPECT_EQ(running["total"], body.size());
  EXPECT_EQ(running["received"], 8192);  // progress is published piece by piece
  EXPECT_TRUE(fs::exists(s.data() / (kName + ".part")));
  const std::string installed = bar_csv(400);
  // The file has to be in place before release(). Written later, it could arrive after the
  // download had failed and cleaned up, and the test would no longer show that the cleanup spares
  // the final name.
  write_file(s.data() / kName, installed);
  h.host.release();
  const json::Json st = settled(s);
  EXPECT_EQ(st["state"], "done");  // installed, though the record says "error"
  EXPECT_NE(st["error"], "");
  EXPECT_EQ(read_file(s.data() / kName), installed);
  EXPECT_FALSE(fs::exists(s.data() / (kName + ".part")));
}

TEST(SampleDataset, ShutdownStopsARunningDownload) {
  SampleHost h;
  const std::string body = bar_csv(2000);
  h.host.script("/s.csv", {.body = body, .pause_at = 4096});
  Served s(h.env("/s.csv", sha256_hex(body)));
  s.post("/api/sample-dataset/download");
  // Stopping is only worth testing once bytes are flowing, so this waits for the first progress.
  // The host then holds the rest of the body, and the download cannot finish by itself.
  for (int i = 0; i < 500 && status(s)["received"] == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.serve.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(fs::exists(s.data() / (kName + ".part")));
  EXPECT_FALSE(fs::exists(s.data() / kName));
  // Released only after the checks, so that stop() had to break off a transfer that was still
  // stalled.
  h.host.release();
}

}  // namespace
}  // namespace torvik::service::datasets::testing
