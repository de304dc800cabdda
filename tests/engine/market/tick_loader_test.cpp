/*
 * Writes small tick files into a temporary folder, loads them and checks both halves of the
 * result: the tick table and the JSON info mapping. Refusals are compared by their exact message.
 * The loading cases follow a row through header recognition, the choice of the time column, the
 * validity rules and the sort by time, and check that the counts in the mapping agree with the
 * rows that are left.
 */
#include "engine/market/digest.hpp"
#include "engine/market/tick_loader.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik::market {
namespace {

using testing::TempDir;

// Returns the message of the refusal. A load that succeeds gives the fixed text at the end, which
// matches no expected message, and an exception of another type escapes and fails the test.
std::string tick_error(const std::filesystem::path& path) {
  try {
    load_tick_csv(path);
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "(no DataValidationError)";
}

// Takes the name a column has after loading, so "Bid Price" is asked for as "bid". The reference
// comes from the table inside `t`, which must stay alive while it is used. Throwing on an absent
// column ends the test before a null pointer is followed.
const series::Column& column(const TickTable& t, std::string_view name) {
  const auto* c = t.table.find(name);
  if (c == nullptr) throw std::runtime_error("no column " + std::string(name));
  return *c;
}

// Keeps the table's column order, so comparisons with the result also check that a renamed column
// stays in its place.
std::vector<std::string> names(const TickTable& t) {
  std::vector<std::string> out;
  for (const auto& c : t.table.columns) out.push_back(c.name);
  return out;
}

TEST(LoadTickCsv, ValidationMessages) {
  TempDir dir;
  const auto absent = dir.path() / "absent.csv";
  // The header is judged before the rows are counted: b.csv has a single row and still gets this
  // message, not the one about two rows.
  const char* columns = "Tick CSV needs timestamp plus bid/ask (or last price) columns";
  const char* two_rows = "At least two valid tick rows are required";
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string expected;
  };
  // The files are written while the array is initialised but read only in the loop, so each case
  // needs its own file name; with a shared one, two cases would read the same content.
  const Case cases[] = {
      {"nothing at the path", absent, "CSV not found: " + absent.string()},
      {"a folder", dir.path(), "CSV not found: " + dir.path().string()},
      {"no time column", dir.write("a.csv", "bid,ask\n1,2\n1,2\n"), columns},
      {"bid without ask or last", dir.write("b.csv", "time,bid\n2024-01-02 00:00:00,1\n"), columns},
      // Bracketed headers are read as the terminal's export: the names are found, one row is short.
      {"bracketed headers", dir.write("c.csv", "<TIME>,<BID>,<ASK>\n2024-01-02 00:00:00,1,2\n"), two_rows},
      {"bracketed, no price", dir.write("g.csv", "<DATE>\t<TIME>\t<VOLUME>\n2024.01.02\t00:00:00\t1\n"), columns},
      // Other files get no delimiter detection: semicolons leave one column.
      {"semicolons", dir.write("d.csv", "time;bid;ask\n2024-01-02 00:00:00;1;2\n"), columns},
      {"header only", dir.write("e.csv", "time,bid,ask\n"), two_rows},
      {"one valid row", dir.write("f.csv", "time,bid,ask\n2024-01-02 00:00:00,1,2\nnever,1,2\n"), two_rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tick_error(c.path), c.expected);
  }
}

// The terminal's tick export: tab-separated, bracketed names, date and time apart, and a price
// left empty where it did not change on that tick (the flags say which one did).
TEST(LoadTickCsv, TerminalTickExportLoads) {
  TempDir dir;
  const std::string text =
      "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>\n"
      "2024.01.02\t00:00:00.125\t\t2063.50\t\t\t4\n"           // ask only: no complete quote yet
      "2024.01.02\t00:00:00.250\t2063.20\t\t\t\t2\n"           // bid arrives, ask carried
      "2024.01.02\t00:00:01.000\t2063.25\t2063.55\t\t\t6\n"
      "2024.01.02\t00:00:02.500\t\t2063.60\t\t\t4\n"           // bid carried
      "2024.01.02\t00:00:03.000\t2063.30\t2063.35\t\t\t6\n";  // a complete quote
  auto [ticks, info] = load_tick_csv(dir.write("XAUUSD_ticks.csv", text));
  const auto& t = ticks.table;
  // Hides the file-level function of the same name within this test, which is why the calls below
  // pass no table.
  auto column = [&](std::string_view name) -> const series::Column& {
    for (const auto& c : t.columns) {
      if (c.name == name) return c;
    }
    throw std::runtime_error("no column " + std::string(name));
  };
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(info["invalid_rows_removed"], 1);
  // A start with a fraction is printed with six decimals; the whole-second starts in the other
  // tests are printed without any.
  EXPECT_EQ(info["start"], "2024-01-02 00:00:00.250000");
  // The joined time is added as a new last column, and the two columns it came from keep their
  // bracketed names. The price columns lose their brackets and capitals in place.
  EXPECT_EQ(info["columns"], (json::Json{"<DATE>", "<TIME>", "bid", "ask", "last", "volume", "flags", "datetime"}));
  EXPECT_EQ(info["symbol"], "XAUUSD");
  // The third value repeats 2063.25 from the row before, because the tick at 00:00:02.500 left its
  // bid empty.
  EXPECT_EQ(column("bid").reals, (series::Series{2063.20, 2063.25, 2063.25, 2063.30}));
  // The first ask, 2063.50, was read from the row that is dropped, so prices have to be carried
  // forward before incomplete rows are removed. In the other order the row at 00:00:00.250 would
  // have no ask and be lost too.
  EXPECT_EQ(column("ask").reals, (series::Series{2063.50, 2063.55, 2063.60, 2063.35}));
  EXPECT_EQ(column("datetime").times[1], series::make_timestamp(2024, 1, 2) + series::kNanosPerSecond);
}

TEST(LoadTickCsv, RecognisedHeadersAndTheInfoMapping) {
  TempDir dir;
  const std::string text =
      "Time,Bid Price,Ask Price,Volume,Flags,Venue\n"
      "2024-01-02 10:00:02,1.1002,1.1004,3,6,X\n"
      "2024-01-02 10:00:01,1.1001,1.1003,,2,Y\n"
      "2024-01-02 10:00:03,1.1005,1.1004,1,2,Z\n"   // ask below bid: dropped
      "2024-01-02 10:00:04,1.1005,1.1005,1,2,W\n";  // ask equal to bid: kept
  auto path = dir.write("0a1b2c3d4e_EURUSD_ticks.csv", text);
  auto [ticks, info] = load_tick_csv(path);

  EXPECT_EQ(names(ticks), (std::vector<std::string>{"datetime", "bid", "ask", "volume", "flags", "Venue"}));
  // Four rows less the one with the crossed quote. The rest are sorted by time, so index 0 is now
  // the file's second row, with bid 1.1001 and venue Y.
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(column(ticks, "datetime").kind, series::ColumnKind::Time);
  EXPECT_EQ(column(ticks, "datetime").times[0], series::make_timestamp(2024, 1, 2, 10, 0, 1));
  EXPECT_DOUBLE_EQ(column(ticks, "bid").reals[0], 1.1001);
  // An empty volume stays missing and does not cost the row its place.
  EXPECT_TRUE(std::isnan(column(ticks, "volume").reals[0]));
  EXPECT_EQ(column(ticks, "flags").kind, series::ColumnKind::Integer);  // as read
  // An unrecognised header keeps its capital letter, and its texts move with their rows in the
  // sort: X, Y, W in the file become Y, X, W.
  EXPECT_EQ(column(ticks, "Venue").texts.strings(), (std::vector<std::string>{"Y", "X", "W"}));

  // The mapping is compared as a whole, so an extra or absent key fails the test as well as a
  // wrong value.
  json::Json expected = json::Json::object();
  expected["name"] = "0a1b2c3d4e_EURUSD_ticks.csv";
  expected["kind"] = "ticks";
  expected["source"] = path.string();
  expected["rows"] = 3;
  expected["start"] = "2024-01-02 10:00:01";
  expected["end"] = "2024-01-02 10:00:04";
  expected["symbol"] = "EURUSD";
  expected["columns"] = {"datetime", "bid", "ask", "volume", "flags", "Venue"};
  expected["duplicates_removed"] = 0;
  expected["invalid_rows_removed"] = 1;
  expected["timezone"] = "timestamps preserved as supplied; timezone not declared";
  // The digest covers the file's text as written, including the row that was dropped.
  expected["sha256"] = sha256_hex(text);
  expected["bid_ask_source"] = "CSV columns; venue/spread contract not verified";
  EXPECT_TRUE(json::strictly_equal(info, expected)) << json::dumps(info);
}

TEST(LoadTickCsv, WhichColumnBecomesTheTime) {
  TempDir dir;
  {
    SCOPED_TRACE("timestamp before time");
    auto [ticks, info] = load_tick_csv(dir.write(
        "t.csv", "time,timestamp,last\n09:00,2024-01-02 10:00:00,5\n09:01,2024-01-02 10:00:01,6\n"));
    // `timestamp` is chosen and renamed where it stands, while `time` remains an ordinary column
    // under its own name.
    EXPECT_EQ(names(ticks), (std::vector<std::string>{"time", "datetime", "last"}));
    EXPECT_EQ(info["start"], "2024-01-02 10:00:00");
  }
  {
    SCOPED_TRACE("date and time are not joined; time wins");
    auto [ticks, info] = load_tick_csv(dir.write(
        "u.csv", "date,time,last\n2024-01-02,2024-01-05 10:00:00,5\n2024-01-02,2024-01-05 10:00:01,6\n"));
    EXPECT_EQ(names(ticks), (std::vector<std::string>{"date", "datetime", "last"}));
    // The two columns carry different days, so the 5th shows that `time` was read and the 2nd
    // would mean `date` was.
    EXPECT_EQ(info["start"], "2024-01-05 10:00:00");
  }
}

TEST(LoadTickCsv, RowValidity) {
  TempDir dir;
  {
    SCOPED_TRACE("bid and last without ask: judged by last, bid converted");
    auto [ticks, info] = load_tick_csv(dir.write("a.csv",
                                                 "time,bid,price\n"
                                                 "2024-01-02 10:00:00,x,5\n"
                                                 "2024-01-02 10:00:01,1,\n"
                                                 "2024-01-02 10:00:02,2,inf\n"
                                                 "2024-01-02 10:00:03,3,7\n"));
    // The first and last rows remain. The second has no last price and the third an infinite one,
    // while the unreadable bid "x" only becomes a missing value.
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_EQ(info["invalid_rows_removed"], 2);
    EXPECT_EQ(column(ticks, "bid").kind, series::ColumnKind::Real);
    EXPECT_TRUE(std::isnan(column(ticks, "bid").reals[0]));
    EXPECT_DOUBLE_EQ(column(ticks, "last").reals[1], 7.0);
  }
  {
    SCOPED_TRACE("bid, ask and last: a missing last drops nothing");
    auto [ticks, info] = load_tick_csv(dir.write("b.csv",
                                                 "time,bid,ask,last\n"
                                                 "2024-01-02 10:00:00,1,2,\n"
                                                 "2024-01-02 10:00:01,1,2,\n"
                                                 "2024-01-02 10:00:02,1,inf,1.5\n"
                                                 "nonsense,1,2,1.5\n"));
    // With bid and ask both present the quote decides: the infinite ask and the unreadable time
    // remove one row each, and the two empty last prices remove none.
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_EQ(info["invalid_rows_removed"], 2);
  }
  {
    SCOPED_TRACE("equal times all stay in file order");
    auto [ticks, info] = load_tick_csv(dir.write("c.csv",
                                                 "time,last\n"
                                                 "2024-01-02 10:00:01,9\n"
                                                 "2024-01-02 10:00:00,1\n"
                                                 "2024-01-02 10:00:00,2\n"
                                                 "2024-01-02 10:00:00,3\n"));
    // The sort has to be stable: 1, 2 and 3 share a time and keep their file order, while 9, first
    // in the file but one second later, goes to the end.
    EXPECT_EQ(column(ticks, "last").reals, (series::Series{1, 2, 3, 9}));
    EXPECT_EQ(info["duplicates_removed"], 0);
  }
}

TEST(LoadTickCsv, SymbolAndSource) {
  TempDir dir;
  const std::string text = "time,last\n2024-01-02 10:00:00,1\n2024-01-02 10:00:01,2\n";
  struct Case {
    const char* file;
    const char* label;
    const char* symbol;
    bool label_is_source;
  };
  // The label "user-upload" takes the place of the path in `source`, but name and symbol still
  // come from the file. A name without the underscore gives "Unknown", and the symbol's case is
  // left as written.
  const Case cases[] = {
      {"ticks.csv", "", "Unknown", false},
      {"eurusd_ticks.csv", "user-upload", "eurusd", true},
      {"EURUSD-ticks.csv", "", "Unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = dir.write(c.file, text);
    auto info = load_tick_csv(path, c.label).second;
    EXPECT_EQ(info["symbol"], c.symbol);
    EXPECT_EQ(info["name"], c.file);
    EXPECT_EQ(info["source"], c.label_is_source ? std::string(c.label) : path.string());
  }
}

}  // namespace
}  // namespace torvik::market
