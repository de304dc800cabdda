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
#pragma once

#include "engine/errors/errors.hpp"
#include "engine/series/table.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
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

// Decimal number text to double: point as separator, optional sign and exponent, "inf",
// "infinity" and "nan" in any case; surrounding blanks allowed. NaN for anything else.
double parse_number(std::string_view text);
// True when the text is an integer literal (optional sign, digits).
bool is_integer_literal(std::string_view text);

}  // namespace torvik::series
