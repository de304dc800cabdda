// Delimited text with a header row.
//
// read_delimited() reads a whole file into a Table: UTF-8 text, fields enclosed in double
// quotes with "" standing for one quote, the first line as column names, blank lines skipped.
// Each column's type is inferred over the whole column: all fields integers (none empty) ->
// Integer, all non-empty fields numbers -> Real (empty is NaN), otherwise Text (empty missing).
// The delimiter is either given or detected from the header line (detect_delimiter).
// Failures of the text itself (empty input, invalid UTF-8, no delimiter to detect, broken
// quoting, a row with more fields than the header) throw CsvError. Texts whose table would
// outgrow them (a header past kMaxHeaderBytes or kMaxColumns, rows far shorter than the header)
// throw DataValidationError.
//
// stream_delimited() reads a file the same way without holding it whole: chunk by chunk, with
// the columns a caller converts itself handed over one row at a time (the bar loader turns
// prices and times into numbers straight from the fields). A large file's rows can be read on
// several threads, stretch by stretch, with the same result.
#pragma once

#include "engine/errors/errors.hpp"
#include "engine/series/table.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::series {

class CsvError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The field delimiter of a header line: with quoted names, the character between a closing and
// the next opening quote; else the first of , \t ; blank : that occurs; else the most frequent
// 7-bit punctuation mark (ties to the higher code); else a comma, so a header of one name reads
// as one column (a letter would cut names into as many columns as they have letters). Throws
// CsvError for a blank line.
char detect_delimiter(std::string_view header_line);

// Bounds of a header: a longer line or more columns is refused (DataValidationError) before any
// room for rows is reserved.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxColumns = 4096;

struct CsvOptions {
  std::optional<char> delimiter;  // none: detect from the header line
};

Table read_delimited(std::string_view text, const CsvOptions& options = {});

// The header names only, reading at most max_bytes of the file; throws CsvError when the first
// line is longer than that or cannot be read.
std::vector<std::string> read_header(const std::filesystem::path& path, const CsvOptions& options = {},
                                     std::size_t max_bytes = 64 * 1024);

// Reads a file's bytes whole (the loaders parse and digest the same bytes). Failures throw
// std::filesystem::filesystem_error with the system's own error code and the path.
std::string read_file_bytes(const std::filesystem::path& path);

class DelimitedPart;

// The receiver of a streamed file (stream_delimited).
class DelimitedSink {
 public:
  virtual ~DelimitedSink() = default;
  // Every byte of the file, in file order, as it is read.
  virtual void bytes(std::string_view chunk) = 0;
  // The header's names and an estimate of the rows to come (capped as read_delimited caps its
  // reservations); returns which columns the reader keeps as Columns, or nothing to stop.
  virtual std::optional<std::vector<bool>> start(const std::vector<std::string>& names, std::size_t expected_rows) = 0;
  // One row: a field per column, empty where the row ends early. The views last for the call.
  virtual void row(std::span<const std::string_view> fields) = 0;
  // Receivers of the rows of one stretch of the file each, read on threads of their own while
  // other stretches are read on others; asked for once, after the first row. None (the default)
  // takes every row through row(), in order.
  virtual std::vector<std::unique_ptr<DelimitedPart>> parts(std::size_t count);
  // A part's rows, after every row received so far (parts come in file order). The part is
  // left empty for its next stretch.
  virtual void append(DelimitedPart& part);
  // The memory reserved for the rows to come and not yet written (add_room), which a read on
  // several threads faults in on all of them at once before the rows come.
  virtual std::vector<std::span<std::byte>> room();
};

// The receiver of one stretch of rows of a streamed file (DelimitedSink::parts). It reads on a
// thread of its own, at the same time as the other parts, so it shares nothing with them or
// with the sink until the sink appends it.
class DelimitedPart {
 public:
  virtual ~DelimitedPart() = default;
  // As DelimitedSink::row, for the rows of this part's stretch in order.
  virtual void row(std::span<const std::string_view> fields) = 0;
  // Forgets the rows read since the last append (they are read again another way).
  virtual void clear() = 0;
};

struct StreamOptions {
  std::size_t chunk_bytes = std::size_t{1} << 20;
  // Threads reading rows: 0 picks them from the machine and the file's size (one for a small
  // file, at most kMaxStreamThreads); 1 reads every row on the calling thread.
  unsigned threads = 0;
  // The bytes of text one part reads at a time (0: a share of the file's size, from
  // kMinPartBytes to kPartBytes).
  std::size_t part_bytes = 0;
};
inline constexpr unsigned kMaxStreamThreads = 8;
inline constexpr std::size_t kPartBytes = std::size_t{1} << 18;
inline constexpr std::size_t kMinPartBytes = std::size_t{1} << 14;
// A file gets a thread for every this many bytes.
inline constexpr std::size_t kBytesPerStreamThread = std::size_t{4} << 20;

// Reads the file as read_delimited would read its bytes, chunk by chunk, so that the whole text is
// never in memory; columns the sink keeps come back exactly as read_delimited gives them (the
// other columns carry only their names). Returns nothing when the file must be read whole
// instead: wherever read_delimited would fail (it then reports the failure), where a kept column
// turns to text after its first row (its earlier fields are gone), when the file cannot be opened
// or read, or when the sink stops. The sink may have seen rows by then.
// This form reads every row on the calling thread. With several threads (the second form),
// the stretches of a file without quotes are read in parts at once: the sink sees the same rows
// and bytes, and the result and every refusal are those of the one-thread read.
std::optional<Table> stream_delimited(const std::filesystem::path& path, DelimitedSink& sink,
                                      std::size_t chunk_bytes = std::size_t{1} << 20);
std::optional<Table> stream_delimited(const std::filesystem::path& path, DelimitedSink& sink,
                                      const StreamOptions& options);

// One column's fields read as reals, fed in row order: the values and the kind that
// read_delimited gives the column, so that finish() equals Column::to_reals() of that column.
class RealsReader {
 public:
  // With keep_values false only the kind is followed (finish() then returns nothing).
  explicit RealsReader(bool keep_values = true) : keep_values_(keep_values) {}
  void reserve(std::size_t rows);
  void add(std::string_view raw);
  ColumnKind kind() const { return kind_; }
  void room(std::vector<std::span<std::byte>>& out) { add_room(values_, out); }
  // The other reader's fields, read from a later stretch of the same column, after these; the
  // values are those of one reader fed every field in order. The other is left empty.
  void append(RealsReader& other);
  // Nothing read, the room kept.
  void clear();
  Series finish();

 private:
  bool keep_values_;
  ColumnKind kind_ = ColumnKind::Integer;
  std::size_t rows_ = 0;
  Series values_;
  // Rows read as the integer 0 from a negative zero ("-0"): a text column reads them as -0.0.
  std::vector<std::size_t> negative_zero_rows_;
};

// Decimal number text to double: point as separator, optional sign and exponent, "inf",
// "infinity" and "nan" in any case; surrounding blanks allowed. NaN for anything else.
double parse_number(std::string_view text);
// True when the text is an integer literal (optional sign, digits).
bool is_integer_literal(std::string_view text);
// True for "nan", "+nan" and "-nan" in any case: a number the reader keeps in a real column.
bool is_nan_word(std::string_view text);

}  // namespace torvik::series
