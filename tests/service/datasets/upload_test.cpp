// The streamed upload through the served program: names, lengths, bodies and what the two
// loaders make of them. Every refusal leaves the import folder as it was.
#include "tests/service/datasets/fixtures.hpp"

#include <regex>

namespace torvik::service::datasets::testing {
namespace {

TEST(DatasetUpload, NamesBodiesAndLoadersAsOneTable) {
  Served s;
  const std::string bars = bar_csv(400);
  const std::string few_bars = bar_csv(299);
  const std::string unparseable = "datetime,open,high,low,close\n\"2024-01-02 00:00:00,1,1,1,1\n";
  struct Case {
    const char* filename;
    std::string body;
    int status;
    std::string detail_or_suffix;  // the refusal's detail, or the stored name after its prefix
    const char* kind = "OHLC";
  };
  const Case cases[] = {
      {"C:\\Users\\me\\EURUSD_M1.csv", bars, 200, "EURUSD_M1.csv"},
      {"a/b/EURUSD_M1.csv", bars, 200, "EURUSD_M1.csv"},
      {"C:EURUSD_M5.csv", bars, 200, "EURUSD_M5.csv"},
      {"prices.CSV", bars, 200, "prices.CSV"},
      {"3f9a0c1b2d_EURUSD_M1.csv", bars, 200, "3f9a0c1b2d_EURUSD_M1.csv"},
      {"EURUSD_ticks.csv", tick_csv(5), 200, "EURUSD_ticks.csv", "ticks"},
      {"prices.txt", bars, 400, "Provide a .csv filename"},
      {"", bars, 400, "Provide a .csv filename"},
      {"data/", bars, 400, "Provide a .csv filename"},
      {"a?b.csv", bars, 400, "Invalid dataset name"},
      {"quote\".csv", bars, 400, "Invalid dataset name"},
      {"pipe|.csv", bars, 400, "Invalid dataset name"},
      {"line\nbreak.csv", bars, 400, "Invalid dataset name"},
      {"drive:in.csv", bars, 400, "Invalid dataset name"},
      {"empty.csv", "", 413, "CSV is empty"},
      // Both loaders refuse: the tick loader's message, not the bar loader's.
      {"few.csv", few_bars, 422, "Tick CSV needs timestamp plus bid/ask (or last price) columns"},
      {"broken.csv", unparseable, 422, "unterminated quoted field on line 2"},
  };
  const std::string long_name = std::string(241, 'n') + ".csv";  // 245 bytes; 256 with the prefix
  const std::string longest = std::string(240, 'n') + ".csv";    // 255 with the prefix
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto before = tree(s.imports());
    const Reply r = s.upload(c.filename, c.body);
    ASSERT_EQ(r.status, c.status) << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body["detail"], c.detail_or_suffix);
      EXPECT_EQ(tree(s.imports()), before);
      continue;
    }
    const std::string stored = r.body["stored_as"];
    EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{10}_" + std::regex_replace(c.detail_or_suffix,
                                                                                       std::regex("\\."), "\\."))))
        << stored;
    EXPECT_EQ(r.body["kind"], c.kind);
    EXPECT_EQ(r.body["dataset"]["kind"], c.kind);
    EXPECT_EQ(r.body["dataset"]["name"], stored);
    EXPECT_EQ(r.body["dataset"]["source"], "user-upload");
    EXPECT_EQ(r.body["validated_rows"], std::string(c.kind) == "ticks" ? 5 : 400);
    EXPECT_EQ(read_file(s.imports() / stored), c.body);
    EXPECT_TRUE(fs::is_empty(s.imports() / ".staging"));
  }
  for (const auto& [name, status] : {std::pair{long_name, 400}, std::pair{longest, 200}}) {
    EXPECT_EQ(s.upload(name, bars).status, status) << name.size();
  }

  // A name that already carries a prefix keeps it as its symbol: one prefix is removed on reading.
  const Reply listing = s.get("/api/datasets");
  bool found = false;
  for (const auto& item : listing.body["items"]) {
    const std::string name = item["name"];
    if (name.size() > 11 && name.substr(11) == "3f9a0c1b2d_EURUSD_M1.csv") {
      found = true;
      EXPECT_EQ(item["symbol"], "3f9a0c1b2d");
      EXPECT_EQ(item["timeframe"], "EURUSD");
      EXPECT_EQ(item["can_delete"], true);
    }
  }
  EXPECT_TRUE(found);
}

