// The chunked history import through the served routes: the start's parsing, each chunk rule,
// resends, the bar cap, gaps, the assembled dataset, and a failed write that a resend mends.
#include "tests/service/datasets/link_fixture.hpp"

#include <fstream>
#include <thread>

namespace torvik::service::datasets::testing {
namespace {

// Each test builds its own LinkService, links an account, opens a ticket for a symbol and time
// range, and posts numbered chunks of bars; a chunk sent with the closing flag asks for the
// dataset to be built. Progress lives in two tables: one job row per ticket, and one row per
// stored chunk that stays until the job completes. The tests check the replies, those tables and
// the files in the import folder, and write to the database directly where a state would be slow
// or impossible to reach by posts. The clock is set by hand, so expiry and rename failures happen
// on demand.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the rows of all tickets together, so it tells a ticket's own chunks only in a test that
// opens a single ticket. The cast lets the result be compared with unsigned literals.
std::size_t stored_chunks(const LinkService& s) { return static_cast<std::size_t>(s.count("SELECT COUNT(*) AS n FROM mt5_import_chunks")); }

// Accepted ranges come back in one form: a "T" separator, seconds filled in, a zero fraction
// dropped and "Z" written as "+00:00". The offset that was sent is kept and not converted to UTC.
TEST(TerminalImport, TheStartReadsAndNormalisesItsRange) {
  LinkService s;
  const auto link = s.link();
  struct Case {
    const char* start;
    const char* end;
    int status;
    const char* stored_start;  // or the refusal text
    const char* stored_end;
  };
  // Zoned ends are ordered by instant, not by text. 02:00+02:00 is 00:00 UTC, so it precedes
  // 00:00:01Z and is accepted, although its wall clock reads later; against 00:00:00Z it is the
  // same instant, and an empty range is refused. A zoned end cannot be ordered against a naive
  // one, so a mixed pair is refused as well.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", 200, "2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00+00:00"},
      {"2024-01-01 00:00", "2024-01-02 00:00", 200, "2024-01-01T00:00:00", "2024-01-02T00:00:00"},
      {"2024-01-01T00:00:00.250000", "2024-01-02T00:00:00.000", 200, "2024-01-01T00:00:00.250000", "2024-01-02T00:00:00"},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T00:00:01Z", 200, "2024-01-01T02:00:00+02:00", "2024-01-01T00:00:01+00:00"},
      {"2024-01-01T00:00-0530", "2024-01-02T00:00-05:30", 200, "2024-01-01T00:00:00-05:30", "2024-01-02T00:00:00-05:30"},
      {"2024-01-01T00:00:00", "2024-01-01T00:00:00", 422, "Import start must precede end", ""},
      {"2024-01-02T00:00:00", "2024-01-01T00:00:00", 422, "Import start must precede end", ""},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z", 422, "Import start must precede end", ""},
      {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00", 422, "Start and end must both carry a time-zone offset, or neither", ""},
      {"2024-02-30T00:00:00", "2024-03-01T00:00:00", 422, "Start and end must be ISO-8601 timestamps", ""},
      {"2024.01.01 00:00:00", "2024-03-01T00:00:00", 422, "Start and end must be ISO-8601 timestamps", ""},
      {"2024-01-01T24:00:00", "2024-03-01T00:00:00", 422, "Start and end must be ISO-8601 timestamps", ""},
      {"2024-01-01T00:00:00+", "2024-03-01T00:00:00", 422, "Start and end must be ISO-8601 timestamps", ""},
  };
  for (const Case& c : cases) {
    const LinkReply r = s.post("/api/mt5/import/start", {{"account_hash", link.account_hash}, {"symbol", "EURUSD"},
                                                         {"timeframe", "M1"}, {"start_time", c.start}, {"end_time", c.end}});
    ASSERT_EQ(r.status, c.status) << c.start << " / " << c.end << ": " << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.body["start_time"], c.stored_start) << c.start;
      EXPECT_EQ(r.body["end_time"], c.stored_end) << c.end;
      EXPECT_EQ(r.body["ticket"].get<std::string>().size(), 24u);
      // The fixed clock stands one hour before this time, so the reply shows a ticket lifetime of
      // 3600 seconds.
      EXPECT_EQ(r.body["expires_at_utc"], "2024-03-01T13:00:00Z");
    } else {
      EXPECT_EQ(r.detail(), c.stored_start) << c.start << " / " << c.end;
    }
  }
  // Five rows of the table expect 200, and each of those leaves one job row. A sixth row here
  // would mean that a refused range was stored.
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_jobs"), 5);

