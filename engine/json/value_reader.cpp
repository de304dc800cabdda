/*
 * Turns loosely typed JSON values into reals, 64-bit integers and ints, or throws an error that
 * names the key and shows the value. The whole-number readers go through read_whole, whose two
 * switches choose whether an overflow is refused or saturated and whether texts are read. Numeric
 * text passes through signed_digits and std::from_chars, and counts only when all of it is
 * consumed. The require_* and *_or functions look the key up first, then hand the value to the
 * same conversions.
 */
#include "engine/json/value_reader.hpp"

#include "engine/errors/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace torvik::json {
namespace {

constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinWhole = std::numeric_limits<std::int64_t>::min();
// The int64 range as reals: [-2^63, 2^63).
constexpr double kWholeLimit = 0x1p63;

[[noreturn]] void wrong_kind(const Json& value, std::string_view key, const char* wanted) {
  throw TypeMismatchError(std::string(key) + " must be " + wanted + ", got " + shown_value(value));
}

[[noreturn]] void unreadable(const Json& value, std::string_view key, const char* wanted) {
  throw InvalidValueError(std::string(key) + " is not " + wanted + ": " + shown_value(value));
}

[[noreturn]] void past_range(const Json& value, std::string_view key) {
  throw InvalidValueError(std::string(key) + " is out of the 64-bit range: " + shown_value(value));
}

// Takes off one leading '+' (from_chars reads only '-'); nullopt when nothing is left or a
// second sign follows, as in "+-5", which is no number.
std::optional<std::string_view> signed_digits(std::string_view text) {
  // Blanks go before the sign, so " +2.5 " leaves "2.5"; in "+ 5" the inner blank stays and
  // from_chars, which skips no blanks, rejects it.
  auto s = strip_blanks(text);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  return s;
}

// The two failures are kept apart because read_whole may saturate past_range, while no_integer is
// an error in either mode.
enum class WholeText { ok, no_integer, past_range };

WholeText parse_whole(std::string_view text, std::int64_t& out) {
  const auto s = signed_digits(text);
  if (!s) return WholeText::no_integer;
  const auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
  // Checked before the range error: from_chars consumes all the digits even on overflow, so a huge
  // number followed by "x" is no integer rather than past the range. "5.0" stops at the point and
  // fails here too.
  if (ptr != s->data() + s->size()) return WholeText::no_integer;
  if (ec == std::errc::result_out_of_range) return WholeText::past_range;
  return ec == std::errc() ? WholeText::ok : WholeText::no_integer;
}

// The upper bound is strict because 2^63 - 1 has no exact double and would round to 2^63, which an
// int64 cannot hold; -2^63 is exact and allowed.
bool in_whole_range(double truncated) { return truncated >= -kWholeLimit && truncated < kWholeLimit; }

enum class Overflow { refuse, saturate };
enum class Texts { read, refuse };

// The one whole-number rule: booleans 1 or 0, integers as they are, reals cut toward zero,
// texts holding an integer literal; past the int64 range refused or saturated.
std::int64_t read_whole(const Json& value, std::string_view key, Overflow overflow, Texts texts) {
  const bool saturate = overflow == Overflow::saturate;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must precede the is_number_integer() test, which is true for unsigned values as well.
  if (value.is_number_unsigned()) {
    // Past the int64 range a value would wrap around to a negative lag or period.
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(kMaxWhole)) return static_cast<std::int64_t>(u);
    if (saturate) return kMaxWhole;
    past_range(value, key);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Cutting comes before the range test: 14.7 gives 14 and -2.9 gives -2. NaN and infinities
    // pass through trunc unchanged and are refused next, even when saturating.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) unreadable(value, key, "a whole number");
    if (in_whole_range(d)) return static_cast<std::int64_t>(d);
    if (saturate) return d > 0 ? kMaxWhole : kMinWhole;
    past_range(value, key);
  }
  if (value.is_string() && texts == Texts::read) {
    const std::string& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    switch (parse_whole(text, out)) {
      case WholeText::ok: return out;
      case WholeText::past_range:
        // A past_range result means digits were found, so the stripped text has a first character;
        // its sign picks the bound, and "+" or a digit gives the maximum.
        if (saturate) return strip_blanks(text).front() == '-' ? kMinWhole : kMaxWhole;
        past_range(value, key);
      case WholeText::no_integer: break;
    }
    unreadable(value, key, "a whole number");
  }
  // Reached by null, arrays and objects, and by texts under Texts::refuse, which therefore fail as
  // a wrong type and not as unreadable text.
  wrong_kind(value, key, "a whole number");
}

}  // namespace

