// The streamed reader against the whole-text reader: the same columns, the same converted
// values, every byte handed on, at every chunk size (rows, quoted fields and multi-byte
// characters cut at chunk edges), and no table where the whole-text reader fails.
#include "engine/series/csv.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace torvik::series {
namespace {

using testing::TempDir;

// Reads every column's fields as reals.
class RecordingPart final : public DelimitedPart {
 public:
  explicit RecordingPart(std::size_t columns) : reals(columns) {}
  void row(std::span<const std::string_view> fields) override {
    EXPECT_EQ(fields.size(), reals.size());
    for (std::size_t c = 0; c < fields.size(); ++c) reals[c].add(fields[c]);
  }
  void clear() override {
    for (auto& r : reals) r.clear();
  }
  std::vector<RealsReader> reals;
};

// Keeps the columns asked for and reads every column's fields as reals on the side; with parts,
// stretches of rows are read by parts of its own.
class RecordingSink final : public DelimitedSink {
 public:
  explicit RecordingSink(bool keep_all, bool with_parts = false) : keep_all_(keep_all), with_parts_(with_parts) {}

  void bytes(std::string_view chunk) override { seen.append(chunk); }
  std::optional<std::vector<bool>> start(const std::vector<std::string>& names, std::size_t) override {
    whole.reals.assign(names.size(), RealsReader());
    return std::vector<bool>(names.size(), keep_all_);
  }
  void row(std::span<const std::string_view> fields) override { whole.row(fields); }
  std::vector<std::unique_ptr<DelimitedPart>> parts(std::size_t count) override {
    std::vector<std::unique_ptr<DelimitedPart>> out;
    for (std::size_t i = 0; with_parts_ && i < count; ++i) out.push_back(std::make_unique<RecordingPart>(whole.reals.size()));
    return out;
  }
  void append(DelimitedPart& part) override {
    auto& from = static_cast<RecordingPart&>(part);
    for (std::size_t c = 0; c < whole.reals.size(); ++c) whole.reals[c].append(from.reals[c]);
    ++appended;
  }

  std::string seen;
  RecordingPart whole{0};
  std::vector<RealsReader>& reals = whole.reals;
  int appended = 0;