  // The model: lengths, the timeframe list and the symbol pattern; the account must be linked.
  const Json good = {{"account_hash", link.account_hash}, {"symbol", "EURUSD"}, {"timeframe", "M1"},
                     {"start_time", "2024-01-01T00:00"}, {"end_time", "2024-01-02T00:00"}};
  // One member at a time is spoiled in an otherwise good body, so a refusal can only come from
  // that member. These refusals carry a list as their detail, which tells them from the plain
  // texts of the range checks above, although both answer 422.
  for (const auto& [member, value] : std::vector<std::pair<std::string, Json>>{
           {"start_time", "2024-01-01"}, {"timeframe", "D1"}, {"symbol", "EUR/USD"}, {"symbol", ""}, {"account_hash", "short"}}) {
    Json body = good;
    body[member] = value;
    const LinkReply r = s.post("/api/mt5/import/start", body);
    EXPECT_EQ(r.status, 422) << member << " " << value;
    EXPECT_TRUE(r.body["detail"].is_array()) << member;
  }
  // This hash is well formed at 20 characters, so it passes the model that refused "short" and
  // gets as far as the account look-up.
  Json unknown = good;
  unknown["account_hash"] = "0123456789abcdef0123";
  EXPECT_EQ(s.post("/api/mt5/import/start", unknown).detail(), "No active linked MT5 account matches that account hash");
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_jobs"), 5);
}

TEST(TerminalImport, EachBarIsCheckedBeforeAnythingIsStored) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link, "2024-01-01T00:00:00", "2024-01-01T23:59:59");
  // Builds a variant of the bar at minute 10. Keys are removed before the changes are applied, so
  // a key named in both lists ends up present with its new value; an empty change set alters
  // nothing.
  const auto with = [](const Json& changes, std::initializer_list<const char*> removed = {}) {
    Json bar = bar_at(10);
    for (const char* key : removed) bar.erase(key);
    for (const auto& [k, v] : changes.items()) bar[k] = v;
    return bar;
  };
  struct Case {
    const char* name;
    Json bar;
    int status;
    const char* detail;
  };
  // The refusal text tells which kind of check failed. Values that are absent or do not convert to
  // a number give the first text. "nan" and "-3" do convert, so they are refused as bad values,
  // and an absent or empty time shares that text. A time that is present but cannot be read has
  // its own text, and so has a readable one outside the range. Each limit is tried one second
  // beyond, since both ends belong to the range.
  const Case cases[] = {
      {"no close", with({}, {"close"}), 422, "Each bar needs a timestamp and numeric OHLC values"},
      {"a price as a word", with({{"open", "one"}}), 422, "Each bar needs a timestamp and numeric OHLC values"},
      {"a price as null", with({{"low", nullptr}}), 422, "Each bar needs a timestamp and numeric OHLC values"},
      {"a fractional volume text", with({{"tick_volume", "2.5"}}), 422, "Each bar needs a timestamp and numeric OHLC values"},
      {"a volume as a list", with({{"spread", Json::array({1})}}), 422, "Each bar needs a timestamp and numeric OHLC values"},
      {"neither datetime nor time", with({}, {"datetime"}), 422, "Invalid OHLC values in uploaded chunk"},
      {"an empty time", with({{"datetime", ""}}), 422, "Invalid OHLC values in uploaded chunk"},
      {"a price of nan", with({{"close", "nan"}}), 422, "Invalid OHLC values in uploaded chunk"},
      {"high below open", with({{"high", 1.05}}), 422, "Invalid OHLC values in uploaded chunk"},
      {"low above close", with({{"low", 1.15}, {"close", 1.12}}), 422, "Invalid OHLC values in uploaded chunk"},
      {"a negative spread", with({{"spread", -1}}), 422, "Invalid OHLC values in uploaded chunk"},
      {"a negative real volume", with({{"real_volume", "-3"}}), 422, "Invalid OHLC values in uploaded chunk"},
      {"an unreadable time", with({{"datetime", "yesterday"}}), 422, "Invalid timestamp in imported bar"},
      {"a time as a number", with({{"datetime", 1704067200}}), 422, "Invalid timestamp in imported bar"},
      {"one second before the start", with({{"datetime", "2023-12-31T23:59:59"}}), 422,
       "Imported bar timestamp is outside the requested range"},
      {"one second after the end", with({{"datetime", "2024-01-02 00:00:00"}}), 422,
       "Imported bar timestamp is outside the requested range"},
  };
  for (const Case& c : cases) {
    // A good bar first: the whole chunk is refused with nothing stored.
    const LinkReply r = s.chunk(link, ticket, 0, Json::array({bar_at(1), c.bar}));
    // All cases use index 0 again. That works only while nothing is stored: a kept chunk would
    // make the next, different one a conflict with status 409.
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
    EXPECT_EQ(stored_chunks(s), 0u) << c.name;
  }
  const Json accepted[] = {
      with({{"datetime", "2024-01-01T00:00:00"}}),                         // the start itself
      with({{"datetime", "2024-01-01T23:59:59"}}),                         // the end itself
      with({{"time", "2024-01-01 12:00"}}, {"datetime"}),                  // "time" in place of "datetime"
      with({{"open", 1.1}, {"high", 1.1}, {"low", 1.1}, {"close", 1.1}}),  // a flat bar
      with({{"datetime", "2024.01.01 13:45"}}),
      with({{"datetime", "2024-01-01T13:45:00+02:00"}}),                   // the zone dropped, the wall clock kept
  };
  int index = 0;
  for (const Json& bar : accepted) {
    // Each bar takes a fresh index, because these chunks are stored and a second content under a
    // used index would be refused.
    const LinkReply r = s.chunk(link, ticket, index++, Json::array({bar}));
    EXPECT_EQ(r.status, 200) << bar.dump() << " " << r.body.dump();
  }
}

