// Imported MQL5 and Pine Script sources through the served program: names and extensions,
// refusals in their order storing nothing, the stored text's limits, the archive count, the Pine
// Script edit and download, and the desktop forwarding of the four routes.
#include "service/library/imported_sources.hpp"
#include "service/library/install.hpp"
#include "service/library/mql5_import.hpp"
#include "service/library/pinescript_import.hpp"
#include "service/library/records.hpp"
#include "tests/service/library/fake_link.hpp"
#include "tests/service/library/served.hpp"
#include "tests/service/web/served.hpp"

#include <cstdlib>

namespace torvik::library::testing {
namespace {

// Sends sources to the import routes and compares three things: the reply, the analysis the
// reviewer gives when called directly, and the row read back from the database. An import's id
// then leads to the edit and download routes, where rows of other kinds and other owners are put
// beside it to be refused. The size tests build sources whose stored record has an exact length.
// The last test swaps the link for a FakeLink and checks what is sent instead of what is stored.
constexpr const char* kMql5Route = "/api/strategies/import-mql5";
constexpr const char* kPineRoute = "/api/strategies/import-pinescript";
constexpr const char* kMql5Extension = "Choose an MQL5 Expert Advisor source file with the .mq5 extension.";
constexpr const char* kPineExtension = "Choose a Pine Script source file with the .pine or .txt extension.";
constexpr const char* kMql5TooLarge = "MQL5 source and review record exceed the portfolio size limit.";
constexpr const char* kPineTooLarge = "Pine Script source and review record exceed the portfolio size limit.";
constexpr const char* kNotEditable = "Only an imported Pine Script source can be edited here.";
constexpr const char* kNotDownloadable = "This archived strategy does not contain editable Pine Script source.";

// Both samples end in a newline so that source_of_stored_size can append a comment line of its
// own.
const std::string kEa =
    "input double Lots = 0.10;\n"
    "void OnTick()\n"
    "{\n"
    "   double ma = iMA(_Symbol, PERIOD_CURRENT, 20, 0, MODE_SMA, PRICE_CLOSE);\n"
    "}\n";
const std::string kPine =
    "//@version=6\n"
    "strategy(\"Cross\", overlay=true)\n"
    "if ta.crossover(close, ta.sma(close, 20))\n"
    "    strategy.entry(\"L\", strategy.long)\n"
    "plot(close)\n";

Json import_body(const std::string& filename, const std::string& source) {
  Json body = Json::object();
  body["filename"] = filename;
  body["source"] = source;
  return body;
}

// count is in pieces, not bytes: repeat("é", 100) is 100 characters and 200 bytes, a difference
// the name and size cases below rest on.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

bool is_pine(const std::string& route) { return route == kPineRoute; }

Json review_of(const std::string& route, const std::string& filename, const std::string& source) {
  return is_pine(route) ? analyze_pinescript_source(filename, source) : analyze_mql5_source(filename, source);
}

// A source for `route` and `filename` whose stored record is exactly `bytes` bytes long: the
// small source above and a last comment line of backslashes (two bytes each once stored), with
// one "x" where the count is odd.
std::string source_of_stored_size(const std::string& route, const std::string& filename, std::size_t bytes) {
  // Builds the record as the route stores it, the same members in the same order, and measures it
  // with the library's own stored_text. A member added to the stored record has to be added here
  // as well, or the sizes drift apart.
  const auto stored_size = [&](const std::string& source) {
    Json record = Json::object();
    record["type"] = is_pine(route) ? "external_pinescript" : "external_mql5";
    record["source"] = source;
    record["analysis"] = review_of(route, filename, source);
    record["research_compatible"] = false;
    return static_cast<long long>(stored_text(record).size());
  };
  const std::string base = (is_pine(route) ? kPine : kEa) + "// café ";
  long long backslashes = 0;
  // The length is searched for because the analysis is stored too and may change with the source.
  // Half the missing bytes become backslashes at once: 101 bytes short adds 50 backslashes, and
  // the x of the same attempt supplies the last byte. With one byte missing the half is 0, so the
  // count moves up by one, comes back in the next attempt, and then the x fits.
  for (int attempt = 0; attempt < 50; ++attempt) {
    for (const char* odd : {"", "x"}) {
      // bytes has to be larger than the record of the bare base: a negative backslash count would
      // turn into a huge size in the cast.
      const std::string source = base + std::string(static_cast<std::size_t>(backslashes), '\\') + odd;
      const long long size = stored_size(source);
      if (size == static_cast<long long>(bytes)) return source;
      if (*odd == '\0') {
        const long long step = (static_cast<long long>(bytes) - size) / 2;
        backslashes += step != 0 ? step : (size < static_cast<long long>(bytes) ? 1 : -1);
      }
    }
  }
  ADD_FAILURE() << "no source of " << bytes << " stored bytes";
  return {};
}

std::string stored_payload(const Served& s, const std::string& id) {
  return service::db(s.db_path(), [&](service::DatabaseConnection& c) {
    auto rows = c.execute("SELECT payload_json FROM strategies WHERE id=?", {id});
    return rows.empty() ? std::string() : rows[0].text("payload_json");
  });
}

TEST(ImportedSources, ImportsAcceptTheirExtensionsAndNameTheRecordByTheFileName) {
  Served s;
  struct Case {
    const char* route;
    std::string filename;
    std::string name;  // the record name, or the refusal's detail
    int status = 200;
  };
  const std::string e100 = repeat("é", 100);
  // The name is what follows the last slash, backslash or drive prefix, as in C:Drive
  // relative.mQ5. MQL5 keeps its extension and Pine Script drops the last one, so a.b.Txt becomes
  // a.b. The cut at 100 counts characters: 150 é leave 100 é, which are 200 bytes. A bare .mq5 has
  // no name before the dot and is refused.
  const Case cases[] = {
      {kMql5Route, "EA.MQ5", "EA.MQ5"},
      {kMql5Route, "ea.mq5", "ea.mq5"},
      {kMql5Route, "C:\\strategies\\Breakout.mq5", "Breakout.mq5"},
      {kMql5Route, "C:Drive relative.mQ5", "Drive relative.mQ5"},
      {kMql5Route, "up/down\\mixed.mq5", "mixed.mq5"},
      {kMql5Route, std::string(150, 'a') + ".mq5", std::string(100, 'a')},  // the cut drops the extension
      {kMql5Route, "ea.mq4", kMql5Extension, 422},
      {kMql5Route, "ea.mq5.txt", kMql5Extension, 422},
      {kMql5Route, ".mq5", kMql5Extension, 422},
      {kMql5Route, "folder.mq5/ea", kMql5Extension, 422},
      {kMql5Route, "ea.", kMql5Extension, 422},
      {kPineRoute, "folder/My Strategy.PINE", "My Strategy"},
      {kPineRoute, "notes.txt", "notes"},
      {kPineRoute, "D:\\x\\a.b.Txt", "a.b"},
      {kPineRoute, repeat("é", 150) + ".pine", e100},
      {kPineRoute, "ea.mq5", kPineExtension, 422},
      {kPineRoute, ".pine", kPineExtension, 422},
      {kPineRoute, "script.pine.bak", kPineExtension, 422},
      {kPineRoute, "pine", kPineExtension, 422},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    const std::string source = is_pine(c.route) ? kPine : kEa;
    const Reply r = s.post_json(c.route, import_body(c.filename, source));
    ASSERT_EQ(r.status, c.status) << c.filename << " " << r.text.substr(0, 300);
    if (c.status != 200) {
      EXPECT_EQ(r.text, (Json{{"detail", c.name}}.dump())) << c.filename;
      continue;
    }
    ++stored;
    EXPECT_EQ(keys(r.body), (std::vector<std::string>{"id", "name", "analysis"}));
    EXPECT_EQ(r.body["name"], c.name) << c.filename;
    EXPECT_EQ(r.body["analysis"], review_of(c.route, c.filename, source)) << c.filename;
    const Json record = json::parse(stored_payload(s, r.body["id"]));
    EXPECT_EQ(keys(record), (std::vector<std::string>{"type", "source", "analysis", "research_compatible"}));
    EXPECT_EQ(record["type"], is_pine(c.route) ? "external_pinescript" : "external_mql5");
    EXPECT_EQ(record["source"], source);
    EXPECT_EQ(record["analysis"], r.body["analysis"]);
    EXPECT_EQ(record["research_compatible"], false);
  }
  // The list shows each import with its record as stored, created and updated at once.
  const Reply list = s.get("/api/strategies");
  // Has to hold before the loop, which would pass on an empty list without checking a thing.
  ASSERT_EQ(list.body["items"].size(), stored);
  for (const Json& item : list.body["items"]) {
    EXPECT_EQ(item["created_at"], item["updated_at"]);
    EXPECT_EQ(item["strategy"]["research_compatible"], false);
  }
}

TEST(ImportedSources, RefusalsComeInTheirOrderAndStoreNothing) {
  Served s;
  // Whitespace passes the request model, which stops "" with field errors, and is then called
  // empty by the reviewer.
  const std::string blank = " \n\t\r\n";
  // Newlines double when stored, since JSON writes each one as a backslash and an n. These 40,015
  // bytes pass the 48 KB source limit, but their record is too large; the Pine Script lines do the
  // same with 200,000 newlines.
  const std::string ea_lines = "void OnTick(){}" + std::string(40'000, '\n');  // 40 KB, 80 KB once stored
  const std::string pine_lines = "//@version=6\nstrategy(\"x\")" + std::string(200'000, '\n');
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string detail;  // empty: the request model's field errors
  };
  // Some rows break two rules at once so that the text shows which came first: ea.mq4 with
  // ea_lines is refused for its extension, the NUL source for its content, neither for size. The
  // models count characters and the reviewers bytes: 49,152 é pass the model and fail the reviewer
  // at 98,304 bytes, while 49,153 plain letters stop at the model.
  const Case cases[] = {
      // The extension first, then the reviewer, then the stored size.
      {kMql5Route, import_body("ea.mq4", blank).dump(), 422, kMql5Extension},
      {kMql5Route, import_body("ea.mq4", ea_lines).dump(), 422, kMql5Extension},
      {kMql5Route, import_body("ea.mq5", blank).dump(), 422, "The MQL5 source file is empty."},
      {kMql5Route, import_body("ea.mq5", std::string("void OnTick(){}") + '\0' + ea_lines).dump(), 422,
       "The file is not plain-text MQL5 source."},
      {kMql5Route, import_body("ea.mq5", repeat("é", 49'152)).dump(), 422, "The MQL5 source exceeds the 48 KB import limit."},
      {kMql5Route, import_body("ea.mq5", ea_lines).dump(), 413, kMql5TooLarge},
      {kPineRoute, import_body("s.mq5", blank).dump(), 422, kPineExtension},
      {kPineRoute, import_body("s.pine", blank).dump(), 422, "The Pine Script source file is empty."},
      {kPineRoute, import_body("s.pine", repeat("é", 262'144)).dump(), 422,
       "The Pine Script source exceeds the 256 KB import limit."},
      // The same source with every character escaped: 1.5 MB of JSON still reaches the reviewer.
      {kPineRoute, R"({"filename": "s.pine", "source": ")" + repeat("\\u00e9", 262'144) + "\"}", 422,
       "The Pine Script source exceeds the 256 KB import limit."},
      {kPineRoute, import_body("s.txt", pine_lines).dump(), 413, kPineTooLarge},
      // The request models.
      {kMql5Route, import_body("", kEa).dump(), 422, ""},
      {kMql5Route, import_body(std::string(177, 'a') + ".mq5", kEa).dump(), 422, ""},
      {kMql5Route, import_body("ea.mq5", std::string(49'153, 'a')).dump(), 422, ""},
      {kMql5Route, import_body("ea.mq5", "").dump(), 422, ""},
      {kMql5Route, R"({"filename": "ea.mq5"})", 422, ""},
      {kPineRoute, import_body("s.pine", std::string(262'145, 'a')).dump(), 422, ""},
      {kPineRoute, R"({"source": "x"})", 422, ""},
  };
  for (const auto& c : cases) {
    // Posted as raw text, since the row of escaped é has to arrive in its form of six bytes per
    // character.
    const Reply r = s.post(c.route, c.body);
    const std::string label = std::string(c.route) + " " + c.body.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << label << " " << r.text.substr(0, 300);
    if (c.detail.empty()) {
      EXPECT_TRUE(r.body["detail"].is_array()) << label << " " << r.text.substr(0, 300);
    } else {
      EXPECT_EQ(r.body["detail"], c.detail) << label;
    }
  }
  EXPECT_EQ(s.count("strategies"), 0);
}

TEST(ImportedSources, TheStoredTextIsAcceptedUpToItsLimitInUtf8Bytes) {
  Served s;
  struct Case {
    const char* route;
    const char* filename;
    std::size_t limit;
    const char* too_large;
  };
  const Case cases[] = {{kMql5Route, "Sized.mq5", kMql5RecordBytes, kMql5TooLarge},
                        {kPineRoute, "Sized.pine", kPineRecordBytes, kPineTooLarge}};
  for (const auto& c : cases) {
    const Reply exact = s.post_json(c.route, import_body(c.filename, source_of_stored_size(c.route, c.filename, c.limit)));
    ASSERT_EQ(exact.status, 200) << c.filename << " " << exact.text.substr(0, 300);
    // Also proves the helper's record against the real one: if the two differed in size, the
    // boundary tested would not be the limit.
    EXPECT_EQ(stored_payload(s, exact.body["id"]).size(), c.limit);
    const Reply over =
        s.post_json(c.route, import_body(c.filename, source_of_stored_size(c.route, c.filename, c.limit + 1)));
    EXPECT_EQ(over.status, 413) << c.filename;
    EXPECT_EQ(over.body["detail"], c.too_large);
  }
  EXPECT_EQ(s.count("strategies"), 2);
}

TEST(ImportedSources, ImportsPassTheArchiveCountAndRaiseIt) {
  Served s;
  service::db(s.db_path(), [&](service::DatabaseConnection& c) {
    for (int i = 0; i < 1000; ++i) {
      c.execute("INSERT INTO strategies (id, owner_email, name, payload_json, created_at, updated_at) VALUES (?,?,?,?,?,?)",
                {"seed" + std::to_string(i), std::string("local"), std::string("n"), json::dumps(record("r")),
                 std::string("2026-01-01T00:00:00Z"), std::string("2026-01-01T00:00:00Z")});
    }
  });
  // Imports go through at 1,000 rows although a plain archive is then refused; the final 1,002
  // shows that both were stored beside the seeded rows.
  EXPECT_EQ(s.post_json(kMql5Route, import_body("ea.mq5", kEa)).status, 200);
  EXPECT_EQ(s.post_json(kPineRoute, import_body("s.pine", kPine)).status, 200);
  const Reply archive = s.post_json("/api/strategies", Json{{"name", "x"}, {"payload", record("r")}});
  EXPECT_EQ(archive.status, 403);
  EXPECT_EQ(archive.body["detail"], "Strategy archive limit reached (1000)");
  EXPECT_EQ(s.count("strategies"), 1002);
}

struct Row {
  std::string name, payload, created_at, updated_at;
  bool operator==(const Row&) const = default;
};

// A missing row gives an empty Row, and two of those compare equal, so a before-and-after check
// needs ids that exist.
Row row_of(const Served& s, const std::string& id) {
  return service::db(s.db_path(), [&](service::DatabaseConnection& c) {
    auto rows = c.execute("SELECT name, payload_json, created_at, updated_at FROM strategies WHERE id=?", {id});
    if (rows.empty()) return Row{};
    return Row{rows[0].text("name"), rows[0].text("payload_json"), rows[0].text("created_at"), rows[0].text("updated_at")};
  });
}

TEST(ImportedSources, APineScriptEditReviewsAgainAndKeepsTheRecordsIdentity) {
  Served s;
  const std::string pine = s.post_json(kPineRoute, import_body("C:\\tv\\Gold Cross.pine", kPine)).body["id"];
  const std::string ea = s.post_json(kMql5Route, import_body("ea.mq5", kEa)).body["id"];
  const std::string research = s.archive(record("r"));
  const std::string theirs = "0123456789abcdef0123456789abcdef";
  s.seed_strategy(theirs, Json{{"type", "external_pinescript"}, {"source", kPine}}, "someone@example.com");
  // Without a WHERE this puts the four rows at one past time, so the edit's new updated_at is
  // later even when the whole test runs within a single second.
  s.sql("UPDATE strategies SET created_at=?, updated_at=?",
        {std::string("2026-01-01T00:00:00Z"), std::string("2026-01-01T00:00:00Z")});
  // The record to be edited must not lead the list beforehand, or its place at the top after the
  // edit would prove nothing.
  ASSERT_NE(s.get("/api/strategies").body["items"][0]["id"], pine);

  // The CRLF among plain line feeds and the ü have to be stored as they came, and the script's new
  // title must not replace the record's name.
  const std::string edited = "//@version=5\nindicator(\"Edited ü\")\r\nplot(close)\n";
  const Reply r = s.put_json("/api/strategies/" + pine + "/pinescript", Json{{"source", edited}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(keys(r.body), (std::vector<std::string>{"id", "name", "analysis"}));
  EXPECT_EQ(r.body["id"], pine);
  EXPECT_EQ(r.body["name"], "Gold Cross");
  // The stored record has no file name member, so the expected analysis uses the record's name
  // with .pine added; the folder from the import is gone.
  EXPECT_EQ(r.body["analysis"], analyze_pinescript_source("Gold Cross.pine", edited));

  const Row after = row_of(s, pine);
  EXPECT_EQ(after.name, "Gold Cross");
  EXPECT_EQ(after.created_at, "2026-01-01T00:00:00Z");
  EXPECT_GT(after.updated_at, after.created_at);
  const Json stored = json::parse(after.payload);
  EXPECT_EQ(keys(stored), (std::vector<std::string>{"type", "source", "analysis", "research_compatible"}));
  EXPECT_EQ(stored["type"], "external_pinescript");
  EXPECT_EQ(stored["source"], edited);
  EXPECT_EQ(stored["analysis"], r.body["analysis"]);
  EXPECT_EQ(stored["research_compatible"], false);
  EXPECT_EQ(s.get("/api/strategies").body["items"][0]["id"], pine);

  // Refused edits change no row.
  struct Case {
    std::string id;
    Json body;
    int status;
    std::string detail;  // empty: the request model's field errors
  };
  // The first four rows fail on the source, the others on the record. Another owner's script gets
  // the same 404 as the malformed id abc, while the caller's own records of another kind get 422.
  const Case cases[] = {
      {pine, Json{{"source", " \n "}}, 422, "The Pine Script source file is empty."},
      {pine, Json{{"source", "//@version=6\nstrategy(\"x\")" + std::string(200'000, '\n')}}, 413, kPineTooLarge},
      {pine, Json{{"source", ""}}, 422, ""},
      {pine, Json::object(), 422, ""},
      {ea, Json{{"source", kPine}}, 422, kNotEditable},
      {research, Json{{"source", kPine}}, 422, kNotEditable},
      {theirs, Json{{"source", kPine}}, 404, kPineNotFoundText},
      {"abc", Json{{"source", kPine}}, 404, kPineNotFoundText},
  };
  // Taken after the successful edit, the state the refusals must keep. The other owner's row is
  // included because a write that ignored the owner would land there.
  const Row rows_before[] = {row_of(s, pine), row_of(s, ea), row_of(s, research), row_of(s, theirs)};
  for (const auto& c : cases) {
    const Reply refused = s.put_json("/api/strategies/" + c.id + "/pinescript", c.body);
    EXPECT_EQ(refused.status, c.status) << c.id << " " << refused.text.substr(0, 200);
    if (c.detail.empty()) {
      EXPECT_TRUE(refused.body["detail"].is_array()) << refused.text.substr(0, 200);
    } else {
      EXPECT_EQ(refused.body["detail"], c.detail) << c.id;
    }
  }
  const Row rows_after[] = {row_of(s, pine), row_of(s, ea), row_of(s, research), row_of(s, theirs)};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows_after[i], rows_before[i]) << i;
}

TEST(ImportedSources, APineScriptDownloadsByteForByteUnderItsSafeName) {
  Served s;
  // CRLF, a tab, non-ASCII letters and a blank last line are what a text conversion would alter,
  // so they show that import, storage and download leave the bytes alone.
  const std::string source = "//@version=6\r\nstrategy(\"Ünïcode ✓\")\r\n\tplot(close) // tab\n\n";
  const Reply imported = s.post_json(kPineRoute, import_body("My Strategy 2.pine", source));
  ASSERT_EQ(imported.status, 200) << imported.text;
  const Reply d = s.get("/api/strategies/" + imported.body["id"].get<std::string>() + "/pinescript/download");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.text, source);
  EXPECT_EQ(d.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(d.disposition, "attachment; filename=\"My_Strategy_2.pine\"");

  const Json pine_record{{"type", "external_pinescript"}, {"source", "plot(close)"}};
  struct Case {
    std::string name;
    std::string file;
  };
  // Characters outside ASCII letters, digits, dot, hyphen and underscore turn into underscores,
  // then dots and underscores are trimmed at the ends: _.a b"c\d. gives a_b_c_d. If nothing is
  // left, the fixed name steps in, and 100 letters are cut to 80. The quote and the backslash have
  // to go because the name stands inside a quoted header value.
  const Case names[] = {
      {"..__", "torvik-strategy.pine"},
      {"日本語", "torvik-strategy.pine"},
      {"_.a b\"c\\d.", "a_b_c_d.pine"},
      {"Ünter-Ä.v2", "nter-_.v2.pine"},
      {std::string(100, 'k'), std::string(80, 'k') + ".pine"},
  };
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" + std::to_string(10 + i);
    // Seeded directly, since an import takes its name from the file name and would cut c\d at the
    // backslash.
    s.seed_strategy(id, pine_record, "local", names[i].name);
    const Reply r = s.get("/api/strategies/" + id + "/pinescript/download");
    EXPECT_EQ(r.status, 200) << names[i].name;
    EXPECT_EQ(r.disposition, "attachment; filename=\"" + names[i].file + "\"") << names[i].name;
    EXPECT_EQ(r.text, "plot(close)");
  }

  const std::string ea = s.post_json(kMql5Route, import_body("ea.mq5", kEa)).body["id"];
  const std::string research = s.archive(record("r"));
  s.seed_strategy("0123456789abcdef0123456789abcdef", pine_record, "someone@example.com");
  const std::pair<std::string, Json> refusals[] = {
      {ea, Json{{"detail", kNotDownloadable}}},
      {research, Json{{"detail", kNotDownloadable}}},
      {"0123456789abcdef0123456789abcdef", Json{{"detail", kPineNotFoundText}}},
      {"missing", Json{{"detail", kPineNotFoundText}}},
  };
  for (const auto& [id, reply] : refusals) {
    const Reply r = s.get("/api/strategies/" + id + "/pinescript/download");
    EXPECT_EQ(r.status, reply["detail"] == kPineNotFoundText ? 404 : 422) << id;
    EXPECT_EQ(r.text, reply.dump()) << id;
  }
}

// TORVIK_DESKTOP is read at every call: set for one test.
struct DesktopMode {
  // The variable belongs to the whole process, so the destructor removes it even when an ASSERT
  // ends the test early; left set, it would put later tests of the same process into desktop mode.
  DesktopMode() { setenv("TORVIK_DESKTOP", "1", 1); }
  ~DesktopMode() { unsetenv("TORVIK_DESKTOP"); }
};

TEST(ImportedSources, DesktopModeForwardsEachRouteWithoutALocalCheckOrRow) {
  // Declaration order matters. The variable is set before the service starts and outlives it, and
  // fake comes before served because link() captures its address for the request threads, which
  // must be gone before fake is destroyed.
  DesktopMode desktop;
  FakeLink fake;
  service::web::testing::Served served({}, [&fake](service::web::App& app) {
    service::library::install_library(app);
    // Comes after install_library, so that the fake link goes into the state of an installed
    // library and is in place before the first request.
    app.states().get<LibraryState>().link = fake.link();
  });
  const auto client = served.client();
  // Upper and lower case hex digits are both accepted, and the id has to be forwarded as written,
  // not folded to one case.
  const std::string id = "0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
    std::string sent_path;  // empty: nothing sent
    std::string sent_body;
  };
  // Wrong extensions and blank or NUL sources still reach the link, so those rules are not applied
  // on the desktop. The body is parsed and written anew: sent with source first, it leaves with
  // filename first. What is still checked locally is shape: abc, a 33-character id and an empty
  // filename are answered without anything being sent.
  const Case cases[] = {
      {"POST", kMql5Route, R"({"source": " ", "filename": "ea.mq4"})", 200, R"({"ok":true})", kMql5Route,
       R"({"filename":"ea.mq4","source":" "})"},
      {"POST", kPineRoute, R"({"filename": "s.mq5", "source": "\u0000"})", 200, R"({"ok":true})", kPineRoute,
       R"({"filename":"s.mq5","source":"\u0000"})"},
      {"PUT", "/api/strategies/" + id + "/pinescript", R"({"source": " "})", 200, R"({"ok":true})",
       "/api/strategies/" + id + "/pinescript", R"({"source":" "})"},
      {"GET", "/api/strategies/" + id + "/pinescript/download", "", 200, "//+ source",
       "/api/strategies/" + id + "/pinescript/download", ""},
      {"PUT", "/api/strategies/abc/pinescript", R"({"source": "x"})", 404, Json{{"detail", kPineNotFoundText}}.dump(), "",
       ""},
      {"GET", "/api/strategies/" + id + "0/pinescript/download", "", 404, Json{{"detail", kPineNotFoundText}}.dump(), "",
       ""},
      {"POST", kMql5Route, R"({"filename": "", "source": "x"})", 422, "", "", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = fake.requests().size();
    httplib::Result r = c.method == "GET"  ? client->Get(c.path)
                        : c.method == "PUT" ? client->Put(c.path, c.body, "application/json")
                                            : client->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << r->body.substr(0, 200);
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply) << c.path;
    }
    // A copy taken under the lock after the reply has arrived, so the request it belongs to is
    // already recorded.
    const auto sent = fake.requests();
    if (c.sent_path.empty()) {
      EXPECT_EQ(sent.size(), before) << c.path;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.path;
    EXPECT_EQ(sent.back().path, c.sent_path);
    EXPECT_EQ(sent.back().method, c.method);
    EXPECT_EQ(sent.back().body ? sent.back().body->dump() : "", c.sent_body) << c.path;
  }
  const auto rows = service::db(served.dir.path() / "store.sqlite3", [](service::DatabaseConnection& c) {
    return c.execute("SELECT COUNT(*) AS n FROM strategies")[0].integer("n");
  });
  EXPECT_EQ(rows, 0);
}

}  // namespace
}  // namespace torvik::library::testing
