#include "engine/series/csv.hpp"

#include <fast_float/fast_float.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace torvik::series {

namespace {

bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// The delimiter standing between two quoted names ("a";"b" gives ';'), or 0 when there is none.
char delimiter_between_quotes(std::string_view line) {
  std::map<char, int> counts;
  std::vector<char> order;
  for (size_t i = 0; i < line.size(); ++i) {
    char q = line[i];
    if (q != '"' && q != '\'') continue;
    size_t close = line.find(q, i + 1);
    if (close == std::string_view::npos) break;
    size_t d = close + 1;
    if (d < line.size()) {
      auto c = static_cast<unsigned char>(line[d]);
      if (!is_word_char(c) && c != '\n' && c != '"' && c != '\'') {
        size_t open = d + 1;
        if (open < line.size() && line[open] == ' ') ++open;
        if (open < line.size() && line[open] == q) {
          if (!counts.count(line[d])) order.push_back(line[d]);
          ++counts[line[d]];
          i = open - 1;  // the opening quote of the next name starts the next match
          continue;
        }
      }
    }
    i = close;
  }
  char best = 0;
  int best_count = 0;
  for (char c : order) {
    if (counts[c] > best_count) {
      best = c;
      best_count = counts[c];
    }
  }
  return best;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Fast path over plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1Fu; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0Fu; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07u; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Fields lose blanks, tabs and line ends only; a form feed or vertical tab stays (unlike
// json::strip_blanks, which takes those off too).
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool parse_int64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return false;  // "+-7" is no integer
  }
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && ptr == e;
}

// A plain number: an optional sign, then digits with at most one point between them ("2050.25",
// "-17"), at most 15 digits in all. The digits as an integer and the point as a power of ten are
// both exact doubles, so their quotient is the correctly rounded value: the very double the
// general conversion gives.
struct PlainNumber {
  std::uint64_t digits = 0;
  unsigned decimals = 0;
  bool negative = false;
  bool has_point = false;

  double value() const {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const auto whole = static_cast<double>(digits);
    const double v = decimals == 0 ? whole : whole / kPowers[decimals];
    return negative ? -v : v;
  }
};

bool read_plain_number(std::string_view s, PlainNumber& out) {
  // A sign, fifteen digits and a point at most: the digits read below stay far inside 64 bits.
  if (s.empty() || s.size() > 17) return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  if (*p == '-' || *p == '+') {
    out.negative = *p == '-';
    ++p;
  }
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  const char* const whole_start = p;
  std::uint64_t digits = 0;
  for (; p < end && digit(*p) < 10; ++p) digits = digits * 10 + digit(*p);
  const auto whole = static_cast<std::size_t>(p - whole_start);
  if (whole == 0) return false;
  std::size_t decimals = 0;
  if (p < end) {
    if (*p != '.') return false;
    const char* const fraction_start = ++p;
    for (; p < end && digit(*p) < 10; ++p) digits = digits * 10 + digit(*p);
    decimals = static_cast<std::size_t>(p - fraction_start);
    if (decimals == 0 || p < end) return false;
    out.has_point = true;
  }
  if (whole + decimals > 15) return false;
  out.digits = digits;
  out.decimals = static_cast<unsigned>(decimals);
  return true;
}

// Splits the text into rows of fields. A field is a view into the text, or into `unescaped`
// when it was quoted with doubled quotes inside (a deque, so earlier views stay valid as it grows).
class Splitter {
 public:
  // With stop_at_quote a row holding a quote is not read: next_row() returns false with
  // hit_quote() set and pos() left at the row's start (a stretch cut from a file at line ends
  // may begin inside a quoted field, so its quotes cannot be trusted).
  Splitter(std::string_view text, char delim, bool stop_at_quote = false)
      : text_(text), delim_(delim), stop_at_quote_(stop_at_quote) {}

  bool done() const { return pos_ >= text_.size(); }
  std::size_t line() const { return line_; }
  std::size_t pos() const { return pos_; }
  // True when the last row ended at a line end: only then is it complete in a text that holds
  // part of a file (its parse looks at no byte past that line end).
  bool row_ended_at_line_end() const { return ended_at_line_end_; }
  bool hit_quote() const { return hit_quote_; }

  // Reads the next row into fields; returns false for a blank line (a single field that is empty
  // or white space), whose fields are still filled in.
  bool next_row(std::vector<std::string_view>& fields, std::deque<std::string>& unescaped) {
    fields.clear();
    ++line_;
    const size_t start = pos_, n = text_.size();
    // Fast path: split at the delimiter up to the end of the line, as long as no quote comes up.
    // Sixteen bytes at a time, the positions of the three special characters are found at once
    // and visited in order; the bytes past the last full block go one by one.
    size_t b = pos_, i = pos_;
    const char* data = text_.data();
#if defined(__SSE2__)
    const __m128i quotes = _mm_set1_epi8('"'), delims = _mm_set1_epi8(delim_), line_ends = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      auto special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(block, quotes), _mm_cmpeq_epi8(block, delims)), _mm_cmpeq_epi8(block, line_ends))));
      while (special != 0) {
        const size_t j = i + static_cast<size_t>(__builtin_ctz(special));
        special &= special - 1;
        const char c = data[j];
        if (c == '"') return at_quote(start, fields, unescaped);
        if (c == delim_) {
          fields.push_back(text_.substr(b, j - b));
          b = j + 1;
        } else {
          i = j;
          goto line_end;
        }
      }
    }