// In a zoned range the offset of a bar counts, while a naive range ignores it and keeps the wall
// clock. A naive bar is read in the zone of the start: 09:59:59 at +02:00 is 07:59:59 UTC, one
// second too early, although the same text would lie inside a naive range from 08:00.
TEST(TerminalImport, ZonedRangesCompareInstantsAndNaiveBarsTakeTheStartsZone) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link, "2024-01-01T10:00:00+02:00", "2024-01-01T12:00:00+02:00");  // 08:00-10:00 UTC
  struct Case {
    const char* time;
    int status;
  };
  const Case cases[] = {
      {"2024-01-01T10:00:00", 200},        // in the start's zone: 08:00 UTC
      {"2024-01-01T08:00:00Z", 200},       // the same instant
      {"2024-01-01T07:59:59Z", 422},
      {"2024-01-01T10:00:00+00:00", 200},  // 10:00 UTC, the end
      {"2024-01-01T10:00:01+00:00", 422},
      {"2024-01-01T09:59:59", 422},        // 07:59:59 UTC
  };
  int index = 0;
  for (const Case& c : cases) {
    Json bar = bar_at(0);
    bar["datetime"] = c.time;
    // The index also moves on after a refusal and so leaves gaps, which do not matter because this
    // ticket is never closed.
    EXPECT_EQ(s.chunk(link, ticket, index++, Json::array({bar})).status, c.status) << c.time;
  }
}

TEST(TerminalImport, AResentChunkIsHarmlessAndAChangedOneRefused) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link);
  Json numbers = Json::array({bar_at(0), bar_at(1)});
  numbers[1]["close"] = 1.15;
  numbers[1]["volume"] = 12;
  numbers[1].erase("tick_volume");
  numbers[1]["spread"] = 2.9;
  // The same two bars written another way. Number texts equal numbers, 2.9 and 2.0 both give a
  // spread of 2 because the fraction is cut and not rounded, and unknown members are dropped. Both
  // forms normalise to the same content, so the second post must count as a resend.
  Json texts = numbers;
  texts[1]["close"] = "1.15";
  texts[1]["open"] = "1.1";
  texts[1]["volume"] = "12";
  texts[1]["spread"] = 2.0;
  texts[1]["extra"] = "ignored";
  // Index 2 comes first on this ticket, so chunks may arrive in any order. The "resumed" member is
  // false when the post stored the chunk and true when the chunk was already there.
  EXPECT_EQ(s.chunk(link, ticket, 2, numbers).body, Json({{"accepted", true}, {"chunk_index", 2}, {"resumed", false}}));
  EXPECT_EQ(s.chunk(link, ticket, 2, texts).body, Json({{"accepted", true}, {"chunk_index", 2}, {"resumed", true}}));
  Json changed = numbers;
  // 1.11 still lies between the low of 1.0 and the high of 1.2, so the bar is valid by itself and
  // only the difference from the stored chunk can refuse it.
  changed[0]["close"] = 1.11;
  const LinkReply r = s.chunk(link, ticket, 2, changed);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(), "Chunk index was already received with different content");
  const std::string stored = db(s.config().DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT payload_json FROM mt5_import_chunks")[0].text("payload_json");
  });
  // The stored text has fixed members in a fixed order: "volume" has become tick_volume, the
  // absent real_volume is 0 and prices keep a decimal point. The first bar still closes at 1.1, so
  // the refused change did not overwrite it.
  EXPECT_EQ(stored,
            "[{\"datetime\":\"2024-01-01T00:00:00\",\"open\":1.1,\"high\":1.2,\"low\":1.0,\"close\":1.1,\"tick_volume\":7,"
            "\"real_volume\":0,\"spread\":3},{\"datetime\":\"2024-01-01T00:01:00\",\"open\":1.1,\"high\":1.2,\"low\":1.0,"
            "\"close\":1.15,\"tick_volume\":12,\"real_volume\":0,\"spread\":2}]");
}

