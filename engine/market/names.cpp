/*
 * Cuts file and column names apart with plain ASCII tests that do not depend on the locale. A file
 * name passes through file_stem and dataset_stem before either parser takes runs of letters and
 * digits from it, while both header functions share one normaliser. The stem functions return
 * slices of the caller's text, which must outlive them; the parsers and normalisers return strings
 * of their own.
 */
#include "engine/market/names.hpp"

#include <algorithm>

namespace torvik::market {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the run of ASCII letters and digits that starts at `from`.
std::size_t alnum_run(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && is_ascii_alnum(s[end])) ++end;
  return end - from;
}

// Header names are trimmed as Python's str.strip() does, which also drops the separators
// \x1c-\x1f that json::strip_blanks keeps.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string normalise(std::string_view header, bool drop_brackets) {
  std::string out;
  out.reserve(header.size());
  // Trimming comes before the brackets are dropped, so blanks just inside them survive as
  // underscores: "< BID >" becomes "_bid_".
  for (char c : trim(header)) {
    if (drop_brackets && (c == '<' || c == '>')) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view file_stem(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return file_name;
  return file_name.substr(0, dot);
}

std::string_view dataset_stem(std::string_view file_name) {
  auto stem = file_stem(file_name);
  constexpr std::size_t kPrefixDigits = 10;
  // The size test guards the index. A stem of only the prefix becomes empty, which both parsers
  // answer with none.
  if (stem.size() > kPrefixDigits && stem[kPrefixDigits] == '_' &&
      std::all_of(stem.begin(), stem.begin() + kPrefixDigits, is_hex_digit)) {
    stem.remove_prefix(kPrefixDigits + 1);
  }
  return stem;
}

std::optional<DatasetName> parse_dataset_name(std::string_view file_name) {
  auto stem = dataset_stem(file_name);
  auto first = alnum_run(stem, 0);
  // The end test must precede the index: "EURUSD.csv" has a run of 6 in a stem of 6, so there is
  // no character to look at.
  if (first == 0 || first >= stem.size() || stem[first] != '_') return std::nullopt;
  auto second = alnum_run(stem, first + 1);
  if (second == 0) return std::nullopt;
  return DatasetName{std::string(stem.substr(0, first)), std::string(stem.substr(first + 1, second))};
}

std::optional<std::string> parse_tick_symbol(std::string_view file_name) {
  auto stem = dataset_stem(file_name);
  auto run = alnum_run(stem, 0);
  // Nothing has to follow the underscore here: "EURUSD_.csv" gives EURUSD, while
  // parse_dataset_name gives none.
  if (run == 0 || run >= stem.size() || stem[run] != '_') return std::nullopt;
  return std::string(stem.substr(0, run));
}

std::string normalise_header(std::string_view header) { return normalise(header, true); }

std::string normalise_tick_header(std::string_view header) { return normalise(header, false); }

}  // namespace torvik::market