#endif
    for (; i < n; ++i) {
      const char c = data[i];
      if (c == '"') return at_quote(start, fields, unescaped);
      if (c == delim_) {
        fields.push_back(text_.substr(b, i - b));
        b = i + 1;
      } else if (c == '\n') {
        break;
      }
    }
#if defined(__SSE2__)
  line_end:
#endif
    std::string_view last = text_.substr(b, i - b);
    if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    fields.push_back(last);
    ended_at_line_end_ = i < n;
    pos_ = i + 1;
    return !is_blank(fields);
  }

 private:
  bool at_quote(size_t row_start, std::vector<std::string_view>& fields, std::deque<std::string>& unescaped) {
    fields.clear();
    pos_ = row_start;
    if (stop_at_quote_) {
      hit_quote_ = true;
      --line_;
      return false;
    }
    return quoted_row(fields, unescaped);
  }

  bool quoted_row(std::vector<std::string_view>& fields, std::deque<std::string>& unescaped) {
    const size_t n = text_.size();
    while (true) {
      if (pos_ < n && text_[pos_] == '"') {
        size_t b = ++pos_;
        std::string value;
        bool doubled = false;
        while (true) {
          size_t q = text_.find('"', pos_);
          if (q == std::string_view::npos) throw CsvError("unterminated quoted field on line " + std::to_string(line_));
          if (q + 1 < n && text_[q + 1] == '"') {
            value.append(text_.substr(pos_, q + 1 - pos_));
            pos_ = q + 2;
            doubled = true;
            continue;
          }
          value.append(text_.substr(pos_, q - pos_));
          pos_ = q + 1;
          if (doubled) {
            unescaped.push_back(std::move(value));
            fields.emplace_back(unescaped.back());
          } else {
            fields.push_back(text_.substr(b, q - b));
          }
          break;
        }
        // After the closing quote only the delimiter or the end of the row may follow.
        if (pos_ < n && text_[pos_] == '\r' && (pos_ + 1 == n || text_[pos_ + 1] == '\n')) ++pos_;
        if (pos_ < n && text_[pos_] != delim_ && text_[pos_] != '\n') {
          throw CsvError(std::string("'") + delim_ + "' expected after '\"' on line " + std::to_string(line_));
        }
      } else {
        size_t b = pos_;
        while (pos_ < n && text_[pos_] != delim_ && text_[pos_] != '\n') ++pos_;
        std::string_view f = text_.substr(b, pos_ - b);
        if (pos_ >= n || text_[pos_] == '\n') {
          if (!f.empty() && f.back() == '\r') f.remove_suffix(1);
        }
        fields.push_back(f);
      }
      if (pos_ >= n || text_[pos_] == '\n') {
        ended_at_line_end_ = pos_ < n;
        ++pos_;
        break;
      }
      ++pos_;  // the delimiter
    }
    return !is_blank(fields);
  }

  // Only a line of one empty field is blank: a line of delimiters is a row of empty fields.
  static bool is_blank(const std::vector<std::string_view>& fields) {
    return fields.size() == 1 && trim(fields.front()).empty();
  }

  std::string_view text_;
  char delim_;
  bool stop_at_quote_;
  size_t pos_ = 0;
  size_t line_ = 0;
  bool ended_at_line_end_ = false;
  bool hit_quote_ = false;
};

// A column being filled: integers until a field is no integer, then reals, then text.
struct Builder {
  ColumnKind kind = ColumnKind::Integer;
  std::vector<std::int64_t> ints;
  Series reals;
  Texts texts;
  Mask missing;
  // Rows read as the integer 0 from a negative zero: a column that is already real when they
  // come reads them as -0.0 (appending a later stretch needs to know them).
  std::vector<std::size_t> negative_zeros;

  void add(std::string_view raw) {
    if (kind == ColumnKind::Text) {
      add_text(raw);
      return;
    }
    // A plain integer reads as its digits, which is what the integer conversion gives it.
    if (PlainNumber plain; kind == ColumnKind::Integer && read_plain_number(raw, plain) && !plain.has_point) {
      const auto v = static_cast<std::int64_t>(plain.digits);
      if (v == 0 && plain.negative) negative_zeros.push_back(ints.size());
      ints.push_back(plain.negative ? -v : v);
      return;
    }
    std::string_view f = trim(raw);
    if (kind == ColumnKind::Integer) {
      std::int64_t v;
      if (parse_int64(f, v)) {
        if (v == 0 && f.front() == '-') negative_zeros.push_back(ints.size());
        ints.push_back(v);
        return;
      }
      to_reals();
    }
    if (raw.empty()) {  // only an empty field is missing; a blank one is text
      reals.push_back(kNaN);
      return;
    }
    double d = parse_number(f);
    if (std::isnan(d) && !is_nan_word(f)) {
      kind = ColumnKind::Text;  // caller re-reads the column as text
      return;
    }
    reals.push_back(d);
  }

  // Starts over as a text column from this field on, with room for `rows` fields.
  void restart_as_text(std::string_view raw, std::size_t rows) {
    *this = Builder{};
    kind = ColumnKind::Text;
    // Room for rows as long as the first: exact for the fixed-width dates and times of bar files.
    texts.reserve(rows, rows * std::max<std::size_t>(raw.size(), 1));
    missing.reserve(rows);
    add_text(raw);
  }

  // Hands the values to the column; a column of no rows is text.
  void finish(Column& column, std::size_t rows) {
    column.kind = kind == ColumnKind::Integer && rows == 0 ? ColumnKind::Text : kind;
    column.integers = std::move(ints);
    column.reals = std::move(reals);
    column.texts = std::move(texts);
    column.text_missing = std::move(missing);
  }