 private:
  bool keep_all_;
  bool with_parts_;
};

std::vector<std::uint64_t> bits(const Series& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

void expect_same_column(const Column& streamed, const Column& whole) {
  EXPECT_EQ(streamed.name, whole.name);
  EXPECT_EQ(streamed.kind, whole.kind);
  EXPECT_EQ(streamed.integers, whole.integers);
  EXPECT_EQ(bits(streamed.reals), bits(whole.reals));
  EXPECT_EQ(streamed.texts.strings(), whole.texts.strings());
  EXPECT_EQ(streamed.text_missing, whole.text_missing);
}

enum class Expect { Streams, FallsBack, StreamsUnlessKept };

TEST(StreamDelimited, EqualsTheWholeTextReaderAtEveryChunkSize) {
  struct Case {
    const char* what;
    std::string text;
    Expect expect;
  };
  const Case cases[] = {
      {"plain rows", "a,b,c\n1,1.5,x\n2,2.5,y\n", Expect::Streams},
      {"no line end at the end, CRLF lines", "a;b\r\n1;2\r\n3;4", Expect::Streams},
      {"byte-order mark and leading blank lines", "\xEF\xBB\xBF\n  \n\ta\tb\n1\t2\n", Expect::Streams},
      {"blank lines between rows, a line of delimiters", "a,b\n1,2\n\n \n,\n3,4\n", Expect::Streams},
      {"short rows are padded", "a,b,c\n1\n2,3\n", Expect::Streams},
      {"quoted fields with delimiters, doubled quotes and line ends",
       "\"a\",\"b\"\n\"x,y\",\"say \"\"hi\"\"\"\n\"two\nlines\",\"\"\n", Expect::Streams},
      {"a quote closing at a line end", "a,b\n1,\"q\"\r\n2,\"r\"\n", Expect::Streams},
      {"multi-byte characters", "name,v\n\xC3\xA9t\xC3\xA9,1\n\xE2\x82\xAC,2\n\xF0\x9F\x98\x80,3\n", Expect::Streams},
      {"integers turning real, nan words, signs and negative zero",
       "i,r,n,z\n1,1,nan,-0\n2,,-NaN,0\n+3,2.5e3,inf,-00\n", Expect::Streams},
      // A negative zero read while the column looked like integers keeps its sign once it is text.
      {"negative zero before text", "z\n-0\n5\nabc\n", Expect::StreamsUnlessKept},
      // Negative zeros read before a column turns real lose their sign, those after keep it.
      {"negative zeros around the turn to reals", "z,y\n1,-0\n-0,1\n2.5,-0\n-0,-0\n3,2.5\n-0,-0\n", Expect::Streams},
      // A quoted field holding line ends and what looks like rows: too many fields, text in a
      // number column.
      {"a quoted field with line ends among plain rows",
       "a,b\n1,2\n3,4\n5,6\n7,\"x\n8,9,10,11\nzz,yy\n\"\n12,13\n14,15\n16,17\n18,19\n", Expect::StreamsUnlessKept},
      {"a column turning text after its first row", "a,b\n1,2\n3,x\n", Expect::StreamsUnlessKept},
      {"a column of text from its first row", "a,b\n1,x\n3,2\n", Expect::Streams},
      {"header only", "a,b\n", Expect::Streams},
      {"empty text", "", Expect::FallsBack},
      {"blank lines only", "\n \n", Expect::FallsBack},
      {"invalid UTF-8 in a late row", "a,b\n1,2\n3,\xE9\n", Expect::FallsBack},
      {"a character cut off at the end", "a,b\n1,\xC3", Expect::FallsBack},
      {"an unterminated quote", "a,b\n1,\"open\n2,3\n", Expect::FallsBack},
      {"text after a closing quote", "a,b\n\"x\"y,1\n", Expect::FallsBack},
      {"a row longer than the header", "a,b\n1,2,3\n", Expect::FallsBack},
      {"far fewer fields than the header's columns", std::string(40, ',') + "\n1\n2\n3\n4\n", Expect::FallsBack},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("t.csv", c.text);
    std::optional<Table> whole;
    try {
      whole = read_delimited(c.text);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(whole.has_value(), c.expect != Expect::FallsBack) << c.what;
    for (const std::size_t chunk : {1, 2, 3, 5, 8, 64, 1 << 20}) {
      for (const bool keep_all : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) + (keep_all ? ", kept" : ", read"));
        RecordingSink sink(keep_all);
        const auto streamed = stream_delimited(path, sink, chunk);
        const bool should_stream =
            c.expect == Expect::Streams || (c.expect == Expect::StreamsUnlessKept && !keep_all);
        ASSERT_EQ(streamed.has_value(), should_stream);
        if (!streamed) continue;
        EXPECT_EQ(sink.seen, c.text);
        ASSERT_EQ(streamed->rows, whole->rows);
        ASSERT_EQ(streamed->columns.size(), whole->columns.size());
        for (std::size_t k = 0; k < whole->columns.size(); ++k) {
          const Column& w = whole->columns[k];
          if (keep_all) expect_same_column(streamed->columns[k], w);
          EXPECT_EQ(streamed->columns[k].name, w.name);
          RealsReader& reals = sink.reals[k];
          // A column of no rows reads as text; otherwise the kinds agree.
          if (whole->rows > 0) {
            EXPECT_EQ(reals.kind(), w.kind) << w.name;
          }
          EXPECT_EQ(bits(reals.finish()), bits(w.to_reals())) << w.name;
        }
      }
    }
  }
}

// Read in parts on several threads, the same texts give what the one-thread read gives: parts
// cut at every few bytes fall on every row boundary, inside quoted fields and next to blank
// lines and CRLF line ends.
TEST(StreamDelimited, PartsOnThreadsEqualTheOneThreadRead) {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"plain rows, no line end at the end", "a,b,c\n1,1.5,x\n2,2.5,y\n3,3.5,z\n4,4.5,w"},
      {"CRLF lines and blank lines", "a;b\r\n1;2\r\n\r\n3;4\r\n \r\n5;6\r\n7;8\r\n"},
      {"short rows", "a,b,c\n1\n2,3\n4,5,6\n7\n"},
      {"a quoted field with line ends among plain rows",
       "a,b\n1,2\n3,4\n5,6\n7,\"x\n8,9,10,11\nzz,yy\n\"\n12,13\n14,15\n\"16\",17\n18,19\n"},
      {"negative zeros in every part", "z,y\n1,-0\n-0,1\n-0,-0\n2.5,-0\n-0,-0\n-0,3\n3,2.5\n-0,-0\n-0,-0\n"},
      {"a column of text from its first row", "a,b\nx,1\n-0,2\n3,3\n,4\n5,5\n"},
      {"a column turning text late", "a,b\n1,2\n3,4\n5,6\n7,8\n9,x\n10,11\n"},
      {"a row longer than the header late", "a,b\n1,2\n3,4\n5,6\n7,8\n9,10,11\n12,13\n"},
      {"invalid UTF-8 late", "a,b\n1,2\n3,4\n5,6\n7,\xE9\n9,10\n"},
  };
  TempDir dir;
  for (const auto& [what, text] : texts) {
    const auto path = dir.write("t.csv", text);
    for (const bool keep_all : {false, true}) {
      RecordingSink one(keep_all);
      const auto expected = stream_delimited(path, one, StreamOptions{.chunk_bytes = 3, .threads = 1});
      for (const unsigned threads : {2u, 3u}) {
        for (const std::size_t part_bytes : {1, 2, 5, 16}) {
          SCOPED_TRACE(std::string(what) + (keep_all ? ", kept" : ", read") + ", " + std::to_string(threads) +
                       " threads, parts of " + std::to_string(part_bytes));
          RecordingSink sink(keep_all, true);
          const auto streamed =
              stream_delimited(path, sink, StreamOptions{.chunk_bytes = 1, .threads = threads, .part_bytes = part_bytes});
          ASSERT_EQ(streamed.has_value(), expected.has_value());
          if (!streamed) continue;
          // Rows longer than a stretch (of two parts a thread) are read one by one.
          if (part_bytes >= 16) {
            EXPECT_GT(sink.appended, 0);
          }
          EXPECT_EQ(sink.seen, text);
          ASSERT_EQ(streamed->rows, expected->rows);
          for (std::size_t k = 0; k < expected->columns.size(); ++k) {
            expect_same_column(streamed->columns[k], expected->columns[k]);
            EXPECT_EQ(sink.reals[k].kind(), one.reals[k].kind());
            RealsReader copy = one.reals[k];
            EXPECT_EQ(bits(sink.reals[k].finish()), bits(copy.finish())) << expected->columns[k].name;
          }
        }
      }
    }
  }
}

