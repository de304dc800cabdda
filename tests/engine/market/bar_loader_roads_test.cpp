// The streamed loader against the whole-file loader: the same bars, bit for bit, the same extra
// columns and the same provenance, or the same error; and the files the streamed road hands to
// the whole read still load.
#include "engine/market/bar_loader.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"
#include "tests/engine/market/market_fixtures.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace torvik::market {
namespace {

using fixtures::bar_row;
using fixtures::minute;
using testing::TempDir;

// Gives the raw bit patterns, because comparing doubles would call 0.0 and -0.0 equal and a NaN
// unequal to itself.
std::vector<std::uint64_t> bits(const series::Series& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// Compares two loads field by field, with the provenance last. The ASSERT checks stand before each
// use of an optional column or an index into extra; when one fails it leaves only this helper, not
// the calling test.
void expect_same_load(const std::pair<BarTable, DatasetInfo>& a, const std::pair<BarTable, DatasetInfo>& b) {
  const BarTable &x = a.first, &y = b.first;
  EXPECT_EQ(x.datetime, y.datetime);
  EXPECT_EQ(bits(x.open), bits(y.open));
  EXPECT_EQ(bits(x.high), bits(y.high));
  EXPECT_EQ(bits(x.low), bits(y.low));
  EXPECT_EQ(bits(x.close), bits(y.close));
  ASSERT_EQ(x.volume.has_value(), y.volume.has_value());
  if (x.volume) {
    EXPECT_EQ(bits(*x.volume), bits(*y.volume));
  }
  ASSERT_EQ(x.spread.has_value(), y.spread.has_value());
  if (x.spread) {
    EXPECT_EQ(bits(*x.spread), bits(*y.spread));
  }
  EXPECT_EQ(x.column_order, y.column_order);
  ASSERT_EQ(x.extra.size(), y.extra.size());
  for (std::size_t k = 0; k < x.extra.size(); ++k) {
    SCOPED_TRACE(x.extra[k].name);
    EXPECT_EQ(x.extra[k].name, y.extra[k].name);
    EXPECT_EQ(x.extra[k].kind, y.extra[k].kind);
    EXPECT_EQ(x.extra[k].integers, y.extra[k].integers);
    EXPECT_EQ(bits(x.extra[k].reals), bits(y.extra[k].reals));
    EXPECT_EQ(x.extra[k].texts.strings(), y.extra[k].texts.strings());
    EXPECT_EQ(x.extra[k].text_missing, y.extra[k].text_missing);
  }
  EXPECT_EQ(a.second, b.second);
}

// The outcome of one load as text: the error's kind and message, or "loaded".
std::string outcome(const std::filesystem::path& path, ReadMode mode,
                    std::optional<std::pair<BarTable, DatasetInfo>>* loaded = nullptr,
                    const series::StreamOptions& stream = {}) {
  // Handlers are tried in order, so std::exception stands last; placed before std::runtime_error
  // it would take that kind too. The optional is filled only on success, which lets callers use it
  // to tell whether there are tables to compare.
  try {
    auto result = load_csv(path, {}, mode, stream);
    if (loaded) *loaded = std::move(result);
    return "loaded";
  } catch (const DataValidationError& e) {
    return std::string("DataValidationError: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// One row a minute from the given first minute, without a header, so blocks can be joined to make
// repeats or gaps.
std::string rows_of(std::size_t rows, char sep = ',', std::int64_t first = 0) {
  std::string text;
  for (std::size_t i = 0; i < rows; ++i) text += bar_row(first + static_cast<std::int64_t>(i), sep);
  return text;
}

TEST(LoadCsvRoads, StreamedEqualsWhole) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Minutes 100 to 299 come first and then 0 to 149, so minutes 100 to 149 occur twice and 300
  // distinct times remain, just the number a load needs.
  std::string unordered = "datetime,open,high,low,close\n" + rows_of(200, ',', 100) + rows_of(150);
  // None of these rows may survive: the first has no readable time, the second has its high of 4
  // below its open of 5, and the third has no open price.
  unordered += "not a time,1,2,0,1\n2024-01-02 00:07:00,5,4,3,2\n2024-01-02 00:08:00,,101,99,100\n";
  std::string quoted = "\"datetime\",\"open\",\"high\",\"low\",\"close\",\"note\"\r\n";
  for (int m = 0; m < 320; ++m) {
    // The note holds a comma, doubled quotes and a bare line end inside its quotes, while the rows
    // end in CRLF. A reader that splits at every line end would cut each row in two.
    quoted += "\"" + series::format_timestamp(minute(m)) + "\",\"100.5\",\"101\",\"99\",\"100\",\"a,\"\"b\"\"\nc\"\r\n";
  }
  // Integer prices with negative zeros and a close column that turns to text on a late row.
  std::string signs = "datetime,open,high,low,close,volume,spread,count,ratio\n";
  for (int m = 0; m < 320; ++m) {
    // The spread is a word in row 9 only and the ratio is empty in row 3 only, so the kinds of
    // these columns are not settled by the first rows.
    signs += series::format_timestamp(minute(m)) + ",-0,1,-0,0," + (m == 5 ? "-0" : "7") + "," +
             (m == 9 ? "x" : "-0") + "," + std::to_string(m) + "," + (m == 3 ? "" : "1.5") + "\n";
  }
  std::string text_close = signs;
  // rfind picks the last row, where this pattern matches only the low and close fields. Both
  // strings are six characters long, and the close turns from 0 into a question mark, so a single
  // late field makes the column text.
  text_close.replace(text_close.rfind(",-0,0,"), 6, ",-0,?,");
  // More distinct steps between times than the gap statistics count by value.
  std::string steps = "datetime,open,high,low,close\n";
  series::Timestamp t = minute(0);
  for (int i = 0; i < 5000; ++i) {
    // Each step is one second longer than the one before, so the 5000 rows lie 2, 3, up to 5000
    // seconds apart and no step length repeats.
    t += (i + 1) * series::kNanosPerSecond;
    steps += series::format_timestamp(t) + ",1,2,0,1\n";
  }
  std::string mt5 = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
  for (int i = 0; i < 300; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "2024.01.02\t%02d:%02d\t2050.10\t2051.00\t2049.50\t2050.20\t%d\t0\t%d\n",
                  10 + i / 60, i % 60, 100 + i, 20 + i % 3);
    mt5 += line;
  }
  mt5 += "\t10:00\t1\t2\t0\t1\t1\t0\t1\n2024.01.02\t\t1\t2\t0\t1\t1\t0\t1\n";  // missing date, missing time
  const Case cases[] = {
      {"ordered minutes", "datetime,open,high,low,close\n" + rows_of(300)},
      {"unordered, duplicate and invalid rows", unordered},
      {"quoted fields with line ends, CRLF", quoted},
      {"integer prices, negative zeros, late text volume", signs},
      {"a close column of text", text_close},
      {"steps of many lengths", steps},
      {"terminal export with missing date and time fields", mt5},
      {"too few bars", "datetime,open,high,low,close\n" + rows_of(299)},
      {"every row invalid", "datetime;open;high;low;close\n2024-01-02 00:00:00;1,5;2,5;0,5;1,5\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write("XAUUSD_M1.csv", c.text);
    std::optional<std::pair<BarTable, DatasetInfo>> streamed, whole;
    const std::string streamed_outcome = outcome(path, ReadMode::Streamed, &streamed);
    // The errors must match as well as the successes. The cases with too few bars or no valid row
    // compare only these texts, since neither optional is filled for them.
    EXPECT_EQ(streamed_outcome, outcome(path, ReadMode::Whole, &whole));
    if (streamed && whole) expect_same_load(*streamed, *whole);
  }
}

TEST(LoadCsvRoads, GeneratedFilesInBothLayouts) {
  TempDir dir;
  const testing::PriceGeneratorOptions options{.rows = 20'000, .missing_minute_rate = 0.02};
  for (auto layout : {testing::PriceFileLayout::PlainCsv, testing::PriceFileLayout::Mt5Export}) {
    const auto path = testing::write_price_file(dir.path() / "XAUUSD_M1.csv", options, layout);
    expect_same_load(load_csv(path, {}, ReadMode::Streamed), load_csv(path, {}, ReadMode::Whole));
  }
}

// Files the streamed road cannot take load whole, as if it had not been tried.
TEST(LoadCsvRoads, FilesThatCannotBeStreamedLoadWhole) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string late_text = "datetime,open,high,low,close,note\n";
  // The note is 1 except in row 7, where it is x. By then the column has been read as numbers.
  for (int m = 0; m < 300; ++m) late_text += series::format_timestamp(minute(m)) + ",1,2,0,1," + (m == 7 ? "x" : "1") + "\n";
  std::string joined_numbers = "date,time,open,high,low,close\n";
  // Both columns hold bare numbers, such as 20240102 and 5, instead of written dates and times.
  for (int m = 0; m < 300; ++m) joined_numbers += "20240102," + std::to_string(m) + ",1,2,0,1\n";
  const Case cases[] = {
      {"an extra column turning to text after its first row", late_text},
      {"numeric time stamps", "time,open,high,low,close\n1704153600,1,2,0,1\n1704153660,1,2,0,1\n"},
      {"numeric date and time columns", joined_numbers},
      {"a missing column", "datetime,open,high,low\n2024-01-02 00:00:00,1,2,0\n"},
      {"broken quoting", "datetime,open,high,low,close\n\"2024-01-02 00:00:00,1,2,0,1\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write("bars.csv", c.text);
    // Streamed mode reports that it cannot take the file and does not fall back, even for the
    // missing column, which the whole read reports in its own words. Only Auto goes on to the
    // whole read.
    EXPECT_EQ(outcome(path, ReadMode::Streamed), "runtime_error: bar file cannot be streamed: " + path.string());
    std::optional<std::pair<BarTable, DatasetInfo>> automatic, whole;
    // The whole read may fail too, as it does without a close column. Auto must then give that
    // same error, not the streaming one.
    EXPECT_EQ(outcome(path, ReadMode::Auto, &automatic), outcome(path, ReadMode::Whole, &whole));
    if (automatic && whole) expect_same_load(*automatic, *whole);
  }
}

// Terminal export rows from 2024-01-02 10:00, one a minute.
std::string terminal_rows(int rows, const char* line_end = "\n") {
  std::string text;
  for (int i = 0; i < rows; ++i) {
    char line[160];
    // A day holds 600 rows, from 10:00 to 19:59, and row 600 would start the next day at 10:00.
    // The open runs from 2050.00 to 2050.99 and so stays below the high of 2051.00, which keeps
    // each row valid.
    std::snprintf(line, sizeof line, "2024.01.%02d\t%02d:%02d\t2050.%02d\t2051.00\t2049.50\t2050.20\t%d\t0\t%d%s",
                  2 + i / 600, 10 + i / 60 % 10, i % 60, i % 100, 100 + i, 20 + i % 3, line_end);
    text += line;
  }
  return text;
}

constexpr const char* kTerminalHeader = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";

// The terminal export with the rows at these places (counted from 0) replaced.
std::string terminal_file(int rows, const std::vector<std::pair<int, std::string>>& replaced) {
  std::string text = kTerminalHeader;
  for (int i = 0; i < rows; ++i) {
    // Row i is what remains of i + 1 rows once the text of the first i rows is taken off the
    // front. This works because earlier rows do not depend on the count.
    std::string row = terminal_rows(i + 1).substr(terminal_rows(i).size());
    for (const auto& [at, with] : replaced) {
      // The list is gone through to its end, so the later entry wins when two name the same row.
      if (at == i) row = with;
    }
    text += row;
  }
  return text;
}

// Read in parts on several threads, a file loads as it loads on one thread, or fails as it
// fails there: whichever part the odd rows fall in, at its first row, its last or in between.
TEST(LoadCsvRoads, PartsOnThreadsEqualOneThread) {
  struct Case {
    std::string what;
    std::string text;
  };
  // Plain rows with an empty note field after the close.
  auto noted = [](std::string rows) {
    // The comma goes in at the line end's place and moves it to at + 1. The search must resume at
    // at + 2, or it would find the same line end again without stopping.
    for (std::size_t at = rows.find('\n'); at != std::string::npos; at = rows.find('\n', at + 2)) rows.insert(at, ",");
    return rows;
  };
  const std::string last_row_open = std::string(kTerminalHeader) + terminal_rows(400);
  // In the quoted case the inner line looks like the row of 03:21 with seven fields where the
  // header has six. A part that started there without knowing of the open quote would report a
  // false error. The rows after it go on from minute 202, so the times stay in order.
  std::vector<Case> cases = {
      {"plain rows", std::string(kTerminalHeader) + terminal_rows(400)},
      {"CRLF line ends", "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n" +
                             terminal_rows(400, "\r\n")},
      {"no line end after the last row", last_row_open.substr(0, last_row_open.size() - 1)},
      {"blank lines between rows", std::string(kTerminalHeader) + terminal_rows(150) + "\n \n" + terminal_rows(250)},
      // The quoted note holds what would read as a row with a field too many.
      {"a plain file with a quoted note holding line ends",
       "datetime,open,high,low,close,note\n" + noted(rows_of(200)) + "2024-01-02 03:20:00,1,2,0,1,\"a\n" +
           "2024-01-02 03:21:00,1,2,0,1,x,y\n\"\n" + noted(rows_of(150, ',', 202))},
  };
  // Of the 400 rows, counted from 0, these are one next to the start, two inside and the last. The
  // other replaced rows are placed at fractions of at, so they move through the file with it.
  for (const int at : {1, 57, 212, 399}) {
    const std::string where = " at row " + std::to_string(at);
    // Rows dropped in validation, rows that keep the file off the streamed road, rows it refuses.
    cases.push_back({"invalid and unreadable rows" + where,
                     terminal_file(400, {{at, "2024.01.02\t10:00\t1\t0\t2\t1\t1\t0\t1\n"},
                                         {at / 2 + 1, "2024.13.02\t10:00\t1\t2\t0\t1\t1\t0\t1\n"},
                                         {at / 3 + 2, "\t\t\t\t\t\t\t\t\n"}})});
    // 10:01 is the time the plain rows give to row 1, and 09:00 lies before the first plain time
    // of 10:00.
    cases.push_back({"a time repeated and one out of order" + where,
                     terminal_file(400, {{at, "2024.01.02\t10:01\t1\t2\t0\t1\t1\t0\t1\n"},
                                         {at / 2, "2024.01.02\t09:00\t1\t2\t0\t1\t1\t0\t1\n"}})});
    // A -0 differs from 0 only in its sign bit, which the comparison of bits in expect_same_load
    // sees.
    cases.push_back({"prices turning real, negative zeros" + where,
                     terminal_file(400, {{at, "2024.01.02\t10:00\t-0\t1\t-0\t-0.5\t-0\t-0\t-0\n"},
                                         {at / 2, "2024.01.02\t10:00\t-0\t0\t-0\t-0\t-0\t-0\t-0\n"},
                                         {at / 4, "2024.01.02\t10:00\t-0\t0\t-0\t-0\t-0\t-0\t-0\n"}})});
    // The x stands in the <VOL> column, which is kept as an extra column beside the volume taken
    // from <TICKVOL>.
    cases.push_back({"an extra column turning text" + where,
                     terminal_file(400, {{at, "2024.01.02\t10:00\t1\t2\t0\t1\t1\tx\t1\n"}})});
    // The first row has 10 fields and the last 11, where the header has 9. When at is 399 both
    // entries name the last row, and the one with 11 fields is used.
    cases.push_back({"rows with a field too many" + where,
                     terminal_file(400, {{at, "2024.01.02\t10:00\t1\t2\t0\t1\t1\t0\t1\t9\n"},
                                         {399, "2024.01.02\t10:00\t1\t2\t0\t1\t1\t0\t1\t9\t9\n"}})});
  }
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("XAUUSD_M1.csv", c.text);
    for (const auto mode : {ReadMode::Auto, ReadMode::Streamed}) {
      std::optional<std::pair<BarTable, DatasetInfo>> one;
      // The one-thread result is read once for each mode and serves as the measure for all twelve
      // pairs of thread count and part size, whether it is a table or an error.
      const std::string expected = outcome(path, mode, &one, {.threads = 1});
      for (const unsigned threads : {2u, 3u, 5u}) {
        // A terminal row is 58 bytes long with LF line ends, so parts of 40 bytes are shorter than
        // a row and some boundaries fall inside one. At 20000 bytes a terminal file of about 23000
        // bytes is cut only near its end.
        for (const std::size_t part_bytes : {40, 150, 1000, 20000}) {
          SCOPED_TRACE(c.what + ", " + std::to_string(threads) + " threads, parts of " +
                       std::to_string(part_bytes) + (mode == ReadMode::Auto ? "" : ", streamed only"));
          std::optional<std::pair<BarTable, DatasetInfo>> parts;
          EXPECT_EQ(outcome(path, mode, &parts, {.threads = threads, .part_bytes = part_bytes}), expected);
          if (one && parts) expect_same_load(*parts, *one);
        }
      }
    }
  }
}

// A refused row is reported as the one-thread read reports it: the first in the file, by its line.
TEST(LoadCsvRoads, TheFirstRefusedRowIsReportedWhicheverPartHoldsIt) {
  TempDir dir;
  // Row 380 is wrong in another way, with 11 fields instead of 10, so the message shows which of
  // the two rows was reported.
  const auto path = dir.write("XAUUSD_M1.csv", terminal_file(400, {{150, "2024.01.02\t10:00\t1\t2\t0\t1\t1\t0\t1\t9\n"},
                                                                   {380, "2024.01.02\t10:00\t1\t2\t0\t1\t1\t0\t1\t9\t9\n"}}));
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string message = outcome(path, ReadMode::Auto, nullptr, {.threads = threads, .part_bytes = 64});
    EXPECT_NE(message.find("Expected 9 fields in line 152, saw 10"), std::string::npos) << message;
  }
}

TEST(LoadCsvRoads, GeneratedFilesInPartsOnThreads) {
  TempDir dir;
  const testing::PriceGeneratorOptions options{.rows = 30'000, .missing_minute_rate = 0.02};
  for (auto layout : {testing::PriceFileLayout::PlainCsv, testing::PriceFileLayout::Mt5Export}) {
    const auto path = testing::write_price_file(dir.path() / "XAUUSD_M1.csv", options, layout);
    const auto one = load_csv(path, {}, ReadMode::Streamed, {.threads = 1});
    // The two part sizes put the boundaries at different rows, and both reads are held against the
    // same one-thread load.
    expect_same_load(load_csv(path, {}, ReadMode::Streamed, {.threads = 4, .part_bytes = 4096}), one);
    expect_same_load(load_csv(path, {}, ReadMode::Streamed, {.threads = 3, .part_bytes = 100'000}), one);
  }
}

}  // namespace
}  // namespace torvik::market
