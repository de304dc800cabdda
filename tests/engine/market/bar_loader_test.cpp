/*
 * Checks what load_csv makes of a bar file: a table of ascending bars, each time once, together
 * with a DatasetInfo that tells where the data came from and what was dropped. Small files are
 * written to a temporary folder, loaded, and compared with values that follow from the minute each
 * row stands for. The order of the checks matters for the messages: records are counted first,
 * then columns are looked for, then rows are validated, and at least 300 bars must remain. The
 * last tests tie the digest in the provenance to the bytes of the file.
 */
#include "engine/market/bar_loader.hpp"
#include "engine/market/digest.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"
#include "tests/engine/market/market_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvik::market {
namespace {

using fixtures::bar_csv;
using fixtures::bar_row;
using fixtures::minute;
using testing::TempDir;

// Gives rows without a header, one a minute, so that blocks with different first minutes leave a
// gap of known length between them.
std::string repeat_rows(std::size_t rows, std::int64_t first_minute = 0) {
  std::string text;
  for (std::size_t i = 0; i < rows; ++i) text += bar_row(first_minute + static_cast<std::int64_t>(i));
  return text;
}

// Other exception types are not caught and fail the calling test. A file that loads gives the
// fixed text at the end, which shows up in the failed comparison.
std::string load_error(const std::filesystem::path& path) {
  try {
    load_csv(path);
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "(no DataValidationError)";
}

// The pointer leads into the table and is valid only while the table lives and its extra columns
// are unchanged. An absent name gives nullptr, so callers check before they use it.
const series::Column* extra(const BarTable& t, std::string_view name) {
  for (const auto& c : t.extra) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST(LoadCsv, ValidationMessagesInTheOrderOfTheChecks) {
  TempDir dir;
  // A folder with the name of a CSV file must be reported like an absent path, so existence alone
  // is not enough.
  std::filesystem::create_directory(dir.path() / "folder.csv");
  const std::string all_invalid_rows = "2024-01-02 00:00:00;1,5;2,5;0,5;1,5\n2024-01-02 00:01:00;1,5;2,5;0,5;1,5\n";
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string expected;
  };
  const auto absent = dir.path() / "absent.csv";
  const auto folder = dir.path() / "folder.csv";
  // Several cases break two rules at once, and the expected message shows which check comes first.
  // A header of two columns without records is reported for its missing records, and a missing
  // close column wins over unreadable rows. In the last case 300 rows are written but minute 5
  // occurs twice, so the count of 299 is taken after duplicates are removed.
  const Case cases[] = {
      {"nothing at the path", absent, "CSV not found: " + absent.string()},
      {"a folder", folder, "CSV not found: " + folder.string()},
      {"header only", dir.write("header.csv", "datetime,open,high,low,close\n"), "CSV has a header but no records"},
      // Rows are counted before columns are checked.
      {"header only, columns missing", dir.write("bare.csv", "datetime,open\n"), "CSV has a header but no records"},
      {"no close column", dir.write("noclose.csv", "datetime,open,high,low\n2024-01-02 00:00:00,1,2,0\n"),
       "Missing required OHLC columns: close; the header holds \"datetime\", \"open\", \"high\", \"low\""},
      {"high and low missing, named in order", dir.write("nohl.csv", "close,open,datetime\n1,1,2024-01-02 00:00:00\n"),
       "Missing required OHLC columns: high, low; the header holds \"close\", \"open\", \"datetime\""},
      {"every required column missing", dir.write("none.csv", "a,b\n1,2\n"),
       "Missing required OHLC columns: datetime, open, high, low, close; the header holds \"a\", \"b\""},
      // Columns are checked before rows are validated.
      {"missing column and invalid rows", dir.write("both.csv", "datetime,open,high,low\nnot a time,x,y,z\n"),
       "Missing required OHLC columns: close; the header holds \"datetime\", \"open\", \"high\", \"low\""},
      {"decimal commas", dir.write("commas.csv", "datetime;open;high;low;close\n" + all_invalid_rows),
       "No valid OHLC rows remain after validation: the open column holds \"1,5\" in the first row, which is not a "
       "number (a point separates the decimals, digits are not grouped)"},
      {"299 bars", dir.write("short.csv", bar_csv(299)), "Need at least 300 valid bars; found 299"},
      {"300 rows of which one duplicate", dir.write("dup.csv", bar_csv(299) + bar_row(5)),
       "Need at least 300 valid bars; found 299"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_error(c.path), c.expected);
  }
}

// When no row survives, the refusal says why the first row failed, with its field as written.
TEST(LoadCsv, ARefusalOfEveryRowShowsWhyTheFirstRowFailed) {
  const std::string layouts = "; the layouts read are 2024-01-02 13:45:00, 2024-01-02T13:45:00, ";
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // after "No valid OHLC rows remain after validation: "
  };
  // The reason names the first thing wrong with the first row. In the short row the open field +00
  // reads as a number, so the high is blamed, since a NaN word counts as an empty field. Column
  // names in the message are followed by the header's own spelling where an alias was used, such
  // as "O" for open.
  const Case cases[] = {
      {"day first", "Date,Open,High,Low,Close\n02/01/2024 13:45,1,2,0,1\n03/01/2024 13:45,1,2,0,1\n",
       "the time column \"Date\" holds \"02/01/2024 13:45\" in the first row, which is not a time this loader reads" +
           layouts},
      {"joined columns, day first", "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\n02.01.2024\t13:45\t1\t2\t0\t1\n",
       "the date and time columns \"<DATE>\" and \"<TIME>\" hold \"02.01.2024 13:45\" in the first row, which is not "
       "a time this loader reads" + layouts},
      {"epoch seconds", "time,open,high,low,close\n1704153600,1,2,0,1\n1704153660,1,2,0,1\n",
       "the time column \"time\" holds \"1704153600\" in the first row, which is not a time this loader reads" +
           layouts},
      {"an empty time", "datetime,open,high,low,close\n,1,2,0,1\n",
       "the time column \"datetime\" holds an empty field in the first row"},
      {"an empty price", "datetime,open,high,low,close\n2024-01-02 00:00:00,,2,0,1\n",
       "the open column is empty in the first row"},
      {"a NaN word, a short row", "datetime,open,high,low,close\n2024-01-02 00:00:00,+00,NaN\n",
       "the high column is empty in the first row"},
      {"a NaN word in a column of text", "datetime,open,high,low,close\n2024-01-02 00:00:00,nan,2,0,1\n2024-01-02 00:01:00,x,2,0,1\n",
       "the open column is empty in the first row"},
      {"decimal commas, aliased header", "Time;O;H;L;C\n2024-01-02 00:00:00;1,5;2,5;0,5;1,5\n",
       "the open column \"O\" holds \"1,5\" in the first row, which is not a number (a point separates the decimals, "
       "digits are not grouped)"},
      {"an infinite price", "datetime,open,high,low,close\n2024-01-02 00:00:00,1,inf,0,1\n",
       "the high column holds \"inf\" in the first row, an infinite price"},
      {"high below close", "datetime,open,high,low,close\n2024-01-02 00:00:00,1,1,0,2\n",
       "the prices of the first row do not fit together"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Both modes must give the same reason, whether or not the file can be streamed.
    for (auto mode : {ReadMode::Auto, ReadMode::Whole}) {
      SCOPED_TRACE(std::string(c.what) + (mode == ReadMode::Whole ? " (whole)" : ""));
      const auto path = dir.write("bars.csv", c.text);
      try {
        load_csv(path, {}, mode);
        ADD_FAILURE() << "loaded";
      } catch (const DataValidationError& e) {
        const std::string prefix = "No valid OHLC rows remain after validation: " + c.reason;
        // Only the beginning is compared, since the message goes on after the layouts listed here.
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
      }
    }
  }
}

TEST(LoadCsv, ReaderFailuresAreNotValidationErrors) {
  TempDir dir;
  auto empty = dir.write("empty.csv", "");
  // The byte E9 opens a three-byte sequence in UTF-8, but a line end follows it, so the file is
  // not valid UTF-8.
  auto bad_utf8 = dir.write("latin1.csv", "datetime,open,high,low,close\n2024-01-02 00:00:00,1,2,0,1\xE9\n");
  for (const auto& path : {empty, bad_utf8}) {
    SCOPED_TRACE(path.string());
    try {
      load_csv(path);
      // A file that loads is a failure here, and so is a DataValidationError. Any other standard
      // exception is the expected end.
      ADD_FAILURE() << "loaded";
    } catch (const DataValidationError& e) {
      ADD_FAILURE() << "DataValidationError: " << e.what();
    } catch (const std::exception&) {
    }
  }
}

// Dates outside 1678..2261 are invalid rows; the gap statistics of readable times centuries
// apart are computed without overflow.
TEST(LoadCsv, TimesOutsideTheReadableYearsAreInvalidRows) {
  TempDir dir;
  // The year decides, not the width of the integer: a signed 64-bit count of nanoseconds from 1970
  // reaches 23:47 on 2262-04-11, so 23:30 on that day would fit, yet the row is invalid. The first
  // and last days of the accepted years are kept.
  std::string text = "datetime,open,high,low,close\n"
                     "1677-06-01 00:00:00,1,2,0,1\n"
                     "2262-04-11 23:30:00,1,2,0,1\n"
                     "1678-01-01 00:00:00,1,2,0,1\n";
  for (int m = 0; m < 299; ++m) text += fixtures::bar_row(m);
  text += "2261-12-31 23:59:00,1,2,0,1\n";
  auto [bars, info] = load_csv(dir.write("far.csv", text));
  EXPECT_EQ(info.invalid_rows_removed, 2);
  // The 299 minute bars and the two far ones make 301 rows.
  EXPECT_EQ(info.rows, 301);
  EXPECT_EQ(info.start, "1678-01-01 00:00:00");
  EXPECT_EQ(info.end, "2261-12-31 23:59:00");
  ASSERT_TRUE(info.median_gap_seconds);
  EXPECT_EQ(*info.median_gap_seconds, 60.0);
  // Of the 300 steps 298 are one minute long, so the median stays at 60 seconds. The step from
  // 1678 to 2024 is about 1.09e19 nanoseconds, more than the 9.22e18 a signed 64-bit integer
  // holds, so a plain subtraction would overflow and might not be counted as long.
  EXPECT_EQ(info.gaps_over_3x_median, 2);
}

TEST(LoadCsv, ExactlyThreeHundredBarsLoadWithTheirProvenance) {
  TempDir dir;
  // The symbol and timeframe expected below come from the file name, here with a further part in
  // front of them. 300 is the smallest number of bars that loads.
  auto path = dir.write("a1b2c3d4e5_XAUUSD_M1.csv", bar_csv(300));
  auto [bars, info] = load_csv(path, "user-upload");
  ASSERT_EQ(bars.size(), 300u);
  EXPECT_EQ(bars.datetime.front(), minute(0));
  EXPECT_EQ(bars.datetime.back(), minute(299));
  EXPECT_DOUBLE_EQ(bars.open[8], 101.0);  // minute 8: 100 + 8 % 7
  EXPECT_DOUBLE_EQ(bars.close[8], 101.25);
  EXPECT_FALSE(bars.volume.has_value());
  EXPECT_FALSE(bars.spread.has_value());
  EXPECT_TRUE(bars.extra.empty());
  EXPECT_EQ(bars.column_order, (std::vector<std::string>{"datetime", "open", "high", "low", "close"}));

  EXPECT_EQ(info.name, "a1b2c3d4e5_XAUUSD_M1.csv");
  EXPECT_EQ(info.source, "user-upload");
  EXPECT_EQ(info.rows, 300);
  EXPECT_EQ(info.start, "2024-01-02 00:00:00");
  // 300 bars have 299 steps of one minute, so the last one is 4 hours and 59 minutes after the
  // first.
  EXPECT_EQ(info.end, "2024-01-02 04:59:00");
  EXPECT_EQ(info.timeframe, std::optional<std::string>("M1"));
  EXPECT_EQ(info.symbols, std::vector<std::string>{"XAUUSD"});
  EXPECT_EQ(info.volume_column, std::nullopt);
  EXPECT_EQ(info.volume_type, "not supplied");
  EXPECT_EQ(info.spread_column, std::nullopt);
  EXPECT_EQ(info.spread_unit, "not supplied");
  // The closes end in .25, which is two decimals and gives 10^-2. Nothing in the file states a
  // point size.
  EXPECT_DOUBLE_EQ(info.inferred_point_size, 0.01);
  EXPECT_EQ(info.point_size_source, "inferred from quote precision (2 decimals); verify broker symbol specification");
  EXPECT_EQ(info.duplicates_removed, 0);
  EXPECT_EQ(info.invalid_rows_removed, 0);
  EXPECT_EQ(info.missing_ohlc_cells, 0);
  EXPECT_EQ(info.median_gap_seconds, std::optional<double>(60.0));
  EXPECT_EQ(info.gaps_over_3x_median, 0);
  EXPECT_EQ(info.timezone, "naive timestamps preserved; CSV timezone not declared");
  EXPECT_EQ(info.sha256, sha256(path));
}

// Every valid row kept, none dropped: the table still comes out ascending, with the provenance
// taken from the sorted rows (start, end, median gap, point size from the latest closes).
TEST(LoadCsv, RowsComeOutAscendingWhateverTheFileOrder) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> file_minutes;
  };
  std::vector<std::int64_t> ascending(300), descending(300), swapped(300);
  // One pass fills all three orders: m itself, m counted from the far end, and m again in the list
  // that gets its swap on the next line.
  for (std::int64_t m = 0; m < 300; ++m) ascending[m] = descending[299 - m] = swapped[m] = m;
  // A single exchanged pair is the smallest disorder, which a check of only the first and last
  // rows would miss.
  std::swap(swapped[10], swapped[11]);
  const Case cases[] = {{"descending", descending}, {"two adjacent rows swapped", swapped}, {"ascending", ascending}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "datetime,open,high,low,close\n";
    for (auto m : c.file_minutes) text += bar_row(m);
    auto [bars, info] = load_csv(dir.write("XAUUSD_M1.csv", text));
    ASSERT_EQ(bars.size(), 300u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      ASSERT_EQ(bars.datetime[i], minute(static_cast<std::int64_t>(i))) << "row " << i;
      // The close follows from the minute, so this also shows that the prices were moved together
      // with their times and not left in file order.
      ASSERT_DOUBLE_EQ(bars.close[i], 100.25 + static_cast<double>(i % 7)) << "row " << i;
    }
    EXPECT_EQ(info.start, "2024-01-02 00:00:00");
    EXPECT_EQ(info.end, "2024-01-02 04:59:00");
    EXPECT_EQ(info.median_gap_seconds, std::optional<double>(60.0));
    EXPECT_EQ(info.gaps_over_3x_median, 0);
    EXPECT_EQ(info.duplicates_removed, 0);
    EXPECT_EQ(info.invalid_rows_removed, 0);
  }
}

