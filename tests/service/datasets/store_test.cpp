// Listing, preview, download and delete through the served program, over the shipped sample
// folder, the shared data folder and the caller's import folder.
#include "tests/service/datasets/fixtures.hpp"

namespace torvik::service::datasets::testing {
namespace {

// Sets up dataset files in the shipped, shared and import folders, starts the served program on
// them and checks its HTTP answers against what lies on disk. Files with the same name get
// different contents, so a row count, size or body tells which folder an answer came from. The
// expected precedence is that the shared file wins for reading, while deletion touches only the
// import folder. A listing is reduced here to name, size and can_delete, in the order the server
// gave them.
std::vector<std::tuple<std::string, std::uintmax_t, bool>> entries(const Reply& listing) {
  std::vector<std::tuple<std::string, std::uintmax_t, bool>> out;
  for (const auto& item : listing.body["items"]) {
    out.emplace_back(item["name"].get<std::string>(), item["bytes"].get<std::uintmax_t>(), item["can_delete"].get<bool>());
  }
  return out;
}

// Members are initialised in the order they are declared, so root must come first and data before
// user. The import folder lies inside the shared one, under the key for the caller "local", which
// has to match the caller the served program assumes.
struct Folders {
  torvik::testing::TempDir root;
  fs::path ship = root.path() / "ship";
  fs::path data = root.path() / "data";
  fs::path user = data / "imports" / folder_key("local");
};

TEST(DatasetListing, SharedFoldersThenTheCallersOwnFiles) {
  Folders f;
  // B is written before A to show that the listing sorts by name. The three B files hold 1, 3 and
  // 4 bars, so their sizes tell them apart.
  write_file(f.ship / "B_M1.csv", bar_csv(1));
  write_file(f.ship / "A_M1.csv", bar_csv(2));
  write_file(f.ship / "notes.txt", "not a dataset");
  write_file(f.data / "B_M1.csv", bar_csv(3));
  write_file(f.data / "C_M1.CSV", tick_csv(2));
  write_file(f.user / "B_M1.csv", bar_csv(4));
  write_file(f.user / "D_M1.csv", "x,y\n");
  const auto size = [](const fs::path& p) { return fs::file_size(p); };
  {
    Served s({{"TORVIK_DATA_DIR", f.data.string()}, {"TORVIK_SAMPLE_DATA_DIR", f.ship.string()}});
    const Reply r = s.get("/api/datasets");
    ASSERT_EQ(r.status, 200);
    using E = std::tuple<std::string, std::uintmax_t, bool>;
    // The data folder's B takes the shipped B's place; the user's B is a second entry.
    EXPECT_EQ(entries(r), (std::vector<E>{{"A_M1.csv", size(f.ship / "A_M1.csv"), false},
                                           {"B_M1.csv", size(f.data / "B_M1.csv"), false},
                                           {"C_M1.CSV", size(f.data / "C_M1.CSV"), false},
                                           {"B_M1.csv", size(f.user / "B_M1.csv"), true},
                                           {"D_M1.csv", size(f.user / "D_M1.csv"), true}}));
    EXPECT_EQ(r.body["items"][0], json::Json::parse(R"({"name":"A_M1.csv","symbol":"A","timeframe":"M1","kind":"OHLC",)"
                                                    R"("bytes":)" + std::to_string(size(f.ship / "A_M1.csv")) +
                                                    R"(,"can_delete":false})"));
    EXPECT_EQ(r.body["items"][2]["kind"], "ticks");
    // A file whose columns are not recognised is still listed, with the kind "unknown", so its
    // owner can see and delete it.
    EXPECT_EQ(r.body["items"][4]["kind"], "unknown");
  }
  {
    // Both settings naming one folder: each file once.
    Served s({{"TORVIK_DATA_DIR", f.data.string()}, {"TORVIK_SAMPLE_DATA_DIR", (f.data / ".").string()}});
    EXPECT_EQ(entries(s.get("/api/datasets")).size(), 4u);
  }
  // A new user without shared datasets gets an empty list and an import folder.
  Served fresh;
  EXPECT_EQ(fresh.get("/api/datasets").text, R"({"items":[]})");
  EXPECT_TRUE(fs::is_directory(fresh.imports()));
}

TEST(DatasetPreview, RowsOfBarsAndTicksAndTheLoaderMessages) {
  Folders f;
  write_file(f.data / "XAUUSD_M1.csv", "datetime,open,high,low,close,note\n" +
                                           bar_csv(400, "").substr(1) /* no header */);
  write_file(f.user / "EURUSD_ticks.csv", tick_csv(5));
  write_file(f.user / "broken.csv", "datetime,open,high,low,close\n\"2024-01-02,1,1,1,1\n");
  Served s({{"TORVIK_DATA_DIR", f.data.string()}});
  // The note column is missing from every row (a field short): its cells are null.
  Reply r = s.get("/api/datasets/XAUUSD_M1.csv/preview");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["info"]["source"], (f.data / "XAUUSD_M1.csv").string());
  EXPECT_EQ(r.body["info"]["kind"], "OHLC");
  EXPECT_EQ(r.body["info"]["rows"], 400);
  // The preview stops at 12 rows, while info.rows counts the whole file. The tick file below has
  // only five, so all of them come back.
  ASSERT_EQ(r.body["rows"].size(), 12u);
  // Rows count from zero, so this is the bar of minute 00:01. Comparing the dumped text also pins
  // the column order of the file and the ISO form of the time.
  EXPECT_EQ(r.body["rows"][1].dump(), R"({"datetime":"2024-01-02T00:01:00","open":1.2,"high":1.9,"low":1.0,"close":1.5,"note":null})");

