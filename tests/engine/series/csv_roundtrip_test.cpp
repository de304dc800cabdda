// Writes random tables as delimited text, quoting where a field needs it, and reads them back:
// every field must come back as written, whatever the delimiter and wherever quotes, doubled
// quotes, delimiters and line breaks fall inside fields.
#include "engine/series/csv.hpp"

#include <gtest/gtest.h>

#include <random>

namespace torvik::series {
namespace {

std::string random_field(std::mt19937& gen, char delim) {
  static const std::string alphabet = "ab Z9.-_\"\n";
  std::uniform_int_distribution<int> length(1, 8);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size());
  std::string f = "x";  // a letter first keeps the column text
  for (int i = length(gen); i > 0; --i) {
    std::size_t k = pick(gen);
    f.push_back(k == alphabet.size() ? delim : alphabet[k]);
  }
  return f;
}

std::string quote_if_needed(const std::string& field, char delim) {
  bool needs = field.find_first_of(std::string("\"\n") + delim) != std::string::npos || field.front() == ' ' ||
               field.back() == ' ';
  if (!needs) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

TEST(ReadDelimited, RandomQuotedTablesReadBackAsWritten) {
  std::mt19937 gen(12345);
  for (char delim : {',', '\t', ';', '|'}) {
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(std::string("delimiter ") + delim + " round " + std::to_string(round));
      std::uniform_int_distribution<int> cols_d(1, 5), rows_d(1, 12);
      const int cols = cols_d(gen), rows = rows_d(gen);
      std::vector<std::vector<std::string>> cells(static_cast<std::size_t>(rows));
      std::string text;
      for (int c = 0; c < cols; ++c) text += (c ? std::string(1, delim) : "") + "c" + std::to_string(c);
      text += gen() % 2 ? "\r\n" : "\n";
      for (auto& row : cells) {
        for (int c = 0; c < cols; ++c) {
          row.push_back(random_field(gen, delim));
          text += (c ? std::string(1, delim) : "") + quote_if_needed(row.back(), delim);
        }
        text += "\n";
      }
      CsvOptions options;
      options.delimiter = delim;
      Table t = read_delimited(text, options);
      ASSERT_EQ(t.rows, cells.size());
      ASSERT_EQ(t.columns.size(), static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        const auto& col = t.columns[static_cast<std::size_t>(c)];
        ASSERT_EQ(col.kind, ColumnKind::Text);
        for (std::size_t r = 0; r < cells.size(); ++r) ASSERT_EQ(col.texts[r], cells[r][static_cast<std::size_t>(c)]);
      }
      // Detection from the header finds a preferred delimiter; a one-name header, or bars, are
      // split at the most frequent character instead.
      if (cols > 1 && delim != '|') {
        EXPECT_EQ(read_delimited(text).columns.size(), static_cast<std::size_t>(cols));
      }
    }
  }
}

}  // namespace
}  // namespace torvik::series