  void add_text(std::string_view raw) {
    texts.push_back(raw);
    missing.push_back(raw.empty() ? 1 : 0);
  }

  void to_reals() {
    kind = ColumnKind::Real;
    reals.reserve(std::max(ints.capacity(), ints.size()));
    for (auto v : ints) reals.push_back(static_cast<double>(v));
    ints.clear();
    ints.shrink_to_fit();
  }

  // The fields of a later stretch of the column, read by a builder of their own that started as
  // text where this one is text and as integers otherwise, after these: the values one builder
  // fed every field would hold. The part is emptied for its next stretch (its room kept).
  void append(Builder& part) {
    if (kind == ColumnKind::Text) {
      texts.append(part.texts);
      missing.insert(missing.end(), part.missing.begin(), part.missing.end());
    } else {
      const bool real_before = kind == ColumnKind::Real;
      if (kind == ColumnKind::Integer && part.kind == ColumnKind::Real) to_reals();
      if (kind == ColumnKind::Integer) {
        ints.insert(ints.end(), part.ints.begin(), part.ints.end());
      } else {
        const std::size_t base = reals.size();
        if (part.kind == ColumnKind::Integer) {
          if (reals.capacity() < base + part.ints.size()) reals.reserve(std::max(2 * reals.capacity(), base + part.ints.size()));
          for (auto v : part.ints) reals.push_back(static_cast<double>(v));
        } else {
          reals.insert(reals.end(), part.reals.begin(), part.reals.end());
        }
        // Read while this column was real already, the part's negative zeros keep their sign.
        if (real_before) {
          for (auto r : part.negative_zeros) reals[base + r] = -0.0;
        }
      }
    }
    part.clear(kind == ColumnKind::Text ? ColumnKind::Text : ColumnKind::Integer);
  }

  // The reserved memory past what the column holds.
  void room(std::vector<std::span<std::byte>>& out) {
    series::add_room(ints, out);
    series::add_room(reals, out);
    texts.room(out);
    series::add_room(missing, out);
  }

  // Empty again, starting as the given kind, with the room it had.
  void clear(ColumnKind start) {
    kind = start;
    ints.clear();
    reals.clear();
    texts.clear();
    missing.clear();
    negative_zeros.clear();
  }
};

}  // namespace

char detect_delimiter(std::string_view header_line) {
  if (!header_line.empty() && header_line.back() == '\n') header_line.remove_suffix(1);
  if (char q = delimiter_between_quotes(header_line)) return q;
  std::array<int, 128> counts{};
  for (char c : header_line) {
    auto u = static_cast<unsigned char>(c);
    if (u < 127) ++counts[u];
  }
  for (char preferred : {',', '\t', ';', ' ', ':'}) {
    if (counts[static_cast<unsigned char>(preferred)] > 0) return preferred;
  }
  // Otherwise the most frequent punctuation mark: a letter or digit would cut names apart into
  // as many columns as they have letters, so a header without any reads as one column.
  int best = -1, best_count = 0;
  for (int c = 0; c < 127; ++c) {
    if (!std::ispunct(c) || c == '"' || c == '_') continue;
    if (counts[static_cast<size_t>(c)] > 0 && counts[static_cast<size_t>(c)] >= best_count) {
      best = c;
      best_count = counts[static_cast<size_t>(c)];
    }
  }
  if (best < 0) {
    if (trim(header_line).empty()) throw CsvError("Could not determine delimiter");
    return ',';
  }
  return static_cast<char>(best);
}

double parse_number(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return kNaN;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return kNaN;
  }
  double value = 0;
  if (PlainNumber plain; read_plain_number(s, plain)) return negative ? -plain.value() : plain.value();
  auto res = fast_float::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    // Out-of-range magnitudes read as infinity or zero, like the usual float() conversion.
    if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) return negative ? -value : value;
    return kNaN;
  }
  return negative ? -value : value;
}

bool is_nan_word(std::string_view text) {
  const std::string_view f = trim(text);
  if (f.size() != 3 && f.size() != 4) return false;
  std::string lower;
  for (char c : f) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "nan" || lower == "+nan" || lower == "-nan";
}

void RealsReader::reserve(std::size_t rows) {
  if (keep_values_) values_.reserve(rows);
}

void RealsReader::add(std::string_view raw) {
  const std::size_t row = rows_++;
  // Most fields are plain numbers: read at once, they give what the steps below would give.
  PlainNumber plain;
  if (kind_ != ColumnKind::Text && read_plain_number(raw, plain)) {
    if (kind_ == ColumnKind::Integer && !plain.has_point) {
      if (keep_values_) {
        // As an integer "-0" is 0, without a sign.
        const auto v = static_cast<double>(plain.digits);
        values_.push_back(plain.negative && plain.digits != 0 ? -v : v);
        if (plain.digits == 0 && plain.negative) negative_zero_rows_.push_back(row);
      }
      return;
    }
    kind_ = ColumnKind::Real;
    if (keep_values_) values_.push_back(plain.value());
    return;
  }
  // The same steps as a column of read_delimited, with the values its to_reals() would give.
  if (kind_ == ColumnKind::Integer) {
    const std::string_view f = trim(raw);
    std::int64_t v;
    if (parse_int64(f, v)) {
      if (keep_values_) {
        values_.push_back(static_cast<double>(v));
        if (v == 0 && f.front() == '-') negative_zero_rows_.push_back(row);
      }
      return;
    }
    kind_ = ColumnKind::Real;
  }
  if (kind_ == ColumnKind::Real) {
    if (raw.empty()) {
      if (keep_values_) values_.push_back(kNaN);
      return;
    }
    const double d = parse_number(raw);
    if (std::isnan(d) && !is_nan_word(raw)) kind_ = ColumnKind::Text;
    if (keep_values_) values_.push_back(d);
    return;
  }
  if (keep_values_) values_.push_back(parse_number(raw));
}