TEST(LoadCsv, SourceIsThePathUnlessALabelIsGiven) {
  TempDir dir;
  auto path = dir.write("prices.csv", bar_csv(300));
  EXPECT_EQ(load_csv(path).second.source, path.string());
  // An empty label counts as no label and must not end up as an empty source.
  EXPECT_EQ(load_csv(path, "").second.source, path.string());
  EXPECT_EQ(load_csv(path, "sample-download").second.source, "sample-download");
  // A name outside the dataset-name rule gives no symbol and no timeframe.
  EXPECT_TRUE(load_csv(path).second.symbols.empty());
  EXPECT_EQ(load_csv(path).second.timeframe, std::nullopt);
}

TEST(LoadCsv, TerminalExportJoinsDateAndTimeAndKeepsTheOtherColumns) {
  TempDir dir;
  std::string text = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
  for (int i = 0; i < 300; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "2024.01.02\t%02d:%02d\t2050.10\t2051.00\t2049.50\t2050.20\t%d\t0\t%d\n", 10 + i / 60,
                  i % 60, 100 + i, 20 + i % 3);
    text += line;
  }
  // The two time columns are joined into a new datetime column, which is put last, while both keep
  // their place as extra columns. The volume comes from <TICKVOL>, and <VOL> stays under its own
  // header.
  auto [bars, info] = load_csv(dir.write("XAUUSD_M1.csv", text));
  ASSERT_EQ(bars.size(), 300u);
  EXPECT_EQ(bars.datetime[61], series::make_timestamp(2024, 1, 2, 11, 1));
  ASSERT_TRUE(bars.volume && bars.spread);
  // Row 61 was written with 100 + 61 = 161 ticks and a spread of 20 + 61 % 3 = 21. It stands at
  // 11:01, one hour and one minute after the start.
  EXPECT_DOUBLE_EQ((*bars.volume)[61], 161.0);
  EXPECT_DOUBLE_EQ((*bars.spread)[61], 21.0);
  EXPECT_EQ(bars.column_order, (std::vector<std::string>{"<DATE>", "<TIME>", "open", "high", "low", "close", "volume",
                                                         "<VOL>", "spread", "datetime"}));
  ASSERT_NE(extra(bars, "<DATE>"), nullptr);
  ASSERT_NE(extra(bars, "<TIME>"), nullptr);
  ASSERT_NE(extra(bars, "<VOL>"), nullptr);
  EXPECT_EQ(extra(bars, "<TIME>")->text_at(61), "11:01");
  EXPECT_EQ(info.volume_column, std::optional<std::string>("<TICKVOL>"));
  EXPECT_EQ(info.volume_type, "tick volume");
  EXPECT_EQ(info.spread_column, std::optional<std::string>("spread"));
  EXPECT_EQ(info.spread_unit, "MT5 points (broker point size inferred; verify)");
  // 2050.20 reads back as 2050.2: written trailing zeros do not count.
  EXPECT_EQ(info.point_size_source, "inferred from quote precision (1 decimals); verify broker symbol specification");
}

