// The engine's JSON value and its text form.
// Reading settings, parameters and metrics out of mappings: value_reader.hpp.
//
// Json is an insertion-ordered mapping model that keeps integers apart from reals (2 is not 2.0)
// and can hold NaN and infinities in memory. dumps() writes it the way the stored files and the
// genome ids need it: reals as the shortest digits that read back to the same double, laid out
// with ".0" on whole values and an exponent below 1e-4 and from 1e16 (1e-05, 1.5e+16).
//
//   Json spec = {{"family", "Trend"}, {"params", {{"period", 14}, {"mult", 2.0}}}};
//   dumps(spec)                   -> {"family": "Trend", "params": {"period": 14, "mult": 2.0}}
//   canonical_text(spec)          -> keys sorted, no blanks: the text a genome id hashes
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace torvik::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  bool sort_keys = false;
  bool compact = false;       // "," and ":" with no blanks
  bool ensure_ascii = true;   // non-ASCII characters written as \uXXXX escapes
  bool allow_nan = true;      // NaN, Infinity, -Infinity; false makes them an error
  int indent = -1;            // < 0: one line
};

// Text form of a value. With allow_nan false a non-finite real throws InvalidValueError.
std::string dumps(const Json& value, const DumpOptions& options = {});

// The text that genome ids and equality of specifications rest on: sorted keys, compact.
std::string canonical_text(const Json& value);

// Shortest round-trip text of a double in the layout described above ("nan", "inf", "-inf"
// for the non-finite values).
std::string repr_double(double value);

// Parses JSON text; NaN, Infinity and -Infinity are accepted as reals. Throws
// InvalidValueError with the position on malformed text.
Json parse(std::string_view text);

// True when the value is a number whose type is an integer (signed or unsigned).
inline bool is_integer(const Json& v) { return v.is_number_integer(); }
inline bool is_real(const Json& v) { return v.is_number_float(); }

// Exact structural equality that also tells 2 from 2.0 (nlohmann's == does not).
bool strictly_equal(const Json& a, const Json& b);

}  // namespace torvik::json