void RealsReader::append(RealsReader& other) {
  if (keep_values_) {
    const std::size_t base = values_.size();
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    // The other's negative zeros were read as integers; this column was past integers already
    // when they came, so they read as -0.0, or it still holds integers and they wait for finish().
    for (auto r : other.negative_zero_rows_) {
      if (kind_ == ColumnKind::Integer) {
        negative_zero_rows_.push_back(base + r);
      } else {
        values_[base + r] = -0.0;
      }
    }
  }
  kind_ = std::max(kind_, other.kind_);
  rows_ += other.rows_;
  other.clear();
}

void RealsReader::clear() {
  kind_ = ColumnKind::Integer;
  rows_ = 0;
  values_.clear();
  negative_zero_rows_.clear();
}

Series RealsReader::finish() {
  // A text column parses every field, so an integer read as 0 from "-0" keeps its sign.
  if (kind_ == ColumnKind::Text) {
    for (auto r : negative_zero_rows_) values_[r] = -0.0;
  }
  negative_zero_rows_.clear();
  return std::move(values_);
}

bool is_integer_literal(std::string_view text) {
  std::int64_t v;
  std::string_view s = trim(text);
  if (s.empty()) return false;
  if (parse_int64(s, v)) return true;
  // Integers too large for 64 bits are still integer literals.
  size_t i = (s.front() == '+' || s.front() == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

Table read_delimited(std::string_view text, const CsvOptions& options) {
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  if (!valid_utf8(text)) throw CsvError("text is not valid UTF-8");
  // Leading blank lines (empty or only blanks) are skipped; the first other line is the header.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (!trim(text.substr(0, end)).empty()) break;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (text.empty()) throw CsvError("No columns to parse from file");
  size_t eol = text.find('\n');
  std::string_view header_line = text.substr(0, eol == std::string_view::npos ? text.size() : eol);
  if (header_line.size() > kMaxHeaderBytes) {
    throw DataValidationError("CSV header line is longer than " + std::to_string(kMaxHeaderBytes) + " bytes: " +
                              std::to_string(header_line.size()));
  }
  char delim = options.delimiter ? *options.delimiter : detect_delimiter(header_line);

  Splitter splitter(text, delim);
  std::vector<std::string_view> fields;
  std::deque<std::string> unescaped;
  splitter.next_row(fields, unescaped);
  Table table;
  for (auto f : fields) {
    Column c;
    c.name = std::string(f);
    table.columns.push_back(std::move(c));
  }
  const size_t ncol = table.columns.size();
  if (ncol > kMaxColumns) {
    throw DataValidationError("CSV header has more than " + std::to_string(kMaxColumns) +
                              " columns: " + std::to_string(ncol));
  }
  std::vector<Builder> builders(ncol);
  // Reserving for every row up front keeps the columns from being moved while they grow. A full
  // row takes at least one byte per field, so no more rows than bytes / columns can come.
  const auto line_count = std::min(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                                   text.size() / ncol + 1);
  // Short rows are padded with missing fields; the cells of the table may not outnumber the
  // bytes of the text, which keeps a file of near-empty rows under a wide header from growing
  // a table many times its size.
  size_t cells = 0;
  for (auto& b : builders) b.ints.reserve(line_count);
  // The row from which a column is read as text; the rows before it are read again at the end.
  std::vector<size_t> text_from(ncol, 0);
  std::deque<std::string> row_unescaped;
  size_t rows = 0;
  while (!splitter.done()) {
    row_unescaped.clear();
    if (!splitter.next_row(fields, row_unescaped)) continue;
    if (fields.size() > ncol) {
      throw CsvError("Expected " + std::to_string(ncol) + " fields in line " + std::to_string(splitter.line()) +
                     ", saw " + std::to_string(fields.size()));
    }
    cells += ncol;
    if (cells > text.size() + ncol) {
      throw DataValidationError("CSV rows hold far fewer fields than the header's " + std::to_string(ncol) +
                                " columns; first short row: line " + std::to_string(splitter.line()));
    }
    for (size_t c = 0; c < ncol; ++c) {
      std::string_view f = c < fields.size() ? fields[c] : std::string_view{};
      auto& b = builders[c];
      if (b.kind == ColumnKind::Text) {
        b.add_text(f);
        continue;
      }
      b.add(f);
      if (b.kind == ColumnKind::Text) {
        text_from[c] = rows;
        b.restart_as_text(f, line_count > rows ? line_count - rows : 0);
      }
    }
    ++rows;
  }
  // Columns that turned out to be text after their first row get their earlier rows as text.
  const size_t reread_rows = *std::max_element(text_from.begin(), text_from.end());
  if (reread_rows > 0) {
    std::vector<Builder> prefix(ncol);
    Splitter again(text, delim);
    again.next_row(fields, unescaped);
    for (size_t r = 0; r < reread_rows && !again.done();) {
      row_unescaped.clear();
      if (!again.next_row(fields, row_unescaped)) continue;
      for (size_t c = 0; c < ncol; ++c) {
        if (r < text_from[c]) prefix[c].add_text(c < fields.size() ? fields[c] : std::string_view{});
      }
      ++r;
    }
    for (size_t c = 0; c < ncol; ++c) {
      if (text_from[c] == 0) continue;
      auto& b = builders[c];
      auto& p = prefix[c];
      p.texts.append(b.texts);
      p.missing.insert(p.missing.end(), b.missing.begin(), b.missing.end());
      b.texts = std::move(p.texts);
      b.missing = std::move(p.missing);
    }
  }
  for (size_t c = 0; c < ncol; ++c) builders[c].finish(table.columns[c], rows);
  table.rows = rows;
  return table;
}

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A file read chunk by chunk into one buffer: data() is what has not been consumed yet; each
// refill drops the consumed bytes and appends the next chunk. Every byte read goes to the sink
// once, and the text is checked as UTF-8 line by line as it arrives.
class ChunkedText {
  static constexpr std::size_t kCarryRoom = 64 * 1024;

 public:
  ChunkedText(std::FILE* file, std::size_t chunk, DelimitedSink& sink) : file_(file), chunk_(chunk), sink_(sink) {}

  std::string_view data() const { return {buf_.get() + begin_, size_ - begin_}; }
  bool eof() const { return eof_; }
  std::size_t total_read() const { return total_; }
  // The offset in the file of data()'s first byte.
  std::size_t position() const { return total_ - (size_ - begin_); }
  void consume(std::size_t bytes) { begin_ = std::min(size_, begin_ + bytes); }
  // Holds bytes back from the sink until digest_pending() (or the next refill) hands them on,
  // so that the sink can take them while other threads read the rows.
  void hold_bytes() { hold_ = true; }
  void digest_pending() {
    if (handed_ < size_) sink_.bytes({buf_.get() + handed_, size_ - handed_});
    handed_ = size_;
  }

  // False on a read error or text that is not UTF-8.
  bool refill() {
    digest_pending();
    if (begin_ > 0 && size_ > begin_) std::memmove(buf_.get(), buf_.get() + begin_, size_ - begin_);
    size_ -= begin_;
    handed_ = size_;
    // Only a byte-order mark (valid text) is ever consumed before it is checked.
    checked_ = checked_ > begin_ ? checked_ - begin_ : 0;
    begin_ = 0;
    // A row that is still unfinished after a chunk gets as many bytes again as it has, so that
    // reading it over and over from its start costs no more than twice its length.
    const std::size_t want = std::max(chunk_, size_);
    if (size_ + want > capacity_) {
      // Room for a chunk and the unfinished row before it; grown only for rows longer than
      // that. The bytes are written before they are read.
      capacity_ = std::max(2 * capacity_, size_ + want + std::min(chunk_, kCarryRoom));
      std::unique_ptr<char[]> grown(new char[capacity_]);
      if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
      buf_ = std::move(grown);
    }
    const std::size_t got = std::fread(buf_.get() + size_, 1, want, file_);
    size_ += got;
    if (!hold_) digest_pending();
    total_ += got;
    if (got < want) {
      if (std::ferror(file_)) return false;
      eof_ = true;
    }
    // A multi-byte character never holds a line end, so text up to the last one is checkable.
    const std::string_view all(buf_.get(), size_);
    std::size_t upto = size_;
    if (!eof_) {
      const auto nl = all.rfind('\n');
      upto = nl == std::string_view::npos ? checked_ : std::max(checked_, nl + 1);
    }
    if (!valid_utf8(all.substr(checked_, upto - checked_))) return false;
    checked_ = upto;
    return true;
  }

 private:
  std::FILE* file_;
  std::size_t chunk_;
  DelimitedSink& sink_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0, size_ = 0;
  std::size_t begin_ = 0;
  std::size_t checked_ = 0;
  std::size_t handed_ = 0;  // bytes of the buffer handed to the sink
  std::size_t total_ = 0;
  bool eof_ = false;
  bool hold_ = false;
};

// The rows a column reserves for: the rows of the first chunk scaled to the file's size, capped
// like read_delimited's reservation (a full row takes at least one byte per field).
std::size_t estimate_rows(std::string_view after_header, bool whole_file, std::uintmax_t file_size,
                          std::size_t consumed, std::size_t ncol) {
  const auto lines = static_cast<std::size_t>(std::count(after_header.begin(), after_header.end(), '\n'));
  std::size_t estimate = lines + 1;
  if (!whole_file && lines > 0 && file_size > consumed) {
    const double per_line = static_cast<double>(after_header.size()) / static_cast<double>(lines);
    const double rest = static_cast<double>(file_size - consumed) / per_line;
    estimate = static_cast<std::size_t>(rest * 1.01) + 16;
  }
  const std::size_t cap = std::max<std::uintmax_t>(file_size, consumed + after_header.size()) / ncol + 1;
  return std::min(estimate, cap);
}

unsigned stream_threads(const StreamOptions& options, std::uintmax_t file_size) {
  if (options.threads > 0) return options.threads;
  const auto by_size = static_cast<unsigned>(std::min<std::uintmax_t>(file_size / kBytesPerStreamThread, kMaxStreamThreads));
  return std::max(1u, std::min({std::max(1u, std::thread::hardware_concurrency()), kMaxStreamThreads, by_size}));
}

// The whole pages inside the given memory, in pieces of at most kFaultPiece bytes.
constexpr std::size_t kFaultPiece = std::size_t{2} << 20;
std::vector<std::span<std::byte>> page_pieces(const std::vector<std::span<std::byte>>& room) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::span<std::byte>> out;
  for (const auto& r : room) {
    const auto begin = (reinterpret_cast<std::uintptr_t>(r.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(r.data()) + r.size()) / page * page;
    for (auto at = begin; at < end; at += kFaultPiece) {
      out.emplace_back(reinterpret_cast<std::byte*>(at), std::min<std::uintptr_t>(kFaultPiece, end - at));
    }
  }
  return out;
}

// Faults the pages in, writable, without writing them; where the system cannot, they are
// faulted in when first written as usual.
void fault_in(std::span<std::byte> pages) {
#if defined(MADV_POPULATE_WRITE)
  (void)madvise(pages.data(), pages.size(), MADV_POPULATE_WRITE);
#else
  (void)pages;
#endif
}

// Threads that read the parts of one stretch after another; the calling thread reads parts too.
class PartThreads {
 public:
  explicit PartThreads(unsigned extra_threads) {
    threads_.reserve(extra_threads);
    for (unsigned i = 0; i < extra_threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  PartThreads(const PartThreads&) = delete;
  PartThreads& operator=(const PartThreads&) = delete;
  ~PartThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }

  // Runs task(0) to task(count - 1), each once on some thread; `meanwhile` runs on the calling
  // thread before it joins in. Returns when every task is done; a task's exception is thrown here.
  void run(std::size_t count, const std::function<void(std::size_t)>& task, const std::function<void()>& meanwhile) {
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      count_.store(count);
      next_.store(0);
      done_ = 0;
      ++generation_;
      open_ = true;
    }
    wake_.notify_all();
    try {
      meanwhile();
    } catch (...) {
      take_parts();  // the tasks are still done, so that none is running once this returns
      wait_all(count);
      throw;
    }
    take_parts();
    wait_all(count);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void serve() {
    std::size_t seen = 0;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        // Only while the tasks are open: a thread woken late must not take a later run's tasks
        // as its own (the counters are reset for each run).
        wake_.wait(lock, [&] { return stopping_ || (open_ && generation_ != seen); });
        if (stopping_) return;
        seen = generation_;
        ++busy_;
      }
      take_parts();
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      finished_.notify_one();
    }
  }

  void take_parts() {
    std::size_t read = 0;
    std::exception_ptr error;
    for (std::size_t i; (i = next_.fetch_add(1)) < count_.load();) {
      try {
        (*task_)(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
      ++read;
    }
    std::lock_guard lock(mutex_);
    done_ += read;
    if (error && !error_) error_ = error;
  }

  void wait_all(std::size_t count) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_ >= count && busy_ == 0; });
    open_ = false;
  }

  const std::function<void(std::size_t)>* task_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::atomic<std::size_t> count_{0}, next_{0};
  std::size_t done_ = 0, generation_ = 0, busy_ = 0;
  bool stopping_ = false;
  bool open_ = false;  // the current run's tasks may still be taken
  std::exception_ptr error_;
  std::vector<std::jthread> threads_;
};