TEST(LoadCsv, TimeColumnAliases) {
  // Each row: <time fields>,100,101,99,100.5 with one row per minute from 2024-01-02 00:00.
  TempDir dir;
  // The callback supplies only the time fields of a row, so the cases differ in their header and
  // time layout and share their prices.
  auto make = [&](const std::string& header, auto fields_of_minute) {
    std::string text = header + "\n";
    for (int m = 0; m < 300; ++m) text += fields_of_minute(m) + ",100,101,99,100.5\n";
    return dir.write("t.csv", text);
  };
  auto stamp = [](int m) { return series::format_timestamp(minute(m)); };
  {
    SCOPED_TRACE("Time only");
    auto [bars, info] = load_csv(make("Time,Open,High,Low,Close", stamp));
    EXPECT_EQ(bars.datetime[7], minute(7));
    EXPECT_EQ(bars.column_order, (std::vector<std::string>{"datetime", "open", "high", "low", "close"}));
  }
  {
    SCOPED_TRACE("Date only, one bar a day");
    // The callback's argument counts days here, so row 7 is 2024-01-09, and 300 rows cover 300
    // days.
    auto [bars, info] = load_csv(make("Date,Open,High,Low,Close", [](int d) {
      return series::format_date(series::make_timestamp(2024, 1, 2) + d * series::kNanosPerDay);
    }));
    EXPECT_EQ(bars.datetime[7], series::make_timestamp(2024, 1, 9));
    EXPECT_EQ(info.median_gap_seconds, std::optional<double>(86400.0));
  }
  {
    SCOPED_TRACE("Timestamp wins over Date and Time, nothing joined");
    // Had the Date and Time columns been joined, every bar would fall on 1999-01-01 at midnight
    // and only one would be left after duplicates are removed.
    auto [bars, info] = load_csv(make("Timestamp,Date,Time,Open,High,Low,Close",
                                      [&](int m) { return stamp(m) + ",1999-01-01,00:00"; }));
    EXPECT_EQ(bars.datetime[7], minute(7));
    EXPECT_EQ(bars.column_order,
              (std::vector<std::string>{"datetime", "Date", "Time", "open", "high", "low", "close"}));
  }
  {
    SCOPED_TRACE("date and time joined, blanks around them trimmed");
    // A blank is put before and after the time field. The two columns stay in the table and the
    // joined datetime is appended after the prices.
    auto [bars, info] = load_csv(make("date,time,o,h,l,c", [&](int m) {
      auto s = stamp(m);
      return s.substr(0, 10) + ", " + s.substr(11) + " ";
    }));
    EXPECT_EQ(bars.datetime[299], minute(299));
    EXPECT_EQ(bars.column_order,
              (std::vector<std::string>{"date", "time", "open", "high", "low", "close", "datetime"}));
  }
  {
    SCOPED_TRACE("datetime with a T");
    auto [bars, info] = load_csv(make("datetime,open,high,low,close", [&](int m) {
      auto s = stamp(m);
      // Position 10 is the blank between date and time, since a date such as 2024-01-02 takes the
      // first ten characters.
      s[10] = 'T';
      return s;
    }));
    EXPECT_EQ(bars.datetime[3], minute(3));
  }
}

