// Text helpers every generator shares: number texts that do not depend on a locale, name
// cleaning and placeholder filling. Parameter values are read with the engine's value reader
// (engine/json/value_reader.hpp).
#pragma once

#include "engine/json/json_fwd.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::exporters::text {

using json::Json;

// `value` with exactly `decimals` digits after the point ("0.50"); a tie is decided by the exact
// binary value (0.125 gives "0.12"), never by the process locale.
std::string fixed(double value, int decimals);

// The shortest text that reads back to the same double, whole values keeping ".0" (2 gives
// "2.0"): the engine's own number text.
std::string shortest(double value);

// A display name reduced to ASCII letters, digits, blanks, "_", "." and "-", trimmed of blanks,
// cut to `max_length` characters (a blank at the cut stays); `fallback` when nothing remains.
std::string clean_name(std::string_view name, std::size_t max_length, std::string_view fallback);

// The text of a value that must be a text; TypeMismatchError naming `what` otherwise.
const std::string& require_text(const Json& value, std::string_view what);

// One placeholder and the text that replaces it.
using Replacement = std::pair<std::string_view, std::string_view>;

// `source` with every occurrence of each placeholder replaced, in one pass over `source`: the
// replacement texts are never scanned again, so a value that spells a placeholder stays as it is.
std::string fill(std::string_view source, std::initializer_list<Replacement> replacements);

// Lines of `source` split at line feeds (a final line feed gives a last empty line).
std::vector<std::string_view> split_lines(std::string_view source);
// The pieces joined with `separator`.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace torvik::exporters::text