TEST(DatasetUpload, DeclaredLengthsAreCheckedBeforeAByteIsRead) {
  Served s;
  const int port = s.serve.port();
  struct Case {
    std::string header;
    int status;
    const char* detail;
    std::string body = "";  // what the server library reads on its own before the handler answers
  };
  const Case cases[] = {
      {"Content-Length: abc\r\n", 400, "Invalid Content-Length header"},
      {"Content-Length: 12abc\r\n", 400, "Invalid Content-Length header", "twelve bytes"},
      {"Content-Length: -1\r\n", 400, "Invalid Content-Length header"},
      {"Content-Length: 524288001\r\n", 413, "CSV exceeds the 500 MB import limit"},
      // Past what any body can be: a framing error of the head, before any route.
      {"Content-Length: 99999999999999999999999\r\n", 400, "Content-Length \"99999999999999999999999\" is too large"},
      {"Content-Length: 10\r\nContent-Length: 11\r\n", 400, "Content-Length values \"10\" and \"11\" differ", "0123456789a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RawConnection conn(port);
    // Only the head is sent: the refusal comes without waiting for a body.
    ASSERT_TRUE(conn.send(upload_head(port, "x.csv", c.header) + c.body));
    const Reply r = conn.reply(10s);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.body["detail"], c.detail);
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_TRUE(tree(s.imports()).empty());
  }
  // The filename is judged before the length.
  {
    RawConnection conn(port);
    conn.send(upload_head(port, "x.txt", "Content-Length: 524288001\r\n"));
    EXPECT_EQ(conn.reply(10s).body["detail"], "Provide a .csv filename");
  }
  // Exactly the cap declared: the server waits for the body; the client leaving removes it.
  {
    RawConnection conn(port);
    conn.send(upload_head(port, "x.csv", "Content-Length: 524288000\r\n") + bar_csv(10));
    EXPECT_EQ(conn.reply(700ms).status, 0);
  }
  for (int i = 0; i < 400 && !tree(s.imports()).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tree(s.imports()).empty());
}

TEST(DatasetUpload, ABodyPastTheCapIsCutOffDeclaredOrNot) {
  Served s;
  const int port = s.serve.port();
  RawConnection conn(port);
  ASSERT_TRUE(conn.send(upload_head(port, "big.csv", "Transfer-Encoding: chunked\r\n")));
  // 500 MiB and one byte in chunks of 1 MiB; the server stops reading once the count passes.
  const std::string chunk(1 << 20, 'x');
  const std::string framed = "100000\r\n" + chunk + "\r\n";
  bool sent = true;
  for (int i = 0; i < 500 && sent; ++i) sent = conn.send(framed);
  if (sent) sent = conn.send("1\r\nx\r\n0\r\n\r\n");
  const Reply r = conn.reply(30s);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body["detail"], "CSV exceeds the 500 MB import limit");
  EXPECT_TRUE(tree(s.imports()).empty());
}

TEST(DatasetUpload, TheBodyIsStagedAsItArrivesAndAClientGoneLeavesNothing) {
  Served s;
  const int port = s.serve.port();
  const std::string body = bar_csv(5000);
  const std::size_t half = body.size() / 2;
  auto staged_bytes = [&] {
    std::uintmax_t n = 0;
    for (const auto& [name, size] : tree(s.imports() / ".staging")) n += size;
    return n;
  };
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  {
    RawConnection conn(port);
    conn.send(upload_head(port, "EURUSD_M1.csv", "Content-Length: " + std::to_string(body.size()) + "\r\n"));
    conn.send(std::string_view(body).substr(0, half));
    // Half the body is on disk while the sender waits, under no dataset name.
    EXPECT_TRUE(wait_for([&] { return staged_bytes() == half; })) << staged_bytes();
    EXPECT_TRUE(s.get("/api/datasets").body["items"].empty());
    conn.send(std::string_view(body).substr(half));
    const Reply r = conn.reply();
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["validated_rows"], 5000);
  }
  const auto kept = tree(s.imports());
  {
    RawConnection conn(port);
    conn.send(upload_head(port, "gone.csv", "Content-Length: " + std::to_string(body.size()) + "\r\n"));
    conn.send(std::string_view(body).substr(0, half));
    EXPECT_TRUE(wait_for([&] { return staged_bytes() == half; }));
    conn.close();
  }
  EXPECT_TRUE(wait_for([&] { return tree(s.imports()) == kept; }));
}

TEST(DatasetUpload, LeftoversOfAnInterruptedUploadAreSweptAtStart) {
  torvik::testing::TempDir root;
  const auto data = root.path() / "data";
  const auto staging = data / "imports" / folder_key("local") / ".staging";
  write_file(staging / "0123456789_EURUSD_M1.csv", bar_csv(10));
  write_file(data / "imports" / folder_key("local") / "kept.csv", bar_csv(400));
  Served s({{"TORVIK_DATA_DIR", data.string()}});
  EXPECT_FALSE(fs::exists(staging / "0123456789_EURUSD_M1.csv"));
  EXPECT_TRUE(fs::exists(data / "imports" / folder_key("local") / "kept.csv"));
}

}  // namespace
}  // namespace torvik::service::datasets::testing