TEST(LoadCsv, PriceColumnAliasesAndVolumeProvenance) {
  struct Case {
    const char* header_tail;  // after "datetime,open,high,low,close"
    const char* values_tail;
    std::optional<std::string> volume_column;
    const char* volume_type;
    double volume;  // the bar table's volume in row 0, NaN when it has none
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  // The values 7 and 8 tell which column fed the table's volume; it is the 7 in each case that has
  // one. The provenance names the source column separately: with both tick and real volume it
  // names the two, and with volume and tick_volume it names tick_volume.
  const Case cases[] = {
      {"", "", std::nullopt, "not supplied", none},
      {",vol", ",7", "volume", "not supplied", 7},
      {",Volume", ",7", "Volume", "volume column; tick/real semantics not identified", 7},
      {",<TICKVOL>,<VOL>", ",7,8", "<TICKVOL>", "tick volume", 7},
      {",Tick Volume,TickVol", ",7,8", "Tick Volume", "tick volume", 7},
      {",Real Volume", ",7", "Real Volume", "column labeled real_volume; broker provenance not verified", 7},
      {",tickvol,real_volume", ",7,8", "tick_volume + real_volume",
       "separate tick and real-volume fields retained; broker semantics not independently verified", 7},
      {",volume,tick_volume", ",7,8", "tick_volume", "tick volume", 7},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_tail);
    std::string text = std::string("datetime,open,high,low,close") + c.header_tail + "\n";
    for (int m = 0; m < 300; ++m) {
      text += series::format_timestamp(minute(m)) + ",100,101,99,100.5" + c.values_tail + "\n";
    }
    auto [bars, info] = load_csv(dir.write("v.csv", text));
    EXPECT_EQ(info.volume_column, c.volume_column);
    EXPECT_EQ(info.volume_type, c.volume_type);
    // NaN marks the case without a volume and must be tested with isnan, as it never equals
    // itself.
    if (std::isnan(c.volume)) {
      EXPECT_FALSE(bars.volume.has_value());
    } else {
      ASSERT_TRUE(bars.volume.has_value());
      EXPECT_DOUBLE_EQ((*bars.volume)[0], c.volume);
    }
  }
}

