// Reading settings, parameters and stored metrics out of JSON mappings: the one reader every
// folder uses, so a value reads, fails and is worded the same way wherever it is read.
//
// Settings and parameters are loosely typed, as a stored specification or a typed setting may
// hold them: a boolean reads as 1 or 0, a numeric text is parsed (blanks around it and one sign
// allowed, as Python's float() and int() take them), a real is cut toward zero where a whole
// number is wanted. Values the engine wrote itself (metrics) are read without the texts.
//
// Failures name the key and the value, always in these words:
//   MissingKeyError    key                                     require(): the mapping lacks it
//   TypeMismatchError  "<key> must be a number, got <value>"   null, a list, a mapping (or a
//                      "<key> must be a whole number, got <v>" text where no text is read)
//   InvalidValueError  "<key> is not a number: <value>"        a text that holds no number
//                      "<key> is not a whole number: <value>"  ... no integer; a non-finite real
//                      "<key> is out of the 64-bit range: <v>" past the int64 range (refused)
//                      "<key> is out of range: <value>"        past the int range (int_number)
// Overflow has one rule: a whole number past the int64 range ([-2^63, 2^63), reals after
// cutting) is never wrapped. It is refused where it becomes a period, a lag or a size
// (whole_number), and saturates where it is only compared with or clamped to 64-bit bounds
// (saturating_whole, stored_count): there the saturated value gives the exact answer.
//
//   const Json& params = json::require(spec, "params");   // MissingKeyError "params"
//   int period = json::require_int(params, "period");     // 14, "14", 14.7 and true read
//   double mult = json::real_or(params, "mult", 2.0);     // absent -> 2.0, " +2.5 " -> 2.5
//   json::whole_number(Json("+-5"), "shift");             // InvalidValueError
//                                                         //   shift is not a whole number: "+-5"
//   if (json::is_truthy(json::value_or_null(filter, "enabled"))) ...
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::json {

// The text of an offending value as a failure shows it: its JSON text, cut after at most
// kShownValueBytes bytes (at a character boundary) and then marked with "…".
inline constexpr std::size_t kShownValueBytes = 200;
std::string shown_value(const Json& value);

// ---- lookups -------------------------------------------------------------------------------

// The value under `key`, or nullptr when the mapping lacks it (or `mapping` is no mapping).
const Json* find(const Json& mapping, std::string_view key);
// The value under `key`; MissingKeyError naming the key when absent, TypeMismatchError when
// `mapping` is no mapping.
const Json& require(const Json& mapping, std::string_view key);
// The value under `key`, or a null when the mapping lacks it (or is no mapping).
const Json& value_or_null(const Json& mapping, std::string_view key);

// Python's truth of a value: null, false, 0 (integer or real), the empty text, list and mapping
// are false; everything else, NaN included, is true.
bool is_truthy(const Json& value);

// ---- numeric text --------------------------------------------------------------------------

// The text without the blanks (space, \t \n \v \f \r) around it.
std::string_view strip_blanks(std::string_view text);
// A decimal number in a text: blanks around it, one sign, an exponent, "inf", "infinity" and
// "nan" in any case. Past the range of a double it reads as the nearest value (an infinity or a
// zero). nullopt for anything else ("", "1.5x", "+-1", "0x10").
std::optional<double> real_from_text(std::string_view text);
// An integer literal in a text (blanks around it, one sign); nullopt for anything else,
// including "5.0" and an integer past the int64 range.
std::optional<std::int64_t> whole_from_text(std::string_view text);

// ---- settings and parameters ---------------------------------------------------------------

// A real: integers and reals converted, booleans 1 or 0, numeric texts parsed.
double real_number(const Json& value, std::string_view key);
// A whole number: integers as they are, reals cut toward zero, booleans 1 or 0, texts holding
// an integer literal. Past the int64 range: refused.
std::int64_t whole_number(const Json& value, std::string_view key);
// The same reading, saturating past the int64 range instead of refusing (a day limit clamped to a
// year, a count compared with bounds).
std::int64_t saturating_whole(const Json& value, std::string_view key);
// A whole number that fits an int (a window, a span, a period).
int int_number(const Json& value, std::string_view key);

// The same read from `mapping[key]`: require_* throws MissingKeyError when the key is absent,
// *_or gives `fallback`.
double require_real(const Json& mapping, std::string_view key);
std::int64_t require_whole(const Json& mapping, std::string_view key);
int require_int(const Json& mapping, std::string_view key);
double real_or(const Json& mapping, std::string_view key, double fallback);
std::int64_t whole_or(const Json& mapping, std::string_view key, std::int64_t fallback);
int int_or(const Json& mapping, std::string_view key, int fallback);

// ---- values the engine wrote (metrics) -----------------------------------------------------

// A number or a boolean as a real; a text is no stored number (TypeMismatchError).
double stored_real(const Json& value, std::string_view key);
// A count: integers, booleans, reals cut toward zero; past the int64 range it saturates. A
// non-finite real throws InvalidValueError, any other value (a text too) TypeMismatchError.
std::int64_t stored_count(const Json& value, std::string_view key);

}  // namespace torvik::json