TEST(TerminalImport, PostsOfOneNewChunkAtOnceStoreItOnce) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link);
  const Json bars = bars_from(0, 200);
  for (int index = 0; index < 4; ++index) {
    std::vector<LinkReply> replies(4);
    std::vector<std::thread> posts;
    // Each thread writes only its own element of a vector that is sized beforehand, so the replies
    // need no lock. All four are joined before they are read and before the index moves on.
    for (auto& r : replies) posts.emplace_back([&] { r = s.chunk(link, ticket, index, bars); });
    for (auto& t : posts) t.join();
    int stored_now = 0;
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, 200) << r.body.dump();
      // The default of true counts a reply without the member as a resend, so only an explicit
      // false adds to the sum. Exactly one of the four posts may have stored the chunk.
      stored_now += r.body.value("resumed", true) ? 0 : 1;
    }
    EXPECT_EQ(stored_now, 1) << index;
  }
  EXPECT_EQ(stored_chunks(s), 4u);
}

TEST(TerminalImport, TheChunkPastTheBarCapIsNotKept) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link);
  // 249 stored chunks of 1000 bars of one text each, as earlier posts would have left them (bars
  // under many indices count each time they are stored); the transfer itself is the benchmark's.
  const Json thousand = bars_from(0, 1000);
  std::vector<TerminalBar> canonical;
  // The range must match that of the ticket, because normalising a bar also checks its time. The
  // thousand bars run from 00:00 to 16:39 and fit inside the day.
  const BarRange range{*parse_range_time("2024-01-01T00:00:00"), *parse_range_time("2024-01-01T23:59:59")};
  for (const Json& bar : thousand) canonical.push_back(normalise_bar(bar, range));
  const std::string text = canonical_chunk_text(canonical);
  db(s.config().DB_PATH, [&](DatabaseConnection& c) {
    for (int i = 0; i < 249; ++i) {
      // The row has to be what a post would have written: the hash of the ticket instead of the
      // ticket, the index, the hash of the canonical text, and the text. With 249 x 1000 bars in
      // place, the next thousand reaches 250,000 exactly and is still accepted; one bar more is
      // refused.
      c.execute("INSERT INTO mt5_import_chunks VALUES (?,?,?,?)", {token_hash(ticket), i, sha256_hex(text), text});
    }
  });
  ASSERT_EQ(s.chunk(link, ticket, 249, thousand).status, 200);  // exactly 250,000
  const LinkReply over = s.chunk(link, ticket, 250, Json::array({bar_at(5)}));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.detail(), "Selected MT5 transfer exceeds 250,000 OHLC bars");
  EXPECT_EQ(stored_chunks(s), 250u);
  // Sending the stored chunk 249 again adds no bars, so a full ticket can still be closed. The
  // 250,000 stored bars share 1000 distinct times, and one row is written for each.
  const LinkReply last = s.chunk(link, ticket, 249, thousand, true);
  ASSERT_EQ(last.status, 200) << last.body.dump();
  EXPECT_EQ(last.body["rows"], 1000);
}

