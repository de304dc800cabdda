// The static review of an imported or edited Pine Script source: its version annotation,
// declarations, order, request and alert calls, repaint risks, and whether anything blocks it.
// Nothing is compiled or run and TradingView is never reached.
//
//   Json record = analyze_pinescript_source("My Strategy.pine", source);
//   record["review_status"]  -> "needs_tradingview_compile" or "source_review_failed"
//
// Comments and strings are blanked and delimiters checked as for MQL5 (source_masking.hpp). The
// review refuses a source that is empty or blank, holds U+0000 (or is not UTF-8), or is longer
// than kPineMaxSourceBytes bytes, with a DataValidationError whose text the user sees. A pure
// function: no state, no files, safe on any number of threads at once.
#pragma once

#include "engine/json/json.hpp"
#include "service/library/source_pattern.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::library {

inline constexpr std::size_t kPineMaxSourceBytes = 262144;

struct PineReview {
  std::string source_name;
  std::size_t source_bytes = 0;
  // The annotated version in ASCII decimal digits without leading zeros ("05" and "٥" give "5"),
  // of any length; none without an annotation.
  std::optional<std::string> pine_version;
  std::vector<std::string> script_types;
  std::vector<std::string> errors;    // at most three
  std::vector<std::string> warnings;  // one to six, the static-review notice last
  std::vector<std::string> calls_detected;
  std::vector<std::string> repaint_risks;
};

PineReview review_pinescript_source(std::string_view filename, std::string_view source);

// The review record: 13 members in the order source_name, source_bytes, pine_version,
// script_types, review_status, validation_scope, errors, warnings, calls_detected,
// repaint_risks, compiled, executed, live_validated. pine_version is an integer (null without an
// annotation); a version beyond 64 bits, which no integer member can hold, is written as the
// nearest real, and the version warning names it exactly.
json::Json to_json(const PineReview& review);

json::Json analyze_pinescript_source(std::string_view filename, std::string_view source);

// The scans behind the review, each giving the matches of its literal pattern in linear time.
//
// The first match of multi-line "^\s*//@version\s*=\s*(\d+)\s*$" over the source.
std::optional<Match> find_version_annotation(std::string_view source);
// The version digits of an annotation (any decimal digits) in ASCII without leading zeros.
std::string version_digits(std::string_view digits);
// Whether the masked text matches "\b(?:strategy|indicator)\s*\([^\n]*(?:calc_on_every_tick\s*=\s*true|
// process_orders_on_close\s*=\s*true)": such a setting on the line where the declaration opens.
bool has_same_line_intrabar_setting(std::string_view masked);

}  // namespace torvik::library