  r = s.get("/api/datasets/EURUSD_ticks.csv/preview");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["info"]["kind"], "ticks");
  ASSERT_EQ(r.body["rows"].size(), 5u);
  EXPECT_EQ(r.body["rows"][4]["datetime"], "2024-01-02T10:00:04");
  EXPECT_EQ(r.body["rows"][4]["bid"], 1.104);

  struct Case {
    std::string name;
    int status;
    std::string detail;
  };
  // A missing file is reported with its path in the import folder. The last three names could lead
  // out of the dataset folders, by a drive prefix, a backslash or a parent step, and are refused
  // with 400 before any question of whether they exist.
  const Case cases[] = {
      {"nowhere.csv", 404, "CSV not found: " + (f.user / "nowhere.csv").string()},
      {"broken.csv", 422, "unterminated quoted field on line 2"},
      {"C:x.csv", 400, "Invalid dataset name"},
      {"a\\b.csv", 400, "Invalid dataset name"},
      {"..", 400, "Invalid dataset name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/preview", "/download"}) {
      r = s.get("/api/datasets/" + Served::path_part(c.name) + route);
      // For a valid name only the status is compared here, because the download route has its own
      // wording for a missing file, checked after the loop.
      if (std::string(route) == "/download" && c.status != 400) {
        EXPECT_EQ(r.status, c.name == "broken.csv" ? 200 : 404);  // a download does not validate
        continue;
      }
      EXPECT_EQ(r.status, c.status) << route;
      EXPECT_EQ(r.body["detail"], c.detail) << route;
    }
    if (c.status == 400) {
      // Deleting refuses the same names with the same message, so the name rule holds on all three
      // routes.
      EXPECT_EQ(s.del("/api/datasets/" + Served::path_part(c.name)).body["detail"], c.detail);
    }
  }
  EXPECT_EQ(s.get("/api/datasets/nowhere.csv/download").body["detail"], "Dataset not found");
}

TEST(DatasetPreview, ARepeatIsAnsweredFromTheCacheUntilTheFileChanges) {
  Folders f;
  write_file(f.user / "EURUSD_M1.csv", bar_csv(400));
  Served s({{"TORVIK_DATA_DIR", f.data.string()}});
  const Reply first = s.get("/api/datasets/EURUSD_M1.csv/preview");
  EXPECT_EQ(first.body["info"]["rows"], 400);
  // The whole text must match, so a cached answer cannot be told from a fresh one by its content.
  EXPECT_EQ(s.get("/api/datasets/EURUSD_M1.csv/preview").text, first.text);
  // Same size, new content and time: loaded again.
  std::string changed = bar_csv(400);
  // The match starts at the comma before "1.1", so offset 3 is the last digit and the first open
  // becomes 1.2. One character replaces another, which keeps the file size the same; a cache that
  // went by size alone would return the old rows.
  changed[changed.find(",1.1,")+3] = '2';
  fs::last_write_time(f.user / "EURUSD_M1.csv", fs::file_time_type::clock::now() - 1h);
  write_file(f.user / "EURUSD_M1.csv", changed);
  const Reply second = s.get("/api/datasets/EURUSD_M1.csv/preview");
  EXPECT_EQ(second.body["rows"][0]["open"], 1.2);
  EXPECT_NE(second.body["info"]["sha256"], first.body["info"]["sha256"]);
  fs::remove(f.user / "EURUSD_M1.csv");
  // A remembered preview must not outlive its file: once the file is gone, the answer is 404.
  EXPECT_EQ(s.get("/api/datasets/EURUSD_M1.csv/preview").status, 404);
}