TEST(TerminalImport, GapsMustBeFilledBeforeTheLastChunk) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link);
  ASSERT_EQ(s.chunk(link, ticket, 0, bars_from(0, 2)).status, 200);
  ASSERT_EQ(s.chunk(link, ticket, 2, bars_from(4, 2)).status, 200);
  // Index 1 is missing below the closing index 3. The closing chunk is refused without being kept,
  // which is why the count stays at 2 and index 3 has to be posted again later.
  const LinkReply gap = s.chunk(link, ticket, 3, bars_from(6, 2), true);
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.detail(), "Chunk sequence has gaps; resend missing chunks before marking complete");
  EXPECT_EQ(stored_chunks(s), 2u);
  ASSERT_EQ(s.chunk(link, ticket, 1, bars_from(2, 2)).status, 200);
  // The last chunk need not carry the greatest index.
  ASSERT_EQ(s.chunk(link, ticket, 3, bars_from(6, 2)).status, 200);
  // A resend of a stored chunk may carry the closing flag. Indexes 0 to 3 are now complete, with
  // two bars each, which gives 8 rows.
  const LinkReply done = s.chunk(link, ticket, 1, bars_from(2, 2), true);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["rows"], 8);
}

TEST(TerminalImport, TheLastChunkWritesTheDatasetAndClosesTheTicket) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link, "2024-01-01T00:00:00Z", "2024-01-01T23:59:59Z");
  const std::string hash = token_hash(ticket);
  // The bars arrive out of order, within a chunk and across chunks. Four bars are posted and three
  // rows result: the bar at 00:02 occurs in both chunks, and the one from the higher index wins,
  // so the file shows an open of 1.1 and not 1.15.
  Json first = Json::array({bar_at(2), bar_at(0)});
  first[0]["open"] = 1.15;  // replaced by chunk 1's bar of the same text
  Json second = Json::array({bar_at(2, 1.05), bar_at(1, 1.2)});
  second[0]["open"] = 1.1;
  second[0]["high"] = 2034.0;
  second[1]["datetime"] = "2024-01-01 00:00:00";  // the same instant as bar 0, another text: both kept
  second[1]["real_volume"] = 1e3;
  ASSERT_EQ(s.chunk(link, ticket, 0, first).status, 200);
  const LinkReply done = s.chunk(link, ticket, 1, second, true);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  const std::string name = "EURUSD_M1_MT5_" + hash.substr(0, 10) + ".csv";
  EXPECT_EQ(done.body["dataset"], name);
  EXPECT_EQ(done.body["rows"], 3);
  // Rows are matched by the text of their time. The two texts for midnight both stay, and the one
  // with a space comes first because a space sorts before "T", although it was posted later.
  // Prices keep a decimal point, as in 2034.0, while the volume 1e3 is written as the integer
  // 1000.
  EXPECT_EQ(file_text(s.imports() / name),
            "datetime,open,high,low,close,tick_volume,real_volume,spread\n"
            "2024-01-01 00:00:00,1.1,1.2,1.0,1.2,7,1000,3\n"
            "2024-01-01T00:00:00,1.1,1.2,1.0,1.1,7,0,3\n"
            "2024-01-01T00:02:00,1.1,2034.0,1.0,1.05,7,0,3\n");
  // The sidecar is compared byte for byte, including its member order and the absence of a final
  // newline. It names the ticket by 12 digits of its hash, the file names by 10; the ticket itself
  // appears in neither.
  const std::string sidecar = "{\n"
                              "  \"source\": \"MT5 CopyRates; user-requested import\",\n"
                              "  \"symbol\": \"EURUSD\",\n"
                              "  \"timeframe\": \"M1\",\n"
                              "  \"start_time\": \"2024-01-01T00:00:00+00:00\",\n"
                              "  \"end_time\": \"2024-01-01T23:59:59+00:00\",\n"
                              "  \"timezone\": \"broker server time; timezone/DST unverified\",\n"
                              "  \"volume_type\": \"tick_volume and real_volume columns retained as separate fields\",\n"
                              "  \"rows\": 3,\n"
                              "  \"ticket\": \"" + hash.substr(0, 12) + "\"\n}";
  EXPECT_EQ(file_text(s.imports() / ("EURUSD_M1_MT5_" + hash.substr(0, 10) + ".metadata.json")), sidecar);
  EXPECT_EQ(done.body["metadata"], Json::parse(sidecar));
  // The chunk rows went with the completion; the job row stays and refuses the ticket.
  EXPECT_EQ(stored_chunks(s), 0u);
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_jobs WHERE status='complete'"), 1);
  // After completion even an identical resend of the last chunk gets 404, so resending is harmless
  // only while the job is pending. The chunk rows it would be compared with are gone.
  for (const LinkReply& r : {s.get("/api/mt5/import/config?ticket=" + ticket, link.token),
                             s.chunk(link, ticket, 1, second, true), s.chunk(link, ticket, 2, second)}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.detail(), "Import ticket is invalid, expired or already complete");
  }
  EXPECT_FALSE(fs::exists(s.imports() / ".staging") && !fs::is_empty(s.imports() / ".staging"));
}