// One part of a stretch of whole lines, read on a thread of its own: the columns kept, in
// builders of its own, and the sink's part.
struct Part {
  enum class End { Read, Quote, Refused };

  std::string_view text;
  std::vector<Builder> builders;  // one per column; only the kept ones are used
  std::unique_ptr<DelimitedPart> sink;
  std::size_t rows = 0;
  std::size_t read_bytes = 0;  // up to the row with a quote, on End::Quote
  End end = End::Read;

  // The one-thread read's steps for each row; a row with a quote ends the part before it, and a
  // row the one-thread read refuses (more fields than the header, a kept column turning to text)
  // ends it refused.
  void read(const std::vector<std::size_t>& kept, std::size_t ncol, char delim) {
    Splitter splitter(text, delim, true);
    std::vector<std::string_view> fields;
    std::deque<std::string> unescaped;  // stays empty: quoted rows are not read here
    rows = 0;
    end = End::Read;
    while (!splitter.done()) {
      const std::size_t row_start = splitter.pos();
      const bool non_blank = splitter.next_row(fields, unescaped);
      if (splitter.hit_quote()) {
        end = End::Quote;
        read_bytes = row_start;
        return;
      }
      if (!non_blank) continue;
      if (fields.size() > ncol) {
        end = End::Refused;
        return;
      }
      fields.resize(ncol);
      for (const std::size_t c : kept) {
        auto& b = builders[c];
        if (b.kind == ColumnKind::Text) {
          b.add_text(fields[c]);
          continue;
        }
        b.add(fields[c]);
        if (b.kind == ColumnKind::Text) {
          end = End::Refused;
          return;
        }
      }
      sink->row(fields);
      ++rows;
    }
    read_bytes = text.size();
  }

