/*
 * Derives from a file name whether its type is accepted and which name its record gets, and from a
 * record name a plain ASCII download name. The extension tests and the record names first reduce
 * the input to its final path component, then share one extension rule, so they agree on what
 * counts as an extension. The download name is returned without an extension.
 */
#include "service/library/source_names.hpp"

#include "service/library/source_text.hpp"

#include <algorithm>

namespace torvik::library {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view file_extension(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  // The last dot decides: "a.b.pine" gives ".pine". A name like "notes." has no extension, so both
  // extension tests refuse it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return {};
  return component.substr(dot);
}

bool has_mql5_extension(std::string_view filename) {
  return ascii_iequals(file_extension(final_path_component(filename)), ".mq5");
}

bool has_pinescript_extension(std::string_view filename) {
  const std::string_view extension = file_extension(final_path_component(filename));
  return ascii_iequals(extension, ".pine") || ascii_iequals(extension, ".txt");
}

std::string mql5_record_name(std::string_view filename) {
  return std::string(cut_code_points(final_path_component(filename), kRecordNameLength));
}

std::string pinescript_record_name(std::string_view filename) {
  const std::string_view component = final_path_component(filename);
  // Without an extension the subtracted size is 0 and the whole component is the stem.
  const std::string_view stem = component.substr(0, component.size() - file_extension(component).size());
  return std::string(cut_code_points(stem, kRecordNameLength));
}

std::string pinescript_download_name(std::string_view record_name) {
  std::string safe;
  for (std::size_t i = 0; i < record_name.size();) {
    const char32_t c = next_code_point(record_name, i);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    // Each code point gives one ASCII byte, so a two-byte letter becomes a single underscore and
    // the resize below cannot split a character.
    safe += kept ? static_cast<char>(c) : '_';
  }
  const std::size_t begin = safe.find_first_not_of("._");
  if (begin == std::string::npos) return kFallbackDownloadName;
  // For "._a_b_." begin is 2 and the last kept index is 4, so three characters remain: "a_b".
  safe = safe.substr(begin, safe.find_last_not_of("._") + 1 - begin);
  safe.resize(std::min(safe.size(), kDownloadNameLength));
  return safe;
}

}  // namespace torvik::library