TEST(TerminalImport, ATicketIsFoundOnlyForItsLinkWhilePendingAndUnexpired) {
  LinkService s;
  const auto link = s.link();
  const auto sibling = s.link();  // the same user and account, another link
  const std::string ticket = s.ticket(sibling);  // bound to the newest link of the account
  const auto refused = [&](const LinkReply& r) {
    return r.status == 404 && r.detail() == "Import ticket is invalid, expired or already complete";
  };
  EXPECT_TRUE(refused(s.get("/api/mt5/import/config?ticket=" + ticket, link.token)));
  EXPECT_TRUE(refused(s.chunk(link, ticket, 0, bars_from(0, 1))));
  const LinkReply config = s.get("/api/mt5/import/config?ticket=" + ticket, sibling.token);
  EXPECT_EQ(config.body, Json({{"symbol", "EURUSD"}, {"timeframe", "M1"}, {"start_time", "2024-01-01T00:00:00"},
                               {"end_time", "2024-01-01T23:59:59"}, {"expires_at", "2024-03-01T13:00:00Z"}}));
  ASSERT_EQ(s.chunk(sibling, ticket, 0, bars_from(0, 1)).status, 200);
  s.clock->set_now(kFixedNow + 3600);  // the expiry second still holds
  EXPECT_EQ(s.chunk(sibling, ticket, 1, bars_from(1, 1)).status, 200);
  s.clock->set_now(kFixedNow + 3601);
  EXPECT_TRUE(refused(s.chunk(sibling, ticket, 2, bars_from(2, 1), true)));
  EXPECT_TRUE(refused(s.get("/api/mt5/import/config?ticket=" + ticket, sibling.token)));
  // A revoked link is refused before its ticket is looked at.
  s.clock->set_now(kFixedNow);
  // With the clock set back, the ticket is within its hour again, so the 401 can only come from
  // the revoked link. An expired ticket would answer 404.
  s.del("/api/mt5/link");
  const LinkReply revoked = s.chunk(sibling, ticket, 2, bars_from(2, 1), true);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.detail(), "MT5 link is revoked or unknown");
}

TEST(TerminalImport, AFailedWriteLeavesTheJobPendingUntilTheLastChunkIsResent) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link);
  const std::string name = "EURUSD_M1_MT5_" + token_hash(ticket).substr(0, 10);
  ASSERT_EQ(s.chunk(link, ticket, 0, bars_from(0, 3)).status, 200);
  // The sidecar's rename fails: the CSV is in place, the job stays pending with its chunks.
  s.clock->set_before_rename([](const fs::path& staged) {
    // Only the sidecar's staged name triggers the failure. The CSV is renamed before it, so the
    // first attempt leaves the CSV without its metadata.
    if (staged.filename().string().find(".metadata.json") != std::string::npos) throw std::runtime_error("disk full");
  });
  const LinkReply failed = s.chunk(link, ticket, 1, bars_from(3, 3), true);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.detail(), "The dataset file could not be written; send the last chunk again: disk full");
  EXPECT_FALSE(fs::exists(s.imports() / (name + ".metadata.json")));
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_jobs WHERE status='pending'"), 1);
  // Unlike the closing chunk refused for a gap, this one is kept although the job could not
  // finish. The retries below are therefore resends of index 1.
  EXPECT_EQ(stored_chunks(s), 2u);
  // A folder in the CSV's place fails the first rename: no file under the name.
  s.clock->set_before_rename({});
  fs::remove(s.imports() / (name + ".csv"));
  // A file cannot be renamed over a folder, so this blocks the CSV itself. The CSV left by the
  // first attempt had to be removed to free the name.
  fs::create_directories(s.imports() / (name + ".csv") / "blocker");
  EXPECT_EQ(s.chunk(link, ticket, 1, bars_from(3, 3), true).status, 500);
  EXPECT_TRUE(fs::is_directory(s.imports() / (name + ".csv")));
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_jobs WHERE status='pending'"), 1);
  // Any staged file still present is reported by name. The iterator throws if the staging folder
  // does not exist, so the test also relies on the folder remaining.
  for (const auto& entry : fs::directory_iterator(s.imports() / ".staging")) ADD_FAILURE() << "left over: " << entry.path();
  // Once the folder is gone the resent last chunk rebuilds both files.
  fs::remove_all(s.imports() / (name + ".csv"));
  const LinkReply done = s.chunk(link, ticket, 1, bars_from(3, 3), true);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["rows"], 6);
  EXPECT_TRUE(fs::is_regular_file(s.imports() / (name + ".csv")));
  EXPECT_TRUE(fs::is_regular_file(s.imports() / (name + ".metadata.json")));
}