TEST(LoadCsv, CloseWinsOverLastWhichKeepsItsHeader) {
  TempDir dir;
  std::string text = "datetime,Last,open,high,low,Close\n";
  // The Last field is 5, below the low of 99, so a loader that took it for the close would find no
  // valid row at all.
  for (int m = 0; m < 300; ++m) text += series::format_timestamp(minute(m)) + ",5,100,101,99,100.5\n";
  auto [bars, info] = load_csv(dir.write("c.csv", text));
  EXPECT_DOUBLE_EQ(bars.close[0], 100.5);
  ASSERT_NE(extra(bars, "Last"), nullptr);
  EXPECT_EQ(extra(bars, "Last")->kind, series::ColumnKind::Integer);  // unconverted, as read
}

TEST(LoadCsv, HeaderDelimiters) {
  struct Case {
    const char* what;
    std::string header;
    char sep;
  };
  const Case cases[] = {
      {"semicolons, a name with a blank", "datetime;open;high;low;close;my note", ';'},
      {"tabs, a name with a blank", "datetime\topen\thigh\tlow\tclose\tmy note", '\t'},
      {"vertical bars without blanks", "datetime|open|high|low|close", '|'},
      {"quoted names and commas", "\"datetime\",\"open\",\"high\",\"low\",\"close\"", ','},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.header + "\n";
    // Only headers with the extra name get an extra field, so header and rows have the same number
    // of fields.
    const bool note = c.header.find("my note") != std::string::npos;
    for (int m = 0; m < 300; ++m) {
      std::string row = bar_row(m, c.sep);
      // A row ends in its line end, so inserting at size() - 1 puts the field before it and not at
      // the start of the next line.
      if (note) row.insert(row.size() - 1, std::string(1, c.sep) + "x");
      text += row;
    }
    auto [bars, info] = load_csv(dir.write("d.csv", text));
    EXPECT_EQ(bars.size(), 300u);
    if (note) {
      EXPECT_NE(extra(bars, "my note"), nullptr);
    }
  }
}