TEST(DatasetFiles, ADoubledNameIsReadFromTheSharedFileAndDeletedFromTheUsers) {
  Folders f;
  // The differing bar counts, 400 shared and 500 own, show which copy the download and the preview
  // read.
  const std::string shared = bar_csv(400), own = bar_csv(500);
  write_file(f.data / "XAUUSD_M1.csv", shared);
  write_file(f.user / "XAUUSD_M1.csv", own);
  write_file(f.user / "XAUUSD_M1_MT5_0123456789.csv", own);
  write_file(f.user / "XAUUSD_M1_MT5_0123456789.metadata.json", "{}");
  write_file(f.user / "plain", own);
  Served s({{"TORVIK_DATA_DIR", f.data.string()}});
  Reply r = s.get("/api/datasets/XAUUSD_M1.csv/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text, shared);
  EXPECT_EQ(r.disposition, "attachment; filename=\"XAUUSD_M1.csv\"");
  EXPECT_EQ(s.get("/api/datasets/XAUUSD_M1.csv/preview").body["info"]["rows"], 400);

  r = s.del("/api/datasets/XAUUSD_M1.csv");
  EXPECT_EQ(r.text, R"({"deleted":true,"dataset":"XAUUSD_M1.csv"})");
  EXPECT_TRUE(fs::exists(f.data / "XAUUSD_M1.csv"));
  EXPECT_FALSE(fs::exists(f.user / "XAUUSD_M1.csv"));
  // The second delete finds only the shared file under that name. It must answer 404 and not fall
  // through to a file that other callers use.
  r = s.del("/api/datasets/XAUUSD_M1.csv");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "Only your imported datasets can be deleted");
  EXPECT_TRUE(fs::exists(f.data / "XAUUSD_M1.csv"));

  // A terminal history file goes with its sidecar; a file without one goes alone.
  EXPECT_EQ(s.del("/api/datasets/XAUUSD_M1_MT5_0123456789.csv").status, 200);
  EXPECT_FALSE(fs::exists(f.user / "XAUUSD_M1_MT5_0123456789.metadata.json"));
  EXPECT_EQ(s.del("/api/datasets/plain").status, 200);
  // Four files were written to the import folder and three deletes have succeeded, so an empty
  // folder also proves that the sidecar went with its CSV.
  EXPECT_TRUE(tree(f.user).empty());
}

TEST(DatasetFiles, DownloadHeadersQuoteTheName) {
  Folders f;
  const struct {
    std::string name, disposition;
  } cases[] = {
      {"say \"hi\".csv", R"(attachment; filename="say \"hi\".csv")"},
      {"back\\slash", ""},  // not a dataset name
      {"caf\xC3\xA9.csv", "attachment; filename=\"caf_.csv\"; filename*=UTF-8''caf%C3%A9.csv"},
  };
  for (const auto& c : cases) {
    if (!c.disposition.empty()) write_file(f.data / c.name, "x");
  }
  Served s({{"TORVIK_DATA_DIR", f.data.string()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read off the wire: the client library would decode the percent escapes.
    RawConnection conn(s.serve.port());
    // The name goes through path_part because a raw blank, as in the first case, would split the
    // request line.
    conn.send("GET /api/datasets/" + Served::path_part(c.name) + "/download HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(s.serve.port()) + "\r\nConnection: close\r\n\r\n");
    const std::string head = conn.head();
    // The status code follows "HTTP/1.1 ", which is nine characters long.
    EXPECT_EQ(head.substr(9, 3), c.disposition.empty() ? "400" : "200");
    const auto at = head.find("Content-Disposition: ");
    // "Content-Disposition: " is 21 characters, so the value runs from at + 21 to the end of that
    // line. A reply without the header yields an empty string, which is what the refused name
    // expects.
    EXPECT_EQ(at == std::string::npos ? "" : head.substr(at + 21, head.find("\r\n", at) - at - 21), c.disposition);
  }
}

}  // namespace
}  // namespace torvik::service::datasets::testing