TEST(TerminalImport, TheCompletedFileIsAOneMinuteDatasetOfTheUser) {
  LinkService s;
  const auto link = s.link();
  const std::string ticket = s.ticket(link);
  // The two chunks hold 1000 + 400 consecutive minutes from midnight. The last bar is at 23:19,
  // still inside the range of the ticket.
  ASSERT_EQ(s.chunk(link, ticket, 0, bars_from(0, 1000)).status, 200);
  const LinkReply done = s.chunk(link, ticket, 1, bars_from(1000, 400), true);
  ASSERT_EQ(done.status, 200);
  const std::string name = done.body["dataset"];
  const LinkReply list = s.get("/api/datasets");
  ASSERT_EQ(list.status, 200);
  // Stays null when no item carries the name, and the assertion after the loop then prints the
  // whole list.
  Json item;
  for (const Json& i : list.body["items"]) {
    if (i["name"] == name) item = i;
  }
  ASSERT_TRUE(item.is_object()) << list.body.dump();
  EXPECT_EQ(item["symbol"], "EURUSD");
  EXPECT_EQ(item["timeframe"], "M1");
  EXPECT_EQ(item["kind"], "OHLC");
  const LinkReply preview = s.get("/api/datasets/" + name + "/preview");
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.body["info"]["rows"], 1400);
  EXPECT_EQ(preview.body["info"]["timeframe"], "M1");
  // The preview returns just 12 rows, while the row count in its info covers the whole file.
  EXPECT_EQ(preview.body["rows"].size(), 12u);
}

TEST(TerminalImport, StartingTheServiceSweepsTheChunksOfExpiredTickets) {
  LinkService s;
  const auto link = s.link();
  const std::string expired = s.ticket(link), pending = s.ticket(link);
  ASSERT_EQ(s.chunk(link, expired, 0, bars_from(0, 2)).status, 200);
  ASSERT_EQ(s.chunk(link, pending, 0, bars_from(0, 2)).status, 200);
  // The expiry times are set far in the past and far in the future, so the outcome does not depend
  // on the clock that the second load uses. They must be written before that load, since the sweep
  // runs while the service starts.
  db(s.config().DB_PATH, [&](DatabaseConnection& c) {
    c.execute("UPDATE mt5_import_jobs SET expires_at='2000-01-01T00:00:00Z' WHERE ticket_hash=?", {token_hash(expired)});
    c.execute("UPDATE mt5_import_jobs SET expires_at='2999-01-01T00:00:00Z' WHERE ticket_hash=?", {token_hash(pending)});
  });
  // A second load of the same database, as at the next start.
  std::ostringstream warnings;
  Environment env = {{"SESSION_SECRET", "a test secret"},
                     {"TORVIK_DB_PATH", s.config().DB_PATH.string()},
                     {"TORVIK_DATA_DIR", s.config().DATA_DIR.string()}};
  auto again = web::load_service(env, s.dir.path() / "bin", warnings,
                                 {install_datasets, install_terminal_link, web::testing::unbuilt_as_501});
  // The sweep removes only the chunks of the expired ticket. Both job rows stay, and the pending
  // ticket keeps its chunk, so its import can go on after a restart.
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_chunks WHERE ticket_hash='" + token_hash(expired) + "'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_chunks WHERE ticket_hash='" + token_hash(pending) + "'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_import_jobs"), 2);
}

}  // namespace
}  // namespace torvik::service::datasets::testing
