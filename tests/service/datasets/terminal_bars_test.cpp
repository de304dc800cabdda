// The canonical chunk text read back, by the fast reader and through an escape by the general one,
// and the bar time texts with and without zones.
#include "service/datasets/terminal_bars.hpp"
#include "service/datasets/terminal_csv.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik::service::datasets {
namespace {

TEST(TerminalBars, TheCanonicalTextReadsBackToTheSameBars) {
  // Values a careless writer or reader would change: 0.1 + 0.2 needs 17 significant digits, 5e-324
  // is the smallest positive double, -0.0 has a sign, and 9007199254740993 is 2^53 + 1, which a
  // double would round to 9007199254740992.
  const std::vector<TerminalBar> bars = {
      {"2024-01-01T00:00:00", 1.1, 2034.0, 1e-05, 1.5, 0, 0, 0},
      {"2024-01-01 00:01", 0.1 + 0.2, 1e16, 5e-324, 123456789.125, 9007199254740993, 7, 2},
      {"2024-01-01T00:02:00+02:00", -0.0, 1.0, -1.0, 0.5, 1, 2, 3},
      {"caf\xc3\xa9 \"quoted\", with\\slash", 1, 2, 0.5, 1.5, 4, 5, 6},  // escapes: the general reader
  };
  // Runs over each prefix from no bars up to all four, so the empty chunk is covered, and the bar
  // with escapes joins only at n = 4.
  for (std::size_t n = 0; n <= bars.size(); ++n) {
    const std::vector<TerminalBar> part(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = canonical_chunk_text(part);
    std::vector<TerminalBar> back = {bars[0]};  // appended after what is there
    read_canonical_chunk(text, back);
    ASSERT_EQ(back.size(), n + 1) << text;
    for (std::size_t i = 0; i < n; ++i) {
      const TerminalBar& a = part[i];
      const TerminalBar& b = back[i + 1];
      EXPECT_EQ(a.datetime, b.datetime);
      for (auto [x, y] : {std::pair{a.open, b.open}, {a.high, b.high}, {a.low, b.low}, {a.close, b.close}}) {
        EXPECT_EQ(x, y) << text;
        // EXPECT_EQ takes -0.0 and 0.0 as equal, so a lost sign shows only here.
        EXPECT_EQ(std::signbit(x), std::signbit(y)) << text;
      }
      EXPECT_EQ(a.tick_volume, b.tick_volume);
      EXPECT_EQ(a.real_volume, b.real_volume);
      EXPECT_EQ(a.spread, b.spread);
    }
    EXPECT_EQ(canonical_chunk_text(std::vector<TerminalBar>(back.begin() + 1, back.end())), text);
  }
  EXPECT_EQ(canonical_chunk_text({bars[3]}).find('\xc3'), std::string::npos);  // ASCII escapes only
}

TEST(TerminalBars, BarTimesReadTheirZoneWhenTheyCarryOne) {
  struct Case {
    const char* text;
    bool readable;
    std::optional<int> offset;
  };
  const Case cases[] = {
      {"2024-01-01T10:00:00", true, std::nullopt},
      {"2024-01-01 10:00", true, std::nullopt},
      {"2024.01.01 10:00:00", true, std::nullopt},
      {"2024-01-01T10:00:00Z", true, 0},
      {"2024-01-01T10:00:00+02:00", true, 7200},
      {"2024-01-01T10:00:00-0130", true, -5400},
      {"2024-01-01T10:00:00+05", true, 18000},
      {"2024-01-01", true, std::nullopt},
      {"2024-01-01T10:00:00+2", false, std::nullopt},
      {"yesterday", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Two optionals are nested: the outer one says whether the text was readable, the inner one
    // whether it named a zone. "Z" gives 0 while no zone gives nullopt, and "-0130" gives -(3600 +
    // 1800) = -5400.
    const auto t = parse_bar_time(c.text);
    ASSERT_EQ(t.has_value(), c.readable) << c.text;
    if (t) {
      EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
    }
  }
}

TEST(TerminalBars, TheCsvQuotesOnlyWhatNeedsIt) {
  // The input order is b, a, c, b and the expected rows are a, b, c: the result is sorted by text,
  // and the open of 1.25 replaces the earlier 1.
  const std::vector<TerminalBar> bars = unique_by_time_text({
      {"b,comma", 1, 2, 0.5, 1.5, 1, 0, 0},
      {"a\"quote", 1, 2, 0.5, 1.5, 2, 0, 0},
      {"c\nline", 1, 2, 0.5, 1.5, 3, 0, 0},
      {"b,comma", 1.25, 2, 0.5, 1.5, 4, 0, 0},  // the later bar of a text is the one kept
  });
  EXPECT_EQ(terminal_csv_text(bars),
            "datetime,open,high,low,close,tick_volume,real_volume,spread\n"
            "\"a\"\"quote\",1.0,2.0,0.5,1.5,2,0,0\n"
            "\"b,comma\",1.25,2.0,0.5,1.5,4,0,0\n"
            "\"c\nline\",1.0,2.0,0.5,1.5,3,0,0\n");
}

}  // namespace
}  // namespace torvik::service::datasets