TEST(LoadCsv, VerticalBarsWithABlankInANameSplitAtBlanks) {
  // The blank is a preferred delimiter and the vertical bar is not, so the header splits at the
  // blank into "datetime|open|high|low|close|my" and "note": no required column is found.
  TempDir dir;
  // The record holds one blank too and so splits into two fields like the header. The refusal is
  // therefore about the column names and not about the field count.
  auto path = dir.write("bars.csv", "datetime|open|high|low|close|my note\n2024-01-02|1|2|0|1|x y\n");
  EXPECT_EQ(load_error(path), "Missing required OHLC columns: datetime, open, high, low, close; the header holds "
                              "\"datetime|open|high|low|close|my\", \"note\"");
}

TEST(LoadCsv, InvalidAndDuplicateRowsAreDroppedAndCounted) {
  TempDir dir;
  // 300 good rows for minutes 0..299 in descending order, then the faulty rows.
  std::string text = "datetime,open,high,low,close\n";
  // The good rows run backwards, so the later checks by index also need the table to be sorted.
  for (int m = 299; m >= 0; --m) text += bar_row(m);
  text += series::format_timestamp(minute(10)) + ",200,201,199,200.5\n";  // same time, later: wins
  text += series::format_timestamp(minute(400)) + ",100,100.5,99,101\n";  // high below close
  text += series::format_timestamp(minute(401)) + ",99,101,99.5,100\n";   // low above open
  text += series::format_timestamp(minute(402)) + ",100,100,99,99\n";     // high = open, low = close: valid
  text += "yesterday,100,101,99,100\n";                                    // unreadable time, prices fine
  text += series::format_timestamp(minute(403)) + ",,101,,100\n";          // two empty prices
  text += series::format_timestamp(minute(404)) + ",inf,inf,99,100\n";      // infinite, not missing
  auto [bars, info] = load_csv(dir.write("faults.csv", text));

  // The file has 307 rows: 301 are kept, one is a duplicate and five are invalid. The kept ones
  // are minutes 0 to 299 and minute 402, whose open equals its high and close equals its low.
  ASSERT_EQ(bars.size(), 301u);
  EXPECT_TRUE(std::is_sorted(bars.datetime.begin(), bars.datetime.end()));
  EXPECT_EQ(bars.datetime[10], minute(10));
  // Minute 10 occurs twice with opens of 103 and 200, and the row further down in the file is the
  // one kept.
  EXPECT_DOUBLE_EQ(bars.open[10], 200.0);
  EXPECT_EQ(bars.datetime.back(), minute(402));
  EXPECT_EQ(info.duplicates_removed, 1);
  // Invalid are minutes 400, 401, 403 and 404 and the row without a readable time. These are
  // counted apart from the duplicate.
  EXPECT_EQ(info.invalid_rows_removed, 5);
  // Only the two empty prices of minute 403 count as missing. The infinite prices of minute 404
  // and the unreadable time make their rows invalid but add no missing cell.
  EXPECT_EQ(info.missing_ohlc_cells, 2);
  EXPECT_EQ(info.end, "2024-01-02 06:42:00");
  // Steps: 299 of 60 s and one of 103 minutes (299 -> 402), the only one over 180 s.
  EXPECT_EQ(info.median_gap_seconds, std::optional<double>(60.0));
  EXPECT_EQ(info.gaps_over_3x_median, 1);
}