  void clear(const std::vector<Builder>& whole, const std::vector<std::size_t>& kept) {
    for (const std::size_t c : kept) {
      builders[c].clear(whole[c].kind == ColumnKind::Text ? ColumnKind::Text : ColumnKind::Integer);
    }
    sink->clear();
    rows = 0;
  }
};

}  // namespace

std::vector<std::unique_ptr<DelimitedPart>> DelimitedSink::parts(std::size_t) { return {}; }
std::vector<std::span<std::byte>> DelimitedSink::room() { return {}; }
void DelimitedSink::append(DelimitedPart&) {}

std::optional<Table> stream_delimited(const std::filesystem::path& path, DelimitedSink& sink,
                                      std::size_t chunk_bytes) {
  return stream_delimited(path, sink, StreamOptions{.chunk_bytes = chunk_bytes, .threads = 1});
}

std::optional<Table> stream_delimited(const std::filesystem::path& path, DelimitedSink& sink,
                                      const StreamOptions& options) {
  FilePtr file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::error_code size_error;
  std::uintmax_t file_size = std::filesystem::file_size(path, size_error);
  if (size_error) file_size = 0;
  const unsigned threads = stream_threads(options, file_size);
  // Two parts per thread a stretch: the calling thread hands the stretch's bytes to the sink
  // first, then takes whatever parts are left.
  const std::size_t part_count = threads > 1 ? 2 * std::size_t{threads} : 0;
  // A stretch stays within a thirty-second of the file, so that it and the columns its parts
  // hold add little to the memory the file's columns take.
  const std::size_t part_bytes =
      options.part_bytes > 0 ? options.part_bytes
      : part_count == 0      ? kPartBytes
                             : std::clamp<std::size_t>(file_size / (32 * part_count), kMinPartBytes, kPartBytes);
  const std::size_t stretch_bytes = part_count * part_bytes;
  ChunkedText text(file.get(), std::max<std::size_t>({options.chunk_bytes, stretch_bytes, 1}), sink);
  if (!text.refill()) return std::nullopt;
  while (text.data().size() < 3 && !text.eof()) {
    if (!text.refill()) return std::nullopt;
  }
  // The bytes before the text that read_delimited parses: a byte-order mark, leading blank lines.
  std::size_t skipped = 0;
  if (text.data().substr(0, 3) == "\xEF\xBB\xBF") {
    text.consume(3);
    skipped = 3;
  }
  // A line (the first of data()) complete in the buffer, or nothing when the file cannot give one.
  auto first_line = [&]() -> std::optional<std::string_view> {
    while (true) {
      const std::string_view rest = text.data();
      const auto end = rest.find('\n');
      if (end != std::string_view::npos) return rest.substr(0, end);
      if (text.eof()) return rest;
      if (rest.size() > kMaxHeaderBytes || !text.refill()) return std::nullopt;
    }
  };
  std::string_view header_line;
  while (true) {
    auto line = first_line();
    if (!line) return std::nullopt;
    if (!trim(*line).empty()) {
      header_line = *line;
      break;
    }
    const std::size_t blank = std::min(line->size() + 1, text.data().size());
    if (blank == 0) return std::nullopt;  // no text at all
    text.consume(blank);
    skipped += blank;
  }
  if (header_line.size() > kMaxHeaderBytes) return std::nullopt;
  char delim;
  try {
    delim = detect_delimiter(header_line);
  } catch (const CsvError&) {
    return std::nullopt;
  }

  std::vector<std::string_view> fields;
  std::deque<std::string> unescaped;
  // Splits the next row off data(), reading on until the row is complete; nothing on failure.
  auto next_row = [&]() -> std::optional<bool> {
    while (true) {
      Splitter splitter(text.data(), delim);
      if (!unescaped.empty()) unescaped.clear();
      bool complete = false, non_blank = false;
      try {
        non_blank = splitter.next_row(fields, unescaped);
        complete = text.eof() || splitter.row_ended_at_line_end();
      } catch (const CsvError&) {
        if (text.eof()) return std::nullopt;
      }
      if (complete) {
        text.consume(splitter.pos());
        return non_blank;
      }
      if (!text.refill()) return std::nullopt;
    }
  };

  if (!next_row()) return std::nullopt;
  Table table;
  std::vector<std::string> names;
  for (auto f : fields) names.emplace_back(f);
  const std::size_t ncol = names.size();
  if (ncol > kMaxColumns) return std::nullopt;
  const std::size_t consumed = text.total_read() - text.data().size();
  const std::size_t expected = estimate_rows(text.data(), text.eof(), file_size, consumed, ncol);
  const auto keep = sink.start(names, expected);
  if (!keep || keep->size() != ncol) return std::nullopt;
  std::vector<Builder> builders(ncol);
  std::vector<std::size_t> kept;
  for (std::size_t c = 0; c < ncol; ++c) {
    if (!(*keep)[c]) continue;
    kept.push_back(c);
    builders[c].ints.reserve(expected);
  }

  const std::uintmax_t size_bound = std::max<std::uintmax_t>(file_size, text.total_read());
  std::size_t rows = 0, cells = 0;

  // Past the first row (which settles the columns that are text from the start), stretches of
  // whole lines are cut into parts read at once. Rows before `one_by_one_until` (a file offset)
  // are read one by one: the rest of a stretch after a quote, or a line longer than a stretch.
  std::vector<Part> parts;
  std::optional<PartThreads> part_threads;
  std::size_t one_by_one_until = 0;
  bool in_parts = part_count > 0;
  enum class Stretch { Read, OneByOne, Refused };
  auto read_stretch = [&]() -> Stretch {
    if (parts.empty()) {
      auto sinks = sink.parts(part_count);
      if (sinks.size() != part_count) {
        in_parts = false;  // the sink takes rows one by one only
        return Stretch::OneByOne;
      }
      parts.resize(part_count);
      for (std::size_t i = 0; i < part_count; ++i) {
        parts[i].builders.resize(ncol);
        parts[i].sink = std::move(sinks[i]);
        parts[i].clear(builders, kept);
      }
      part_threads.emplace(threads - 1);
      text.hold_bytes();
      // The columns' reserved room is faulted in by all threads at once, instead of page by page
      // on this thread as the stretches are appended.
      std::vector<std::span<std::byte>> room = sink.room();
      for (const std::size_t c : kept) builders[c].room(room);
      const auto pieces = page_pieces(room);
      part_threads->run(
          pieces.size(), [&](std::size_t i) { fault_in(pieces[i]); }, [] {});
    }
    // A stretch takes at most stretch_bytes; the buffer is filled again once less than half of
    // that is left, so that it never holds much more than one stretch.
    while (text.data().size() < stretch_bytes / 2 + 1 && !text.eof()) {
      if (!text.refill()) return Stretch::Refused;
    }
    const bool to_the_end = text.eof() && text.data().size() <= stretch_bytes;
    const std::string_view data = text.data().substr(0, stretch_bytes);
    const std::size_t start = text.position();
    std::size_t whole_lines = data.size();
    if (!to_the_end) {
      const auto last = data.rfind('\n');
      whole_lines = last == std::string_view::npos ? 0 : last + 1;
    }
    if (whole_lines == 0) {
      one_by_one_until = start + 1;
      return Stretch::OneByOne;
    }
    // Parts end at line ends: each after the first line end at or past its share of the bytes.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < part_count; ++i) {
      std::size_t end = whole_lines;
      if (i + 1 < part_count) {
        const std::size_t share = std::max<std::size_t>(whole_lines * (i + 1) / part_count, 1);
        const auto line_end = data.find('\n', std::max(begin, share - 1));
        end = line_end == std::string_view::npos || line_end >= whole_lines ? whole_lines : line_end + 1;
      }
      parts[i].text = data.substr(begin, end - begin);
      begin = end;
    }
    part_threads->run(
        part_count, [&](std::size_t i) { parts[i].read(kept, ncol, delim); }, [&] { text.digest_pending(); });
    for (std::size_t i = 0; i < part_count; ++i) {
      Part& part = parts[i];
      if (part.end == Part::End::Refused) return Stretch::Refused;
      for (const std::size_t c : kept) builders[c].append(part.builders[c]);
      sink.append(*part.sink);
      rows += part.rows;
      cells += part.rows * ncol;
      if (cells > size_bound + ncol) return Stretch::Refused;
      part.clear(builders, kept);
      if (part.end == Part::End::Quote) {
        const std::size_t read = static_cast<std::size_t>(part.text.data() - data.data()) + part.read_bytes;
        for (std::size_t k = i + 1; k < part_count; ++k) parts[k].clear(builders, kept);
        text.consume(read);
        one_by_one_until = start + whole_lines;
        return Stretch::OneByOne;
      }
    }
    text.consume(whole_lines);
    return Stretch::Read;
  };

  while (true) {
    if (in_parts && rows > 0 && text.position() >= one_by_one_until && !text.data().empty()) {
      const Stretch stretch = read_stretch();
      if (stretch == Stretch::Refused) return std::nullopt;
      if (stretch == Stretch::Read) continue;
    }
    if (text.data().empty()) {
      if (text.eof()) break;
      if (!text.refill()) return std::nullopt;
      continue;
    }
    const auto non_blank = next_row();
    if (!non_blank) return std::nullopt;
    if (!*non_blank) continue;
    if (fields.size() > ncol) return std::nullopt;
    cells += ncol;
    if (cells > size_bound + ncol) return std::nullopt;
    fields.resize(ncol);
    for (const std::size_t c : kept) {
      auto& b = builders[c];
      if (b.kind == ColumnKind::Text) {
        b.add_text(fields[c]);
        continue;
      }
      b.add(fields[c]);
      if (b.kind == ColumnKind::Text) {
        if (rows > 0) return std::nullopt;  // the rows before would have to be read again as text
        b.restart_as_text(fields[c], expected);
      }
    }
    sink.row(fields);
    ++rows;
  }
  text.digest_pending();
  // read_delimited refuses a table with more cells than its text has bytes (plus one row).
  if (cells > text.total_read() - skipped + ncol) return std::nullopt;
  for (std::size_t c = 0; c < ncol; ++c) {
    Column col;
    col.name = std::move(names[c]);
    builders[c].finish(col, rows);
    table.columns.push_back(std::move(col));
  }
  table.rows = rows;
  return table;
}

