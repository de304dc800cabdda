// The static review of an imported MQL5 expert-advisor source: what it declares and calls, what
// deserves a closer look, and whether anything blocks it. Nothing is compiled or run.
//
//   Json record = analyze_mql5_source("C:\\Experts\\My EA.mq5", source);
//   record["review_status"]  -> "needs_metaeditor_compile" or "source_review_failed"
//
// The review refuses a source that is empty or blank, holds U+0000 (or is not UTF-8), or is
// longer than kMql5MaxSourceBytes bytes, with a DataValidationError whose text the user sees.
// Every other problem is a finding in the record. A pure function: no state, no files, safe on
// any number of threads at once.
#pragma once

#include "engine/json/json.hpp"
#include "service/library/source_pattern.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::library {

inline constexpr std::size_t kMql5MaxSourceBytes = 49152;
inline constexpr std::size_t kMql5MaxInputs = 100;
inline constexpr std::size_t kMql5MaxIncludes = 30;
inline constexpr std::size_t kMql5IncludesNamedInWarning = 12;
inline constexpr std::size_t kMql5MaxDefaultLength = 120;  // code points

// One input parameter: "input double Lots = 0.10;" gives {double, Lots, 0.10}.
struct Mql5Input {
  std::string type;
  std::string name;
  std::string default_value;  // trimmed and cut; empty when there is no "="
};

struct Mql5Review {
  std::string source_name;
  std::size_t source_bytes = 0;
  std::vector<std::string> errors;    // at most two
  std::vector<std::string> warnings;  // at most five
  std::vector<std::string> event_handlers;
  std::vector<std::string> indicators_detected;
  std::vector<std::string> trade_calls_detected;
  std::vector<Mql5Input> inputs_detected;        // the first 100, in source order
  std::vector<std::string> external_includes;    // the first 30 of the sorted list
  std::vector<std::string> sensitive_capabilities;
};

Mql5Review review_mql5_source(std::string_view filename, std::string_view source);

// The review record: 15 members in the order source_name, source_bytes, review_status,
// validation_scope, errors, warnings, event_handlers, indicators_detected, trade_calls_detected,
// inputs_detected, external_includes, sensitive_capabilities, compiled, executed, live_validated.
json::Json to_json(const Mql5Review& review);

json::Json analyze_mql5_source(std::string_view filename, std::string_view source);

// The scans behind the review, each giving the matches of its literal pattern in linear time.
//
// Multi-line "^\s*#include\s*[<\"]([^>\"]+)[>\"]" over the source: every match, group 1 the name.
std::vector<Match> find_include_directives(std::string_view source);
// Multi-line "^\s*(?:input|sinput)\s+([A-Za-z_][\w<>]*)\s+([A-Za-z_]\w*)\s*(?:=\s*([^;]+))?\s*;"
// over the source: the first `limit` matches, groups 1 to 3 as the literal pattern sets them.
std::vector<Match> find_input_declarations(std::string_view source, std::size_t limit = static_cast<std::size_t>(-1));
// Whether the source matches "#import\s+\".*?\.dll\"" ignoring case.
bool has_dll_import(std::string_view source);

}  // namespace torvik::library
