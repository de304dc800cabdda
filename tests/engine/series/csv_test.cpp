/*
 * Checks the CSV reader from its smallest steps up to whole files. Detecting the delimiter and
 * parsing numbers are tested alone, then through read_delimited, which turns a text into a Table
 * of typed columns, and last come read_header and read_file_bytes on files in a temporary
 * directory. A column holds its values in the vector of its kind (integers, reals or texts), so a
 * test must know the kind before it reads a value. Refused input must throw instead of giving a
 * partial table.
 */
#include "engine/series/csv.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>

namespace torvik::series {
namespace {

// Quotes decide first, then the usual separators in order of preference, then the most frequent
// punctuation. Preference beats count: "date|open price|high" has two bars and one blank, yet the
// blank wins. In "aa-bb-cc.dd" no usual separator occurs, so two dashes beat one dot.
TEST(DetectDelimiter, PrefersQuotesThenTheUsualSeparatorsThenTheMostFrequent) {
  struct Case {
    const char* header;
    char expected;
  };
  const Case cases[] = {
      {"datetime,open,high,low,close", ','},
      {"<DATE>\t<TIME>\t<OPEN>\t<HIGH>", '\t'},
      {"date;open price;high", ';'},            // semicolon before the blank
      {"date|open|high|low", '|'},              // most frequent: the bar
      {"date|open price|high", ' '},            // a blank is preferred over the bar
      {"\"a\";\"b\";\"c\"", ';'},               // between quoted names
      {"\"date\",\"open\"", ','},
      {"datetime", ','},                         // one name: never a letter, one column
      {"aa-bb-cc.dd", '-'},                      // punctuation only, the most frequent
      {"time:open", ':'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(detect_delimiter(c.header), c.expected);
  }
  // An empty header names no column, so it is refused, unlike a single name, which falls back to
  // the comma.
  EXPECT_THROW(detect_delimiter(""), CsvError);
}

TEST(ReadDelimited, InfersColumnTypesOverTheWholeColumn) {
  // The empty line between the second and third record is skipped, so four lines after the header
  // give three rows.
  Table t = read_delimited("a,b,c,d\n1,1.5,x,7\n2,,y,\n\n3,2,z,8\n");
  ASSERT_EQ(t.rows, 3u);
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[0].kind, ColumnKind::Integer);
  EXPECT_EQ(t.columns[0].integers, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(t.columns[1].kind, ColumnKind::Real);
  // The empty field in the second row becomes NaN, which only a real column can hold.
  EXPECT_TRUE(std::isnan(t.columns[1].reals[1]));
  EXPECT_EQ(t.columns[2].kind, ColumnKind::Text);
  EXPECT_EQ(t.columns[2].texts[2], "z");
  // An empty field makes an integer column real.
  EXPECT_EQ(t.columns[3].kind, ColumnKind::Real);
  EXPECT_EQ(t.columns[3].reals[2], 8.0);
}

TEST(ReadDelimited, ColumnTurningTextLateKeepsEveryFieldAsWritten) {
  // "007" and "1.50" both read as numbers until "abc" arrives. Turning the numbers back into text
  // would give "7" and "1.5", so the column must return to the fields as they were written.
  Table t = read_delimited("v\n007\n1.50\nabc\n");
  ASSERT_EQ(t.columns[0].kind, ColumnKind::Text);
  EXPECT_EQ(t.columns[0].texts.strings(), (std::vector<std::string>{"007", "1.50", "abc"}));
}

TEST(ReadDelimited, QuotedFieldsAndRaggedRows) {
  Table t = read_delimited("\"name\",\"note\"\n\"a,b\",\"say \"\"hi\"\"\"\nc,\n", {});
  ASSERT_EQ(t.rows, 2u);
  EXPECT_EQ(t.columns[0].name, "name");
  EXPECT_EQ(t.columns[0].texts[0], "a,b");
  EXPECT_EQ(t.columns[1].texts[0], "say \"hi\"");
  // The row "c," ends in a delimiter, so its second field is there but empty, and a text column
  // marks that in text_missing.
  EXPECT_TRUE(t.columns[1].text_missing[1]);
  // Short rows are filled with missing values; long ones are refused.
  Table short_rows = read_delimited("a,b\n1\n");
  EXPECT_TRUE(std::isnan(short_rows.columns[1].reals[0]));
  EXPECT_THROW(read_delimited("a,b\n1,2,3\n"), CsvError);
  // The quote is never closed, so the field would run over the line end to the end of the text.
  EXPECT_THROW(read_delimited("a,b\n\"open,2\n"), CsvError);
}

TEST(ReadDelimited, RefusesBrokenTextAndHandlesLineEndings) {
  EXPECT_THROW(read_delimited(""), CsvError);
  // The bytes FF and FE cannot occur in UTF-8.
  EXPECT_THROW(read_delimited("a,b\n\xff\xfe,1\n"), CsvError);
  // The literal is split because a hex escape takes as many hex digits as follow: the "a" would
  // otherwise join \xBF. The three bytes are the UTF-8 byte order mark, which must not end up in
  // the first column's name.
  Table crlf = read_delimited("\xEF\xBB\xBF" "a,b\r\n1,2\r\n");
  EXPECT_EQ(crlf.columns[0].name, "a");
  EXPECT_EQ(crlf.columns[1].name, "b");
  EXPECT_EQ(crlf.columns[1].integers, (std::vector<std::int64_t>{2}));
  Table header_only = read_delimited("a,b\n");
  EXPECT_EQ(header_only.rows, 0u);
}

TEST(ReadDelimited, OnlyALineOfOneEmptyFieldIsBlank) {
  // A line of delimiters is a row of empty fields, whatever the delimiter; a line of white space
  // or one empty quoted field is blank and not counted.
  struct Case {
    const char* what;
    const char* text;
    std::size_t rows;
  };
  const Case cases[] = {
      {"commas", "a,b\n1,2\n,\n3,4\n", 3},
      {"tabs", "a\tb\n1\t2\n\t\n3\t4\n", 3},
      {"tabs, CRLF", "a\tb\r\n1\t2\r\n\t\r\n3\t4\r\n", 3},
      {"white space", "a,b\n1,2\n \t \n\n\r\n3,4\n", 2},
      {"one empty quoted field", "a,b\n1,2\n\"\"\n3,4\n", 2},
      {"one quoted blank", "a,b\n1,2\n\" \"\n3,4\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Table t = read_delimited(c.text);
    ASSERT_EQ(t.rows, c.rows);
    ASSERT_EQ(t.columns.size(), 2u);
    const auto expected_kind = c.rows == 3 ? ColumnKind::Real : ColumnKind::Integer;  // the empty row is missing
    EXPECT_EQ(t.columns[0].kind, expected_kind);
  }
}

TEST(ReadDelimited, QuotedFieldsMustEndAtADelimiterOrTheLineEnd) {
  EXPECT_THROW(read_delimited("a,b\n\"x\"y,2\n"), CsvError);
  EXPECT_THROW(read_delimited("a,b\n\"x\" ,2\n"), CsvError);
  // A carriage return ends a line only together with a line feed; alone after a closing quote it
  // is a stray character.
  EXPECT_THROW(read_delimited("a,b\n1,\"x\"\ry\n"), CsvError);
  // The last line has no line ending, so the end of the text must close a quoted field too.
  Table t = read_delimited("a,b\r\n\"x\",\"y\"\r\n\"z\",\"w\"");
  EXPECT_EQ(t.columns[0].texts.strings(), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(t.columns[1].texts.strings(), (std::vector<std::string>{"y", "w"}));
  // A quote inside an unquoted field is an ordinary character.
  Table inner = read_delimited("a,b\nx\"y,2\n");
  EXPECT_EQ(inner.columns[0].texts[0], "x\"y");
}

TEST(ReadDelimited, EveryEscapedFieldOfARowKeepsItsText) {
  // Several fields with doubled quotes in one row, each short enough to sit inside its string.
  Table t = read_delimited("x,y,z,w\n\"a\"\"b\",\"c\"\"d\",\"e\"\"f\",\"g\"\"h\"\n");
  ASSERT_EQ(t.columns.size(), 4u);
  // Each field needs its own unescaped copy. A short std::string keeps its characters inside the
  // object, so a view of one dangles once the string is moved, for instance when a vector of them
  // grows.
  EXPECT_EQ(t.columns[0].texts[0], "a\"b");
  EXPECT_EQ(t.columns[1].texts[0], "c\"d");
  EXPECT_EQ(t.columns[2].texts[0], "e\"f");
  EXPECT_EQ(t.columns[3].texts[0], "g\"h");
}

TEST(ReadDelimited, ABlankFieldIsTextNotMissing) {
  // The blank in the first row is no number and makes the column text, while the empty field in
  // the second row stays missing.
  Table t = read_delimited("a,b\n1, \n2,\n");
  EXPECT_EQ(t.columns[0].kind, ColumnKind::Integer);
  ASSERT_EQ(t.columns[1].kind, ColumnKind::Text);
  EXPECT_EQ(t.columns[1].texts[0], " ");
  EXPECT_FALSE(t.columns[1].text_missing[0]);
  EXPECT_TRUE(t.columns[1].text_missing[1]);
}

TEST(ReadDelimited, ColumnsTurningTextAtDifferentRowsKeepEveryRow) {
  // Column a turns text at the first row, b at the second and c at the third. The blank line in
  // between makes line numbers and row numbers differ, so going back to earlier fields must not
  // count it as a row.
  Table t = read_delimited("a;b;c\nx;1;2\n\n1;y;3\n2;3;\"z\"\n");
  ASSERT_EQ(t.rows, 3u);
  EXPECT_EQ(t.columns[0].texts.strings(), (std::vector<std::string>{"x", "1", "2"}));
  EXPECT_EQ(t.columns[1].texts.strings(), (std::vector<std::string>{"1", "y", "3"}));
  EXPECT_EQ(t.columns[2].texts.strings(), (std::vector<std::string>{"2", "3", "z"}));
}

TEST(ParseNumber, DecimalPointOnly) {
  struct Case {
    const char* text;
    double value;  // NaN: unreadable
  };
  // Blanks around a number are allowed, blanks or commas inside it are not. Hexadecimal is refused
  // although strtod would accept it.
  const Case cases[] = {{"1.5", 1.5},       {" -2e3 ", -2000.0}, {"+4", 4.0}, {"inf", HUGE_VAL},
                        {"-Infinity", -HUGE_VAL}, {"1,5", kNaN},  {"1 234", kNaN}, {"", kNaN},
                        {"--1", kNaN},      {"0x10", kNaN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double got = parse_number(c.text);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm an unreadable text.
    if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(got));
    else EXPECT_EQ(got, c.value);
  }
  EXPECT_TRUE(is_integer_literal("-12"));
  // The spelling decides, not the value: 12.0 is whole but has a point.
  EXPECT_FALSE(is_integer_literal("12.0"));
}

// Digits with a point read at once must give the correctly rounded double of the general
// conversion, at every length and point position, with and without a sign.
TEST(ParseNumber, PlainDecimalsAreCorrectlyRounded) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int k = 0; k < 20000; ++k) {
    const std::size_t length = 1 + random() % 18;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('0' + random() % 10));
    // The point goes to a position from 1 to length - 1, so it stays between digits. A single
    // digit has no such place, and the remainder would divide by zero.
    if (random() % 4 != 0 && length > 1) text.insert(1 + random() % (length - 1), 1, '.');
    if (random() % 3 == 0) text.insert(text.begin(), random() % 2 ? '-' : '+');
    SCOPED_TRACE(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    // Comparing bits tells -0.0 from 0.0, which compare equal as doubles.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parse_number(text)), std::bit_cast<std::uint64_t>(expected));
  }
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and must round to the even one,
  // 9007199254740992.
  for (const char* edge : {"0.1", "-0", "-0.0", "999999999999999", "0.000000000000001", "9007199254740993",
                           "1.", ".5", "1..2", "1.2.3"}) {
    SCOPED_TRACE(edge);
    const double expected = std::strtod(edge, nullptr);
    const double got = parse_number(edge);
    // strtod stops at the first character that does not fit and reads "1..2" as 1 and "1.2.3" as
    // 1.2, so it is no reference for these two.
    const bool whole_text_is_number = std::string_view(edge).find("..") == std::string_view::npos &&
                                      std::string_view(edge) != "1.2.3";
    if (whole_text_is_number) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected));
    } else {
      EXPECT_TRUE(std::isnan(got));
    }
  }
}

