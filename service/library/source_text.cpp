/*
 * Decodes UTF-8 one code point at a time and builds on that the white space scans, the cut by code
 * points and the entry check for submitted source. The decoder moves the caller's index past what
 * it read; on ill-formed input it moves one byte and returns kInvalidCodePoint, so the loops
 * advance on any bytes. The index must lie inside the text on entry, which each loop here tests
 * first.
 */
#include "service/library/source_text.hpp"

#include "engine/errors/errors.hpp"

namespace torvik::library {

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms and F5 to FF begin nothing valid, so these bytes,
  // like a stray continuation byte, end in the one-byte error below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    ++i;
    return kInvalidCodePoint;
  }
  if (i + length > text.size()) {
    ++i;
    return kInvalidCodePoint;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0u) != 0x80u) {
      ++i;
      return kInvalidCodePoint;
    }
    // For the bytes C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9.
    value = (value << 6) | (next & 0x3Fu);
  }
  // Well-shaped sequences can still be invalid: E0 80 80 gives 0, below the minimum 0x800; ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kInvalidCodePoint;
  }
  i += length;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) == kInvalidCodePoint) return false;
  }
  return true;
}

bool is_pattern_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t skip_pattern_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // the common case, without decoding
      if (!is_pattern_space(b)) return i;
      ++i;
      continue;
    }
    // Decoding moves a copy, so the function can still return the start of the first character
    // that is not white space.
    std::size_t next = i;
    if (!is_pattern_space(next_code_point(text, next))) return i;
    i = next;
  }
  return i;
}

std::string_view trim_pattern_space(std::string_view text) {
  const std::size_t begin = skip_pattern_space(text, 0);
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    // The end moves only past characters that are not white space, so inner spaces stay and
    // trailing ones drop: "a b " ends at 3. Text of white space alone gives an empty view.
    if (!is_pattern_space(next_code_point(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view cut_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  return text.substr(0, i);
}

std::string_view final_path_component(std::string_view filename) {
  const std::size_t separator = filename.find_last_of("/\\");
  if (separator != std::string_view::npos) return filename.substr(separator + 1);
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A name such as "C:ea.mq5" has no separator, so its drive prefix is removed here.
  if (filename.size() >= 2 && is_letter(filename[0]) && filename[1] == ':') return filename.substr(2);
  return filename;
}

void check_source_entry(std::string_view source, std::size_t max_bytes, const EntryTexts& texts) {
  if (skip_pattern_space(source, 0) == source.size()) throw DataValidationError(texts.empty);
  // U+0000 is valid UTF-8 and passes the decoder, so it needs its own search.
  if (source.find('\0') != std::string_view::npos || !is_valid_utf8(source)) {
    throw DataValidationError(texts.not_plain_text);
  }
  // A source of exactly max_bytes bytes is accepted.
  if (source.size() > max_bytes) throw DataValidationError(texts.too_large);
}

}  // namespace torvik::library