std::vector<std::string> read_header(const std::filesystem::path& path, const CsvOptions& options,
                                     std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CsvError("cannot open " + path.string());
  std::string buf(max_bytes, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(max_bytes));
  buf.resize(static_cast<size_t>(in.gcount()));
  size_t eol = buf.find('\n');
  if (eol == std::string::npos) {
    if (buf.size() >= max_bytes) throw CsvError("header line of " + path.string() + " is longer than the read limit");
  } else {
    buf.resize(eol + 1);
  }
  Table t = read_delimited(buf, options);
  std::vector<std::string> names;
  for (auto& c : t.columns) names.push_back(c.name);
  return names;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  // The C library's file calls set errno, so a failure reports its real cause (permission
  // denied, a folder, an I/O error) with the path.
  auto fail = [&](const char* what) -> std::filesystem::filesystem_error {
    const int code = errno != 0 ? errno : EIO;
    return std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
  };
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) throw fail("cannot open file");
  std::string data;
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  // Appending 1 MiB chunks to reserved space writes every byte once (a resize would zero it first).
  if (!size_error && size > 0) data.reserve(static_cast<size_t>(size));
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  while (true) {
    errno = 0;
    const size_t got = std::fread(chunk.get(), 1, kChunk, file.get());
    data.append(chunk.get(), got);
    if (got < kChunk) {
      if (std::ferror(file.get())) throw fail("cannot read file");
      break;
    }
  }
  return data;
}

}  // namespace torvik::series