TEST(ReadHeader, ReadsOnlyTheFirstLineAndCapsIt) {
  testing::TempDir dir;
  auto ok = dir.write("a.csv", "<DATE>\t<TIME>\n2024.01.02\t10:00\n");
  EXPECT_EQ(read_header(ok), (std::vector<std::string>{"<DATE>", "<TIME>"}));
  auto long_line = dir.write("b.csv", std::string(100, 'x') + "\n1\n");
  // The header has 100 bytes and the cap is 64.
  EXPECT_THROW(read_header(long_line, {}, 64), CsvError);
}


// Texts whose table would be many times their size are refused before room is reserved.
TEST(ReadDelimited, RefusesTextsThatWouldOutgrowTheirSize) {
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "c" + std::to_string(i) + ",";
  // The last comma becomes the line end; left in place, it would add an empty name to the 5,000.
  wide.back() = '\n';
  std::string short_rows = wide.substr(0, wide.find(",c4096,")) + "\n";  // 4,096 columns
  // About 63 KB of text would ask for 20,000 * 4,096 = 81,920,000 cells, nearly all of them
  // missing.
  for (int i = 0; i < 20000; ++i) short_rows += "1\n";
  const struct {
    const char* what;
    std::string text;
    const char* message_part;
  } cases[] = {
      {"header past 64 KiB", std::string(70000, 'x') + ",y\n1,2\n", "longer than 65536 bytes: 70002"},
      {"too many columns", wide + "1\n", "more than 4096 columns: 5000"},
      {"near-empty rows under a wide header", short_rows, "fewer fields than the header's 4096 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message is checked as well as the type, so that each text is refused for its own reason
    // and not by another limit.
    try {
      read_delimited(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const DataValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // Exactly at the column limit, with full rows, the text reads.
  std::string at_limit = short_rows.substr(0, short_rows.find('\n') + 1);
  std::string row;
  for (int i = 0; i < 4096; ++i) row += "1,";
  row.back() = '\n';
  Table t = read_delimited(at_limit + row + row);
  EXPECT_EQ(t.columns.size(), 4096u);
  EXPECT_EQ(t.rows, 2u);
}

TEST(ReadDelimited, SmallReadingsOfHostileFields) {
  // A header of letters only is one column, not one column per letter.
  Table letters = read_delimited("tttttttt\n1\n2\n");
  ASSERT_EQ(letters.columns.size(), 1u);
  EXPECT_EQ(letters.columns[0].name, "tttttttt");
  // "+-7" is no integer (nor a number): the column is text.
  Table signs = read_delimited("a,b\n+7,1\n+-7,2\n");
  EXPECT_EQ(signs.columns[0].kind, ColumnKind::Text);
  EXPECT_EQ(signs.columns[0].texts[1], "+-7");
  EXPECT_EQ(signs.columns[1].kind, ColumnKind::Integer);
  // Lines of blanks before the header are skipped like empty ones.
  Table blank_first = read_delimited("   \n\t\r\n\na,b\n1,2\n");
  ASSERT_EQ(blank_first.columns.size(), 2u);
  EXPECT_EQ(blank_first.columns[0].name, "a");
  EXPECT_EQ(blank_first.rows, 1u);
  // With nothing but blank lines there is no header, just as in an empty text.
  EXPECT_THROW(read_delimited("  \n \n"), CsvError);
}

TEST(ReadFileBytes, ReportsTheSystemsOwnErrorWithThePath) {
  testing::TempDir dir;
  // The directory exists and, on Linux, can even be opened for reading; only the read itself
  // fails. Errors of both steps must therefore be reported.
  const struct {
    std::filesystem::path path;
    std::errc code;
  } cases[] = {
      {dir.path() / "absent.csv", std::errc::no_such_file_or_directory},
      {dir.path(), std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    try {
      read_file_bytes(c.path);
      ADD_FAILURE() << "read " << c.path;
    } catch (const std::filesystem::filesystem_error& e) {
      // Equality of error codes compares the category too, and make_error_code gives the generic
      // one, so the same number in the system category would not match.
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << e.what();
      EXPECT_EQ(e.path1(), c.path);
    }
  }
  EXPECT_EQ(read_file_bytes(dir.write("a.csv", "a,b\n")), "a,b\n");
}

}  // namespace
}  // namespace torvik::series