TEST(LoadCsv, ALineOfDelimitersIsAnInvalidRowNotABlankLine) {
  // In a tab-separated export a line of tabs is a row of empty fields: it is read, counted as
  // invalid and its four empty prices are missing cells. An empty line is skipped unread.
  TempDir dir;
  std::string text = "datetime\topen\thigh\tlow\tclose\n" + repeat_rows(150) + "\t\t\t\t\n\n" +
                     repeat_rows(150, 150);
  // The rows are built with commas and turned to tabs at once. None of the fields contains a
  // comma, so only delimiters change.
  std::replace(text.begin(), text.end(), ',', '\t');
  auto [bars, info] = load_csv(dir.write("tabs.csv", text));
  EXPECT_EQ(bars.size(), 300u);
  EXPECT_EQ(info.invalid_rows_removed, 1);
  EXPECT_EQ(info.missing_ohlc_cells, 4);
}

TEST(LoadCsv, TimesBeyondTheNanosecondRangeAreUnreadable) {
  TempDir dir;
  // The prices of the added row fit together, so its time is the only reason to drop it. The end
  // of the data must stay at minute 299.
  auto [bars, info] = load_csv(dir.write("far.csv", bar_csv(300) + "9999-12-31 00:00:00,100,101,99,100\n"));
  EXPECT_EQ(bars.size(), 300u);
  EXPECT_EQ(info.invalid_rows_removed, 1);
  EXPECT_EQ(info.end, "2024-01-02 04:59:00");
}

TEST(LoadCsv, GapsOverThreeTimesTheMedianAreCountedStrictly) {
  TempDir dir;
  // The blocks cover minutes 0 to 199, 202 to 251 and 256 to 305, which makes exactly 300 bars.
  // The step from 199 to 202 is 180 seconds, equal to three medians and not counted, while the one
  // from 251 to 256 is 300 seconds and is.
  std::string text = "datetime,open,high,low,close\n" + repeat_rows(200);
  text += repeat_rows(50, 202);  // a 3-minute step: not over 3 x 60 s
  text += repeat_rows(50, 256);  // a 5-minute step
  auto [bars, info] = load_csv(dir.write("gaps.csv", text));
  EXPECT_EQ(info.gaps_over_3x_median, 1);
}

// The median and the long gaps come out the same whether the steps are few distinct values
// (counted by value) or thousands (kept one by one), for odd and even numbers of steps.
TEST(LoadCsv, GapStatisticsOverFewAndManyDistinctSteps) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, int>> steps;  // (seconds, how many times), in file order
    double median;
    std::int64_t long_gaps;
  };
  std::vector<std::pair<std::int64_t, int>> many;
  // With the three long steps added below there are 5003 steps, and the middle one is the 2502nd,
  // which is 2502 seconds long. Three times that is 7506, so the step of 5000 seconds is no long
  // gap and only the three of 100000 are.
  for (std::int64_t s = 1; s <= 5000; ++s) many.push_back({s, 1});
  many.push_back({100000, 3});
  // In the odd case the middle of 301 steps is the 151st, which is 120 seconds. In the even case
  // the 151st and 152nd of 302 steps are 60 and 120, and their mean is 90.
  const Case cases[] = {
      {"odd count", {{60, 150}, {120, 150}, {600, 1}}, 120.0, 1},
      {"even count between two values", {{30, 1}, {60, 150}, {120, 150}, {600, 1}}, 90.0, 1},
      {"thousands of distinct steps", many, 2502.0, 3},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "datetime,open,high,low,close\n";
    series::Timestamp t = minute(0);
    // One bar stands before the first step, so n steps give n + 1 bars and each case stays above
    // the 300 needed.
    text += series::format_timestamp(t) + ",1,2,0,1\n";
    for (const auto& [seconds, times] : c.steps) {
      for (int k = 0; k < times; ++k) {
        t += seconds * series::kNanosPerSecond;
        text += series::format_timestamp(t) + ",1,2,0,1\n";
      }
    }
    auto [bars, info] = load_csv(dir.write("gaps.csv", text));
    EXPECT_EQ(info.median_gap_seconds, std::optional<double>(c.median));
    EXPECT_EQ(info.gaps_over_3x_median, c.long_gaps);
  }
}

