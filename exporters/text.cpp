/*
 * Builds and cuts the small texts that generators assemble into source code: numbers, cleaned
 * names, filled templates and lists of lines. The functions are independent and keep no state. Two
 * of them return no copy: require_text refers into the JSON value and split_lines into the source
 * text, so those must outlive the result.
 */
#include "exporters/text.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"

#include <charconv>
#include <system_error>

namespace torvik::exporters::text {

std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so with sign and point about 89 decimals
  // still fit; beyond that to_chars fails and the repr text is returned.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return json::repr_double(value);
  return std::string(buf, end);
}

std::string shortest(double value) { return json::repr_double(value); }

std::string clean_name(std::string_view name, std::size_t max_length, std::string_view fallback) {
  std::string kept;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                         c == '_' || c == '.' || c == '-';
    if (allowed) kept += c;
  }
  const auto b = kept.find_first_not_of(' ');
  // Reached both for a name with no allowed character and for one of blanks alone; the fallback is
  // not cut to max_length.
  if (b == std::string::npos) return std::string(fallback);
  // Trimming comes before the cut, so leading blanks use up none of the length: "  A/B " is kept
  // as "  AB " and becomes "AB".
  kept = kept.substr(b, kept.find_last_not_of(' ') - b + 1);
  if (kept.size() > max_length) kept.resize(max_length);
  return kept;
}

const std::string& require_text(const Json& value, std::string_view what) {
  if (!value.is_string()) throw TypeMismatchError(std::string(what) + " must be a text, got " + json::dumps(value));
  return value.get_ref<const std::string&>();
}

std::string fill(std::string_view source, std::initializer_list<Replacement> replacements) {
  std::string out;
  out.reserve(source.size() * 2);
  std::size_t i = 0;
  while (i < source.size()) {
    bool replaced = false;
    // Placeholders are looked up at a double underscore alone, so each one must begin with it. The
    // first match in list order wins, which matters if one placeholder is the start of another.
    if (source.compare(i, 2, "__") == 0) {
      for (const auto& [placeholder, value] : replacements) {
        if (source.compare(i, placeholder.size(), placeholder) == 0) {
          out += value;
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += source[i++];
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view source) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto lf = source.find('\n', start);
    if (lf == std::string_view::npos) {
      // Also reached with start at the end of the text, so an empty source gives one empty line.
      lines.push_back(source.substr(start));
      return lines;
    }
    lines.push_back(source.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace torvik::exporters::text