TEST(StreamDelimited, StopsWhenTheSinkRefusesTheHeaderAndWhenTheFileIsMissing) {
  class Refusing final : public DelimitedSink {
   public:
    void bytes(std::string_view) override {}
    std::optional<std::vector<bool>> start(const std::vector<std::string>&, std::size_t) override { return {}; }
    void row(std::span<const std::string_view>) override { ADD_FAILURE() << "row after a refusal"; }
  } refusing;
  TempDir dir;
  EXPECT_FALSE(stream_delimited(dir.write("t.csv", "a,b\n1,2\n"), refusing).has_value());
  RecordingSink sink(true);
  EXPECT_FALSE(stream_delimited(dir.path() / "absent.csv", sink).has_value());
}

// A row that stays unfinished for many chunks (an unterminated quote, say) is read again from its
// start after each read, so each read brings as many bytes again as the row has: a handful of
// reads for the whole file, not one per chunk.
TEST(StreamDelimited, AnUnfinishedRowIsReadInGrowingPieces) {
  class Counting final : public DelimitedSink {
   public:
    void bytes(std::string_view chunk) override {
      ++reads;
      seen += chunk.size();
    }
    std::optional<std::vector<bool>> start(const std::vector<std::string>& names, std::size_t) override {
      return std::vector<bool>(names.size(), false);
    }
    void row(std::span<const std::string_view>) override {}
    int reads = 0;
    std::size_t seen = 0;
  };
  TempDir dir;
  const std::string text = "a,b\n1,\"" + std::string(200000, 'x') + "\n";
  Counting sink;
  EXPECT_FALSE(stream_delimited(dir.write("t.csv", text), sink, 64).has_value());
  EXPECT_EQ(sink.seen, text.size());
  EXPECT_LT(sink.reads, 40);
}

// The reservation is the rows of the first chunk scaled to the file, never more rows than the
// file has bytes per column.
TEST(StreamDelimited, ExpectedRowsFollowTheFirstChunkWithinTheCap) {
  class Expecting final : public DelimitedSink {
   public:
    void bytes(std::string_view) override {}
    std::optional<std::vector<bool>> start(const std::vector<std::string>&, std::size_t rows) override {
      expected = rows;
      return std::vector<bool>{false, false};
    }
    void row(std::span<const std::string_view>) override {}
    std::size_t expected = 0;
  };
  TempDir dir;
  std::string rows;
  for (int i = 0; i < 10000; ++i) rows += "1,2\n";
  Expecting small_chunks, one_chunk, wide;
  ASSERT_TRUE(stream_delimited(dir.write("t.csv", "a,b\n" + rows), small_chunks, 4096).has_value());
  EXPECT_GE(small_chunks.expected, 10000u);
  EXPECT_LE(small_chunks.expected, 10200u);
  ASSERT_TRUE(stream_delimited(dir.write("t.csv", "a,b\n" + rows), one_chunk).has_value());
  EXPECT_EQ(one_chunk.expected, 10001u);
  // A first chunk of empty rows promises many rows; the cap holds them to bytes per column.
  std::string sparse = "a,b\n" + std::string(4000, '\n') + rows;
  ASSERT_TRUE(stream_delimited(dir.write("t.csv", sparse), wide, 4096).has_value());
  EXPECT_LE(wide.expected, sparse.size() / 2 + 1);
}

}  // namespace
}  // namespace torvik::series