TEST(LoadCsv, PointSizeFromTheFileFields) {
  struct Case {
    const char* what;
    std::string close;       // the close field of every row
    std::string last_close;  // the close field of the last row
    double point;
    const char* source;
  };
  const char* integer = "inferred: integer price precision; verify broker point size";
  // Written zeros at the end do not count, so 100.123450 has five decimals. An exponent counts as
  // the decimals it stands for: 5e-05 has five and 0.000015 has six. The point size is 1.0 for
  // integer and for whole real closes, and only the source text tells them apart.
  const Case cases[] = {
      {"integer literals", "100", "100", 1.0, integer},
      {"whole numbers with a point", "100.0", "100.0", 1.0,
       "inferred from quote precision (0 decimals); verify broker symbol specification"},
      // One empty close field (its row is dropped) makes the column real.
      {"integers and one empty field", "100", "", 1.0,
       "inferred from quote precision (0 decimals); verify broker symbol specification"},
      {"five decimals with written zeros", "100.123450", "100.123450", 1e-5,
       "inferred from quote precision (5 decimals); verify broker symbol specification"},
      {"exponent form", "5e-05", "5e-05", 1e-5,
       "inferred from quote precision (5 decimals); verify broker symbol specification"},
      {"exponent form with digits", "0.000015", "0.000015", 1e-6,
       "inferred from quote precision (6 decimals); verify broker symbol specification"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "datetime,open,high,low,close\n";
    // There are 301 rows so that 300 bars remain when the last one is dropped for its empty
    // fields. One value serves as all four prices, which fits the rule that the high is the
    // greatest and the low the least.
    for (int m = 0; m < 301; ++m) {
      const std::string& close = m == 300 ? c.last_close : c.close;
      text += series::format_timestamp(minute(m)) + "," + close + "," + close + "," + close + "," + close + "\n";
    }
    auto [bars, info] = load_csv(dir.write("p.csv", text));
    EXPECT_DOUBLE_EQ(info.inferred_point_size, c.point);
    EXPECT_EQ(info.point_size_source, c.source);
  }
}

TEST(LoadCsv, DigestIsOfTheBytesParsed) {
  TempDir dir;
  std::string text = bar_csv(300);
  auto path = dir.write("x.csv", text);
  // The digest in the provenance must equal that of the text written, so the loader may not take
  // it from converted or trimmed data.
  EXPECT_EQ(load_csv(path).second.sha256, sha256_hex(text));
  // A file of several of the streaming reader's chunks: every chunk digested once, in order.
  const std::string big = bar_csv(70'000);
  // This keeps the test honest if the rows ever get shorter: below three times 2^20 bytes the file
  // might no longer span several chunks.
  ASSERT_GT(big.size(), std::size_t{3} << 20);
  EXPECT_EQ(load_csv(dir.write("big.csv", big)).second.sha256, sha256_hex(big));
}

TEST(Sha256, KnownDigestsAndChunkEdges) {
  TempDir dir;
  struct Case {
    std::size_t bytes;
    const char* digest;  // SHA-256 of bytes i % 251 for i = 0 .. bytes-1
  };
  // The expected digests are written out, since comparing sha256 with sha256_hex alone would miss
  // an error both share. The sizes are an empty file, exactly 2^20 bytes, and one byte more, which
  // leaves a single byte after that boundary.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1 << 20, "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769"},
      {(1 << 20) + 1, "5769f52bc3eef28afa39c6fc68cadb7d0bd69812ae3a3d71452f519ec3c7aa56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes(c.bytes, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two, so blocks of such
    // sizes differ in content and one read twice or out of place changes the digest.
    for (std::size_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<char>(i % 251);
    auto path = dir.write("blob.bin", bytes);
    EXPECT_EQ(sha256(path), c.digest);
    EXPECT_EQ(sha256_hex(bytes), c.digest);
  }
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An absent file is a filesystem error here, unlike in load_csv, which reports it as a
  // validation error with its own text.
  EXPECT_THROW(sha256(dir.path() / "absent.bin"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace torvik::market