std::string shown_value(const Json& value) {
  std::string text = dumps(value);
  if (text.size() <= kShownValueBytes) return text;
  // Whole characters and whole escapes only: neither a UTF-8 sequence nor an escape (a backslash
  // and one character, or a backslash, "u" and four digits) is ever split.
  std::size_t cut = 0;
  while (cut < text.size()) {
    const auto lead = static_cast<unsigned char>(text[cut]);
    std::size_t length = 1;
    if (lead == '\\') {
      length = cut + 1 < text.size() && text[cut + 1] == 'u' ? 6 : 2;
    } else if (lead >= 0xC0) {
      length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
    // A unit that would cross the limit is left out whole: with cut at 196, a six-byte escape
    // would end at 202, so the text stops at 196 bytes. The mark added afterwards is not counted
    // in the limit.
    if (cut + length > kShownValueBytes) break;
    cut += length;
  }
  text.resize(cut);
  return text + "\u2026";
}

// The pointer leads into the mapping's own storage, so adding or erasing keys can invalidate it. A
// stored null gives a non-null pointer, which is how callers tell it from an absent key.
const Json* find(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  const auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

const Json& require(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    throw TypeMismatchError("Expected a mapping holding " + std::string(key) + ", got " + shown_value(mapping));
  }
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw MissingKeyError(std::string(key));
  return *it;
}

const Json& value_or_null(const Json& mapping, std::string_view key) {
  // Static so that the returned reference outlives the call; callers cannot tell an absent key
  // from a stored null.
  static const Json null_value;
  const Json* value = find(mapping, key);
  return value ? *value : null_value;
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      // Only emptiness counts, so the texts "0" and "false" are true.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

// The result is a view into the argument's characters and must not outlive them.
std::string_view strip_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kBlanks) - b + 1);
}

std::optional<double> real_from_text(std::string_view text) {
  const auto s = signed_digits(text);
  if (!s) return std::nullopt;
  double out = 0.0;
  const auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
  if (ptr != s->data() + s->size()) return std::nullopt;
  // from_chars leaves out at 0.0 for both overflow and underflow, so strtod decides: "1e400"
  // becomes infinity, "1e-400" zero. It needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Far beyond (or below) the range of a double: the nearest value, as strtod gives it.
    return std::strtod(std::string(*s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> whole_from_text(std::string_view text) {
  std::int64_t out = 0;
  if (parse_whole(text, out) != WholeText::ok) return std::nullopt;
  return out;
}

// Integers beyond 2^53 may round to a neighbouring double, and a NaN or infinity is passed on, so
// callers that need a finite value must check it themselves.
double real_number(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (const auto d = real_from_text(value.get_ref<const std::string&>())) return *d;
    unreadable(value, key, "a number");
  }
  wrong_kind(value, key, "a number");
}

std::int64_t whole_number(const Json& value, std::string_view key) {
  return read_whole(value, key, Overflow::refuse, Texts::read);
}

std::int64_t saturating_whole(const Json& value, std::string_view key) {
  return read_whole(value, key, Overflow::saturate, Texts::read);
}

// Two limits apply in turn: a value past int64 already fails inside whole_number with the 64-bit
// wording, while 3000000000 reads there and is refused here where int has 32 bits.
int int_number(const Json& value, std::string_view key) {
  const std::int64_t v = whole_number(value, key);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw InvalidValueError(std::string(key) + " is out of range: " + std::to_string(v));
  }
  return static_cast<int>(v);
}

double require_real(const Json& mapping, std::string_view key) { return real_number(require(mapping, key), key); }
std::int64_t require_whole(const Json& mapping, std::string_view key) { return whole_number(require(mapping, key), key); }
int require_int(const Json& mapping, std::string_view key) { return int_number(require(mapping, key), key); }

// The fallback covers an absent key or a non-mapping only; a key present with null or an
// unreadable text still throws, as in whole_or and int_or.
double real_or(const Json& mapping, std::string_view key, double fallback) {
  const Json* value = find(mapping, key);
  return value ? real_number(*value, key) : fallback;
}

std::int64_t whole_or(const Json& mapping, std::string_view key, std::int64_t fallback) {
  const Json* value = find(mapping, key);
  return value ? whole_number(*value, key) : fallback;
}

int int_or(const Json& mapping, std::string_view key, int fallback) {
  const Json* value = find(mapping, key);
  return value ? int_number(*value, key) : fallback;
}

// Unlike stored_count, this lets NaN and infinities through.
double stored_real(const Json& value, std::string_view key) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  wrong_kind(value, key, "a number");
}

// 2.9 counts as 2 and 1e30 as the int64 maximum, so a result at either bound may stand for a
// larger magnitude.
std::int64_t stored_count(const Json& value, std::string_view key) {
  return read_whole(value, key, Overflow::saturate, Texts::refuse);
}

}  // namespace torvik::json
